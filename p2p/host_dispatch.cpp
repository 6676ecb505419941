// Session receive loops, packet dispatch and the two send operations.
#include <glog/logging.h>

#include <boost/asio/post.hpp>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <chrono>
#include <limits>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "p2p/host.h"
#include "utils/free_heap.h"
#include "utils/log_limit.h"

namespace dev::p2p {

// A session's received packets other than transactions, in the order they
// came, between its receive loop, which queues them, and its dispatch loop,
// which hands them on. Both are fibers of the I/O thread, so `bytes` needs no
// lock. The queue has no count bound of its own: the bytes bound it, since
// the session stops reading past c_maxInboxBytes.
struct Host::Inbox {
    struct Packet {
        int32_t type = UnknownPacket;
        Frame frame;
    };
    utils::BoundedChannel<Packet> packets{std::numeric_limits<size_t>::max()};
    size_t bytes = 0;  // queued or being handed on, as c_maxInboxBytes counts them
};

namespace {

size_t inboxCost(const Frame& frame) {
    return frame.second + Host::c_inboxPacketCost;
}

// Kinds that reach a consumer; the others are dropped where they arrive.
bool handedOn(int32_t type) {
    switch (type) {
        case NewVotePacket:
        case NewBlockPacket:
        case NewPunishPacket:
        case RequestSyncPacket:
        case ResponseSyncPacket:
        case SyncBlockPacket:
        case BlockInvPacket:
        case GetBlockPacket:
            return true;
        default:
            // Discovery kinds (PingPacket to NeighborsPacket) travel over UDP
            // only; the rest is unknown.
            return false;
    }
}

// Packets that ask or answer the session they came on: once it has ended
// they mean nothing. Blocks, votes and punishments stand by themselves.
bool needsItsSession(int32_t type) {
    return type == RequestSyncPacket || type == ResponseSyncPacket || type == BlockInvPacket ||
           type == GetBlockPacket;
}

}  // namespace

void Host::onHandshakeSucceed(const std::shared_ptr<Session>& session) {
    ++m_receiveLoops;
    boost::fibers::fiber(boost::fibers::launch::post, [this, session] {
        receiveLoop(session);
    }).detach();
}

void Host::receiveLoop(std::shared_ptr<Session> session) {
    // The dispatch fiber holds the session and the inbox, and ends once the
    // inbox is closed and empty, or the host stops.
    auto inbox = std::make_shared<Inbox>();
    ++m_receiveLoops;
    boost::fibers::fiber(boost::fibers::launch::post, [this, session, inbox] {
        dispatchLoop(session, inbox);
    }).detach();

    // Nothing here waits but the pop: the I/O thread's main fiber waits for
    // this loop to take each frame, and with it every session of the host.
    Frame frame;
    while (utils::popUnlessStopping(&session->codec.frames, frame)) {
        // A frame shorter than its trailer holds no packet.
        if (frame.second < 2) continue;
        const uint8_t* data = frame.first.get();
        const auto size = static_cast<int32_t>(frame.second - 2);
        // What a session closed as hostile still brings is not looked at.
        if (session->hostile()) continue;
        const int32_t type = TCPMessage(data, size).type;
        if (type == NewTransactionPacket) {
            offerTransaction(session, data, size);
        } else if (handedOn(type)) {
            const size_t cost = inboxCost(frame);
            const bool wasEmpty = inbox->bytes == 0;
            inbox->bytes += cost;
            m_inboxBytes += cost;
            inbox->packets.push(Inbox::Packet{type, std::move(frame)});
            if (inbox->bytes > c_maxInboxBytes || m_inboxBytes.load() > c_maxInboxBytesAll)
                session->holdReading();
            // The dispatch fiber is ready now, but the main fiber runs first
            // and goes back to waiting for I/O: a fiber wait posted behind it
            // lets the dispatch fiber run at once rather than at the next
            // frame or fiber pump.
            if (wasEmpty)
                boost::asio::post(m_ioContext, [] {
                    boost::this_fiber::sleep_for(std::chrono::milliseconds(0));
                });
        }
        frame = Frame();
    }
    inbox->packets.close();
    onSessionDisconnect(session.get());
    session.reset();
    --m_receiveLoops;
}

void Host::offerTransaction(const std::shared_ptr<Session>& session, const uint8_t* data,
                            int32_t size) {
    if (m_stopping || tx == nullptr) return;
    NewTransactionMsg m(data, size);
    SessionItem<std::shared_ptr<core::Transaction>> item{session, m.transaction};
    // Only a transaction is ever dropped here. What a peer relays is a copy:
    // the node that acknowledged it to its client keeps it in its own pool and
    // seals it in its turn, so the copy lost here loses nothing acknowledged.
    if (tx->try_push(std::move(item)) == boost::fibers::channel_op_status::full)
        LOG_LIMITED(INFO, "transaction queue full")
            << "transaction queue full, dropped a transaction from "
            << session->remote.id.toString(false);
}

void Host::dispatchLoop(std::shared_ptr<Session> session, std::shared_ptr<Inbox> inbox) {
    Inbox::Packet packet;
    while (utils::popUnlessStopping(&inbox->packets, packet, m_stopping.load())) {
        const Frame& frame = packet.frame;
        const auto size = static_cast<int32_t>(frame.second - 2);
        // A session closed as hostile has all it queued dropped: the node
        // spends nothing more on it once it knows.
        if (session->hostile()) {
            // Nothing handed on.
        } else if (packet.type == NewBlockPacket) {
            handOnBlock(session, frame.first.get(), size);
        } else if (!needsItsSession(packet.type) || !session->ended()) {
            handOn(session, packet.type, frame.first.get(), size);
        }
        // Counted until handed on: the packet's memory is held till then.
        const size_t cost = inboxCost(frame);
        inbox->bytes -= cost;
        m_inboxBytes -= cost;
        packet = Inbox::Packet();
        // An inbox that emptied lets its session read again even while all
        // inboxes together are past their bound: it holds nothing of it.
        if (session->readingHeld() && inbox->bytes <= c_maxInboxBytes / 2 &&
            (inbox->bytes == 0 || m_inboxBytes.load() <= c_maxInboxBytesAll / 2))
            session->resumeReading();
    }
    --m_receiveLoops;
}

void Host::handOnBlock(const std::shared_ptr<Session>& session, const uint8_t* data, int32_t size) {
    if (m_stopping || newBlock == nullptr) return;
    // The header alone first: a block that the header condemns costs neither
    // reading its items nor a place in the queue.
    const auto header = NewBlockMsg::headerOf(data, size);
    if (!header) return;
    if (m_blockScreen) {
        switch (m_blockScreen(*header, session->member())) {
            case BlockVerdict::Take:
                break;
            case BlockVerdict::Drop:
                return;
            case BlockVerdict::Hostile:
                strike(session);
                return;
        }
    }
    // Room in its lane before the body is read: a session that waits holds
    // its bytes, not the block built of them. Its session may have been
    // closed as hostile meanwhile.
    if (!newBlock->waitForRoom(BlockQueue::laneOf(session.get())) || session->hostile()) return;
    utils::pushUnlessStopping(
        newBlock, SessionItem<std::shared_ptr<core::Block>>{session, NewBlockMsg(data, size).block},
        m_stopping.load());
}

bool Host::strike(const std::shared_ptr<Session>& session) {
    if (!session || session->ended()) return false;
    const unsigned own = session->strike();
    // Every hostile block costs its address too; once the address has had
    // its share, each new session of it gets one.
    const bool addressDone =
        !session->address.empty() &&
        !m_hostileAddresses.spend(session->address, 1, std::chrono::steady_clock::now());
    if (own < c_hostileBlocksBeforeClose && !addressDone) return false;
    LOG_LIMITED(WARNING, std::to_string(tcpPort.load()) + " hostile")
        << tcpPort.load() << " closing the session with " << session->remote.id.toString(false)
        << " at " << session->address << ": it sent " << own << " blocks that no honest node sends";
    session->closeAsHostile();
    return true;
}

void Host::handOn(const std::shared_ptr<Session>& session, int32_t type, const uint8_t* data,
                  int32_t size) {
    // A push returns once the channel took the item or is closed. At
    // shutdown stop_network closes the host's own channels, and the node
    // closes the channels it lends the host before it stops the host.
    const auto push = [this](auto* channel, auto&& item) {
        utils::pushUnlessStopping(channel, std::forward<decltype(item)>(item), m_stopping.load());
    };
    switch (type) {
        case NewVotePacket:
            push(vote,
                 SessionItem<std::shared_ptr<core::Vote>>{session, NewVoteMsg(data, size).vote});
            break;
        case NewPunishPacket:
            push(punish, SessionItem<std::shared_ptr<core::Punish>>{
                             session, NewPunishMsg(data, size).punish});
            break;
        case RequestSyncPacket:
            push(&requestSyncs, SessionItem<RequestSyncMsg>{session, RequestSyncMsg(data, size)});
            break;
        case ResponseSyncPacket:
            push(&responseSyncs,
                 SessionItem<ResponseSyncMsg>{session, ResponseSyncMsg(data, size)});
            break;
        case SyncBlockPacket:
            push(&syncBlocks, SessionItem<std::shared_ptr<core::Block>>{
                                  session, SyncBlockMsg(data, size).block});
            break;
        case BlockInvPacket:
            push(blockInv, SessionItem<std::shared_ptr<core::Blockheader>>{
                               session, BlockInvMsg(data, size).header});
            break;
        case GetBlockPacket:
            push(getBlock, SessionItem<std::shared_ptr<core::Blockheader>>{
                               session, GetBlockMsg(data, size).header});
            break;
        default:
            break;
    }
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

void Host::scheduleTrim() {
    if (m_trimPending || m_stopping) return;
    m_trimPending = true;
    // By then the ended session's last references (its failed writes, the
    // items the node still handles) are usually gone.
    m_trim.expires_after(std::chrono::seconds(1));
    m_trim.async_wait([this](const boost::system::error_code& ec) {
        m_trimPending = false;
        if (!ec) utils::releaseFreeHeap();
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

namespace {

// Sets `from` to the own enode URL and says the packet's lane: relayed
// transactions wait behind everything of the chain.
Session::Lane prepare(MessageInterface* message, const std::string& enode) {
    auto* m = dynamic_cast<Message*>(message);
    if (m == nullptr) return Session::Lane::Chain;
    m->from = enode;
    return m->type == NewTransactionPacket ? Session::Lane::Transactions : Session::Lane::Chain;
}

}  // namespace

void Host::tcpBroadcast(MessageInterface* message) {
    const Session::Lane lane = prepare(message, self->enode);
    const auto packet = message->serialized();
    std::lock_guard<std::mutex> lock(sessionsMutex);
    for (auto& [id, weak] : sessions)
        if (auto s = weak.lock()) s->send(packet, lane);
}

void Host::tcpSend(Session* session, MessageInterface* message) const {
    if (session == nullptr) return;
    const Session::Lane lane = prepare(message, self->enode);
    session->send(message->serialized(), lane);
}

}  // namespace dev::p2p
