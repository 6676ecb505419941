#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/block_check.h"
#include "core/chain/block.h"
#include "core/chain/punish.h"
#include "core/chain/transaction.h"
#include "core/chain/vote.h"
#include "core/ledger.h"
#include "core/pool.h"
#include "core/slot_clock.h"
#include "core/sync_status.h"
#include "crypto/key_face.h"
#include "utils/bytes.h"
#include "utils/channel.h"

namespace dev::core {

// Decides when this node proposes. Time is cut into slots of slotSeconds
// counted from the genesis time stamp; slots are grouped into rounds, each
// with an ordered list of at most 32 sealers; the sealer at position p of a
// round starting at b proposes height b+p+1 in slot b+p+1. The first round's
// sealers are the genesis voters in genesis order; a later round takes the
// voters carried by the blocks of the round five rounds earlier (the genesis
// block counting as the round before the first), sorted by vote number.
//
// Threads, both owned by the engine and joined by stop() (or the destructor):
// - the slot ticker, started by the constructor: raises `slot` at absolute
//   deadlines on the slot clock; ends on the stop flag or stop().
// - the consensus loop, started by startConsensus(): every 100 ms checks the
//   schedule, pushes a height into the proposal channel when it is this
//   node's turn, true into the new-vote channel when a vote is due and the
//   ledger index into the sync trigger after a quiet round behind the clock,
//   and closes rounds. Ends on the stop flag, stop(), or a closed channel.
// Both wait on the slot clock (the system clock unless one is given), which
// stop() wakes, so it ends them at once; a push in progress gives up when
// stop() is called. The proposal time stamps come from the same clock.
//
// Rounds close once their slots have passed, on every node, whether or not
// this node proposed in them: the round state is a function of the chain and
// the clock, so a node built on a stored chain derives it (up to the rounds
// its chain covers) and then follows the clock like one that never stopped.
// While the node is behind (sync state Unsynced or Syncing) its chain may
// lack the blocks that name later sealers, so there rounds follow only the
// blocks that arrive; once it is in sync they catch up with the clock in one
// step. A node that stays behind for a whole round while no block arrives
// asks the synchroniser (through the sync trigger) whether anyone is ahead.
//
// Locking: `m_mutex` guards the round state (round starts, sealers, punished,
// isSealer, newRound, proposed mark, lastRoundTriggerHeight). It comes after
// the blockchain's store mutex and before a pool's mutex, and is never held
// across a channel push. `slot` and the sync state are atomics.
//
// proposeNewBlock runs on the node's proposal thread; validateNewBlock runs
// under the blockchain's store mutex on whichever thread stores a block.
class SealEngine {
public:
    using BlockPtr = std::shared_ptr<Block>;
    using Blocks = std::vector<BlockPtr>;
    using VotePtr = std::shared_ptr<Vote>;

    // Reads the genesis votes into the first round, forms the rounds that
    // the stored chain covers and starts the slot ticker. Nothing here is
    // owned: the ledger must hold the genesis block, and every pointer must
    // outlive the engine. Without a sync trigger a node that is behind waits
    // for blocks only; without a clock the engine runs on a system clock of
    // its own.
    SealEngine(Ledger* ledger, crypto::KeyFace* key, uint32_t blockTxLimit,
               utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* newVoteChannel,
               Pool<Transaction>* txPool, Pool<Vote>* votePool, Pool<Punish>* punishPool,
               int slotSeconds, std::atomic<int>* syncStatus, std::atomic<bool>* stopFlag,
               utils::Channel<uint64_t>* syncTrigger = nullptr,
               std::shared_ptr<SlotClock> clock = nullptr);
    ~SealEngine();
    SealEngine(const SealEngine&) = delete;
    SealEngine& operator=(const SealEngine&) = delete;

    // Starts the consensus loop; a second call does nothing.
    void startConsensus();
    // Ends both threads and joins them; safe to call more than once.
    void stop();

    // Closes the current round and forms the next one, then asks for a vote.
    void startNewRound();
    // The blocks of round r: 0 and 1 are the genesis block; k >= 2 the chain
    // of blocks in the heights above roundStarts[k-2] up to roundStarts[k-1].
    Blocks getBlocksAtRound(uint64_t r);
    // Merges a block's votes into the sealers (one per voter, the smaller
    // vote number winning). Always true.
    bool processBlockVotes(const BlockPtr& block);

