// How a host gets and keeps its TCP peers: the acceptor, the connect loop,
// the pending handshakes and the session map.
#include <glog/logging.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>

#include "p2p/host.h"

namespace dev::p2p {

using boost::asio::ip::tcp;

namespace {
constexpr auto c_connectPause = std::chrono::seconds(3);
constexpr auto c_redialAfter = std::chrono::seconds(60);
// Boot nodes and members are few and must be found again as soon as a path
// to them is back: their failed dials wait only this long.
constexpr auto c_redialKeptAfter = std::chrono::seconds(5);
// A dial that got no answer by then is given up: unanswered SYNs would
// otherwise be retried for minutes, and those sent while a node was cut off
// all complete at once when the path is back, each a connection that takes
// the place of the one before.
constexpr auto c_connectTimeout = std::chrono::seconds(3);
// After a pass that dialled, the next comes this soon: a node that starts,
// or finds its peers back, dials them all within a moment, not one every
// c_connectPause.
constexpr auto c_nextDialPause = std::chrono::milliseconds(100);
constexpr auto c_acceptRetry = std::chrono::milliseconds(200);
constexpr auto c_buckets = static_cast<size_t>(Table::c_bucketCount);
}  // namespace

void Host::runAcceptor() {
    if (!m_acceptor.is_open() || m_accepting) return;
    m_accepting = true;
    m_acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket accepted) {
        m_accepting = false;
        if (!m_acceptor.is_open() || m_stopping) return;
        if (ec) {
            // Transient (descriptors exhausted, connection reset before the
            // accept): try again shortly rather than stop taking peers.
            m_acceptRetry.expires_after(c_acceptRetry);
            m_acceptRetry.async_wait([this](const boost::system::error_code& waitEc) {
                if (!waitEc) runAcceptor();
            });
            return;
        }
        // Whether full slots take the connection depends on the id its AUTH
        // claims (admits): every connection is handshaken.
        auto socket = std::make_shared<TCPSocket>(std::move(accepted));
        auto hs = std::make_shared<Handshake>(weak_from_this(), socket);
        {
            std::lock_guard<std::mutex> lock(m_handshakesMutex);
            pruneHandshakes();
            dropOldestPendingInbound();
            handshakes.push_back(hs);
        }
        hs->transition({});
        runAcceptor();
    });
}

size_t Host::liveSessionCount() {
    m_liveSessions.erase(std::remove_if(m_liveSessions.begin(), m_liveSessions.end(),
                                        [](auto& w) { return w.expired(); }),
                         m_liveSessions.end());
    return m_liveSessions.size();
}

bool Host::slotsFull() {
    liveSessionCount();  // prunes
    size_t working = 0;
    for (auto& weak : m_liveSessions)
        if (auto s = weak.lock(); s && !s->ended()) ++working;
    return std::max(sessions.size(), working) > static_cast<size_t>(c_idealPeers * c_stretch);
}

std::shared_ptr<Session> Host::strangerToClose() {
    std::shared_ptr<Session> chosen;
    for (auto& weak : m_liveSessions) {
        auto s = weak.lock();
        if (!s || s->ended() || table->isKept(s->remote.id)) continue;
        // One this node accepted rather than one it dialled; of those, the
        // one whose last frame is oldest.
        if (!chosen || (chosen->outbound && !s->outbound) ||
            (chosen->outbound == s->outbound && s->lastFrame() < chosen->lastFrame()))
            chosen = std::move(s);
    }
    return chosen;
}

void Host::pruneHandshakes() {
    handshakes.remove_if([](auto& w) {
        auto hs = w.lock();
        return !hs || hs->finished();
    });
}

void Host::dropOldestPendingInbound() {
    std::vector<std::shared_ptr<Handshake>> pending;
    for (auto& weak : handshakes)
        if (auto hs = weak.lock(); hs && !hs->originated) pending.push_back(std::move(hs));
    if (pending.size() < c_maxPendingInbound) return;
    // A peer that sent its AUTH is answered at once, even while the AUTH
    // still waits on its socket to be read; one that sent nothing yet is the
    // likelier idle connection.
    auto victim = pending.front();
    for (auto& hs : pending) {
        if (hs->awaitingAuth() && !hs->unreadBytes()) {
            victim = hs;
            break;
        }
    }
    victim->cancel();
    handshakes.remove_if([&](auto& w) { return w.lock() == victim; });
}

void Host::connectLoop() {
    m_threads.emplace_back([this] { runConnectLoop(); });
}

