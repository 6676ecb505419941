#include "sync/block_fetcher.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/fiber/all.hpp>
#include <chrono>
#include <exception>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "consensus/blockchain.h"
#include "consensus/sync_status.h"
#include "p2p/tcp_message.h"
#include "utils/log_limit.h"

namespace dev::core {

namespace {

constexpr std::chrono::milliseconds c_poll{100};
// How often the comparing loop looks for a peer not compared yet; short, as
// stop() waits for it.
constexpr std::chrono::milliseconds c_comparePoll{200};
// Streams served at once, and never two to the same peer.
constexpr std::size_t c_maxStreams = 16;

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

}  // namespace

BlockFetcher::BlockFetcher(Blockchain* blockchain, std::atomic<int>* syncStatus,
                           std::shared_ptr<p2p::Host> host, SyncRequestChannel* requestSyncs,
                           SyncResponseChannel* responseSyncs, p2p::BlockChannel* syncBlocks,
                           p2p::NewBlockQueue* clientNewBlock, const p2p::NodeInfo* self,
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
    boost::fibers::fiber comparing(
        [this] { keepRunning("Sync comparing loop", m_stop, [this] { comparingLoop(); }); });
    trigger.join();
    serving.join();
    collecting.join();
    comparing.join();
}

void BlockFetcher::triggerLoop() {
    utils::Channel<uint64_t>* triggers = m_blockchain->getSyncTrigger();
    uint64_t index = 0;
    while (utils::popUnlessStopping(triggers, index, stopping())) {
        {
            // One round at a time. A trigger during a round is kept when it
            // asks for a lower index, as the blocks of a stream whose parents
            // lie below where it began do: the next round starts there.
            std::lock_guard<std::mutex> lock(m_triggerMutex);
            if (m_roundRunning) {
                m_pendingTrigger = std::min(m_pendingTrigger, index);
                continue;
            }
            m_roundRunning = true;
        }
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        if (stopping()) break;
        // The previous round thread has left its work (m_roundRunning is
        // false), so this join is short.
        if (m_roundThread.joinable()) m_roundThread.join();
        // Owned here, joined by the next round or stop(); ends after its
        // rounds, or on the stop flag.
        m_roundThread = std::thread([this, index] { runRounds(index); });
    }
}

void BlockFetcher::runRounds(uint64_t index) {
    std::size_t followUps = 0;
    for (;;) {
        LOG(INFO) << "进入同步状态";
        m_syncStatus->store(SyncStatus::Syncing);
        bool brought = false;
        try {
            brought = countDown(index);
        } catch (const std::exception& e) {
            // A round that failed must not keep the node syncing; the engine
            // asks again while the node is behind.
            LOG(ERROR) << "Sync round ended on an error: " << e.what();
            int expected = SyncStatus::Syncing;
            m_syncStatus->compare_exchange_strong(expected, SyncStatus::Unsynced);
        }
        std::lock_guard<std::mutex> lock(m_triggerMutex);
        const uint64_t pending = m_pendingTrigger;
        m_pendingTrigger = c_noTrigger;
        if (stopping()) {
            m_roundRunning = false;
            return;
        }
        // Only a lower start is progress; the same one again waits for the
        // engine's next trigger. A round that brought blocks is followed at
        // once: the peers confirm the chain, or bring what came meanwhile.
        if (pending < index) {
            index = pending;
        } else if (brought && followUps < c_followUpRounds) {
            ++followUps;
            index = m_blockchain->getLedger()->ledgerIndex();
        } else {
            m_roundRunning = false;
            return;
        }
    }
}

void BlockFetcher::chase(const utils::bytes<64>& peer, uint64_t index, uint64_t height) {
    Ledger* ledger = m_blockchain->getLedger();
    const auto head = ledger->getHeader(ledger->headHash());
    // The head rule: the greater index, then the later slot.
    if (head &&
        (index < head->getIndex() || (index == head->getIndex() && height <= head->getHeight())))
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chase = Chase{peer.toString(false), index, height};
    }
    utils::pushUnlessStopping(m_blockchain->getSyncTrigger(), ledger->ledgerIndex(), stopping());
}

