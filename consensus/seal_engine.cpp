#include "consensus/seal_engine.h"

#include <glog/logging.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "chain/blockheader.h"
#include "pool/unsealed_transactions.h"
#include "utils/log_limit.h"
#include "utils/rando.h"

namespace dev::core {

namespace {

constexpr auto c_tick = std::chrono::milliseconds(100);
constexpr auto c_firstSlotPoll = std::chrono::milliseconds(5);
// How far below a block the search for the head's chain goes before the
// block counts as too far off it to check.
constexpr std::size_t c_branchWalk = Ledger::c_maxChainMove;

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
                       utils::Channel<uint64_t>* syncTrigger, std::shared_ptr<SlotClock> clock,
                       std::shared_ptr<const Members> members)
    : m_ledger(ledger),
      m_members(members ? std::move(members)
                        : std::make_shared<const Members>(membersOf(*genesisBlock()))),
      m_headView(ledger),
      m_key(key),
      // The first round takes the genesis voters in block order, unsorted.
      m_rounds(*genesisBlock(), m_members.get()),
      m_txPool(txPool),
      m_votePool(votePool),
      m_punishPool(punishPool),
      m_blockTxLimit(blockTxLimit),
      // A slot shorter than a second would let the ticker spin.
      m_slotSeconds(std::max(slotSeconds, 1)),
      m_clockSkew(std::chrono::seconds(m_slotSeconds)),
      m_syncStatus(syncStatus),
      m_proposeChannel(proposeChannel),
      m_newVoteChannel(newVoteChannel),
      m_syncTrigger(syncTrigger),
      m_stopFlag(stopFlag),
      m_clock(clock ? std::move(clock) : std::make_shared<SystemSlotClock>()) {
    BlockPtr genesis = genesisBlock();
    {
        // A stored chain: the rounds that had closed by the time its highest
        // block arrived. Later ones wait until the node knows it is in sync.
        std::lock_guard<std::mutex> lock(m_mutex);
        closePassedRoundsLocked(m_ledger->ledgerHeight());
    }
    const uint64_t genesisTime = genesis->header->getTimestamp();
    m_genesisTime = genesisTime;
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
        if (m_slot.load() != m_ledger->ledgerHeight() + 1) {
            // A sync round that began before the wake-up keeps its state.
            int expected = SyncStatus::Synced;
            m_syncStatus->compare_exchange_strong(expected, SyncStatus::Unsynced);
        }
        // A node that held a chain before it started compares heads with its
        // peers before it seals: while it was down the network may have gone
        // on, or another branch may have won.
        if (m_syncTrigger && m_ledger->ledgerHeight() > 1)
            pushInterruptibly(m_syncTrigger, m_ledger->ledgerIndex());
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
            if (m_tickHook) m_tickHook();
            bool refetch = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                refetch = refetchDueLocked();
            }
            if (refetch && m_syncTrigger) pushInterruptibly(m_syncTrigger, m_ledger->ledgerIndex());

