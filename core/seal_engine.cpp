#include "core/seal_engine.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "core/chain/blockheader.h"
#include "core/unsealed_transactions.h"
#include "utils/log_limit.h"
#include "utils/rando.h"

namespace dev::core {

namespace {

constexpr std::size_t c_maxSealers = 32;
// Closed rounds remembered for syncing: over four hours of four-second
// slots with four sealers.
constexpr std::size_t c_closedRoundsKept = 1024;
constexpr auto c_tick = std::chrono::milliseconds(100);
constexpr auto c_firstSlotPoll = std::chrono::milliseconds(5);
// Empty rounds the look-back reads one by one before it skips to the last
// round that may hold blocks.
constexpr std::size_t c_plainLookBack = 8;

// Position of the first sealer with this key, or -1.
int positionOf(const std::vector<std::shared_ptr<Vote>>& sealers, const utils::bytes<64>& key) {
    const auto found =
        std::find_if(sealers.begin(), sealers.end(),
                     [&](const std::shared_ptr<Vote>& vote) { return vote->publicKey == key; });
    return found == sealers.end() ? -1 : static_cast<int>(found - sealers.begin());
}

std::string shortKey(const utils::bytes<64>& key) {
    return key.toString(false).substr(0, 5);
}

}  // namespace

SealEngine::SealEngine(Ledger* ledger, crypto::KeyFace* key, uint32_t blockTxLimit,
                       utils::Channel<uint64_t>* proposeChannel,
                       utils::Channel<bool>* newVoteChannel, Pool<Transaction>* txPool,
                       Pool<Vote>* votePool, Pool<Punish>* punishPool, int slotSeconds,
                       std::atomic<int>* syncStatus, std::atomic<bool>* stopFlag,
                       utils::Channel<uint64_t>* syncTrigger, std::shared_ptr<SlotClock> clock)
    : m_ledger(ledger),
      m_key(key),
      m_txPool(txPool),
      m_votePool(votePool),
      m_punishPool(punishPool),
      m_blockTxLimit(blockTxLimit),
      // A slot shorter than a second would let the ticker spin.
      m_slotSeconds(std::max(slotSeconds, 1)),
      m_syncStatus(syncStatus),
      m_proposeChannel(proposeChannel),
      m_newVoteChannel(newVoteChannel),
      m_syncTrigger(syncTrigger),
      m_stopFlag(stopFlag),
      m_clock(clock ? std::move(clock) : std::make_shared<SystemSlotClock>()) {
    BlockPtr genesis = genesisBlock();
    {
        // The first round takes the genesis voters in block order, unsorted.
        std::lock_guard<std::mutex> lock(m_mutex);
        processBlockVotesLocked(genesis);
        // A stored chain: the rounds that had closed by the time its highest
        // block arrived. Later ones wait until the node knows it is in sync.
        closePassedRoundsLocked(m_ledger->ledgerHeight());
    }
    const uint64_t genesisTime = genesis->header->getTimestamp();
    // Owned by the engine; ends on the stop flag or stop(); joined by stop().
    m_ticker = std::thread([this, genesisTime] { tickerLoop(genesisTime); });
}

SealEngine::~SealEngine() {
    stop();
}

void SealEngine::startConsensus() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (m_consensus.joinable() || m_stopped) return;
    // Owned by the engine; pushes into the proposal and new-vote channels;
    // ends on the stop flag, stop() or a closed channel; joined by stop().
    m_consensus = std::thread([this] { consensusLoop(); });
}

void SealEngine::stop() {
    {
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_stopped = true;
    }
    m_clock->wake();
    // The engine is the only producer of both channels; closing them is the
    // one way to end a push that waits for a consumer.
    m_proposeChannel->close();
    m_newVoteChannel->close();
    // The blockchain closes the sync trigger as well when it stops.
    if (m_syncTrigger) m_syncTrigger->close();
    if (m_ticker.joinable()) m_ticker.join();
    if (m_consensus.joinable()) m_consensus.join();
}

