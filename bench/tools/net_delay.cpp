// net_delay: a fixed one-way delay for the packets that iptables queues to
// it, for fault runs on a kernel without netem (bench/fault_phases.py's
// delay phase). Every packet of the queue is held for the delay, then
// accepted, in the order it came; nothing is dropped or changed.
//
//   net_delay --queue N --delay-ms D [--max-held P]
//
// The packets to delay are chosen by iptables, e.g. every packet on the
// peer ports 23303 to 23307 (on loopback each packet passes PREROUTING once,
// so each direction is delayed once):
//
//   iptables -t mangle -A PREROUTING -p tcp -m multiport --ports 23303:23307
//            -j NFQUEUE --queue-num 0 --queue-bypass   (one line)
//
// PREROUTING, not OUTPUT: a packet held in OUTPUT still belongs to its
// sending socket, whose queue limit (TCP small queues) then lets a
// connection have about two packets in the delay at once, which no real
// link does.
//
// With --queue-bypass the packets pass undelayed while no delayer is bound
// to the queue. Up to --max-held packets (default 262144) are held at once;
// the kernel drops what a full queue cannot take, as a full link would.
// SIGINT or SIGTERM accept every held packet at once and end the program
// with status 0 after one line of counts on standard output; a queue that
// cannot be bound (no root, no nfnetlink_queue) ends it with one line on
// standard error and status 1, bad options with status 2.
//
// One thread: it reads the queue and releases what is due, waiting in poll()
// until the next packet is due or more arrive.
#include <arpa/inet.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

struct Held {
    uint32_t id;
    Clock::time_point due;
};

struct Delayer {
    std::chrono::milliseconds delay{0};
    std::deque<Held> held;
    uint64_t delayed = 0;
    std::size_t mostHeld = 0;
};

int onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* context) {
    auto* delayer = static_cast<Delayer*>(context);
    const nfqnl_msg_packet_hdr* header = nfq_get_msg_packet_hdr(data);
    if (header == nullptr) return 0;
    delayer->held.push_back({ntohl(header->packet_id), Clock::now() + delayer->delay});
    ++delayer->delayed;
    if (delayer->held.size() > delayer->mostHeld) delayer->mostHeld = delayer->held.size();
    return 0;
}

// Accepts the held packets that are due (all of them with `all`).
void release(nfq_q_handle* queue, Delayer& delayer, bool all) {
    const auto now = Clock::now();
    while (!delayer.held.empty() && (all || delayer.held.front().due <= now)) {
        nfq_set_verdict(queue, delayer.held.front().id, NF_ACCEPT, 0, nullptr);
        delayer.held.pop_front();
    }
}

bool parseNumber(const char* text, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
}

int usage(const char* why) {
    std::fprintf(stderr, "net_delay: %s\nusage: net_delay --queue N --delay-ms D [--max-held P]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long queueNumber = -1;
    long delayMs = -1;
    long maxHeld = 262144;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return usage(("no value after " + option).c_str());
        const char* value = argv[++i];
        bool ok = false;
        if (option == "--queue") {
            ok = parseNumber(value, 0, 65535, &queueNumber);
        } else if (option == "--delay-ms") {
            ok = parseNumber(value, 0, 600000, &delayMs);
        } else if (option == "--max-held") {
            ok = parseNumber(value, 1, 1 << 24, &maxHeld);
        } else {
            return usage(("unknown option " + option).c_str());
        }
        if (!ok) return usage(("bad value for " + option).c_str());
    }
    if (queueNumber < 0 || delayMs < 0) return usage("--queue and --delay-ms are required");

    Delayer delayer;
    delayer.delay = std::chrono::milliseconds(delayMs);
    nfq_handle* handle = nfq_open();
    if (handle == nullptr) {
        std::fprintf(stderr, "net_delay: cannot open the netfilter queue interface: %s\n",
                     std::strerror(errno));
        return 1;
    }
    nfq_q_handle* queue =
        nfq_create_queue(handle, static_cast<uint16_t>(queueNumber), &onPacket, &delayer);
    if (queue == nullptr) {
        std::fprintf(stderr, "net_delay: cannot bind queue %ld: %s\n", queueNumber,
                     std::strerror(errno));
        nfq_close(handle);
        return 1;
    }
    // The verdict needs only the packet's id: no payload is copied out, and
    // large loopback segments stay whole.
    if (nfq_set_mode(queue, NFQNL_COPY_META, 0) < 0 ||
        nfq_set_queue_maxlen(queue, static_cast<uint32_t>(maxHeld)) < 0) {
        std::fprintf(stderr, "net_delay: cannot set up queue %ld: %s\n", queueNumber,
                     std::strerror(errno));
        nfq_destroy_queue(queue);
        nfq_close(handle);
        return 1;
    }
    nfq_set_queue_flags(queue, NFQA_CFG_F_GSO, NFQA_CFG_F_GSO);
    const int fd = nfq_fd(handle);
    // Room for bursts; a reader that falls behind loses packets rather than
    // stopping with ENOBUFS.
    nfnl_rcvbufsiz(nfq_nfnlh(handle), 64u << 20);
    const int on = 1;
    setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof(on));

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    alignas(8) static char buffer[1 << 17];
    while (g_stop == 0) {
        release(queue, delayer, false);
        int wait = -1;
        if (!delayer.held.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                delayer.held.front().due - Clock::now());
            wait = static_cast<int>(std::max<long>(0, left.count() + 1));
        }
        pollfd readable{fd, POLLIN, 0};
        const int ready = poll(&readable, 1, wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // Everything waiting now, without blocking.
        while (true) {
            const ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got <= 0) break;
            nfq_handle_packet(handle, buffer, static_cast<int>(got));
        }
    }
    release(queue, delayer, true);
    std::printf("net_delay: queue %ld, %ld ms, %llu packets delayed, at most %zu held at once\n",
                queueNumber, delayMs, static_cast<unsigned long long>(delayer.delayed),
                delayer.mostHeld);
    std::fflush(stdout);
    nfq_destroy_queue(queue);
    nfq_close(handle);
    return 0;
}
