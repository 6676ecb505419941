#include "core/block_fetcher.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/fiber/all.hpp>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "core/blockchain.h"
#include "core/sync_status.h"
#include "utils/log_limit.h"

namespace dev::core {

namespace {

using boost::fibers::channel_op_status;

constexpr std::chrono::milliseconds c_poll{100};
// Streams served at once, and never two to the same peer.
constexpr std::size_t c_maxStreams = 16;

// Plain rendezvous operations: the loops end when their channel is closed
// (stop() closes the ones this fetcher consumes). Timed channel waits are
// avoided on purpose: across threads they race in the fiber library.
template <typename T>
bool popUnlessStopped(utils::Channel<T>* channel, T& item, const std::atomic<bool>* stop) {
    return !stop->load() && channel->pop(item) == channel_op_status::success;
}

// Runs the loop, and runs it again when it ends on an exception, until the
// stop flag is set: a channel whose one consumer ended would hold up its
// producers for good.
template <typename Loop>
void keepRunning(const char* name, const std::atomic<bool>* stop, Loop loop) {
    for (;;) {
        try {
            return loop();
        } catch (const std::exception& e) {
            LOG(ERROR) << name << " restarted after an error: " << e.what();
            if (stop->load()) return;
        }
    }
}

template <typename T>
bool pushUnlessStopped(utils::Channel<T>* channel, const T& item, const std::atomic<bool>* stop) {
    return !stop->load() && channel->push(item) == channel_op_status::success;
}

}  // namespace

BlockFetcher::BlockFetcher(Blockchain* blockchain, std::atomic<int>* syncStatus,
                           std::shared_ptr<p2p::Host> host, SyncRequestChannel* requestSyncs,
                           SyncResponseChannel* responseSyncs, p2p::BlockChannel* syncBlocks,
                           p2p::BlockChannel* clientNewBlock, const p2p::NodeInfo* self,
                           std::atomic<bool>* stop)
    : m_blockchain(blockchain),
      m_syncStatus(syncStatus),
      m_host(std::move(host)),
      m_requestSyncs(requestSyncs),
      m_responseSyncs(responseSyncs),
      m_syncBlocks(syncBlocks),
      m_clientNewBlock(clientNewBlock),
      m_self(self),
      m_stop(stop) {
    m_responses.max_load_factor(1.0);
}

BlockFetcher::~BlockFetcher() {
    stop();
}

void BlockFetcher::start() {
    syncLoop();
}

void BlockFetcher::syncLoop() {
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    if (m_started || stopping()) return;
    m_started = true;
    // Owned here, joined by stop(); ends once its three fibers and every
    // stream fiber ended, which they do on the stop flag.
    m_fiberThread = std::thread([this] { fiberThreadMain(); });
    // Owned here, joined by stop(); pops Host.syncBlocks, pushes
    // Client.newBlock; ends on the stop flag or a closed channel.
    m_forwardingThread = std::thread(
        [this] { keepRunning("Sync forwarding loop", m_stop, [this] { forwardingLoop(); }); });
}

void BlockFetcher::stop() {
    m_stop->store(true);
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_wake.notify_all();
    }
    // This fetcher is the one consumer of these channels; closing them ends
    // its loops, and a producer that pushes afterwards is told so.
    m_blockchain->getSyncTrigger()->close();
    m_requestSyncs->close();
    m_responseSyncs->close();
    m_syncBlocks->close();
    // Taken out under the lock and joined outside it: the trigger fiber takes
    // the same lock to start a round, and sees the stop flag once it has it.
    std::thread threads[3];
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        threads[0] = std::move(m_fiberThread);
        threads[1] = std::move(m_forwardingThread);
        threads[2] = std::move(m_roundThread);
    }
    for (auto& t : threads)
        if (t.joinable()) t.join();
    // A round the trigger fiber started before it saw the flag.
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    if (m_roundThread.joinable()) m_roundThread.join();
}

bool BlockFetcher::sleepUnlessStopped(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return !m_wake.wait_for(lock, d, [this] { return stopping(); });
}

bool BlockFetcher::fromNamesPeer(const std::string& from, const utils::bytes<64>& peer) {
    // Compared as text, not parsed into a NodeInfo: its regular expression
    // recurses once per character and needs more stack than these fibers
    // have in a sanitized build. Enode URLs carry the id in lower-case hex.
    if (peer == utils::bytes<64>()) return false;
    const std::string prefix = "enode://" + peer.toString(false) + "@";
    return from.compare(0, prefix.size(), prefix) == 0;
}