bool SealEngine::stopping() const {
    return m_stopped.load() || m_stopFlag->load();
}

bool SealEngine::waitUntil(SlotClock::TimePoint deadline) {
    return m_clock->waitUntil(deadline, [this] { return m_stopped.load(); });
}

SealEngine::BlockPtr SealEngine::genesisBlock() const {
    Blocks first = m_ledger->getBlock(1);
    if (first.empty()) LOG(FATAL) << "The ledger holds no genesis block";
    return first.front();
}

void SealEngine::tickerLoop(uint64_t genesisTime) {
    // Absolute deadlines on the slot clock: slot k begins at the genesis
    // time plus (k-1) slots. A late start, or a thread that was not run for
    // a while, counts every slot that has begun in one step: counting them
    // one by one, the slot would pass through values a reader takes for the
    // present (a node far behind the clock would see itself in sync).
    const auto slot = std::chrono::seconds(m_slotSeconds);
    auto deadline = SlotClock::TimePoint(std::chrono::seconds(genesisTime));
    while (!stopping()) {
        if (!waitUntil(deadline)) break;
        const auto late = m_clock->now() - deadline;
        const auto begun = late < late.zero() ? 1 : late / slot + 1;
        m_slot += static_cast<uint64_t>(begun);
        deadline += begun * slot;
    }
}

void SealEngine::consensusLoop() {
    try {
        const BlockPtr genesis = genesisBlock();
        const auto genesisTime =
            SlotClock::TimePoint(std::chrono::seconds(genesis->header->getTimestamp()));
        if (!waitUntil(genesisTime)) return;
        // The ticker's first step counts every slot begun so far; before it
        // the slot would say nothing about where the ledger stands.
        while (m_slot.load() == 0) {
            if (!waitUntil(m_clock->now() + c_firstSlotPoll)) return;
        }
        if (m_slot.load() != m_ledger->ledgerHeight() + 1) *m_syncStatus = SyncStatus::Unsynced;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_position = findPositionLocked();
            m_isSealer = m_position >= 0;
            m_proposed = false;
        }

        // While behind: the slot since which the ledger has not grown.
        uint64_t quietSince = m_slot.load();
        uint64_t quietHeight = m_ledger->ledgerHeight();
        while (!stopping()) {
            if (!waitUntil(m_clock->now() + c_tick)) break;

            const uint64_t height = m_ledger->ledgerHeight();
            const int state = m_syncStatus->load();
            bool voted = false;
            if (state != SyncStatus::Unsynced || height != quietHeight) {
                quietSince = m_slot.load();
                quietHeight = height;
            }
            if (state == SyncStatus::Unsynced) {
                if (m_slot.load() != height + 1) {
                    if (quietForARound(quietSince)) {
                        // Nothing came for a whole round: whoever is ahead
                        // sends nothing, so ask. The synchroniser returns to
                        // Synced when no peer is ahead.
                        quietSince = m_slot.load();
                        if (m_syncTrigger)
                            pushInterruptibly(m_syncTrigger, m_ledger->ledgerIndex());
                    }
                    continue;
                }
                LOG(INFO) << "同步完成";
                *m_syncStatus = SyncStatus::Synced;
                pushInterruptibly(m_newVoteChannel, true);
                voted = true;
            } else if (state != SyncStatus::Synced) {
                continue;
            }

            uint64_t proposeHeight = 0;
            bool voteDue = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const uint64_t e = m_slot.load();
                // Every node closes the rounds whose slots have passed, a
                // sealer that missed its slot included; the round formed is
                // taken up at the next tick.
                if (closePassedRoundsLocked(e)) {
                    voteDue = true;
                } else {
                    if (m_newRound) {
                        m_position = findPositionLocked();
                        m_isSealer = m_position >= 0;
                        m_newRound = false;
                        m_proposed = false;
                    }
                    const uint64_t b = m_roundStarts.back();
                    if (m_isSealer && !m_proposed &&
                        e == b + 1 + static_cast<uint64_t>(m_position)) {
                        proposeHeight = e;
                        m_proposed = true;
                    }
                }
            }
            if (proposeHeight != 0) pushInterruptibly(m_proposeChannel, proposeHeight);
            if (voteDue && !voted) pushInterruptibly(m_newVoteChannel, true);
        }
    } catch (const std::exception& e) {
        // Store errors are read as missing blocks and never reach here. A
        // node whose loop ended would live on without ever sealing again,
        // so anything else ends it loudly.
        LOG(FATAL) << m_port.load() << " consensus loop ended: " << e.what();
    }
}

