#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/discovery/node_info.h"
#include "p2p/handshake_proof.h"
#include "p2p/tcp_socket.h"
#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::p2p {

// What a handshake needs of its host. The Host implements it; tests can
// stand in for it.
class HandshakeHost {
public:
    virtual ~HandshakeHost() = default;
    // The own enode URL, sent by an initiator.
    virtual std::string enode() const = 0;
    // The own node id: a peer claiming it is refused.
    virtual utils::bytes<64> ownId() const = 0;
    // The node key, whose public key is the own id: it signs this node's
    // answers and checks the peer's.
    virtual const crypto::KeyFace& nodeKey() const = 0;
    // Guards the `remote` record of every pending handshake, which the host
    // scans from its connect loop.
    virtual std::mutex& handshakesMutex() = 0;
    // Called on success: start a session on the socket.
    virtual void startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket,
                                  bool originated) = 0;
    // Called on success and on failure, once the handshake has finished:
    // forget the pending handshake of id.
    virtual void onHandshakeCompleted(const utils::bytes<64>& id) = 0;
    // Whether a responder that read the AUTH of `id` on a connection opened
    // at `opened` may go on: not when the host has no slot for it.
    virtual bool admits(const utils::bytes<64>& /*id*/,
                        std::chrono::steady_clock::time_point /*opened*/) {
        return true;
    }
    // Whether a claim from the peer address may be checked now (see
    // Host::m_claims); a responder asks before it signs anything.
    virtual bool spendClaim(const std::string& /*address*/) { return true; }
    // A claim from the peer address did not prove its id.
    virtual void strikeClaim(const std::string& /*address*/) {}
};

// The exchange that opens every TCP connection, before any frame. Each side
// proves its node id by signing the other's fresh challenge (see
// handshake_proof.h for what is signed):
//
//   AUTH   initiator -> responder  URL length (2 bytes, big-endian, 1 to
//                                  c_maxUrl), the initiator's enode URL, its
//                                  challenge (32 bytes)
//   HELLO  responder -> initiator  the responder's id (64 bytes), its
//                                  challenge (32), its answer to the
//                                  initiator's challenge (64, r then s)
//   PROOF  initiator -> responder  its answer to the responder's challenge (64)
//   ACK    responder -> initiator  "ACK!" and one zero byte
//
// Each message is read to its exact length, so what follows the ACK stays
// for the session. The responder takes the peer's identity from the AUTH and
// answers the PROOF with the ACK only when it verifies against the claimed
// id; a claim that does not is closed there and counts against its address.
// The initiator goes on only when the HELLO names the id it dialled and its
// answer verifies. Every step has 1.8 seconds. On success the host starts a
// session on the socket; on failure the socket is closed. Either way the
// host is told to forget the handshake.
//
// Threads: everything runs on the host's I/O thread. The host's connect loop
// reads `remote` under the host's handshakes mutex, under which the
// responder replaces it. The host is used only while it still exists and is
// never kept alive by a handshake.
class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    // Responder: the peer's identity comes from its AUTH.
    Handshake(const std::weak_ptr<HandshakeHost>& host, const std::shared_ptr<TCPSocket>& socket);
    // Initiator when remote is set (the node discovery gave), else responder.
    Handshake(std::weak_ptr<HandshakeHost> host, std::shared_ptr<TCPSocket> socket,
              std::shared_ptr<NodeInfo> remote);
    Handshake(const Handshake&) = delete;
    Handshake& operator=(const Handshake&) = delete;
    virtual ~Handshake() = default;

    // One step of the state machine; the host calls it once with no error to
    // start, then every step completion and the timer call it.
    void transition(const boost::system::error_code& ec = {});
    // Ends the handshake after a failure: the host is told, the socket closed.
    void error(const boost::system::error_code& ec);
    // Ends the handshake from outside.
    void cancel();

    const bool originated;
    // The peer's identity; read under the host's handshakes mutex.
    std::shared_ptr<NodeInfo> remote;

    // True once the handshake has succeeded or failed; any thread.
    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    // True while a responder still waits for the AUTH. I/O thread only.
    bool awaitingAuth() const { return !originated && m_state <= 1 && !m_cancelled; }
    // True when the peer's bytes (its AUTH) wait on the socket, not yet read.
    // I/O thread only.
    bool unreadBytes() const;

    // Text of a failure reason index.
    static const char* reasonText(int reason);

    static constexpr int c_stepMillis = 1800;
    // Longest enode URL an AUTH may carry.
    static constexpr size_t c_maxUrl = 480;
    static constexpr size_t c_helloSize = 64 + 32 + 64;
    static constexpr size_t c_proofSize = 64;
    static constexpr size_t c_ackSize = 5;

private:
    HandshakeHost* liveHost() const;
    void armTimer();
    // The step of the current state, by role.
    void step();
    void writeAuth();
    void readAuth();
    void writeHello();
    void readHello();
    void writeProof();
    void readProof();
    void writeAck();
    void readAck();
    // Reads exactly n bytes into m_in, then calls done (unless the read
    // failed, which goes to transition).
    template <typename Done>
    void readExactly(size_t n, Done done);
    // Writes m_out, then goes on with transition.
    void writeOut();
    // The step failed for a reason of its own (no socket error).
    void fail(int reason);
    HandshakeTranscript transcript() const;

    int m_state = 0;
    bool m_cancelled = false;
    int m_failureReason = 0;
    std::atomic<bool> m_finished{false};
    std::weak_ptr<HandshakeHost> m_host;
    std::shared_ptr<TCPSocket> m_socket;
    boost::asio::steady_timer m_timer;
    uint64_t m_timerArm = 0;  // completions of earlier arms are ignored
    std::vector<uint8_t> m_in;
    std::vector<uint8_t> m_out;  // the bytes being written stay alive here
    Challenge m_ownChallenge;
    Challenge m_peerChallenge;
    std::string m_initiatorUrl;       // as the AUTH carried it
    std::string m_responderEndpoint;  // "address:port", as dialled
    std::string m_peerAddress;        // where the connection came from
};

}  // namespace dev::p2p