    // A sealed block of the given height on a parent of the highest index.
    BlockPtr proposeNewBlock(uint64_t height);
    // One block of the greatest index among those the ledger lists at the
    // greatest index of `blocks`, drawn at random; empty for an empty list.
    BlockPtr forkChoice(const Blocks& blocks);
    BlockPtr proposeNewBlockFromParent(uint64_t height, const BlockPtr& parent);

    // True to accept an incoming block for storage. A block not past the
    // slot first closes the rounds before its own. When this formed new
    // rounds and a vote is due, *newVoteDue is set: the caller pushes it with
    // requestNewVote() once it holds no lock.
    bool validateNewBlock(const BlockPtr& block, bool* newVoteDue = nullptr);
    // BlockAccepted, NotInRound (the height is not in the current round) or
    // WrongProposer.
    BlockCheck validateNewBlockProposer(const BlockPtr& block);
    // Pushes true into the new-vote channel; gives up when stopped or closed.
    void requestNewVote();

    uint64_t slot() const { return m_slot.load(); }
    uint32_t blockTxLimit() const { return m_blockTxLimit; }
    // Copies of the round state, for the node's status and for tests.
    std::vector<uint64_t> roundStarts() const;
    std::vector<VotePtr> sealers() const;

    // Blocks that validateNewBlock refused since the engine was built.
    uint64_t refusedBlocks() const { return m_refused.load(); }

    void setPort(uint16_t port) { m_port = port; }
    uint16_t port() const { return m_port.load(); }

private:
    void tickerLoop(uint64_t genesisTime);
    void consensusLoop();
    // The round change of startNewRound, under m_mutex.
    void formNewRoundLocked();
    // Closes every round whose slots all lie before `slot`; true when a
    // round was formed. A round without sealers is formed once per call.
    bool closePassedRoundsLocked(uint64_t slot);
    // The highest round that may hold stored blocks.
    uint64_t lastRoundWithBlocksLocked() const;
    Blocks getBlocksAtRoundLocked(uint64_t r) const;
    void processBlockVotesLocked(const BlockPtr& block);
    BlockCheck validateNewBlockProposerLocked(const BlockPtr& block) const;
    // While syncing: whether a block of a round that is already closed here
    // was proposed by the sealer of its slot in that round.
    bool proposedInClosedRoundLocked(const BlockPtr& block) const;
    // Whether a whole round of slots passed since the slot `since`.
    bool quietForARound(uint64_t since) const;
    // Position of this node among the sealers, or -1.
    int findPositionLocked() const;
    // Waits on the slot clock until the deadline or stop(); false when stopped.
    bool waitUntil(SlotClock::TimePoint deadline);
    // A push that gives up on stop(); false when not taken.
    template <typename T>
    bool pushInterruptibly(utils::Channel<T>* channel, T value);
    bool stopping() const;
    BlockPtr genesisBlock() const;

    std::atomic<uint16_t> m_port{0};
    Ledger* m_ledger;
    crypto::KeyFace* m_key;
    std::vector<uint64_t> m_roundStarts{1};
    std::vector<VotePtr> m_sealers;
    // Sealers of the latest closed rounds, oldest first; the last one's
    // round started at the start before m_roundStarts.back(). Kept so that a
    // node whose slot clock closed a round before that round's last block
    // arrived can still take the block when it syncs.
    std::deque<std::vector<VotePtr>> m_closedSealers;
    Pool<Transaction>* m_txPool;
    Pool<Vote>* m_votePool;
    Pool<Punish>* m_punishPool;
    // Ban record per voter; the first number is the ban counter. Nothing
    // records a ban yet, so it stays empty.
    std::map<utils::bytes<64>, std::vector<uint64_t>, utils::BytesLess> m_punished;
    const uint32_t m_blockTxLimit;
    const int64_t m_slotSeconds;
    bool m_isSealer = false;
    int m_position = -1;
    bool m_proposed = false;
    std::atomic<int>* m_syncStatus;
    uint64_t m_lastRoundTriggerHeight = 0;
    utils::Channel<uint64_t>* m_proposeChannel;
    utils::Channel<bool>* m_newVoteChannel;
    utils::Channel<uint64_t>* m_syncTrigger;
    bool m_newRound = true;
    std::atomic<bool>* m_stopFlag;
    std::atomic<uint64_t> m_slot{0};
    std::atomic<uint64_t> m_refused{0};
    mutable std::mutex m_mutex;

    const std::shared_ptr<SlotClock> m_clock;
    // Shutdown of the engine's own threads (not the node's stop flag).
    std::mutex m_waitMutex;
    std::atomic<bool> m_stopped{false};
    std::thread m_ticker;
    std::thread m_consensus;
};

}  // namespace dev::core
