#include "p2p/session.h"

#include <glog/logging.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/fiber/operations.hpp>
#include <chrono>

#include "p2p/host.h"

namespace dev::p2p {

namespace {
const std::array<unsigned char, 2> c_trailer = {'\r', '\n'};

std::string peerAddress(TCPSocket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.socket().remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}
}  // namespace

Session::Session(std::weak_ptr<Host> host, std::shared_ptr<TCPSocket> socket, NodeInfo remote,
                 bool outbound, unsigned distance)
    : outbound(outbound),
      distance(distance),
      remote(std::move(remote)),
      address(peerAddress(*socket)),
      m_host(std::move(host)),
      m_socket(std::move(socket)),
      m_frameWatch(m_socket->socket().get_executor()) {
    // Failures are not fatal: the lanes still order what the node queues,
    // and a dead peer still ends the session, only later.
    if (m_socket->socket().is_open()) {
        const int fd = m_socket->socket().native_handle();
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &c_unsentLowWater,
                     sizeof c_unsentLowWater);
        const unsigned int unacked = static_cast<unsigned int>(c_unackedLimit.count());
        ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked);
    }
}

Session::~Session() {
    // The queue goes with the session; the host no longer counts it.
    if (m_queuedBytes.load() > 0) dequeued(m_queuedBytes.load());
}

void Session::dequeued(size_t n) {
    m_queuedBytes.fetch_sub(n, std::memory_order_relaxed);
    if (auto host = m_host.lock()) host->releaseQueued(n);
}

void Session::do_read() {
    watchFrames();
    readNext();
}

void Session::readNext() {
    auto self = shared_from_this();
    boost::asio::async_read_until(
        m_socket->socket(), *m_readBuffer, "\r\n",
        [self](const boost::system::error_code& ec, size_t n) {
            if (ec) {
                // not_found: the buffer filled up without a CR LF.
                if (ec == boost::asio::error::not_found)
                    LOG(INFO) << "read buffer limit exceeded, closing session with "
                              << self->remote.id.toString(false);
                self->stopReading();
                return;
            }
            const auto* data = static_cast<const uint8_t*>(self->m_readBuffer->data().data());
            // Returns once the receive loop has taken every frame completed.
            self->codec.decode(data, n);
            self->m_readBuffer->consume(n);
            // A large read left a large buffer behind: once empty, a small
            // one takes its place, so that memory follows what peers send.
            if (self->m_readBuffer->size() == 0 &&
                self->m_readBuffer->capacity() > c_readBufferKept) {
                self->m_readBuffer = std::make_unique<boost::asio::streambuf>(c_maxReadBuffer);
                if (auto host = self->m_host.lock()) host->scheduleTrim();
            }
            if (self->m_readingHeld) {
                self->m_readPutOff = true;
                return;
            }
            self->readNext();
        });
}

void Session::resumeReading() {
    m_readingHeld = false;
    if (!m_readPutOff) return;
    m_readPutOff = false;
    // Posted: the caller may be a fiber in the middle of its own work. A
    // session closed meanwhile had no read to fail and end it: it ends now,
    // and its buffers go back.
    auto self = shared_from_this();
    boost::asio::post(m_socket->socket().get_executor(), [self] {
        if (!self->ended()) return self->readNext();
        self->stopReading();
    });
}

void Session::stopReading() {
    end();
    m_readBuffer.reset();
    codec.release();
}

size_t Session::heldBytes() const {
    return (m_readBuffer ? m_readBuffer->size() : 0) + codec.pendingBytes();
}

size_t Session::storageBytes() const {
    return (m_readBuffer ? m_readBuffer->capacity() : 0) + codec.storageBytes();
}

void Session::watchFrames() {
    // A look every eighth of the deadline: closed within an eighth or two
    // past it.
    m_frameWatch.expires_after(std::max(m_frameDeadline / 8, std::chrono::milliseconds(1)));
    std::weak_ptr<Session> weak = shared_from_this();
    m_frameWatch.async_wait([weak](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended()) return;
        const auto now = std::chrono::steady_clock::now();
        const uint64_t frames = self->codec.framesCut();
        if (frames != self->m_framesSeen) {
            self->m_framesSeen = frames;
            self->m_lastFrame = now;
            self->m_heldSince.reset();
        }
        // Reading held back by this node (its inboxes are full) is no
        // silence of the peer's.
        if (self->heldBytes() == 0 || self->m_readingHeld) {
            self->m_heldSince.reset();
        } else if (!self->m_heldSince) {
            self->m_heldSince = now;
        } else if (now - *self->m_heldSince >= self->m_frameDeadline) {
            LOG(INFO) << "no frame completed in " << self->m_frameDeadline.count()
                      << " ms, closing session with " << self->remote.id.toString(false);
            self->end();
            return;
        }
        self->watchFrames();
    });
}