bool SealEngine::quietForARound(uint64_t since) const {
    std::size_t sealers = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sealers = m_sealers.size();
    }
    return m_slot.load() > since + std::max<std::size_t>(sealers, 1);
}

template <typename T>
bool SealEngine::pushInterruptibly(utils::Channel<T>* channel, T value) {
    // stop() closes the channel, which ends a push that waits for a consumer.
    return utils::pushUnlessStopping(channel, std::move(value), stopping());
}

void SealEngine::requestNewVote() {
    pushInterruptibly(m_newVoteChannel, true);
}

int SealEngine::findPositionLocked() const {
    return positionOf(m_sealers, m_key->getPublicKey());
}

void SealEngine::startNewRound() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        formNewRoundLocked();
    }
    requestNewVote();
}

void SealEngine::formNewRoundLocked() {
    if (!m_sealers.empty()) {
        m_roundStarts.push_back(m_roundStarts.back() + m_sealers.size());
        m_closedSealers.push_back(std::move(m_sealers));
        if (m_closedSealers.size() > c_closedRoundsKept) m_closedSealers.pop_front();
        m_sealers.clear();
    }
    const uint64_t rounds = m_roundStarts.size();
    // Votes come from five rounds back (the genesis block counting as the
    // round before the first); an empty round sends the look-back further,
    // down to the genesis block. Rounds above the highest stored block are
    // empty: after a few of them the look-back skips the rest, so a long
    // stretch of rounds without blocks does not cost its square.
    uint64_t source = rounds > 4 ? rounds - 4 : 0;
    for (std::size_t step = 1;; ++step) {
        const Blocks blocks = getBlocksAtRoundLocked(source);
        for (const auto& block : blocks) processBlockVotesLocked(block);
        if (!blocks.empty() && !m_sealers.empty()) break;
        if (source == 0) break;
        --source;
        if (step >= c_plainLookBack) source = std::min(source, lastRoundWithBlocksLocked());
    }
    // Stable, so that equal numbers keep the ledger's order on every node.
    std::stable_sort(m_sealers.begin(), m_sealers.end(), Vote::compareLess);
    if (m_sealers.size() > c_maxSealers) m_sealers.resize(c_maxSealers);
    for (auto& entry : m_punished) {
        if (!entry.second.empty() && entry.second.front() > 0) --entry.second.front();
    }
    m_newRound = true;
}

uint64_t SealEngine::lastRoundWithBlocksLocked() const {
    // Round r >= 2 holds the heights above m_roundStarts[r-2]: it can hold a
    // stored block only when that start lies below the highest height.
    const uint64_t height = m_ledger->ledgerHeight();
    const auto above = std::lower_bound(m_roundStarts.begin(), m_roundStarts.end(), height);
    return static_cast<uint64_t>(above - m_roundStarts.begin()) + 1;
}

bool SealEngine::closePassedRoundsLocked(uint64_t slot) {
    bool formed = false;
    while (slot > m_roundStarts.back() + m_sealers.size()) {
        const std::size_t before = m_roundStarts.size();
        formNewRoundLocked();
        formed = true;
        // A round without sealers does not move the start on.
        if (m_roundStarts.size() == before) break;
    }
    return formed;
}

SealEngine::Blocks SealEngine::getBlocksAtRound(uint64_t r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return getBlocksAtRoundLocked(r);
}

