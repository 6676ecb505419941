#include "p2p/host.h"

#include <glog/logging.h>

#include <boost/asio/post.hpp>
#include <boost/fiber/operations.hpp>
#include <csignal>
#include <future>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "p2p/discovery/bind_error.h"

namespace dev::p2p {

using boost::asio::ip::tcp;

namespace {
constexpr int c_listenBacklog = 128;
}

Host::Host(const utils::bytes<64>& id, const std::vector<std::string>& bootNodes, uint16_t tcpPort_,
           uint16_t udpPort, crypto::KeyFace* key, NewBlockQueue* newBlock_,
           HeaderChannel* blockInv_, HeaderChannel* getBlock_, TransactionChannel* tx_,
           VoteChannel* vote_, PunishChannel* punish_, std::atomic<bool>* stop_)
    : self(std::make_unique<NodeInfo>(id, c_localhostIp, tcpPort_, udpPort)),
      udp("0.0.0.0", udpPort),
      tcpPort(tcpPort_),
      newBlock(newBlock_),
      tx(tx_),
      vote(vote_),
      punish(punish_),
      blockInv(blockInv_),
      getBlock(getBlock_),
      stop(stop_),
      m_key(key),
      m_ioContext(2),
      m_work(m_ioContext.get_executor()),
      m_acceptor(m_ioContext),
      m_acceptRetry(m_ioContext),
      m_fiberPump(m_ioContext),
      m_trim(m_ioContext) {
    // A port that cannot be had ends the node before it runs anything.
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), tcpPort_);
    boost::system::error_code ec;
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec) m_acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(c_listenBacklog, ec);
    if (ec) throw BindError("TCP", endpoint.address().to_string(), tcpPort_, ec.message());
    table = std::make_unique<Table>(self.get(), bootNodes, &udp, &nodeTableEvents, key, stop);
    table->members = &m_members;
    // A write to a connection the peer closed fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
}

Host::~Host() {
    stop_network();
    // Closing the channels ends the loops that pop them.
    syncBlocks.close();
    responseSyncs.close();
    requestSyncs.close();
    nodeTableEvents.close();
    newPunishes.close();
    newVotes.close();
    newTxs.close();
    blockInvs.close();
    newBlocks.close();
    syncRequests.close();
    udp.receiveChannel.close();
    joinThreads();
    // Nothing of the host uses the table any more; it goes before the
    // transport its threads send through.
    table.reset();
}

void Host::start_network() {
    if (m_started) return;
    m_started = true;
    udp.socket.start_listening();
    udp.start_receiving();
    runAcceptor();
    LOG(INFO) << "Listening on TCP port " << tcpPort.load();
    m_threads.emplace_back([this] { handle_udp_conn(); });
    m_threads.emplace_back([this] { onSyncLoop(); });
    onBroadcastLoop();
    m_threads.emplace_back([this] { onNodeTableEvent(); });
    connectLoop();
    table->start_work();
    pumpFibers();
    m_ioThread = std::thread([this] { ioThreadMain(); });
}

void Host::pumpFibers() {
    // A receive or dispatch loop whose consumer took its pair on another
    // thread runs only when the I/O thread waits in a fiber operation;
    // without frames coming in, this short sleep is that wait. While packets
    // wait in an inbox it comes every millisecond, so that a backlog moves at
    // its consumer's pace.
    m_fiberPump.expires_after(std::chrono::milliseconds(m_inboxBytes.load() > 0 ? 1 : 50));
    m_fiberPump.async_wait([this](const boost::system::error_code& ec) {
        if (ec || m_stopping) return;
        if (m_receiveLoops.load() > 0) boost::this_fiber::sleep_for(std::chrono::milliseconds(0));
        pumpFibers();
    });
}

void Host::stop_network() {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    stop->store(true);
    m_stopping = true;
    {
        std::lock_guard<std::mutex> wait(m_waitMutex);
        m_wake.notify_all();
    }
    // Dispatch fibers waiting to hand a sync packet on return at once.
    syncBlocks.close();
    responseSyncs.close();
    requestSyncs.close();
    m_ioContext.stop();
    if (m_ioThread.joinable() && m_ioThread.get_id() != std::this_thread::get_id())
        m_ioThread.join();
    if (m_ioThread.joinable()) return;  // called on the I/O thread itself
    // The context no longer runs: its sockets can be closed from here.
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    std::lock_guard<std::mutex> sessionsLock(sessionsMutex);
    for (auto& weak : m_liveSessions)
        if (auto s = weak.lock()) s->socket()->close();
}

void Host::flushSends(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!m_stopping && m_ioThread.joinable()) {
        // Runs behind every send posted so far: the I/O thread runs its
        // handlers in the order they were posted.
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = done->get_future();
        boost::asio::post(m_ioContext, [this, done] {
            bool all = true;
            std::lock_guard<std::mutex> lock(sessionsMutex);
            for (auto& weak : m_liveSessions)
                if (auto s = weak.lock()) all = all && s->sendsDone();
            done->set_value(all);
        });
        if (answer.wait_until(end) != std::future_status::ready) return;
        try {
            if (answer.get()) return;
        } catch (const std::future_error&) {
            return;  // the context stopped before it ran
        }
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(5) >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Host::ioThreadMain() {
    m_ioContext.run();
    // Every receive fiber must end before this thread does: close their
    // channels and let them run until the last has left.
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (auto& weak : m_liveSessions)
            if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->codec.frames.close();
    live.clear();
    while (m_receiveLoops.load() > 0) boost::this_fiber::sleep_for(std::chrono::milliseconds(1));
}

void Host::joinThreads() {
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
}

namespace {
// Pops items until the channel closes and hands each packet to the host.
template <typename T, typename Build>
void broadcastLoop(utils::Channel<T>& channel, Host& host, Build build) {
    T item;
    while (utils::popUnlessStopping(&channel, item)) {
        auto packet = build(item);
        host.tcpBroadcast(&packet);
    }
}
}  // namespace

void Host::onSyncLoop() {
    broadcastLoop(syncRequests, *this, [this](const auto& item) {
        RequestSyncMsg m;
        m.from = self->enode;
        m.ttl = 0;
        m.header = item.first;
        m.preRequest = item.second;
        return m;
    });
}

void Host::onBroadcastLoop() {
    m_threads.emplace_back([this] {
        broadcastLoop(newBlocks, *this, [this](const auto& block) {
            NewBlockMsg m;
            m.from = self->enode;
            m.block = block;
            return m;
        });
    });
    m_threads.emplace_back([this] {
        broadcastLoop(blockInvs, *this, [this](const auto& header) {
            BlockInvMsg m;
            m.from = self->enode;
            m.header = header;
            return m;
        });
    });
    m_threads.emplace_back([this] {
        broadcastLoop(newTxs, *this, [this](const auto& transaction) {
            NewTransactionMsg m;
            m.from = self->enode;
            m.transaction = transaction;
            return m;
        });
    });
    m_threads.emplace_back([this] {
        broadcastLoop(newVotes, *this, [this](const auto& v) {
            NewVoteMsg m;
            m.from = self->enode;
            m.ttl = 1;
            m.vote = v;
            return m;
        });
    });
    m_threads.emplace_back([this] {
        broadcastLoop(newPunishes, *this, [this](const auto& p) {
            NewPunishMsg m;
            m.from = self->enode;
            m.punish = p;
            return m;
        });
    });
}

void Host::onNodeTableEvent() {
    // The table's pushes complete only when taken here; the events are dropped.
    NodeTableEvent event;
    while (utils::popUnlessStopping(&nodeTableEvents, event)) {
    }
}

}  // namespace dev::p2p
