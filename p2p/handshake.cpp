#include "p2p/handshake.h"

#include <glog/logging.h>

#include <boost/asio/write.hpp>

#include "utils/log_limit.h"

namespace dev::p2p {

namespace {
constexpr unsigned char c_ack[5] = {'A', 'C', 'K', '!', '\0'};
constexpr int c_failed = -1;
constexpr int c_reasonTimeout = 2;
constexpr int c_reasonTcpError = 3;
constexpr int c_reasonDuplicate = 5;
}  // namespace

const char* Handshake::reasonText(int reason) {
    static const char* const texts[] = {
        "No Failure",     "Unknown Failure",          "Timeout",
        "TCP Error",      "Frame Decryption Failure", "Duplicate Connect",
        "Internal Error", "Protocol Error",           "Disconnect Requested"};
    if (reason < 0 || reason >= static_cast<int>(sizeof(texts) / sizeof(texts[0])))
        return "Unknown Reason";
    return texts[reason];
}

Handshake::Handshake(const std::weak_ptr<HandshakeHost>& host,
                     const std::shared_ptr<TCPSocket>& socket)
    : Handshake(host, socket, nullptr) {}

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

void Handshake::transition(const boost::system::error_code& ec) {
    ++m_timerArm;
    m_timer.cancel();
    if (ec) m_failureReason = c_reasonTcpError;
    if (ec || m_state == c_failed || m_cancelled) {
        if (m_failureReason != 0 && m_failureReason != c_reasonDuplicate)
            LOG_LIMITED(INFO, std::string("handshake failed ") + reasonText(m_failureReason))
                << "Handshake failed, reason: " << reasonText(m_failureReason)
                << ", error: " << ec.message();
        error(ec);
        return;
    }
    armTimer();
    switch (m_state) {
        case 0:
            m_state = 1;
            if (originated)
                writeAuth();
            else
                readAuth();
            return;
        case 1:
            m_state = 5;
            if (originated)
                readAck();
            else
                writeAck();
            return;
        default: {
            ++m_timerArm;
            m_timer.cancel();
            HandshakeHost* host = liveHost();
            if (!host) {
                m_socket->close();
                return;
            }
            const NodeInfo peer = *remote;
            m_finished.store(true, std::memory_order_release);
            host->startPeerSession(peer, m_socket, originated);
            host->onHandshakeCompleted(peer.id);
            return;
        }
    }
}

void Handshake::armTimer() {
    const uint64_t arm = m_timerArm;
    m_timer.expires_after(std::chrono::milliseconds(c_stepMillis));
    auto self = shared_from_this();
    m_timer.async_wait([self, arm](const boost::system::error_code& ec) {
        if (ec || arm != self->m_timerArm || self->m_cancelled) return;
        self->m_failureReason = c_reasonTimeout;
        self->m_state = c_failed;
        self->transition({});
    });
}

bool Handshake::unreadBytes() const {
    boost::system::error_code ec;
    return m_socket->socket().available(ec) > 0 && !ec;
}

std::string Handshake::takeBuffer() {
    const auto data = m_buffer.data();
    std::string text(static_cast<const char*>(data.data()), data.size());
    m_buffer.consume(data.size());
    return text;
}

void Handshake::writeAuth() {
    HandshakeHost* host = liveHost();
    if (!host) {
        // No host, no URL to send and nobody to start a session for.
        m_state = c_failed;
        transition({});
        return;
    }
    m_auth = host->enode();
    auto self = shared_from_this();
    boost::asio::async_write(
        m_socket->socket(), boost::asio::buffer(m_auth),
        [self](const boost::system::error_code& ec, size_t) { self->transition(ec); });
}

void Handshake::readAuth() {
    auto self = shared_from_this();
    m_socket->socket().async_read_some(
        m_buffer.prepare(c_maxMessage), [self](const boost::system::error_code& ec, size_t n) {
            self->m_buffer.commit(n);
            const std::string text = self->takeBuffer();
            if (ec) {
                self->transition(ec);
                return;
            }
            auto parsed = std::make_shared<NodeInfo>(text);
            HandshakeHost* host = self->liveHost();
            if (parsed->id == utils::bytes<64>() || (host && parsed->id == host->ownId())) {
                self->m_state = c_failed;
            } else if (host && !host->admits(parsed->id, self->m_socket->opened)) {
                // The host will not take it (a working session of that id
                // stays, or no slot is free for it): no ACK for the claim.
                self->m_failureReason = c_reasonDuplicate;
                self->m_state = c_failed;
            }
            if (host) {
                std::lock_guard<std::mutex> lock(host->handshakesMutex());
                self->remote = std::move(parsed);
            } else {
                self->remote = std::move(parsed);
            }
            self->transition({});
        });
}

void Handshake::writeAck() {
    auto self = shared_from_this();
    boost::asio::async_write(
        m_socket->socket(), boost::asio::buffer(c_ack),
        [self](const boost::system::error_code& ec, size_t) { self->transition(ec); });
}

void Handshake::readAck() {
    auto self = shared_from_this();
    m_socket->socket().async_read_some(m_buffer.prepare(c_maxMessage),
                                       [self](const boost::system::error_code& ec, size_t n) {
                                           self->m_buffer.commit(n);
                                           std::string text = self->takeBuffer();
                                           if (ec) {
                                               self->transition(ec);
                                               return;
                                           }
                                           if (!text.empty())
                                               text.pop_back();  // the fifth byte is not looked at
                                           if (text != "ACK!") self->m_state = c_failed;
                                           self->transition({});
                                       });
}

void Handshake::error(const boost::system::error_code&) {
    m_cancelled = true;
    m_finished.store(true, std::memory_order_release);
    if (HandshakeHost* host = liveHost()) host->onHandshakeCompleted(remote->id);
    ++m_timerArm;
    m_timer.cancel();
    m_socket->close();
}

void Handshake::cancel() {
    m_cancelled = true;
    m_finished.store(true, std::memory_order_release);
    ++m_timerArm;
    m_timer.cancel();
    m_socket->close();
}

}  // namespace dev::p2p