SealEngine::Blocks SealEngine::getBlocksAtRoundLocked(uint64_t r) const {
    LOG(INFO) << "getBlocksAtRound: " << r;
    if (r == 0) return m_ledger->getBlock(1);
    if (r > m_roundStarts.size()) return {};
    uint64_t lower = 0;
    uint64_t upper = m_roundStarts[0];
    if (r == 1) {
        LOG(INFO) << "getBlocksAtRound: " << 1;
    } else {
        lower = m_roundStarts[r - 2];
        upper = m_roundStarts[r - 1];
    }

    Blocks collected;
    for (uint64_t height = upper; height > lower; --height) {
        Blocks atHeight = m_ledger->getBlock(height);
        if (atHeight.empty()) continue;
        BlockPtr block = atHeight.front();
        while (block && block->getHeight() > lower) {
            BlockPtr parent = m_ledger->getBlock(block->header->getParentHash());
            collected.push_back(std::move(block));
            block = std::move(parent);
        }
        break;
    }
    return collected;
}

bool SealEngine::processBlockVotes(const BlockPtr& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    processBlockVotesLocked(block);
    return true;
}

void SealEngine::processBlockVotesLocked(const BlockPtr& block) {
    for (const auto& vote : block->getVotes()) {
        if (!vote) continue;
        auto banned = m_punished.find(vote->publicKey);
        if (banned != m_punished.end() && !banned->second.empty() && banned->second.front() != 0) {
            continue;
        }
        auto held = std::find_if(m_sealers.begin(), m_sealers.end(),
                                 [&](const VotePtr& s) { return s->publicKey == vote->publicKey; });
        if (held == m_sealers.end()) {
            m_sealers.push_back(vote);
        } else if (Vote::compareLess(vote, *held)) {
            *held = vote;
        }
    }
}

SealEngine::BlockPtr SealEngine::proposeNewBlock(uint64_t height) {
    // On the ledger's head, the tip every node takes of two rivals; the draw
    // among the highest index only when its record cannot be read.
    BlockPtr parent = m_ledger->headBlock();
    if (!parent) parent = forkChoice(m_ledger->getMaxIndexBlock());
    return proposeNewBlockFromParent(height, parent);
}

SealEngine::BlockPtr SealEngine::forkChoice(const Blocks& blocks) {
    if (blocks.empty()) return nullptr;
    uint64_t maxIndex = 0;
    for (const auto& block : blocks) maxIndex = std::max(maxIndex, block->getIndex());
    // Draw among the hashes first and read only the chosen block, unless it
    // is already at hand.
    const auto hashes = m_ledger->getHashesByIndex(maxIndex);
    if (hashes.empty()) return nullptr;
    const auto& chosen = hashes.size() == 1
                             ? hashes.front()
                             : hashes[utils::rando.getRandomUlong(0, hashes.size() - 1)];
    for (const auto& block : blocks) {
        if (block->header->getHash() == chosen) return block;
    }
    return m_ledger->getBlock(chosen);
}

SealEngine::BlockPtr SealEngine::proposeNewBlockFromParent(uint64_t height,
                                                           const BlockPtr& parent) {
    if (!parent) return nullptr;
    Blockheader header(height, parent->getIndex() + 1, m_key->getPublicKey());
    header.setParentHash(parent->header->getHash());
    // The slot clock's time in whole seconds, fractions dropped.
    header.setTimestamp(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(m_clock->now().time_since_epoch())
            .count()));
    header.setExtraData(utils::rando.generateRandom256BitHexString());
    auto block = std::make_shared<Block>(header);
    // The three pools are drained one after the other, each under its own lock.
    block->setTransactions(takeUnsealedTransactions(*m_txPool, *m_ledger, *parent, m_blockTxLimit));
    block->setVotes(m_votePool->popALlItems());
    block->setPunishes(m_punishPool->popALlItems());
    if (!block->seal(m_key)) {
        LOG(ERROR) << m_port.load() << " signing the new block at height " << height
                   << " failed, the block is not proposed";
        // Its items wait for the next block.
        for (const auto& item : block->getTransactions()) m_txPool->addItem(item);
        for (const auto& item : block->getVotes()) m_votePool->addItem(item);
        for (const auto& item : block->getPunishes()) m_punishPool->addItem(item);
        return nullptr;
    }
    LOG(INFO) << m_port.load() << " 🔨 proposed new block," << block->info();
    return block;
}