            const uint64_t height = m_ledger->ledgerHeight();
            const int state = m_syncStatus->load();
            bool voted = false;
            if (state != SyncStatus::Unsynced || height != quietHeight) {
                quietSince = m_slot.load();
                quietHeight = height;
            }
            if (state == SyncStatus::Unsynced) {
                // A node that refuses the network's blocks as too far ahead
                // is not in step, whatever its own clock says.
                if (m_slot.load() != height + 1 || refusedFarAheadLately()) {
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
                    const uint64_t b = m_rounds.starts().back();
                    if (m_isSealer && !m_proposed && e > m_lastProposedSlot &&
                        e == b + 1 + static_cast<uint64_t>(m_position)) {
                        proposeHeight = e;
                        m_proposed = true;
                        m_lastProposedSlot = e;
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
        sealers = m_rounds.sealers().size();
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
    return positionOf(m_rounds.sealers(), m_key->getPublicKey());
}

void SealEngine::startNewRound() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        formNewRoundLocked();
    }
    requestNewVote();
}

void SealEngine::formNewRoundLocked() {
    m_rounds.formNext(m_headView);
    m_newRound = true;
}

bool SealEngine::closePassedRoundsLocked(uint64_t slot) {
    m_formedThrough = std::max(m_formedThrough, slot);
    const bool formed = m_rounds.closeThrough(slot, m_headView);
    if (formed) m_newRound = true;
    return formed;
}

void SealEngine::followChain(const Ledger::HeadMove& move) {
    if (move.changedFrom == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    reformFromLocked(move.changedFrom);
}

void SealEngine::reformFromLocked(uint64_t height) {
    const std::size_t first = m_rounds.firstRoundReading(height);
    if (first >= m_rounds.rounds()) return;
    // As far as they were formed: through the current round's first slot,
    // or the slot they were last closed for.
    const uint64_t through = std::max(m_formedThrough, m_rounds.starts().back() + 1);
    const std::vector<uint64_t> startsBefore = m_rounds.starts();
    const RoundSchedule::Sealers sealersBefore = m_rounds.sealers();
    // Deeper than the sealers kept: from the genesis block.
    if (!m_rounds.rollBackTo(first)) m_rounds = RoundSchedule(*genesisBlock(), m_members.get());
    m_rounds.closeThrough(through, m_headView);
    if (m_rounds.starts() == startsBefore && m_rounds.sealers() == sealersBefore) return;
    m_newRound = true;
    LOG(INFO) << m_port.load() << " rounds formed again from round " << first
              << ": the chain changed at height " << height << ", the current round starts at "
              << m_rounds.starts().back();
}

SealEngine::Blocks SealEngine::getBlocksAtRound(uint64_t r) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rounds.blocksAtRound(r, m_headView);
}

bool SealEngine::processBlockVotes(const BlockPtr& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rounds.mergeVotes(*block);
    return true;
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
    // Only members' votes count anywhere; an outsider's that reached the
    // pool goes no further.
    auto votes = m_votePool->popALlItems();
    votes.erase(std::remove_if(votes.begin(), votes.end(),
                               [this](const VotePtr& vote) {
                                   return !vote || !m_members->contains(vote->publicKey);
                               }),
                votes.end());
    block->setVotes(votes);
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

namespace {

// The clock tolerance, at most one slot.
std::chrono::milliseconds toleranceFor(std::chrono::seconds slot) {
    return std::min<std::chrono::milliseconds>(SealEngine::c_clockTolerance, slot);
}

}  // namespace

SlotClock::TimePoint SealEngine::slotBegins(uint64_t height) const {
    return SlotClock::TimePoint(std::chrono::seconds(m_genesisTime)) +
           (height - 1) * std::chrono::seconds(m_slotSeconds);
}

bool SealEngine::slotBegun(uint64_t height) const {
    if (height == 0) return true;
    const auto tolerance = toleranceFor(std::chrono::seconds(m_slotSeconds));
    return slotBegins(height) <= m_clock->now() + tolerance;
}

std::chrono::milliseconds SealEngine::slotLead(uint64_t height) const {
    if (height == 0) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(slotBegins(height) -
                                                                 m_clock->now());
}

std::chrono::milliseconds SealEngine::clockTolerance() const {
    return toleranceFor(std::chrono::seconds(m_slotSeconds));
}

bool SealEngine::validateSlotBegun(uint64_t height) const {
    if (slotBegun(height)) return true;
    LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " ahead")
        << "Incoming block height " << height << " is ahead of slot " << m_slot.load();
    return false;
}

void SealEngine::noteFarAhead(const utils::bytes<64>& proposer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Members only, so the map is bounded by them.
    if (m_members->contains(proposer)) m_farAhead[proposer] = m_slot.load();
}

void SealEngine::refetchWhenHoldable(uint64_t height, uint64_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refetchHeight != 0 && m_refetchHeight <= height) return;
    m_refetchHeight = height;
    m_refetchIndex = index;
}

bool SealEngine::refetchDueLocked() {
    if (m_refetchHeight == 0) return false;
    if (m_ledger->ledgerIndex() < m_refetchIndex && slotLead(m_refetchHeight) >= slotLength())
        return false;
    const bool due = m_ledger->ledgerIndex() < m_refetchIndex;
    m_refetchHeight = 0;
    return due;
}

