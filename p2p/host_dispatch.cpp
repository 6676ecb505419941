// Session receive loops, packet dispatch and the two send operations.
#include <glog/logging.h>
#include <malloc.h>

#include <boost/fiber/fiber.hpp>

#include "core/chain/block.h"
#include "core/chain/blockheader.h"
#include "core/chain/punish.h"
#include "core/chain/transaction.h"
#include "core/chain/vote.h"
#include "p2p/host.h"
#include "utils/log_limit.h"

namespace dev::p2p {

void Host::onHandshakeSucceed(const std::shared_ptr<Session>& session) {
    ++m_receiveLoops;
    boost::fibers::fiber(boost::fibers::launch::post, [this, session] {
        receiveLoop(session);
    }).detach();
}

void Host::receiveLoop(std::shared_ptr<Session> session) {
    // A push returns once the channel took the item or is closed. At
    // shutdown stop_network closes the host's own channels, and the node
    // closes the channels it lends the host before it stops the host.
    const auto pushUnlessStopping = [this](auto* channel, auto&& item) {
        return utils::pushUnlessStopping(channel, std::forward<decltype(item)>(item),
                                         m_stopping.load());
    };
    Frame frame;
    while (utils::popUnlessStopping(&session->codec.frames, frame)) {
        // A frame shorter than its trailer holds no packet.
        if (frame.second < 2) continue;
        const uint8_t* data = frame.first.get();
        const auto size = static_cast<int32_t>(frame.second - 2);
        switch (TCPMessage(data, size).type) {
            case NewTransactionPacket: {
                NewTransactionMsg m(data, size);
                pushUnlessStopping(
                    tx, SessionItem<std::shared_ptr<core::Transaction>>{session, m.transaction});
                break;
            }
            case NewVotePacket: {
                NewVoteMsg m(data, size);
                pushUnlessStopping(vote, SessionItem<std::shared_ptr<core::Vote>>{session, m.vote});
                break;
            }
            case NewBlockPacket: {
                NewBlockMsg m(data, size);
                pushUnlessStopping(newBlock,
                                   SessionItem<std::shared_ptr<core::Block>>{session, m.block});
                break;
            }
            case NewPunishPacket: {
                NewPunishMsg m(data, size);
                pushUnlessStopping(punish,
                                   SessionItem<std::shared_ptr<core::Punish>>{session, m.punish});
                break;
            }
            case RequestSyncPacket:
                pushUnlessStopping(&requestSyncs, SessionItem<RequestSyncMsg>{
                                                      session, RequestSyncMsg(data, size)});
                break;
            case ResponseSyncPacket:
                pushUnlessStopping(&responseSyncs, SessionItem<ResponseSyncMsg>{
                                                       session, ResponseSyncMsg(data, size)});
                break;
            case SyncBlockPacket: {
                SyncBlockMsg m(data, size);
                pushUnlessStopping(&syncBlocks,
                                   SessionItem<std::shared_ptr<core::Block>>{session, m.block});
                break;
            }
            case BlockInvPacket: {
                BlockInvMsg m(data, size);
                pushUnlessStopping(
                    blockInv, SessionItem<std::shared_ptr<core::Blockheader>>{session, m.header});
                break;
            }
            case GetBlockPacket: {
                GetBlockMsg m(data, size);
                pushUnlessStopping(
                    getBlock, SessionItem<std::shared_ptr<core::Blockheader>>{session, m.header});
                break;
            }
            default:
                // Discovery kinds (PingPacket to NeighborsPacket) travel over UDP
                // only; the rest is unknown.
                break;
        }
        frame = Frame();
    }
    onSessionDisconnect(session.get());
    session.reset();
    --m_receiveLoops;
}

void Host::onSessionDisconnect(const Session* session) {
    LOG_LIMITED(INFO, std::to_string(udp.port()) + " close " + session->remote.id.toString(false))
        << udp.port() << "close conn with port: " << session->remote.udpPort
        << ", id: " << session->remote.id.toString(false) << " due to Host::onSessionDisconnect";
    session->close();
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        auto it = sessions.find(session->remote.id.toString(false));
        if (it != sessions.end()) {
            auto current = it->second.lock();
            // A newer session of the same node that replaced the entry stays.
            if (!current || current.get() == session) sessions.erase(it);
        }
    }
    // A peer that restarted is dialled again at the next pass.
    allowRedial(session->remote.id);
    scheduleTrim();
}

namespace {

// Gives the free pages of the heap back to the system. Under AddressSanitizer
// the sanitizer's allocator owns the heap, and glibc's trim would walk an arena
// that was never set up.
void releaseFreeHeap() {
#if defined(__SANITIZE_ADDRESS__)
    return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return;
#else
    malloc_trim(0);
#endif
#else
    malloc_trim(0);
#endif
}

}  // namespace

void Host::scheduleTrim() {
    if (m_trimPending || m_stopping) return;
    m_trimPending = true;
    // By then the ended session's last references (its failed writes, the
    // items the node still handles) are usually gone.
    m_trim.expires_after(std::chrono::seconds(1));
    m_trim.async_wait([this](const boost::system::error_code& ec) {
        m_trimPending = false;
        if (!ec) releaseFreeHeap();
    });
}

bool Host::reserveQueued(size_t bytes) {
    if (m_queuedBytes.load() + bytes <= c_maxQueuedBytesAll) {
        m_queuedBytes.fetch_add(bytes);
        return true;
    }
    std::shared_ptr<Session> longest;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (auto& weak : m_liveSessions) {
            auto s = weak.lock();
            if (s && !s->ended() && (!longest || s->queuedBytes() > longest->queuedBytes()))
                longest = std::move(s);
        }
    }
    if (longest) {
        LOG(INFO) << "node send queue limit exceeded, closing session with "
                  << longest->remote.id.toString(false);
        longest->abandon();
    }
    if (m_queuedBytes.load() + bytes > c_maxQueuedBytesAll) return false;
    m_queuedBytes.fetch_add(bytes);
    return true;
}

void Host::tcpBroadcast(MessageInterface* message) {
    if (auto* m = dynamic_cast<Message*>(message)) m->from = self->enode;
    const auto packet = message->serialized();
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& [id, weak] : sessions)
        if (auto s = weak.lock()) s->send(packet);
}

void Host::tcpSend(Session* session, MessageInterface* message) const {
    if (session == nullptr) return;
    if (auto* m = dynamic_cast<Message*>(message)) m->from = self->enode;
    session->send(message->serialized());
}

}  // namespace dev::p2p