bool SealEngine::validateNewBlock(const BlockPtr& block, bool* newVoteDue) {
    bool formed = false;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int state = m_syncStatus->load();
        const bool syncing = state == SyncStatus::Syncing;
        const uint64_t height = block->getHeight();
        const uint64_t now = m_slot.load();
        // While fetching from peers a block from the future would let a peer
        // form rounds at will.
        if (syncing && height > now) {
            LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " ahead")
                << "Incoming block height " << height << " is ahead of slot " << now;
            ++m_refused;
            return false;
        }
        // The rounds before the block's have passed by the clock: close them
        // now rather than at the next tick, so that a block early in a round
        // finds it formed, and so that a node that is behind catches up with
        // the blocks it is given. No further: the clock's rounds wait until
        // the chain they are formed from is known.
        if (height <= now) formed = closePassedRoundsLocked(height);
        if (formed && syncing)
            m_lastRoundTriggerHeight = std::max(m_lastRoundTriggerHeight, height);
        // A block of a round this node's slot clock already closed, as when
        // the round's last block arrived late: while behind, the node takes
        // it from the sealer of its slot in that round, or it could never
        // get past it.
        if (state != SyncStatus::Synced && height <= m_roundStarts.back()) {
            accepted = proposedInClosedRoundLocked(block);
            if (!accepted)
                LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " round")
                    << "Incoming block height " << height << " is not at this round";
        } else {
            accepted = validateNewBlockProposerLocked(block) == BlockAccepted;
        }
    }
    if (!accepted) ++m_refused;
    if (newVoteDue != nullptr) {
        *newVoteDue = formed;
    } else if (formed) {
        requestNewVote();
    }
    return accepted;
}

BlockCheck SealEngine::validateNewBlockProposer(const BlockPtr& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return validateNewBlockProposerLocked(block);
}

bool SealEngine::proposedInClosedRoundLocked(const BlockPtr& block) const {
    const uint64_t h = block->getHeight();
    // The k-th closed round from the latest started at the start before the
    // current one, less k.
    for (std::size_t k = 0; k < m_closedSealers.size(); ++k) {
        const uint64_t start = m_roundStarts[m_roundStarts.size() - 2 - k];
        if (h <= start) continue;
        const auto& sealers = m_closedSealers[m_closedSealers.size() - 1 - k];
        const int p = positionOf(sealers, block->getProposerPubKey());
        return p >= 0 && h - start - 1 == static_cast<uint64_t>(p);
    }
    return false;
}

BlockCheck SealEngine::validateNewBlockProposerLocked(const BlockPtr& block) const {
    const uint64_t h = block->getHeight();
    const uint64_t b = m_roundStarts.back();
    if (b >= h) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " round")
            << "Incoming block height " << h << " is not at this round";
        return NotInRound;
    }
    const auto& proposer = block->getProposerPubKey();
    const int p = positionOf(m_sealers, proposer);
    if (p >= 0) {
        if (h - b - 1 == static_cast<uint64_t>(p)) return BlockAccepted;
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " proposer")
            << "Incoming block height " << h
            << " is proposed by an another proposer:" << shortKey(proposer);
        return WrongProposer;
    }
    LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " proposer")
        << "Incoming block height " << h << " is proposed by a non-proposer:" << shortKey(proposer);
    return WrongProposer;
}

std::vector<uint64_t> SealEngine::roundStarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_roundStarts;
}

std::vector<SealEngine::VotePtr> SealEngine::sealers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sealers;
}

}  // namespace dev::core
