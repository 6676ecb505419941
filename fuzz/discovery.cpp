// The discovery handler fed arbitrary datagrams, as if they came from
// 127.0.0.1, on a host that is built once and never started: its UDP socket
// is never opened, and what it would send is taken from its send channel and
// checked here instead of going out.
//
// Input: records of a source port (2 bytes, big-endian), a length (2 bytes,
// big-endian) and that many datagram bytes; a last record cut short takes
// what is left. Every input starts on an empty table.
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/fiber/all.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/key_face.h"
#include "fuzz/fresh_key.h"
#include "fuzz/quiet_log.h"
#include "p2p/host.h"

using namespace dev::p2p;

namespace {

constexpr char c_sourceIp[] = "127.0.0.1";
// Listed nodes pinged for one Neighbors packet, at most.
constexpr size_t c_maxPings = 16;

void check(bool condition) {
    if (!condition) std::abort();
}

// Ports free on loopback now (bound once, then released).
uint16_t freeTcpPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

uint16_t freeUdpPort() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
    return s.local_endpoint().port();
}

// The host with the node object's channels it borrows. Destroyed at exit,
// host first; it never starts a thread, so none is left behind.
struct Fixture {
    std::unique_ptr<dev::crypto::KeyFace> key = freshKey();
    std::atomic<bool> stop{false};
    NewBlockQueue newBlock;
    HeaderChannel blockInv, getBlock;
    TransactionChannel tx;
    VoteChannel vote;
    PunishChannel punish;
    std::shared_ptr<Host> host;

    Fixture() {
        // The UDP port only names this node in its URL; no UDP socket is opened.
        host = std::make_shared<Host>(key->getPublicKey(), std::vector<std::string>{},
                                      freeTcpPort(), freeUdpPort(), key.get(), &newBlock, &blockInv,
                                      &getBlock, &tx, &vote, &punish, &stop);
        // Nor is a listening socket needed: stopping the unstarted host closes
        // it. The flag is cleared again so that the table reports new entries
        // as in a running node.
        host->stop_network();
        stop = false;
    }
    ~Fixture() {
        host->stop_network();
        host.reset();
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void clearTable(Table& table) {
    for (Bucket& bucket : table.buckets) {
        std::lock_guard<std::mutex> entries(bucket.entriesMutex);
        std::lock_guard<std::mutex> replacements(bucket.replacementsMutex);
        bucket.entries.clear();
        bucket.replacements.clear();
    }
}

// What the table may hold after any datagrams: never the own or the zero id,
// never more than a bucket's room.
void checkTable(Table& table, const dev::utils::bytes<64>& own) {
    for (Bucket& bucket : table.buckets) {
        std::lock_guard<std::mutex> entries(bucket.entriesMutex);
        std::lock_guard<std::mutex> replacements(bucket.replacementsMutex);
        check(bucket.entries.size() <= Bucket::c_maxEntries);
        check(bucket.replacements.size() <= Bucket::c_maxReplacements);
        for (const auto& entry : bucket.entries) {
            check(entry->nodeInfo->id != own && entry->nodeInfo->id != dev::utils::bytes<64>());
            check(entry->nodeInfo->ip == c_sourceIp);
        }
    }
}

// One datagram being handled: what it may draw.
struct Current {
    uint16_t port = 0;
    bool neighbors = false;
    bool asks = false;  // a Findnode or a Neighbors packet
    size_t replies = 0;
    size_t pings = 0;
};

void checkSent(const udp_package& out, const Current& now, const std::string& ownUrl) {
    check(out.data != nullptr && out.size > 0 && out.size <= c_maxDatagramSize);
    const Message head(out.data.get(), out.size);
    check(head.from == ownUrl);
    if (head.type == PingPacket) {
        // Pings go only to nodes a Neighbors packet listed, at a usable
        // address, or to the sender of an ask from an endpoint not yet
        // proven, where the datagram came from.
        check(now.neighbors || (now.asks && out.ip == c_sourceIp && out.port == now.port));
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address_v4(out.ip, error);
        check(!error && !address.is_unspecified() && !address.is_multicast() &&
              address != boost::asio::ip::address_v4::broadcast());
        return;
    }
    // Pong and Neighbors answer the sender, where the datagram came from.
    check(head.type == PongPacket || head.type == NeighborsPacket);
    check(!now.neighbors);
    check(out.ip == c_sourceIp && out.port == now.port);
    if (head.type == NeighborsPacket)
        check(NeighborsMsg(out.data.get(), out.size).neighbors.size() <= 16);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietLog();
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Host& host = *fixture().host;
    clearTable(*host.table);
    const std::string ownUrl = host.enode();

    // Consumers standing in for the transport's send thread and the host's
    // event drain; each ends at an empty item pushed after the last datagram.
    Current now;
    boost::fibers::fiber sender([&] {
        udp_package out;
        while (host.udp.sendChannel.pop(out) == boost::fibers::channel_op_status::success) {
            if (out.data == nullptr && out.size == 0) return;
            checkSent(out, now, ownUrl);
            const bool ping = Message(out.data.get(), out.size).type == PingPacket;
            check(++(ping ? now.pings : now.replies) <= (ping ? c_maxPings : 1));
        }
    });
    boost::fibers::fiber events([&] {
        NodeTableEvent event;
        while (host.nodeTableEvents.pop(event) == boost::fibers::channel_op_status::success) {
            if (event.node == nullptr) return;
            check(event.kind == NodeTableEvent::added);
        }
    });

    size_t at = 0;
    while (size - at >= 4) {
        const uint16_t port = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
        size_t length = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]);
        at += 4;
        // The transport cuts longer datagrams and drops empty ones.
        length = std::min({length, size - at, static_cast<size_t>(c_maxDatagramSize)});
        if (length == 0) continue;
        // A copy of exactly the datagram's size, so that ASan sees any read past it.
        std::shared_ptr<uint8_t[]> datagram(new uint8_t[length]);
        std::memcpy(datagram.get(), data + at, length);
        at += length;

        now = Current{};
        now.port = port;
        const int type = Message(datagram.get(), static_cast<int32_t>(length)).type;
        now.neighbors = type == NeighborsPacket;
        now.asks = now.neighbors || type == FindnodePacket;
        host.handle_udp_package({datagram, static_cast<int>(length)}, c_sourceIp, port);
    }

    host.udp.sendChannel.push(udp_package{});
    host.nodeTableEvents.push(NodeTableEvent{NodeTableEvent::added, nullptr});
    sender.join();
    events.join();
    checkTable(*host.table, host.ownId());
    return 0;
}