bool BlockFetcher::comparedOnce(const std::string& peer) const {
    // Members and boot nodes only: a stranger with a fresh id at each
    // connection would otherwise start round after round, and fill the set.
    const p2p::Table* table = m_host->table.get();
    return table != nullptr && table->isKept(utils::bytes<64>(peer));
}

bool BlockFetcher::peerNotCompared() {
    const std::vector<std::string> peers = m_host->peerIds();
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::any_of(peers.begin(), peers.end(), [&](const std::string& peer) {
        return m_compared.count(peer) == 0 && comparedOnce(peer);
    });
}

void BlockFetcher::comparingLoop() {
    while (!stopping()) {
        boost::this_fiber::sleep_for(c_comparePoll);
        if (stopping() || !peerNotCompared()) continue;
        {
            std::lock_guard<std::mutex> lock(m_triggerMutex);
            if (m_roundRunning) continue;
        }
        utils::pushUnlessStopping(m_blockchain->getSyncTrigger(),
                                  m_blockchain->getLedger()->ledgerIndex(), stopping());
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
    while (utils::popUnlessStopping(m_requestSyncs, item, stopping())) {
        auto session = std::move(item.first);
        const p2p::RequestSyncMsg request = std::move(item.second);
        if (!session || session->ended() || !request.header) continue;
        // Served in every state: a node that is behind still tells what it
        // holds, so that nodes that all stopped together can find that
        // nobody is ahead of them.
        if (!fromNamesPeer(request.from, session->remote.id)) continue;
        Ledger* ledger = m_blockchain->getLedger();
        const auto block = ledger->getBlock(request.header->getHash());
        // Only a block of the head's chain is held for the asker: a stream
        // runs on from it along that chain, and a node that left a branch
        // still stores its blocks. Answered for one of those, a node of that
        // branch would take it for the block the two share and be streamed
        // blocks whose parents it lacks, round after round.
        if (!block || !ledger->headChain().holds(block->getHeight(), block->header->getHash()))
            continue;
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
            // As fast as the session writes: a bounded queue, not a fixed
            // pace, so that a peer far behind gets many blocks a round trip.
            while (!stopping() && !session->ended() && session->queuedBytes() > c_streamQueued)
                boost::this_fiber::sleep_for(c_streamPause);
            if (stopping() || session->ended()) return;
            p2p::SyncBlockMsg message;
            message.from = m_self->enode;
            message.ttl = 0;
            message.block = block;
            session->send(message.serialized());
            // Lets the other streams and loops of this thread run.
            boost::this_fiber::yield();
        }
    }
}

void BlockFetcher::collectingLoop() {
    p2p::SessionItem<p2p::ResponseSyncMsg> item;
    while (utils::popUnlessStopping(m_responseSyncs, item, stopping())) {
        const auto session = std::move(item.first);
        const p2p::ResponseSyncMsg response = std::move(item.second);
        if (!session || m_syncStatus->load() != SyncStatus::Syncing) continue;
        if (!fromNamesPeer(response.from, session->remote.id)) continue;
        // An index is at most a height, and no height lies past the slot
        // clock: a peer that claims more is lying, and would keep the node
        // waiting for blocks that cannot exist.
        const uint64_t possible = m_blockchain->getSealEngine()->latestPossibleHeight();
        if (response.ledgerIndex > possible) {
            LOG_LIMITED(WARNING, "sync impossible " + session->remote.id.toString(false))
                << "Sync answer ignored: ledger index " << response.ledgerIndex
                << " lies past the slot clock's height " << possible << ", from "
                << session->remote.id.toString(false);
            continue;
        }
        // Every answer counts, ahead or not: it tells that the peer holds the
        // block asked about. The round decides which ones to follow.
        const std::string peer = session->remote.id.toString(false);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_collecting) continue;
            if (m_responses.size() >= c_maxResponses && m_responses.count(peer) == 0) continue;
            m_responses[peer] = response.ledgerIndex;
        }
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_answered = true;
        m_wake.notify_all();
    }
}