void BlockFetcher::fiberThreadMain() {
    // This thread's own scheduler (the default round robin) runs the three
    // loops; none of them ever blocks the thread, only its fiber.
    boost::fibers::fiber trigger(
        [this] { keepRunning("Sync trigger loop", m_stop, [this] { triggerLoop(); }); });
    boost::fibers::fiber serving(
        [this] { keepRunning("Sync serving loop", m_stop, [this] { servingLoop(); }); });
    boost::fibers::fiber collecting(
        [this] { keepRunning("Sync collecting loop", m_stop, [this] { collectingLoop(); }); });
    trigger.join();
    serving.join();
    collecting.join();
}

void BlockFetcher::triggerLoop() {
    utils::Channel<uint64_t>* triggers = m_blockchain->getSyncTrigger();
    uint64_t index = 0;
    while (popUnlessStopped(triggers, index, m_stop)) {
        // One round at a time: a trigger during a round is dropped quietly.
        if (m_syncStatus->load() == SyncStatus::Syncing || m_roundRunning.load()) continue;
        LOG(INFO) << "进入同步状态";
        m_syncStatus->store(SyncStatus::Syncing);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_responses.clear();
            m_collecting = true;
        }
        const auto blocks = m_blockchain->getLedger()->getMaxIndexBlock();
        if (blocks.empty()) {
            m_syncStatus->store(SyncStatus::Synced);
            continue;
        }
        auto header = std::make_shared<Blockheader>(*blocks.front()->getHeader());
        {
            std::lock_guard<std::mutex> lock(m_threadsMutex);
            if (stopping()) break;
            // The previous round thread has left its work (m_roundRunning is
            // false), so this join is short.
            if (m_roundThread.joinable()) m_roundThread.join();
            m_roundRunning = true;
            // Owned here, joined by the next round or stop(); ends after the
            // round, or on the stop flag.
            m_roundThread = std::thread([this] {
                try {
                    countDown();
                } catch (const std::exception& e) {
                    // A round that failed must not keep the node syncing.
                    LOG(ERROR) << "Sync round ended on an error: " << e.what();
                    int expected = SyncStatus::Syncing;
                    m_syncStatus->compare_exchange_strong(expected, SyncStatus::Synced);
                    m_roundRunning = false;
                }
            });
        }
        pushUnlessStopped(&m_host->syncRequests, std::make_pair(header, true), m_stop);
    }
}

void BlockFetcher::servingLoop() {
    // Fiber-local: only fibers of this thread touch them, never concurrently.
    std::vector<const p2p::Session*> streaming;
    int running = 0;
    boost::fibers::mutex streamsMutex;
    boost::fibers::condition_variable streamsDone;
    // The stream fibers use this frame: it is left, also on an exception,
    // only once the last of them has ended.
    struct WaitForStreams {
        boost::fibers::mutex& mutex;
        boost::fibers::condition_variable& done;
        const int& running;
        ~WaitForStreams() {
            std::unique_lock<boost::fibers::mutex> lock(mutex);
            done.wait(lock, [this] { return running == 0; });
        }
    } waitForStreams{streamsMutex, streamsDone, running};

    p2p::SessionItem<p2p::RequestSyncMsg> item;
    while (popUnlessStopped(m_requestSyncs, item, m_stop)) {
        auto session = std::move(item.first);
        const p2p::RequestSyncMsg request = std::move(item.second);
        if (!session || session->ended() || !request.header) continue;
        if (m_syncStatus->load() != SyncStatus::Synced) continue;
        if (!fromNamesPeer(request.from, session->remote.id)) continue;
        Ledger* ledger = m_blockchain->getLedger();
        const auto block = ledger->getBlock(request.header->getHash());
        if (!block) continue;
        if (request.preRequest) {
            p2p::ResponseSyncMsg answer;
            answer.from = m_self->enode;
            answer.ledgerIndex = ledger->ledgerIndex();
            session->send(answer.serialized());
            continue;
        }
        const p2p::Session* key = session.get();
        if (streaming.size() >= c_maxStreams ||
            std::find(streaming.begin(), streaming.end(), key) != streaming.end())
            continue;
        streaming.push_back(key);
        ++running;
        // A stream pauses in fiber sleeps, so it holds up nothing else.
        boost::fibers::fiber([&, session, key, index = block->getIndex()] {
            try {
                serveStream(session, index);
            } catch (const std::exception& e) {
                LOG(ERROR) << "Sync stream ended on an error: " << e.what();
            }
            streaming.erase(std::find(streaming.begin(), streaming.end(), key));
            std::unique_lock<boost::fibers::mutex> lock(streamsMutex);
            --running;
            streamsDone.notify_all();
        }).detach();
    }
}

