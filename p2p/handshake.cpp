/*
 * Runs the four-message handshake as an asynchronous state machine on the socket's executor.
 * m_state counts steps 1 to 4, step picks that step's read or write for the role, and readExactly
 * and writeOut return every completion to transition. Before each step a timer is armed under the
 * tag m_timerArm; transition raises the tag and cancels the timer, so a late completion from an
 * earlier step is ignored. Any failure (a socket error, fail, or a timeout) ends in error, which
 * tells the host and closes the socket. Success hands the socket to a host session.
 */
#include "p2p/handshake.h"

#include <glog/logging.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "utils/log_limit.h"

namespace dev::p2p {

namespace {
constexpr unsigned char c_ack[5] = {'A', 'C', 'K', '!', '\0'};
// m_state takes this value on failure; the reason codes are indices into reasonText's table.
constexpr int c_failed = -1;
constexpr int c_reasonTimeout = 2;
constexpr int c_reasonTcpError = 3;
constexpr int c_reasonDuplicate = 5;
constexpr int c_reasonProtocol = 7;
// The last step of either role: once it has completed, the handshake is done.
constexpr int c_lastStep = 4;

// The caller must have N readable bytes at data; readExactly has already sized m_in for them.
template <size_t N>
utils::bytes<N> bytesAt(const uint8_t* data) {
    utils::bytes<N> out;
    std::memcpy(out.data(), data, N);
    return out;
}

template <size_t N>
void append(std::vector<uint8_t>& out, const utils::bytes<N>& bytes) {
    out.insert(out.end(), bytes.data(), bytes.data() + N);
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}
}  // namespace

const char* Handshake::reasonText(int reason) {
    static const char* const texts[] = {
        "No Failure",     "Unknown Failure",          "Timeout",
        "TCP Error",      "Frame Decryption Failure", "Duplicate Connect",
        "Internal Error", "Protocol Error",           "Disconnect Requested"};
    // An index outside the nine texts, such as -1 or 9, gives "Unknown Reason".
    if (reason < 0 || reason >= static_cast<int>(sizeof(texts) / sizeof(texts[0])))
        return "Unknown Reason";
    return texts[reason];
}

Handshake::Handshake(const std::weak_ptr<HandshakeHost>& host,
                     const std::shared_ptr<TCPSocket>& socket)
    : Handshake(host, socket, nullptr) {}

// A responder starts with a placeholder peer (zero id, local address, default ports) until
// readAuth replaces it.
Handshake::Handshake(std::weak_ptr<HandshakeHost> host, std::shared_ptr<TCPSocket> socket,
                     std::shared_ptr<NodeInfo> node)
    : originated(node != nullptr),
      remote(node ? std::move(node)
                  : std::make_shared<NodeInfo>(utils::bytes<64>(), c_localhostIp,
                                               c_defaultListenPort, c_defaultListenPort)),
      m_host(std::move(host)),
      m_socket(std::move(socket)),
      m_timer(m_socket->socket().get_executor()) {}

HandshakeHost* Handshake::liveHost() const {
    // Only a momentary strong reference: the host stops and joins its I/O
    // thread (stop_network) before its owner lets it go.
    return m_host.lock().get();
}

// The tag is raised first, so a timer completion already queued finds a different arm and returns.
void Handshake::transition(const boost::system::error_code& ec) {
    ++m_timerArm;
    m_timer.cancel();
    if (ec) m_failureReason = c_reasonTcpError;
    if (ec || m_state == c_failed || m_cancelled) {
        // Reason 0 (quiet refusals) and duplicates are not logged; a socket error has just set
        // reason 3, so it is logged.
        if (m_failureReason != 0 && m_failureReason != c_reasonDuplicate)
            LOG_LIMITED(INFO, std::string("handshake failed ") + reasonText(m_failureReason))
                << "Handshake failed, reason: " << reasonText(m_failureReason)
                << ", error: " << ec.message();
        error(ec);
        return;
    }
    if (m_state == c_lastStep) {
        HandshakeHost* host = liveHost();
        if (!host) {
            m_socket->close();
            return;
        }
        // Marked finished before the host is called; both host calls get the same copy of the
        // peer.
        const NodeInfo peer = *remote;
        m_finished.store(true, std::memory_order_release);
        host->startPeerSession(peer, m_socket, originated);
        host->onHandshakeCompleted(peer.id);
        return;
    }
    // The timer is armed before the state advances, so each step has its own 1800 ms from now; the
    // first call moves from state 0 to step 1.
    armTimer();
    ++m_state;
    step();
}

void Handshake::step() {
    switch (m_state) {
        case 1:
            return originated ? writeAuth() : readAuth();
        case 2:
            return originated ? readHello() : writeHello();
        case 3:
            return originated ? writeProof() : readProof();
        // State 4: the ACK.
        default:
            return originated ? readAck() : writeAck();
    }
}

// Sets the failed state and then enters transition with no error, so the logged reason is this
// step's own.
void Handshake::fail(int reason) {
    m_failureReason = reason;
    m_state = c_failed;
    transition({});
}

void Handshake::armTimer() {
    const uint64_t arm = m_timerArm;
    m_timer.expires_after(std::chrono::milliseconds(c_stepMillis));
    auto self = shared_from_this();
    // The timer is skipped if it was cancelled, belongs to an earlier arm, or the handshake was
    // cancelled; otherwise the step fails with reason 2 (Timeout).
    m_timer.async_wait([self, arm](const boost::system::error_code& ec) {
        if (ec || arm != self->m_timerArm || self->m_cancelled) return;
        self->m_failureReason = c_reasonTimeout;
        self->m_state = c_failed;
        self->transition({});
    });
}

// If querying the socket fails, this returns false.
bool Handshake::unreadBytes() const {
    boost::system::error_code ec;
    return m_socket->socket().available(ec) > 0 && !ec;
}

// Both sides list the ids as initiator, then responder, so the two sides sign and check the same
// bytes.
HandshakeTranscript Handshake::transcript() const {
    HandshakeHost* host = liveHost();
    const utils::bytes<64> own = host ? host->ownId() : utils::bytes<64>();
    return {originated ? own : remote->id, originated ? remote->id : own, m_initiatorUrl,
            m_responderEndpoint};
}

template <typename Done>
void Handshake::readExactly(size_t n, Done done) {
    m_in.resize(n);
    auto self = shared_from_this();
    // async_read completes only once the buffer is full, so bytes beyond n stay on the socket for
    // the next step or the session.
    boost::asio::async_read(m_socket->socket(), boost::asio::buffer(m_in),
                            [self, done](const boost::system::error_code& ec, size_t) {
                                if (ec) {
                                    self->transition(ec);
                                    return;
                                }
                                done();
                            });
}

void Handshake::writeOut() {
    auto self = shared_from_this();
    boost::asio::async_write(
        m_socket->socket(), boost::asio::buffer(m_out),
        [self](const boost::system::error_code& ec, size_t) { self->transition(ec); });
}

void Handshake::writeAuth() {
    HandshakeHost* host = liveHost();
    const auto challenge = freshChallenge();
    boost::system::error_code ec;
    const auto dialled = m_socket->socket().remote_endpoint(ec);
    // No host: no URL to send and nobody to start a session for.
    if (!host || !challenge || ec) return fail(c_reasonProtocol);
    m_ownChallenge = *challenge;
    m_initiatorUrl = host->enode();
    m_responderEndpoint = endpointText(dialled);
    // The URL length goes out in two bytes, big-endian: a 120-byte URL gives 0x00, 0x78.
    const auto length = static_cast<uint16_t>(m_initiatorUrl.size());
    m_out.assign({static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)});
    m_out.insert(m_out.end(), m_initiatorUrl.begin(), m_initiatorUrl.end());
    append(m_out, m_ownChallenge);
    writeOut();
}

