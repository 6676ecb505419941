#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "consensus/block_check.h"
#include "consensus/clock_skew.h"
#include "consensus/members.h"
#include "consensus/round_schedule.h"
#include "consensus/slot_clock.h"
#include "consensus/sync_status.h"
#include "crypto/key_face.h"
#include "ledger/chain_view.h"
#include "ledger/ledger.h"
#include "pool/pool.h"
#include "utils/bytes.h"
#include "utils/channel.h"

namespace dev::core {

// Decides when this node proposes. Time is cut into slots of slotSeconds
// counted from the genesis time stamp; slots are grouped into rounds, each
// with an ordered list of at most 32 sealers (see RoundSchedule); the sealer
// at position p of a round starting at b proposes height b+p+1 in slot b+p+1.
//
// The rounds are those of the chain the node follows, the ledger's head: they
// read only the head's ancestors, never whichever block of a height was
// stored first, and when that chain changes where formed rounds read it (the
// head moves to another branch, a block of a round comes late, a missing
// block is stored again) those rounds are formed again. So every node that
// follows the same head derives the same sealers, whatever order its blocks
// came in. A block is checked against the rounds of its own chain: those of
// the head where the two chains read the same, else those of its branch.
// Only the network's members (the genesis voters) are ever sealers: the
// rounds pass over anyone else's votes, and a proposal carries none.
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
// How far rounds are formed: while the node is behind (sync state Unsynced or
// Syncing) its chain may lack the blocks that name later sealers, so rounds
// follow only the blocks that arrive; once it is in sync they follow the
// clock. A node that stays behind for a whole round while no block arrives
// asks the synchroniser (through the sync trigger) whether anyone is ahead.
// A block whose slot begins up to c_clockTolerance after this node's clock
// says is checked against its own round like any other, so that a node whose
// clock is a little behind takes it; the blockchain holds one up to a slot
// ahead until then (see EarlyBlocks), and refuses one further ahead, which
// the synchroniser brings again once it is no more than a slot ahead.
//
// The clock watch sees every member block whose header seal is good, taken
// or not, and warns once a minute when they keep arriving well before or
// after their slots begin here. A node that refused a member's block for
// being more than a slot ahead does not count itself in step with the clock
// until a round passed without one: its clock, not the network, is off.
//
// Locking: `m_mutex` guards the round state (the schedule, isSealer,
// newRound, the proposed mark, the clock watch). It comes after the
// blockchain's store mutex and before a pool's mutex, and is never held
// across a channel push. `slot` and the sync state are atomics.
//
// proposeNewBlock runs on the node's proposal thread; validateNewBlock and
// followChain run under the blockchain's store mutex on whichever thread
// stores a block.
class SealEngine {
public:
    using BlockPtr = std::shared_ptr<Block>;
    using Blocks = std::vector<BlockPtr>;
    using VotePtr = std::shared_ptr<Vote>;

    // Reads the genesis votes into the first round, forms the rounds that
    // the stored chain covers and starts the slot ticker. Nothing here is
    // owned but the shares of the clock and the members: the ledger must
    // hold the genesis block, and every pointer must outlive the engine.
    // Without a sync trigger a node that is behind waits for blocks only;
    // without a clock the engine runs on a system clock of its own; without
    // members it reads them from the genesis block itself.
    SealEngine(Ledger* ledger, crypto::KeyFace* key, uint32_t blockTxLimit,
               utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* newVoteChannel,
               Pool<Transaction>* txPool, Pool<Vote>* votePool, Pool<Punish>* punishPool,
               int slotSeconds, std::atomic<int>* syncStatus, std::atomic<bool>* stopFlag,
               utils::Channel<uint64_t>* syncTrigger = nullptr,
               std::shared_ptr<SlotClock> clock = nullptr,
               std::shared_ptr<const Members> members = nullptr);
    ~SealEngine();
    SealEngine(const SealEngine&) = delete;
    SealEngine& operator=(const SealEngine&) = delete;

    // Called by the consensus loop at every tick, in any sync state, with no
    // lock held. Set before startConsensus().
    void onTick(std::function<void()> hook) { m_tickHook = std::move(hook); }
    // Starts the consensus loop; a second call does nothing.
    void startConsensus();
    // Ends both threads and joins them; safe to call more than once.
    void stop();

    // How far ahead of this node's clock a block's slot may begin.
    static constexpr std::chrono::milliseconds c_clockTolerance{2000};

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

