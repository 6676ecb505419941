#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "p2p/codec/tq_tcp_codec.h"
#include "p2p/discovery/message_interface.h"
#include "p2p/discovery/node_info.h"
#include "p2p/tcp_socket.h"

namespace dev::p2p {

class Host;

// One established TCP connection to a peer, created by the host after a
// successful handshake on the handshake's socket. Its read loop feeds the
// received bytes into its own codec, whose `frames` the host's receive loop
// pops; its send queue writes packets one frame after another.
//
// A session ends when its connection fails (read or write error, its read
// buffer or send queue over their limits, sent bytes unacknowledged for
// c_unackedLimit), when it has held received bytes of an unfinished frame
// for its frame deadline without completing a frame, or when close() is
// called. Once ended, its codec's `frames` channel is
// closed (so the host drops it) and send() drops packets silently; once its
// read loop has stopped, its ring and read buffer go back to the system,
// whoever still holds the session. A quiet session that holds no such bytes
// is left alone.
//
// Packets go out in two lanes: the chain's (blocks, block requests and their
// answers, votes, sync packets) ahead of relayed transactions, so that a
// block never waits behind the transactions queued before it; within a lane
// they keep their order. The kernel is let hold little unsent data of its
// own (TCP_NOTSENT_LOWAT), so the lanes decide what goes out next.
//
// Threads: send() and close() may be called from any thread; everything else
// (the queue, the writes, the read loop and the codec's decode) runs on the
// host's I/O thread, so the session needs no lock. `remote`, `outbound` and
// `distance` never change after construction. Must be owned by a shared
// pointer before do_read or send is called.
class Session : public std::enable_shared_from_this<Session> {
public:
    // A serialized packet: a shared buffer, never changed, and its length.
    using Packet = SerializedMessage;
    // Which queue a packet waits in: the chain's go first.
    enum class Lane { Chain, Transactions };
    // Unsent bytes the kernel may hold for the socket beyond what is in
    // flight.
    static constexpr int c_unsentLowWater = 128 * 1024;
    // How long sent bytes may stay unacknowledged (or wait on a peer that
    // keeps its window shut) before the kernel ends the connection
    // (TCP_USER_TIMEOUT). Without it, a connection cut off for a while
    // backs its retransmissions off so far that, once the path is back, it
    // carries nothing for up to minutes more while the host takes it for
    // alive and dials no other; ended, it is dialled again.
    static constexpr std::chrono::milliseconds c_unackedLimit{20000};

    // Received bytes waiting for their CR LF: at most one whole frame plus
    // what one further receive can bring.
    static constexpr size_t c_maxReadBuffer = TqTcpCodec::c_ringCapacity + 128 * 1024;
    // Read buffer capacity kept once it is empty; a larger one is let go.
    static constexpr size_t c_readBufferKept = 256 * 1024;
    // Bytes of queued packets beyond which the peer is taken as not reading;
    // the host bounds all sessions together as well.
    static constexpr size_t c_maxQueuedBytes = 64 * 1024 * 1024;
    // How long received bytes may wait without a frame completed: a frame
    // of the largest size arrives well within it at 1 MB/s.
    static constexpr std::chrono::milliseconds c_frameDeadline{30000};