bool SealEngine::refusedFarAheadLately() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t slot = m_slot.load();
    const uint64_t round = std::max<std::size_t>(m_rounds.sealers().size(), 1);
    std::size_t lately = 0;
    for (const auto& [member, at] : m_farAhead)
        if (slot <= at + round) ++lately;
    const std::size_t others =
        m_members->size() - (m_members->contains(m_key->getPublicKey()) ? 1 : 0);
    return lately > 0 && 2 * lately >= others;
}

uint64_t SealEngine::latestPossibleHeight() const {
    const auto slot = std::chrono::seconds(m_slotSeconds);
    const auto reach = m_clock->now() + toleranceFor(slot) - slotBegins(1);
    // Height 1, the genesis block, is always there.
    if (reach < reach.zero()) return 1;
    return static_cast<uint64_t>(reach / slot) + 1;
}

bool SealEngine::validateNewBlock(const BlockPtr& block, bool* newVoteDue) {
    return checkNewBlock(block, m_ledger->getHeader(block->header->getParentHash()), newVoteDue) ==
           BlockAccepted;
}

BlockCheck SealEngine::checkNewBlock(const BlockPtr& block,
                                     const std::shared_ptr<Blockheader>& parent, bool* newVoteDue) {
    bool formed = false;
    BlockCheck code = ParentMissing;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uint64_t height = block->getHeight();
        // Refused for now, not for good: once its slot begins it is taken.
        // A block from further ahead would let a peer form rounds at will.
        if (!validateSlotBegun(height)) {
            ++m_refused;
            return SlotNotBegun;
        }
        // The rounds before the block's have passed by the clock: close them
        // now rather than at the next tick, so that a block early in a round
        // finds it formed, and so that a node that is behind catches up with
        // the blocks it is given. No further: the clock's rounds wait until
        // the chain they are formed from is known.
        formed = closePassedRoundsLocked(height);
        if (parent) code = checkProposerLocked(block, *parent);
    }
    if (code != BlockAccepted) ++m_refused;
    if (newVoteDue != nullptr) {
        *newVoteDue = formed;
    } else if (formed) {
        requestNewVote();
    }
    return code;
}

BlockCheck SealEngine::checkProposerLocked(const BlockPtr& block, const Blockheader& parent) const {
    const uint64_t h = block->getHeight();
    const auto notInRound = [&] {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " round")
            << "Incoming block height " << h << " is not at this round";
        return NotInRound;
    };
    std::size_t round = 0;
    uint64_t start = 0;
    const RoundSchedule::Sealers* sealers = m_rounds.sealersFor(h, &start, &round);
    if (!sealers) return notInRound();

    // Where the block's chain leaves the head's: the lowest height at which
    // one of the two holds a block the other lacks (0 for nowhere). Blocks
    // of the block's branch are read only when its parent is off the head's
    // chain.
    const HeadChain& head = m_ledger->headChain();
    uint64_t sharedHeight = parent.getHeight();
    Blocks branch;
    if (!head.holds(parent.getHeight(), parent.getHash())) {
        BlockPtr at = m_ledger->getBlock(parent.getHash());
        while (at && !head.holds(at->getHeight(), at->header->getHash())) {
            if (branch.size() >= c_branchWalk) return notInRound();
            const auto parentHash = at->header->getParentHash();
            branch.push_back(std::move(at));
            at = m_ledger->getBlock(parentHash);
        }
        if (!at) return notInRound();
        sharedHeight = at->getHeight();
    }
    uint64_t differs = head.heightAbove(sharedHeight);
    if (!branch.empty())
        differs = differs == 0 ? branch.back()->getHeight()
                               : std::min(differs, branch.back()->getHeight());

    // The head's rounds serve unless the round of the block reads a height
    // at which the two chains differ; then the block's branch forms its own
    // from the last round they share.
    std::optional<RoundSchedule> own;
    const std::size_t firstDiffering = differs != 0 ? m_rounds.firstRoundReading(differs) : 0;
    if (differs != 0 && firstDiffering <= round) {
        own.emplace(m_rounds);
        if (!own->rollBackTo(firstDiffering)) return notInRound();
        own->closeThrough(h, BranchView(m_ledger, sharedHeight, branch));
        sealers = own->sealersFor(h, &start);
        if (!sealers) return notInRound();
    }

    return checkSlotSealerLocked(*sealers, start, block);
}