    // True to accept a block for storage: its slot has begun (within the
    // clock tolerance) and the sealer of that slot in the rounds of the
    // block's own chain proposed it. The rounds before the block's own are
    // closed first. When that formed new rounds and a vote is due,
    // *newVoteDue is set: the caller pushes it with requestNewVote() once it
    // holds no lock. The stored parent's header is read from the ledger.
    bool validateNewBlock(const BlockPtr& block, bool* newVoteDue = nullptr);
    // validateNewBlock with the reason of a refusal: SlotNotBegun (for now),
    // NotInRound (the round is not formed, or no longer kept), WrongProposer
    // or ParentMissing (`parent` is null).
    BlockCheck checkNewBlock(const BlockPtr& block, const std::shared_ptr<Blockheader>& parent,
                             bool* newVoteDue);
    // Against the current round alone: BlockAccepted, NotInRound (the height
    // is at or below the round's start) or WrongProposer.
    BlockCheck validateNewBlockProposer(const BlockPtr& block);
    // For a block whose parent is not stored, before it may start a sync
    // round: WrongProposer when the node holds the round of its height and
    // another sealer has that slot, else BlockAccepted. Only the head's
    // rounds are at hand, so a block of a branch that left the head's chain
    // before the rounds it reads can be refused here although its own chain
    // would take it: such a refusal is for now, not for good.
    BlockCheck validateOrphanProposer(const BlockPtr& block) const;
    // For a block of a member that validateOrphanProposer refused: whether
    // to ask the peers all the same. A fresh block of a member that the
    // head's rounds give to another sealer says that this node's rounds may
    // have been formed on another chain than the network's (it was cut off,
    // or stopped, for longer than the rounds look back), and only the peers
    // can tell; without asking, the two would never meet again. True at
    // most once a round, and never for a block of a slot already past, so
    // that nobody can make the node sync more often than that.
    bool askAboutForeignRounds(uint64_t height);
    // Whether the slot of `height` has begun, within the clock tolerance.
    bool slotBegun(uint64_t height) const;
    // How long before the slot of `height` begins on this node's clock;
    // zero or less once it has begun.
    std::chrono::milliseconds slotLead(uint64_t height) const;
    // The clock tolerance for this slot length: c_clockTolerance, at most a
    // slot.
    std::chrono::milliseconds clockTolerance() const;
    std::chrono::seconds slotLength() const { return std::chrono::seconds(m_slotSeconds); }
    // Notes when a member's block whose header seal is good arrived against
    // the start of its slot, taken or not; warns of a skewed clock.
    void watchClock(const Block& block);
    // A member's block was refused for lying more than a slot ahead.
    void noteFarAhead(const utils::bytes<64>& proposer);
    // That block stands above the head: once its slot begins within a slot
    // of this clock, when it would be held, the consensus loop asks the
    // synchroniser for it again. A sync round that brought it while it was
    // still too far ahead brought nothing, and the next block would come a
    // slot later, so a node whose clock is behind would fall a block
    // further behind each time. The earliest such block is kept.
    void refetchWhenHoldable(uint64_t height, uint64_t index);
    // Whether at least half of the other members had a block refused for
    // lying more than a slot ahead within the last round: then this node's
    // clock is behind the network's, and it is not in step with its clock
    // whatever the slot says. One member's clock ahead says nothing of it.
    bool refusedFarAheadLately() const;
    // The same, with an ERROR line when it has not: the block is refused for
    // now.
    bool validateSlotBegun(uint64_t height) const;
    // The highest height whose slot has begun, within the clock tolerance:
    // no honest chain reaches further, in height or index.
    uint64_t latestPossibleHeight() const;
    // After a store: forms again the rounds that read the part of the head's
    // chain that the store changed.
    void followChain(const Ledger::HeadMove& move);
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
    // Forms again every round that reads the head's chain at `height` or
    // above, as far as the rounds had been formed.
    void reformFromLocked(uint64_t height);
    BlockCheck validateNewBlockProposerLocked(const BlockPtr& block) const;
    // The proposer check against the rounds of the block's own chain.
    BlockCheck checkProposerLocked(const BlockPtr& block, const Blockheader& parent) const;
    // Whether the block's proposer is the sealer of its slot in the round of
    // these sealers that starts at `start`: BlockAccepted or WrongProposer.
    BlockCheck checkSlotSealerLocked(const RoundSchedule::Sealers& sealers, uint64_t start,
                                     const BlockPtr& block) const;
    // When the slot of `height` begins on the slot clock.
    SlotClock::TimePoint slotBegins(uint64_t height) const;
    // Whether a whole round of slots passed since the slot `since`.
    bool quietForARound(uint64_t since) const;
    // Whether the block noted by refetchWhenHoldable would now be held and
    // the chain still lacks its index; forgets it when it says so, or when
    // the chain reached that index.
    bool refetchDueLocked();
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
    const std::shared_ptr<const Members> m_members;
    const HeadChainView m_headView;
    crypto::KeyFace* m_key;
    RoundSchedule m_rounds;
    // The highest slot that rounds were closed for; forming again goes as far.
    uint64_t m_formedThrough = 0;
    Pool<Transaction>* m_txPool;
    Pool<Vote>* m_votePool;
    Pool<Punish>* m_punishPool;
    const uint32_t m_blockTxLimit;
    const int64_t m_slotSeconds;
    uint64_t m_genesisTime = 0;
    bool m_isSealer = false;
    int m_position = -1;
    bool m_proposed = false;
    // The last slot this node proposed in: never a second block in a slot,
    // even when the rounds are formed again around it.
    uint64_t m_lastProposedSlot = 0;
    // The first slot in which askAboutForeignRounds may say yes again.
    uint64_t m_nextForeignRoundsAsk = 0;
    // Member -> the slot in which its block more than a slot ahead was last
    // refused. Guarded by m_mutex.
    std::map<utils::bytes<64>, uint64_t, utils::BytesLess> m_farAhead;
    // The block to ask for again (height 0: none). Guarded by m_mutex.
    uint64_t m_refetchHeight = 0;
    uint64_t m_refetchIndex = 0;
    std::function<void()> m_tickHook;
    ClockSkew m_clockSkew;
    std::atomic<int>* m_syncStatus;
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