void Host::runConnectLoop() {
    // Futures of the dial tasks started; a task only starts an asynchronous
    // connect, so each finishes at once.
    std::list<std::future<void>> dials;
    // The first pass comes at once.
    bool dialled = true;
    while (!stop->load()) {
        {
            std::unique_lock<std::mutex> lock(m_waitMutex);
            m_wake.wait_for(lock, dialled ? c_nextDialPause : c_connectPause,
                            [this] { return stop->load() || m_stopping; });
        }
        if (stop->load() || m_stopping) break;
        dialled = false;
        const auto [drop, conn] = nodeToChange();
        if (conn != -1) {
            if (auto node = nodeToConnect(conn)) {
                if (drop != -1) {
                    std::lock_guard<std::mutex> lock(sessionsMutex);
                    for (auto& [id, weak] : sessions) {
                        auto s = weak.lock();
                        if (s && s->outbound && Table::bucketIndexAtDistance(s->distance) == drop) {
                            s->close();  // the close itself runs on the I/O thread
                            break;
                        }
                    }
                }
                dials.push_back(std::async(std::launch::async, [this, node] { connect(node); }));
                dialled = true;
            }
        }
        dials.remove_if([](auto& f) {
            return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
    }
}

std::pair<int, int> Host::nodeToChange() {
    const auto outbound = outboundSessions();
    std::vector<int> actual(c_buckets, 0);
    for (auto& s : outbound) {
        const auto index = static_cast<size_t>(Table::bucketIndexAtDistance(s->distance));
        if (index < c_buckets) ++actual[index];
    }
    const auto wanted = table->nodeCountBucketWanted(c_idealPeers);
    int drop = -1, conn = -1;
    for (size_t i = 0; i < c_buckets; ++i) {
        const int want = static_cast<int>(wanted[i]);
        if (outbound.size() >= static_cast<size_t>(c_idealPeers) && drop == -1 &&
            actual[i] > want) {
            drop = static_cast<int>(i);
        } else if (conn == -1 && actual[i] < want && nodeToConnect(static_cast<int>(i))) {
            conn = static_cast<int>(i);
        }
    }
    return {drop, conn};
}

std::shared_ptr<Node> Host::nodeToConnect(int bucketIndex) {
    Bucket* bucket = table->bucket(bucketIndex);
    if (bucket == nullptr) return nullptr;
    std::vector<std::shared_ptr<Node>> entries;
    {
        std::lock_guard<std::mutex> lock(bucket->entriesMutex);
        entries.assign(bucket->entries.begin(), bucket->entries.end());
    }
    // Boot nodes and members first: strangers in the table cannot hold them
    // back.
    std::stable_partition(entries.begin(), entries.end(),
                          [this](const auto& node) { return table->isKept(node->nodeInfo->id); });
    const auto now = std::chrono::system_clock::now();
    for (auto& node : entries) {
        const auto& id = node->nodeInfo->id;
        const auto pause = table->isKept(id) ? c_redialKeptAfter : c_redialAfter;
        if (now - node->lastConnectAttempt.load() < pause) continue;
        bool busy = false;
        {
            std::lock_guard<std::mutex> lock(m_handshakesMutex);
            for (auto& weak : handshakes) {
                auto hs = weak.lock();
                if (hs && !hs->finished() && hs->remote->id == id) {
                    busy = true;
                    break;
                }
            }
            std::lock_guard<std::mutex> sessionsLock(sessionsMutex);
            if (!busy) busy = sessions.count(id.toString(false)) > 0;
        }
        if (!busy) return node;
    }
    return nullptr;
}

std::vector<std::shared_ptr<Session>> Host::outboundSessions() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& [id, weak] : sessions)
        if (auto s = weak.lock(); s && s->outbound) out.push_back(std::move(s));
    return out;
}

void Host::connect(const std::shared_ptr<Node>& node) {
    const NodeInfo& info = *node->nodeInfo;
    if (isHandshaking(info.id) || peerSession(info.id)) return;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(info.ip, ec);
    if (ec) return;
    const tcp::endpoint endpoint(address, info.tcpPort);
    // A dial under way is an attempt: the connect loop does not dial the
    // node again meanwhile.
    node->lastConnectAttempt.store(std::chrono::system_clock::now());
    // The socket is made and used on the I/O thread only.
    boost::asio::post(m_ioContext, [this, node, endpoint] {
        auto socket = std::make_shared<TCPSocket>(tcp::socket(m_ioContext));
        auto timeout = std::make_shared<boost::asio::steady_timer>(m_ioContext);
        timeout->expires_after(c_connectTimeout);
        // Closing the socket ends the connect with an error; a connect that
        // completed cancels the timer first.
        timeout->async_wait([socket](const boost::system::error_code& ec) {
            if (!ec) socket->close();
        });
        socket->socket().async_connect(
            endpoint, [this, node, socket, timeout](const boost::system::error_code& ec) {
                timeout->cancel();
                node->lastConnectAttempt.store(std::chrono::system_clock::now());
                if (m_stopping) return;
                if (ec) {
                    LOG(ERROR) << "Connection failed to node " << node->info();
                    return;
                }
                auto hs = std::make_shared<Handshake>(weak_from_this(), socket, node->nodeInfo);
                {
                    std::lock_guard<std::mutex> lock(m_handshakesMutex);
                    pruneHandshakes();
                    handshakes.push_back(hs);
                }
                hs->transition({});
            });
    });
}