BlockCheck SealEngine::checkSlotSealerLocked(const RoundSchedule::Sealers& sealers, uint64_t start,
                                             const BlockPtr& block) const {
    const uint64_t h = block->getHeight();
    const auto& proposer = block->getProposerPubKey();
    const int p = positionOf(sealers, proposer);
    if (p < 0) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " proposer")
            << "Incoming block height " << h
            << " is proposed by a non-proposer:" << shortKey(proposer);
        return WrongProposer;
    }
    if (h - start - 1 != static_cast<uint64_t>(p)) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " proposer")
            << "Incoming block height " << h
            << " is proposed by an another proposer:" << shortKey(proposer);
        return WrongProposer;
    }
    return BlockAccepted;
}

BlockCheck SealEngine::validateOrphanProposer(const BlockPtr& block) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t start = 0;
    const RoundSchedule::Sealers* sealers = m_rounds.sealersFor(block->getHeight(), &start);
    // A round not formed yet, or closed and no longer kept: the synchroniser
    // may bring the chain that names its sealers.
    if (!sealers) return BlockAccepted;
    return checkSlotSealerLocked(*sealers, start, block);
}

bool SealEngine::askAboutForeignRounds(uint64_t height) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t slot = m_slot.load();
    // A block proposed now arrives within about a slot.
    if (height + 1 < slot || slot < m_nextForeignRoundsAsk) return false;
    m_nextForeignRoundsAsk = slot + std::max<std::size_t>(m_rounds.sealers().size(), 1);
    LOG_LIMITED(WARNING, std::to_string(m_port.load()) + " foreign rounds")
        << m_port.load() << " a member's block of height " << height
        << " names another sealer than this node's rounds: asking the peers whether this "
           "node's chain is the network's";
    return true;
}

void SealEngine::watchClock(const Block& block) {
    // Fresh blocks of other sealers only: an old block says nothing of the
    // clock, and an own one arrives when this clock says.
    const uint64_t h = block.getHeight();
    if (h + 1 < m_slot.load() || block.getProposerPubKey() == m_key->getPublicKey()) return;
    const auto arrival =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->now() - slotBegins(h));
    std::chrono::milliseconds offset{0};
    ClockSkew::Verdict verdict = ClockSkew::Verdict::None;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        verdict = m_clockSkew.observe(arrival, std::chrono::steady_clock::now(), &offset);
    }
    switch (verdict) {
        case ClockSkew::Verdict::Behind:
            LOG(WARNING) << m_port.load() << " blocks arrive about " << -offset.count()
                         << " ms before their slot begins on this node's clock: the clock is "
                            "that far behind; check the clock's time synchronisation";
            break;
        case ClockSkew::Verdict::Ahead:
            LOG(WARNING) << m_port.load() << " blocks arrive about " << offset.count()
                         << " ms after their slot begins on this node's clock: the clock may be "
                            "that far ahead (check the clock's time synchronisation), or blocks "
                            "travel slowly";
            break;
        case ClockSkew::Verdict::None:
            break;
    }
}

BlockCheck SealEngine::validateNewBlockProposer(const BlockPtr& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return validateNewBlockProposerLocked(block);
}

BlockCheck SealEngine::validateNewBlockProposerLocked(const BlockPtr& block) const {
    const uint64_t h = block->getHeight();
    const uint64_t b = m_rounds.starts().back();
    if (b >= h) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " round")
            << "Incoming block height " << h << " is not at this round";
        return NotInRound;
    }
    return checkSlotSealerLocked(m_rounds.sealers(), b, block);
}

std::vector<uint64_t> SealEngine::roundStarts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rounds.starts();
}

std::vector<SealEngine::VotePtr> SealEngine::sealers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rounds.sealers();
}

}  // namespace dev::core
