// The JSON-RPC endpoint under crowds of careless clients, in-process over
// loopback, every wait bounded:
// - BM_ListeningBesideIdleConnections: 300 connections are opened and left
//   silent, then each iteration opens a new connection and asks
//   net_listening. The time is the round trip (target under 100 ms);
//   "answered" is the share of iterations that got an answer within 1 s.
// - BM_UnreadLargeAnswers: 200 connections each ask oru_getBlocksByHeight of
//   a full block (8192 transactions) and never read, then one more client
//   asks net_listening. Counters: the process's resident memory before
//   ("baselineMiB") and at its peak while the answers wait ("growthMiB",
//   above the baseline; target within the endpoint's bound on unwritten
//   answers), and the small answer's round trip ("listeningMs").
// - BM_GetBlocksByHeightEightConnections: eight keep-alive connections, each
//   on its own client thread, ask oru_getBlocksByHeight of the full block
//   and read every answer; "answersPerSecond" over all eight.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_node.h"
#include "rpc/server.h"

namespace {

using namespace dev;
using namespace std::chrono_literals;
using dev::bench::BenchNode;
using dev::bench::makeApi;
using dev::bench::startServing;
using Clock = std::chrono::steady_clock;

const std::string kListening = R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":1})";
const std::string kFullBlock =
    R"({"jsonrpc":"2.0","method":"oru_getBlocksByHeight","params":[2],"id":1})";

std::string post(const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One blocking loopback connection whose every send and receive gives up
// after `limit`.
class RawConnection {
public:
    RawConnection(uint16_t port, std::chrono::milliseconds limit)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (m_fd < 0) throw std::runtime_error("socket failed");
        timeval time{};
        time.tv_sec = static_cast<time_t>(limit.count() / 1000);
        time.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() { ::close(m_fd); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool send(const std::string& raw) {
        std::size_t sent = 0;
        while (m_connected && sent < raw.size()) {
            const ssize_t n = ::send(m_fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return m_connected;
    }

    // The next answer's body, or nothing when the connection failed, closed
    // or went silent past the limit.
    std::optional<std::string> answer() {
        std::size_t headEnd;
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receive()) return std::nullopt;
        }
        const std::string head = m_buffer.substr(0, headEnd);
        const auto field = head.find("Content-Length: ");
        if (field == std::string::npos) return std::nullopt;
        const std::size_t length = std::stoul(head.substr(field + 16));
        const std::size_t total = headEnd + 4 + length;
        while (m_buffer.size() < total) {
            if (!receive()) return std::nullopt;
        }
        std::string body = m_buffer.substr(headEnd + 4, length);
        m_buffer.erase(0, total);
        return body;
    }

private:
    bool receive() {
        char chunk[64 * 1024];
        const ssize_t n = m_connected ? ::recv(m_fd, chunk, sizeof chunk, 0) : -1;
        if (n <= 0) return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd;
    bool m_connected = false;
    std::string m_buffer;
};

double mebibytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The process's resident memory.
std::size_t residentBytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long total = 0;
    unsigned long resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &total, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The node with its full block, built once for the whole program.
std::shared_ptr<BenchNode> fullNode() {
    static const std::shared_ptr<BenchNode> node = [] {
        auto made = std::make_shared<BenchNode>();
        made->storeFullBlock();
        return made;
    }();
    return node;
}

void BM_ListeningBesideIdleConnections(benchmark::State& state) {
    rpc::RpcServer server(makeApi(std::make_shared<BenchNode>()), "127.0.0.1", 0);
    startServing(server);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 300; ++i)
        idle.push_back(std::make_unique<RawConnection>(server.boundPort(), 1s));
    std::this_thread::sleep_for(200ms);  // all accepted (or refused) by now

    int64_t answered = 0;
    double worstMs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        RawConnection connection(server.boundPort(), 1s);
        const bool ok = connection.send(post(kListening)) && connection.answer().has_value();
        const double ms = millisecondsSince(start);
        state.SetIterationTime(ms / 1000.0);
        worstMs = std::max(worstMs, ms);
        if (ok) ++answered;
    }
    state.counters["answered"] =
        static_cast<double>(answered) / static_cast<double>(state.iterations());
    state.counters["worstMs"] = worstMs;
}
BENCHMARK(BM_ListeningBesideIdleConnections)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();

void BM_UnreadLargeAnswers(benchmark::State& state) {
    auto node = fullNode();
    for (auto _ : state) {
        rpc::RpcServer server(makeApi(node), "127.0.0.1", 0);
        startServing(server);
        const std::size_t baseline = residentBytes();

        std::atomic<bool> sampling{true};
        std::atomic<std::size_t> peak{baseline};
        // Samples until the measurement ends; joined below.
        std::thread sampler([&] {
            while (sampling) {
                peak = std::max(peak.load(), residentBytes());
                std::this_thread::sleep_for(10ms);
            }
        });

        std::vector<std::unique_ptr<RawConnection>> unread;
        for (int i = 0; i < 200; ++i) {
            unread.push_back(std::make_unique<RawConnection>(server.boundPort(), 60s));
            unread.back()->send(post(kFullBlock));
        }
        const auto start = Clock::now();
        RawConnection quick(server.boundPort(), 60s);
        const bool ok = quick.send(post(kListening)) && quick.answer().has_value();
        const double listeningMs = millisecondsSince(start);
        // The answers still being built or waiting after the small one.
        std::this_thread::sleep_for(3s);
        sampling = false;
        sampler.join();

        state.counters["baselineMiB"] = mebibytes(baseline);
        state.counters["growthMiB"] = mebibytes(peak - baseline);
        state.counters["listeningMs"] = ok ? listeningMs : -1;
    }
}
BENCHMARK(BM_UnreadLargeAnswers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_GetBlocksByHeightEightConnections(benchmark::State& state) {
    rpc::RpcServer server(makeApi(fullNode()), "127.0.0.1", 0);
    startServing(server);
    constexpr int kConnections = 8;
    constexpr int kEach = 10;
    int64_t answers = 0;
    double seconds = 0;
    std::size_t answerBytes = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kConnections; ++c) {
            // One client thread per connection; joined below.
            clients.emplace_back([&] {
                RawConnection connection(server.boundPort(), 60s);
                for (int i = 0; i < kEach; ++i) {
                    std::optional<std::string> body;
                    if (connection.send(post(kFullBlock))) body = connection.answer();
                    if (!body) {
                        ++failed;
                        return;
                    }
                    answerBytes = body->size();
                }
            });
        }
        for (auto& client : clients) client.join();
        if (failed > 0) throw std::runtime_error("a block answer failed");
        seconds += millisecondsSince(start) / 1000.0;
        answers += kConnections * kEach;
    }
    state.counters["answersPerSecond"] = static_cast<double>(answers) / seconds;
    state.counters["answerBytes"] = static_cast<double>(answerBytes);
}
BENCHMARK(BM_GetBlocksByHeightEightConnections)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
