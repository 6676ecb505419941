#pragma once

// A peer of a key of its own that speaks the session protocol by hand: it
// dials a node on loopback, proves its own id in the handshake, sends what
// the test makes (blocks and votes it signed itself, lying sync answers) and
// keeps every packet the node sends it. Nothing here is a real host: it
// never answers on its own, so each test says exactly what the peer does.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "crypto/key_face.h"
#include "p2p/discovery/node.h"
#include "p2p/discovery/node_info.h"
#include "p2p/tcp_message.h"
#include "test/support/handshake_client.h"
#include "test/support/keys.h"

namespace dev::test {

// Sends one serialized packet in one session frame: magic, 3-byte length,
// the packet, CR LF.
inline bool sendFrame(int fd, const p2p::SerializedMessage& packet) {
    const uint32_t length = static_cast<uint32_t>(packet.second) + 2;
    const uint8_t head[4] = {0x76, static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    return writeAll(fd, head, 4) && writeAll(fd, packet.first.get(), packet.second) &&
           writeAll(fd, "\r\n", 2);
}

class HostilePeer {
public:
    // One packet the node sent: its type and its bytes (the frame's payload
    // without the CR LF).
    struct Packet {
        int type = 0;
        std::string bytes;
    };

    // Dials the node's TCP port and proves the peer's own id in the
    // handshake; connected() tells whether the ACK came. `listenPort` is only what the
    // URL names: nothing listens there.
    HostilePeer(uint16_t nodePort, uint16_t listenPort)
        : key(randomKey()),
          id(p2p::Node::calculateNodeID(*key)),
          enode(p2p::NodeInfo(id, "127.0.0.1", listenPort, listenPort).enode) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) return;
        // Reads wake up every 100 ms, so that the reader sees the end flag.
        const timeval wait{0, 100 * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(nodePort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
        if (!initiateHandshake(m_fd, enode, *key).acked) return;
        m_connected = true;
        // Owned here; ends on the end flag (the destructor) or when the node
        // closes the connection.
        m_reader = std::thread([this] { readLoop(); });
    }
    ~HostilePeer() {
        m_ending = true;
        if (m_reader.joinable()) m_reader.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    bool connected() const { return m_connected; }

    // Sends one packet in one frame, its `from` naming this peer; false once
    // the connection failed.
    bool send(p2p::Message& message) {
        message.from = enode;
        const auto packet = message.serialized();
        std::lock_guard<std::mutex> lock(m_sendMutex);
        return sendFrame(m_fd, packet);
    }
    // Sends a packet serialized beforehand, as it is, in one frame.
    bool sendSerialized(const p2p::SerializedMessage& packet) {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        return sendFrame(m_fd, packet);
    }
    // A write that waits longer than `limit` for the node to read fails
    // (and leaves the stream cut): a sender the node holds back gives up.
    void setSendTimeout(std::chrono::milliseconds limit) {
        const timeval wait{static_cast<time_t>(limit.count() / 1000),
                           static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    }
    bool sendBlock(const std::shared_ptr<core::Block>& block) {
        p2p::NewBlockMsg message;
        message.block = block;
        return send(message);
    }

    // A block on `parent` (or on an unknown parent when `parent` is null),
    // sealed by `signer`, the peer's own key unless another is given.
    std::shared_ptr<core::Block> block(const std::shared_ptr<core::Block>& parent, uint64_t height,
                                       uint64_t index, crypto::KeyFace* signer = nullptr) {
        signer = signer ? signer : key.get();
        core::Blockheader header(height, index, signer->getPublicKey());
        utils::bytes<32> unknown;
        unknown.data()[0] = static_cast<uint8_t>(++m_serial);
        unknown.data()[1] = static_cast<uint8_t>(m_serial >> 8);
        unknown.data()[31] = 0xee;
        header.setParentHash(parent ? parent->header->getHash() : unknown);
        header.setTimestamp(parent ? parent->header->getTimestamp() + 1 : 1600000000);
        header.setExtraData("0x" + std::string(64, static_cast<char>('a' + m_serial % 6)));
        auto made = std::make_shared<core::Block>(header);
        made->seal(signer);
        return made;
    }

    // Waits up to `limit` until `done` holds for the packets received so far.
    // `done` runs under the peer's lock: it must not call the peer.
    bool waitFor(const std::function<bool(const std::vector<Packet>&)>& done,
                 std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_packets); });
    }
    // Every packet received since the last call, taken out.
    std::vector<Packet> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Packet> taken;
        taken.swap(m_packets);
        return taken;
    }
    // Packets of one type received so far.
    std::vector<Packet> received(int type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Packet> found;
        for (const auto& packet : m_packets)
            if (packet.type == type) found.push_back(packet);
        return found;
    }
    // Waits up to `limit` for the node to close the connection.
    bool waitClosed(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_closed; });
    }
    bool closed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }

    const std::unique_ptr<crypto::KeyFace> key;
    const utils::bytes<64> id;
    const std::string enode;

private:
    void readLoop() {
        std::string pending;
        char buffer[64 * 1024];
        while (!m_ending) {
            const ssize_t k = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            if (k < 0) continue;
            pending.append(buffer, static_cast<size_t>(k));
            // Frames: magic, 3-byte length L, then L bytes ending in CR LF.
            while (pending.size() >= 4) {
                const auto* head = reinterpret_cast<const uint8_t*>(pending.data());
                const size_t length = (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
                if (head[0] != 0x76 || length < 2) return markClosed();
                if (pending.size() < 4 + length) break;
                Packet packet;
                packet.bytes = pending.substr(4, length - 2);
                packet.type = p2p::TCPMessage(reinterpret_cast<const uint8_t*>(packet.bytes.data()),
                                              static_cast<int32_t>(packet.bytes.size()))
                                  .type;
                pending.erase(0, 4 + length);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_packets.push_back(std::move(packet));
                m_changed.notify_all();
            }
        }
        markClosed();
    }

    void markClosed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    int m_fd = -1;
    bool m_connected = false;
    uint32_t m_serial = 0;
    std::atomic<bool> m_ending{false};
    std::mutex m_sendMutex;
    std::mutex m_mutex;  // guards the packets and the closed mark
    std::condition_variable m_changed;
    std::vector<Packet> m_packets;
    bool m_closed = false;
    std::thread m_reader;
};

}  // namespace dev::test