void BlockFetcher::forwardingLoop() {
    p2p::SessionItem<std::shared_ptr<Block>> item;
    while (utils::popUnlessStopping(m_syncBlocks, item, stopping())) {
        if (!item.second) continue;
        LOG_LIMITED(INFO, item.first ? "sync block " + item.first->remote.id.toString(false)
                                     : std::string("sync block"))
            << "Receive sync block: " << item.second->info();
        // While the node stores the block before: a stream's blocks are
        // checked and stored side by side.
        m_blockchain->checkSealsAhead(item.second);
        if (!utils::pushUnlessStopping(m_clientNewBlock, item, stopping())) break;
    }
}

std::vector<std::pair<std::string, uint64_t>> BlockFetcher::probe(
    const std::shared_ptr<Blockheader>& header) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_responses.clear();
        m_collecting = true;
    }
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_answered = false;
    }
    std::vector<std::pair<std::string, uint64_t>> answers;
    if (!utils::pushUnlessStopping(&m_host->syncRequests, std::make_pair(header, true), stopping()))
        return answers;
    bool answered = false;
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        answered = m_wake.wait_for(lock, c_probeWait, [this] { return stopping() || m_answered; });
    }
    // The window runs from the first answer, so that the others come in too;
    // once every peer has answered there is nothing more to wait for. The
    // table's lock is taken inside the wait's, never the other way round.
    if (answered && !stopping()) {
        const std::size_t peers = m_host->peerCount();
        std::unique_lock<std::mutex> lock(m_waitMutex);
        m_wake.wait_for(lock, c_collectWindow, [&] {
            if (stopping()) return true;
            std::lock_guard<std::mutex> table(m_mutex);
            return m_responses.size() >= peers;
        });
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_collecting = false;
    answers.assign(m_responses.begin(), m_responses.end());
    m_responses.clear();
    return answers;
}

namespace {

// The blocks a round asks its peers about, from the head down: the head,
// then ancestors 1, 3, 7, 15, ... blocks below it, the genesis block last.
// A round started for a block whose parent is missing starts at the head
// chain's block at that parent's index, when the head is above it: a peer
// streams from the block asked about, so a missing sibling below the head
// comes too. When the head's chain lacks a block (a hole the ledger found
// reading the whole chain, or one within the scan depth of the start), the
// walk starts below that hole instead. Headers only; every read is bounded
// by the distance walked.
class ChainProbes {
public:
    ChainProbes(Ledger* ledger, std::size_t scanDepth, uint64_t startIndex) : m_ledger(ledger) {
        m_next = m_ledger->getHeader(m_ledger->headHash());
        if (!m_next) {
            const auto top = m_ledger->getMaxIndexBlock();
            if (!top.empty()) m_next = top.front()->header;
        }
        const HeadChain::Hole hole = m_ledger->headChain().hole();
        if (hole.index != 0) {
            m_hole = true;
            startIndex = std::min(startIndex, hole.index - 1);
        }
        if (m_next && startIndex < m_next->getIndex()) {
            const HeadChain::Link link = m_ledger->headChain().atIndexAtMost(startIndex);
            auto start = link.index != 0 ? m_ledger->getHeader(link.hash) : nullptr;
            if (!start) start = readableBelow(startIndex + 1);
            if (start) {
                m_next = std::move(start);
                m_tip = false;
            }
        }
        // A parent that cannot be read is a hole: the peers must fill it, so
        // the search starts below it.
        auto at = m_next;
        for (std::size_t depth = 0; at && at->getIndex() > 1 && depth < scanDepth; ++depth) {
            auto parent = m_ledger->getHeader(at->getParentHash());
            if (!parent) {
                m_hole = true;
                m_next = readableBelow(at->getIndex() - 1);
                break;
            }
            at = std::move(parent);
        }
        m_tip = m_tip && !m_hole;
    }

    // The next header to ask about; empty once the genesis block was given.
    std::shared_ptr<Blockheader> next() {
        auto current = std::move(m_next);
        if (!current || current->getIndex() <= 1) return current;
        auto at = current;
        for (uint64_t walked = 0; walked < m_step && at->getIndex() > 1; ++walked) {
            auto parent = m_ledger->getHeader(at->getParentHash());
            if (!parent) {
                parent = readableBelow(at->getIndex() - 1);
                if (!parent) break;
            }
            at = std::move(parent);
        }
        if (at != current) m_next = at;
        m_step *= 2;
        return current;
    }