    Session(std::weak_ptr<Host> host, std::shared_ptr<TCPSocket> socket, NodeInfo remote,
            bool outbound, unsigned distance);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Sets the frame deadline (c_frameDeadline by default). Before do_read.
    void setFrameDeadline(std::chrono::milliseconds deadline) { m_frameDeadline = deadline; }
    // Starts the read loop and the frame deadline's watch.
    void do_read();
    // Starts no further read once the one under way has completed, until
    // resumeReading(): the peer is held back by TCP while what it sent
    // waits for the node. I/O thread only.
    void holdReading() { m_readingHeld = true; }
    // Reading goes on; a read that the hold put off starts now.
    void resumeReading();
    bool readingHeld() const { return m_readingHeld; }
    // Queues one packet for writing in its lane and returns at once.
    // Dropped silently when the session has ended or has no owner; a packet
    // too long for one frame is refused with an ERROR line.
    void send(Packet packet, Lane lane = Lane::Chain);
    // Writes the head of the queue as one frame. I/O thread only.
    void sendLoop();
    // Nothing queued is left to write: all was written, or never will be.
    // I/O thread only.
    bool sendsDone() const {
        return (!m_writing && m_chainQueue.empty() && m_transactionQueue.empty()) || ended();
    }
    // Ends the session: the socket is closed on the I/O thread.
    void close() const;
    // Ends the session as hostile: what it sent that the node has not yet
    // handled is dropped wherever it waits (its inbox, the node's queues).
    // Any thread.
    void closeAsHostile() const;
    // True once closeAsHostile() was called. Any thread.
    bool hostile() const { return m_hostile.load(std::memory_order_acquire); }
    // The peer is one of the network's members, which its handshake proved.
    // Set by the host before the session is shared, then only read.
    bool member() const { return m_member; }
    void setMember(bool member) { m_member = member; }
    // Blocks that proved the peer hostile, counted by the host. Any thread.
    unsigned strike() { return m_strikes.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Ends the session at once: the socket and the frame channel are closed
    // and queued packets not yet being written are let go. I/O thread only.
    void abandon() { end(); }
    // Bytes of packets queued and not yet written. Any thread.
    size_t queuedBytes() const { return m_queuedBytes.load(std::memory_order_relaxed); }
    // True once the connection has ended or close() was called.
    bool ended() const { return m_ended.load(std::memory_order_acquire); }
    // When the last frame completed (or the session was made). I/O thread
    // only.
    std::chrono::steady_clock::time_point lastFrame() const { return m_lastFrame; }
    // Received bytes held: those in the read buffer and the codec's ring
    // waiting for the rest of their frame. I/O thread only.
    size_t heldBytes() const;
    // Bytes of buffer storage held: the read buffer's capacity and the
    // ring's; 0 once both went back. I/O thread only.
    size_t storageBytes() const;

    std::shared_ptr<TCPSocket> socket() const { return m_socket; }

    TqTcpCodec codec;
    const bool outbound;
    const unsigned distance;
    const NodeInfo remote;
    // The peer's IP address as the connection shows it, not as it claims;
    // empty when the socket has none.
    const std::string address;
    // When the handshake succeeded and the session was made.
    const std::chrono::steady_clock::time_point established = std::chrono::steady_clock::now();

private:
    void enqueue(Packet packet, Lane lane);
    // Forgets n queued bytes, here and in the host's count.
    void dequeued(size_t n);
    // The connection is over: close the socket and the frame channel.
    void end();
    // Reads up to the next CR LF and hands the bytes to the codec, again and
    // again until the connection fails.
    void readNext();
    // Nothing reads or decodes any more: ends the session and gives its read
    // buffers back now, not when the last holder of the session lets it go.
    // Only where no read is under way (end() alone may run beside one).
    void stopReading();
    // Checks the frame deadline now and then, while the session runs.
    void watchFrames();

    std::weak_ptr<Host> m_host;
    std::shared_ptr<TCPSocket> m_socket;
    // Released when the read loop stops.
    std::unique_ptr<boost::asio::streambuf> m_readBuffer =
        std::make_unique<boost::asio::streambuf>(c_maxReadBuffer);
    std::chrono::milliseconds m_frameDeadline = c_frameDeadline;
    boost::asio::steady_timer m_frameWatch;
    std::chrono::steady_clock::time_point m_lastFrame = established;
    // Since when bytes of an unfinished frame have been seen held, if they
    // are; and the codec's count of frames at the last look.
    std::optional<std::chrono::steady_clock::time_point> m_heldSince;
    uint64_t m_framesSeen = 0;
    std::deque<Packet> m_chainQueue;
    std::deque<Packet> m_transactionQueue;
    // The packet being written, out of both queues.
    std::optional<Packet> m_writing;
    // Written on the I/O thread only.
    std::atomic<size_t> m_queuedBytes{0};
    bool m_readingHeld = false;  // I/O thread
    bool m_readPutOff = false;   // I/O thread: a read waits for resumeReading()
    mutable std::atomic<bool> m_ended{false};
    mutable std::atomic<bool> m_hostile{false};
    bool m_member = false;
    std::atomic<unsigned> m_strikes{0};
};

}  // namespace dev::p2p