void BlockFetcher::serveStream(std::shared_ptr<p2p::Session> session, uint64_t fromIndex) {
    Ledger* ledger = m_blockchain->getLedger();
    for (uint64_t g = fromIndex; g <= ledger->ledgerIndex(); ++g) {
        for (const auto& block : ledger->getBlockByIndex(g)) {
            if (stopping() || session->ended()) return;
            p2p::SyncBlockMsg message;
            message.from = m_self->enode;
            message.ttl = 0;
            message.block = block;
            session->send(message.serialized());
            boost::this_fiber::sleep_for(c_streamPause);
        }
    }
}

void BlockFetcher::collectingLoop() {
    p2p::SessionItem<p2p::ResponseSyncMsg> item;
    while (popUnlessStopped(m_responseSyncs, item, m_stop)) {
        const auto session = std::move(item.first);
        const p2p::ResponseSyncMsg response = std::move(item.second);
        if (!session || m_syncStatus->load() != SyncStatus::Syncing) continue;
        if (response.ledgerIndex <= m_blockchain->getLedger()->ledgerIndex()) continue;
        if (!fromNamesPeer(response.from, session->remote.id)) continue;
        const std::string peer = session->remote.id.toString(false);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_collecting) continue;
        if (m_responses.size() >= c_maxResponses && m_responses.count(peer) == 0) continue;
        m_responses[peer] = response.ledgerIndex;
    }
}

void BlockFetcher::forwardingLoop() {
    p2p::SessionItem<std::shared_ptr<Block>> item;
    while (popUnlessStopped(m_syncBlocks, item, m_stop)) {
        if (!item.second) continue;
        LOG_LIMITED(INFO, item.first ? "sync block " + item.first->remote.id.toString(false)
                                     : std::string("sync block"))
            << "Receive sync block: " << item.second->info();
        if (!pushUnlessStopped(m_clientNewBlock, item, m_stop)) break;
    }
}

void BlockFetcher::countDown() {
    // Leaves Syncing for `next`, unless someone else has moved the state on.
    auto finish = [this](SyncStatus next) {
        int expected = SyncStatus::Syncing;
        m_syncStatus->compare_exchange_strong(expected, next);
        m_roundRunning = false;
    };
    if (!sleepUnlessStopped(c_collectWindow)) return finish(SyncStatus::Synced);

    std::vector<std::pair<std::string, uint64_t>> answers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_collecting = false;
        answers.assign(m_responses.begin(), m_responses.end());
        m_responses.clear();
    }
    std::sort(answers.begin(), answers.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });

    Ledger* ledger = m_blockchain->getLedger();
    uint64_t target = 0;
    for (const auto& answer : answers) {
        if (!m_host->havePeerSession(utils::bytes<64>(answer.first))) continue;
        const auto highest = ledger->getHighestBlocks();
        if (highest.empty()) break;
        auto header = std::make_shared<Blockheader>(*highest.front()->getHeader());
        if (pushUnlessStopped(&m_host->syncRequests, std::make_pair(header, false), m_stop))
            target = answer.second;
        break;
    }
    if (target == 0) return finish(SyncStatus::Synced);

    // The peer sends no end marker: the stream is over once the ledger holds
    // the advertised index, or has grown no more for a while.
    uint64_t last = ledger->ledgerIndex();
    auto lastGrowth = std::chrono::steady_clock::now();
    while (sleepUnlessStopped(c_poll)) {
        const uint64_t now = ledger->ledgerIndex();
        if (now >= target) break;
        if (now != last) {
            last = now;
            lastGrowth = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastGrowth >= c_streamIdle) {
            break;
        }
    }
    finish(SyncStatus::Unsynced);
}

}  // namespace dev::core