    // Whether the header given last was the head itself.
    bool tipFirst() const { return m_tip; }
    // Whether the head's chain has a hole that the walk started below.
    bool belowHole() const { return m_hole; }
    void pastTip() { m_tip = false; }

private:
    // The first readable block below a missing one, any branch: a peer that
    // holds it streams every index above it.
    std::shared_ptr<Blockheader> readableBelow(uint64_t missingIndex) const {
        for (uint64_t index = missingIndex; index-- > 1;) {
            const auto blocks = m_ledger->getBlockByIndex(index);
            if (!blocks.empty()) return blocks.front()->header;
        }
        return nullptr;
    }

    Ledger* m_ledger;
    std::shared_ptr<Blockheader> m_next;
    uint64_t m_step = 1;
    bool m_hole = false;
    bool m_tip = true;
};

}  // namespace

bool BlockFetcher::countDown(uint64_t triggerIndex) {
    // Leaves Syncing for `next`, unless someone else has moved the state on.
    // A node that refuses the network's blocks as too far ahead is behind
    // whatever its peers confirm: its clock is off.
    SealEngine* engine = m_blockchain->getSealEngine();
    auto finish = [this, engine](SyncStatus next) {
        if (next == SyncStatus::Synced && engine->refusedFarAheadLately())
            next = SyncStatus::Unsynced;
        int expected = SyncStatus::Syncing;
        m_syncStatus->compare_exchange_strong(expected, next);
        return false;
    };

    // Nobody to ask yet (the node has just started, say): a first session
    // is worth a short wait.
    const auto sessionBy = std::chrono::steady_clock::now() + c_sessionWait;
    while (m_host->peerCount() == 0 && std::chrono::steady_clock::now() < sessionBy)
        if (!sleepUnlessStopped(c_poll)) return finish(SyncStatus::Synced);
    if (m_host->peerCount() == 0) {
        LOG_LIMITED(INFO, "sync alone")
            << "Sync round: no peer to ask, the node stays behind until one comes";
        return finish(SyncStatus::Unsynced);
    }

    Ledger* ledger = m_blockchain->getLedger();
    const uint64_t ownIndex = ledger->ledgerIndex();
    Chase chase;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        chase = std::move(m_chase);
        m_chase = Chase{};
    }
    const bool chasing =
        !chase.peer.empty() && m_host->havePeerSession(utils::bytes<64>(chase.peer));
    // The first round that peers answer compares heads with all of them: a
    // peer that does not hold this node's head may hold a better branch.
    const bool comparing = peerNotCompared();
    std::set<std::string> askedAll;
    // Peers that answered a probe of this round, and those asked by an
    // earlier probe that did not answer it: the latter's branch leaves this
    // one below the block they did not hold.
    std::set<std::string> heard;
    std::set<std::string> silent;
    std::shared_ptr<Blockheader> shared;
    uint64_t target = 0;
    // The session of the peer whose index is the target.
    std::weak_ptr<p2p::Session> source;
    bool answered = false;
    bool belowHole = false;
    for (std::size_t attempt = 0;; ++attempt) {
        ChainProbes probes(ledger, c_holeScanDepth, triggerIndex);
        belowHole = probes.belowHole();
        while (auto header = probes.next()) {
            const std::vector<std::string> asked = m_host->peerIds();
            askedAll.insert(asked.begin(), asked.end());
            auto answers = probe(header);
            if (stopping()) return finish(SyncStatus::Synced);
            const auto markSilent = [&] {
                for (const auto& peer : asked) {
                    const bool answeredHere =
                        std::any_of(answers.begin(), answers.end(),
                                    [&](const auto& answer) { return answer.first == peer; });
                    if (!answeredHere && heard.count(peer) == 0) silent.insert(peer);
                }
            };
            if (answers.empty()) {
                markSilent();
                probes.pastTip();
                continue;
            }
            answered = true;
            // The peers hold this block. Worth a stream: a peer ahead of the
            // head; below the head, one as far on, whose chain may win; below
            // a hole, any peer that holds more than this block.
            const uint64_t index = header->getIndex();
            const auto worth = [&](uint64_t theirs) {
                if (probes.belowHole()) return theirs > index;
                if (probes.tipFirst()) return theirs > ownIndex;
                return theirs >= ownIndex;
            };
            std::sort(answers.begin(), answers.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
            // Looking for another branch (a chased peer, or the heads of all
            // peers compared): a peer that answers here first, below a block
            // it did not hold, has a branch of its own that may beat this
            // one; a peer that held a block higher up holds this branch, and
            // is worth a stream only when it is further on. The chased peer
            // goes first.
            const bool hunting = chasing || comparing;
            std::stable_partition(answers.begin(), answers.end(),
                                  [&](const auto& answer) { return answer.first == chase.peer; });
            for (const auto& answer : answers) {
                const bool fresh = silent.count(answer.first) != 0;
                // Below a hole any peer that holds more fills it.
                const bool take =
                    !hunting || probes.belowHole()
                        ? worth(answer.second)
                        : answer.second > ownIndex || (fresh && answer.second >= ownIndex);
                if (!take) continue;
                const auto session = m_host->peerSession(utils::bytes<64>(answer.first));
                if (!session) continue;
                shared = header;
                target = answer.second;
                source = *session;
                break;
            }
            markSilent();
            for (const auto& answer : answers) heard.insert(answer.first);
            if (shared || !hunting) break;
            // Until the peer looked for has answered, its branch leaves this
            // one further down.
            const bool found =
                chasing ? heard.count(chase.peer) != 0
                        : std::all_of(silent.begin(), silent.end(),
                                      [&](const std::string& peer) { return heard.count(peer); });
            if (found) break;
            probes.pastTip();
        }
        if (answered || attempt >= c_unansweredRetries) break;
        // Nobody answered: no proof that nobody is ahead (the peers may still
        // be connecting, or be slow). Ask again a little later.
        if (!sleepUnlessStopped(c_probeWait * (1 << attempt))) return finish(SyncStatus::Synced);
    }
    {
        // Asked, answered or not: a peer that keeps silent gets no round
        // after round.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& peer : askedAll)
            if (comparedOnce(peer)) m_compared.insert(peer);
    }
    if (!answered) {
        LOG_LIMITED(INFO, "sync unanswered")
            << "Sync round: no peer answered, the node stays behind until one does";
        return finish(SyncStatus::Unsynced);
    }
    // Peers hold this chain and none is ahead: in sync.
    if (!shared) return finish(SyncStatus::Synced);
    {
        // To the chosen peer alone: the others would stream the same blocks.
        const auto chosen = source.lock();
        if (!chosen || chosen->ended()) return finish(SyncStatus::Unsynced);
        p2p::RequestSyncMsg request;
        request.ttl = 0;
        request.header = shared;
        request.preRequest = false;
        m_host->tcpSend(chosen.get(), &request);
    }

    // The peer sends no end marker: the stream is over once the ledger's head
    // reached the advertised index, or nothing new was stored for a while.
    const auto progress = [ledger] {
        return std::make_tuple(ledger->ledgerIndex(), ledger->headHash(), ledger->storedCount());
    };
    const auto start = progress();
    auto last = start;
    auto lastGrowth = std::chrono::steady_clock::now();
    while (sleepUnlessStopped(c_poll)) {
        const auto now = progress();
        if (!belowHole && std::get<0>(now) >= target && now != start) break;
        // The chosen peer is gone (closed for the blocks it sent, say): its
        // index is no target any more. The next round asks the others.
        const auto chosen = source.lock();
        if (!chosen || chosen->ended()) {
            LOG_LIMITED(INFO, "sync source gone")
                << "Sync round: the peer whose chain was followed left, the round ends";
            break;
        }
        if (now != last) {
            last = now;
            lastGrowth = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastGrowth >= c_streamIdle) {
            break;
        }
    }
    // A peer no further on that had nothing to add has confirmed the chain:
    // the node is in sync, and waiting for the engine's next check would only
    // keep it from its slots.
    if (progress() == start && target <= ownIndex && !belowHole) return finish(SyncStatus::Synced);
    finish(SyncStatus::Unsynced);
    return progress() != start;
}

}  // namespace dev::core