void Handshake::readAuth() {
    readExactly(2, [this] {
        // For example, bytes 0x01, 0x2c give 300. A length of 0 or over c_maxUrl (480) fails with
        // reason 0, which is not logged.
        const size_t length = size_t{m_in[0]} << 8 | m_in[1];
        if (length == 0 || length > c_maxUrl) return fail(0);
        // The URL and the 32-byte challenge are read in one go: 332 bytes for a 300-byte URL.
        readExactly(length + m_peerChallenge.size(), [this, length] {
            m_initiatorUrl.assign(reinterpret_cast<const char*>(m_in.data()), length);
            m_peerChallenge = bytesAt<32>(m_in.data() + length);
            auto parsed = std::make_shared<NodeInfo>(m_initiatorUrl);
            HandshakeHost* host = liveHost();
            boost::system::error_code localError, peerError;
            const auto local = m_socket->socket().local_endpoint(localError);
            const auto peer = m_socket->socket().remote_endpoint(peerError);
            const bool ended = localError || peerError;
            // Refused without a line of its own: NodeInfo logged a URL that is
            // none, and a zero or own id names no peer.
            int reason = -1;
            // A reason of -1 means go on. A reason of 0 ends quietly, and reason 5 is not logged
            // either.
            if (ended || !host || parsed->id == utils::bytes<64>() || parsed->id == host->ownId()) {
                reason = 0;
            } else if (!host->admits(parsed->id, m_socket->opened)) {
                // No slot for it: no answer for the claim.
                reason = c_reasonDuplicate;
            } else if (!host->spendClaim(peer.address().to_string())) {
                // This address has had its share of checks lately.
                reason = c_reasonDuplicate;
            }
            // The endpoints are recorded only when both queries succeeded.
            if (!ended) {
                m_responderEndpoint = endpointText(local);
                m_peerAddress = peer.address().to_string();
            }
            // The host's connect loop reads remote from another thread, so it is replaced under
            // that mutex.
            if (host) {
                std::lock_guard<std::mutex> lock(host->handshakesMutex());
                remote = std::move(parsed);
            } else {
                remote = std::move(parsed);
            }
            // remote is replaced even on refusal, so error reports the parsed id to the host.
            if (reason >= 0) return fail(reason);
            transition({});
        });
    });
}