bool Host::duplicate_connect(const std::shared_ptr<Node>& node) {
    return isHandshaking(node->nodeInfo->id) || havePeerSession(node->nodeInfo->id);
}

bool Host::isHandshaking(const utils::bytes<64>& id) {
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    for (auto& weak : handshakes)
        if (auto hs = weak.lock(); hs && !hs->finished() && hs->remote->id == id) return true;
    return false;
}

std::optional<std::weak_ptr<Session>> Host::peerSession(const utils::bytes<64>& id) {
    if (id == utils::bytes<64>()) return std::nullopt;
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& [key, weak] : sessions)
        if (auto s = weak.lock(); s && s->remote.id == id) return weak;
    return std::nullopt;
}

void Host::onHandshakeCompleted(const utils::bytes<64>&) {
    // The handshake marks itself finished before it calls: every finished
    // one leaves, and none that is still pending, whatever id it holds.
    std::lock_guard<std::mutex> lock(m_handshakesMutex);
    pruneHandshakes();
}

bool Host::replaces(const Session& existing, bool outbound,
                    std::chrono::steady_clock::time_point opened) const {
    // Crossing: the new connection began before the existing session was
    // established, from the other side.
    if (existing.outbound == outbound || opened > existing.established) return true;
    const bool selfSmaller = utils::BytesLess{}(self->id, existing.remote.id);
    return outbound == selfSmaller;
}

std::shared_ptr<Session> Host::workingSession(const std::string& key) {
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    auto s = it->second.lock();
    return s && !s->ended() ? s : nullptr;
}

bool Host::admits(const utils::bytes<64>& id, std::chrono::steady_clock::time_point) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    // A node with a session takes its own place once it has proven its id
    // (startPeerSession decides which of the two stays).
    if (workingSession(id.toString(false))) return true;
    return !slotsFull() || (table->isKept(id) && strangerToClose());
}

bool Host::spendClaim(const std::string& address) {
    return m_claims.spend(address, 1, std::chrono::steady_clock::now());
}

void Host::strikeClaim(const std::string& address) {
    m_claims.charge(address, c_falseClaimCost, std::chrono::steady_clock::now());
}

void Host::allowRedial(const utils::bytes<64>& id) {
    Bucket* bucket = table->bucket(id);
    std::lock_guard<std::mutex> lock(bucket->entriesMutex);
    for (auto& node : bucket->entries)
        if (node->nodeInfo->id == id) node->lastConnectAttempt.store({});
}

void Host::startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket,
                            bool outbound) {
    if (m_stopping) {
        socket->close();
        return;
    }
    const unsigned distance = logDist(*m_key, remote.id, self->id);
    const std::string key = remote.id.toString(false);
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        // The id is proven: of two sessions of one node, one stays.
        if (auto existing = workingSession(key)) {
            if (!replaces(*existing, outbound, socket->opened)) {
                socket->close();
                return;
            }
            existing->close();
        } else if (!outbound && slotsFull()) {
            // Full: a boot node or member comes in in a stranger's place;
            // anyone else stays out.
            auto stranger = table->isKept(remote.id) ? strangerToClose() : nullptr;
            if (!stranger) {
                socket->close();
                return;
            }
            LOG(INFO) << "session slots full, closing session with "
                      << stranger->remote.id.toString(false) << " for "
                      << remote.id.toString(false);
            stranger->close();
        }
        session = std::make_shared<Session>(weak_from_this(), socket, remote, outbound, distance);
        session->setFrameDeadline(m_frameDeadline);
        // The handshake proved the id: its blocks go in the members' lane.
        session->setMember(m_members.contains(remote.id));
        sessions[key] = session;
        liveSessionCount();  // prunes
        m_liveSessions.push_back(session);
    }
    session->do_read();
    onHandshakeSucceed(session);
}

unsigned Host::egressPeerCount() const {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    unsigned n = 0;
    for (auto& [id, weak] : sessions)
        if (auto s = weak.lock(); s && s->outbound) ++n;
    return n;
}

unsigned Host::ingressPeerCount() const {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    unsigned n = 0;
    for (auto& [id, weak] : sessions)
        if (auto s = weak.lock(); s && !s->outbound) ++n;
    return n;
}

unsigned Host::peerCount() const {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    return static_cast<unsigned>(sessions.size());
}

std::vector<std::string> Host::peerIds() const {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& entry : sessions) ids.push_back(entry.first);
    return ids;
}

}  // namespace dev::p2p