void Session::send(Packet packet, Lane lane) {
    auto self = weak_from_this().lock();
    if (!self || ended()) return;
    if (!packet.first || packet.second < 0 ||
        static_cast<size_t>(packet.second) > TqTcpCodec::c_maxPacketLength) {
        LOG(ERROR) << "packet does not fit into one frame, size: " << packet.second;
        return;
    }
    boost::asio::post(m_socket->socket().get_executor(),
                      [self, packet = std::move(packet), lane]() mutable {
                          self->enqueue(std::move(packet), lane);
                      });
}

void Session::enqueue(Packet packet, Lane lane) {
    if (ended()) return;
    if (m_queuedBytes.load() + packet.second > c_maxQueuedBytes) {
        LOG(INFO) << "send queue limit exceeded, closing session with "
                  << remote.id.toString(false);
        end();
        return;
    }
    if (auto host = m_host.lock(); host && !host->reserveQueued(packet.second)) return;
    if (ended()) {
        // The host closed this very session to make room.
        if (auto host = m_host.lock()) host->releaseQueued(packet.second);
        return;
    }
    m_queuedBytes.fetch_add(packet.second, std::memory_order_relaxed);
    (lane == Lane::Chain ? m_chainQueue : m_transactionQueue).push_back(std::move(packet));
    sendLoop();
}

void Session::sendLoop() {
    if (m_writing || ended()) return;
    std::deque<Packet>& lane = !m_chainQueue.empty() ? m_chainQueue : m_transactionQueue;
    if (lane.empty()) return;
    m_writing = std::move(lane.front());
    lane.pop_front();
    const Packet& head = *m_writing;
    const size_t length = static_cast<size_t>(head.second);
    const std::array<boost::asio::const_buffer, 3> pieces = {
        boost::asio::buffer(codec.encode(head.first.get(), length + 2), 4),
        boost::asio::buffer(head.first.get(), length), boost::asio::buffer(c_trailer)};
    auto self = shared_from_this();
    boost::asio::async_write(m_socket->socket(), pieces,
                             [self](const boost::system::error_code& ec, size_t) {
                                 const size_t written = self->m_writing->second;
                                 self->m_writing.reset();
                                 if (ec || self->ended()) {
                                     // Later packets are never written.
                                     self->m_chainQueue.clear();
                                     self->m_transactionQueue.clear();
                                     self->dequeued(self->m_queuedBytes.load());
                                     self->end();
                                     return;
                                 }
                                 self->dequeued(written);
                                 self->sendLoop();
                             });
}

void Session::close() const {
    m_ended.store(true, std::memory_order_release);
    auto socket = m_socket;
    boost::asio::dispatch(socket->socket().get_executor(), [socket] { socket->close(); });
}

void Session::closeAsHostile() const {
    m_hostile.store(true, std::memory_order_release);
    close();
}

void Session::end() {
    // Only the packet being written stays: the write still refers to it, and
    // its completion lets it go.
    m_ended.store(true, std::memory_order_release);
    size_t dropped = 0;
    for (auto* lane : {&m_chainQueue, &m_transactionQueue}) {
        for (const auto& packet : *lane) dropped += packet.second;
        lane->clear();
        lane->shrink_to_fit();
    }
    if (dropped > 0) dequeued(dropped);
    m_socket->close();
    m_frameWatch.cancel();
    if (!codec.frames.is_closed()) {
        codec.frames.close();
        // Let the receive loop see the closed channel now rather than at the
        // next frame of another session. A sleep, unlike a yield, also runs
        // fibers that other threads made ready.
        boost::this_fiber::sleep_for(std::chrono::milliseconds(0));
    }
}

}  // namespace dev::p2p