void Handshake::writeHello() {
    HandshakeHost* host = liveHost();
    const auto challenge = freshChallenge();
    if (!host || !challenge) return fail(c_reasonProtocol);
    m_ownChallenge = *challenge;
    m_out.clear();
    // HELLO layout: own id (64 bytes), challenge (32) and answer (64), together c_helloSize.
    append(m_out, host->ownId());
    append(m_out, m_ownChallenge);
    append(m_out, proveHandshake(host->nodeKey(), HandshakeRole::Responder, m_peerChallenge,
                                 transcript()));
    writeOut();
}

void Handshake::readHello() {
    readExactly(c_helloSize, [this] {
        HandshakeHost* host = liveHost();
        // Offsets 0, 64 and 96 follow the HELLO layout. The proof is checked against remote->id
        // (the transcript's responder) and over this side's own challenge.
        const auto id = bytesAt<64>(m_in.data());
        m_peerChallenge = bytesAt<32>(m_in.data() + 64);
        const auto proof = bytesAt<64>(m_in.data() + 96);
        // The node dialled must be the one that answers.
        if (!host || id != remote->id ||
            !handshakeProofHolds(host->nodeKey(), HandshakeRole::Responder, m_ownChallenge,
                                 transcript(), proof))
            return fail(c_reasonProtocol);
        transition({});
    });
}

void Handshake::writeProof() {
    HandshakeHost* host = liveHost();
    if (!host) return fail(c_reasonProtocol);
    m_out.clear();
    append(m_out, proveHandshake(host->nodeKey(), HandshakeRole::Initiator, m_peerChallenge,
                                 transcript()));
    writeOut();
}

void Handshake::readProof() {
    readExactly(c_proofSize, [this] {
        HandshakeHost* host = liveHost();
        if (!host) return fail(c_reasonProtocol);
        // The signature must cover this responder's challenge, signed in the initiator role by the
        // id the AUTH claimed.
        if (!handshakeProofHolds(host->nodeKey(), HandshakeRole::Initiator, m_ownChallenge,
                                 transcript(), bytesAt<64>(m_in.data()))) {
            // A claim of an id its key does not hold: closed before any ACK.
            host->strikeClaim(m_peerAddress);
            return fail(c_reasonProtocol);
        }
        transition({});
    });
}

void Handshake::writeAck() {
    // Five bytes, including the trailing zero.
    m_out.assign(c_ack, c_ack + sizeof c_ack);
    writeOut();
}

void Handshake::readAck() {
    readExactly(c_ackSize, [this] {
        // The fifth byte is not looked at.
        if (std::memcmp(m_in.data(), c_ack, 4) != 0) return fail(0);
        transition({});
    });
}

// m_cancelled makes pending timer callbacks return. The host is told before the socket closes.
void Handshake::error(const boost::system::error_code&) {
    m_cancelled = true;
    m_finished.store(true, std::memory_order_release);
    if (HandshakeHost* host = liveHost()) host->onHandshakeCompleted(remote->id);
    ++m_timerArm;
    m_timer.cancel();
    m_socket->close();
}

// Unlike error, this does not tell the host.
void Handshake::cancel() {
    m_cancelled = true;
    m_finished.store(true, std::memory_order_release);
    ++m_timerArm;
    m_timer.cancel();
    m_socket->close();
}

}  // namespace dev::p2p
