#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "chain/block.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "consensus/block_check.h"
#include "consensus/early_blocks.h"
#include "consensus/members.h"
#include "consensus/refused_blocks.h"
#include "consensus/seal_engine.h"
#include "consensus/slot_clock.h"
#include "crypto/key_face.h"
#include "db/db_factory.h"
#include "ledger/ledger.h"
#include "pool/pool.h"
#include "pool/tx_journal.h"
#include "utils/channel.h"

namespace dev::core {

// The chain-keeping core of one node: builds and owns the stores, the ledger,
// the sealing engine and the three item pools, and is the one place where a
// block, own or received, is checked and stored.
//
// A block from a peer is checked in order of cost, so that what anyone can
// send costs little: stored already, refused before, proposer a member,
// header hash and signature, slot begun; then its parent (only now may a
// missing one start a sync round), its proposer against the rounds, the
// seals of its items, and the ledger's own rules. Blocks refused for good are
// remembered by hash, so the same bytes cost nothing a second time.
//
// Every member block whose header seal is good goes past the engine's clock
// watch. One whose slot begins within a slot of this node's clock, beyond
// the tolerance, is held (EarlyBlocks) and checked again once its slot has
// begun, at the engine's next tick; one further ahead is refused for now,
// and when it stands above the head it starts a sync round all the same, so
// that a node whose clock is behind still follows the network.
//
// Thread safety: storageNewBlock may be called from any thread; it checks
// seals without a lock and the parent, the rounds and the store under the
// store mutex, one block at a time. No lock is held while it pushes into
// syncTrigger or the new-vote channel. The ledger, engine and pools are
// reached directly and say their own rules. Lock order: store mutex, engine
// mutex, a pool's mutex; the memory of refused blocks has a lock of its own,
// taken last.
//
// The transaction pool refuses what the head's chain holds already, and no
// block seals one transaction twice on its chain: a received block that
// holds one hash twice, or one that its parent's chain holds (looked up in
// the ledger's transaction index, one lookup per transaction), is refused.
// On a disk store the blockchain keeps the journal of the transactions this
// node acknowledged (tx_journal.h): building it puts the journaled
// transactions that the chain does not hold back into the pool. When the
// head leaves its chain, every node, not only the proposer, puts what the
// blocks that left hold and the new chain lacks back into the pool and the
// journal before the new head is stored, and relays it.
//
// Lifetime: building it starts the engine's slot ticker, so the stop flag,
// sync state and channels must exist first and outlive it. start() starts
// the engine's consensus loop and the store watch: a thread owned here that,
// while the ledger's writes are stopped, has it try again every
// Ledger::c_writeRetry under the store mutex. stop() ends the engine's
// threads and the store watch, closes syncTrigger (releasing a
// storageNewBlock that waits to push into it) and closes the journal; the
// destructor calls it.
class Blockchain {
public:
    using BlockPtr = std::shared_ptr<Block>;

    // Pools are bounded: 8 x blockTxLimit transactions, 4096 votes and 4096
    // punishments.
    static constexpr std::size_t c_votePoolCapacity = 4096;
    static constexpr std::size_t c_punishPoolCapacity = 4096;
    static constexpr std::size_t c_txPoolBlocks = 8;
    // Of the transaction pool, peers' transactions take at most three
    // quarters, those of one peer that is no member at most half a block: a
    // quarter stays for the node's own clients.
    static constexpr std::size_t c_txPoolPeerQuarters = 3;
    static constexpr std::size_t c_txPoolPeerQuotaDivisor = 2;
    // The journal holds what the pool may hold, and what the last blocks
    // took until they are deep enough.
    static constexpr std::size_t c_journalBlocks =
        c_txPoolBlocks + TransactionJournal::c_journalKeepDepth;
    // Hashes of blocks refused for good that are remembered.
    static constexpr std::size_t c_refusedBlocksKept = 1024;
    // Slots ahead of this node's clock within which a member's block above
    // the head starts a sync round: a clock off by more is not the node's.
    static constexpr int c_syncAheadSlots = 4;

    // key seals own proposals; verifyKey checks seals of received blocks and
    // items (the node passes its node key as both). Nothing is owned but the
    // share of the slot clock, which the engine runs on (the system clock
    // when none is given).
    Blockchain(const BlockPtr& genesis, crypto::KeyFace* key, uint32_t blockTxLimit,
               const boost::filesystem::path& dataDir, db::DatabaseKind kind,
               utils::Channel<uint64_t>* proposeChannel, utils::Channel<bool>* newVoteChannel,
               int slotSeconds, std::atomic<int>* syncStatus, crypto::KeyFace* verifyKey,
               std::atomic<bool>* stopFlag, std::shared_ptr<SlotClock> clock = nullptr);
    ~Blockchain();
    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    // Starts the sealing engine's consensus loop and the store watch.
    void start();
    // Ends the engine's threads and the store watch and closes syncTrigger;
    // idempotent.
    void stop();

    // True when the block was stored now. verify is true for blocks from
    // peers or synchronisation (seals are checked) and false for own
    // proposals (a refused one gives its items back to the pools). While the
    // ledger's writes are stopped every block is refused at once. The pools
    // follow the ledger's head: the items of blocks that join its chain leave
    // them, and an own block that leaves it gives back the items that the
    // winning chain does not hold. When `why` is given it is set to
    // BlockAccepted or the reason of the refusal (see BlockCheck); a block
    // refused before gets the reason it got then.
    bool storageNewBlock(const BlockPtr& block, bool verify, BlockCheck* why = nullptr);
    // What a received block's header alone shows, before its body is read:
    // AlreadyStored, the reason it was refused for before, NotMember, or
    // BadHeaderSeal when its signature does not verify; BlockAccepted when
    // the body is worth reading (a stored block is, at a height that holds
    // two blocks: its refusal builds the punishment). A member's block whose body did not match
    // its hash is refused again only from others than members
    // (`fromMember` false): the header is the member's own, and a member's
    // copy brings the real body. Costs at most one verification. Any thread.
    BlockCheck screenHeader(const Blockheader& header, bool fromMember);
    // BlockAccepted, ParentMissing, WrongIndex or HeightNotAboveParent.
    BlockCheck validateNewBlockParent(const BlockPtr& block);
    // Checks the item seals of a member's block before it is stored, on the
    // caller's thread: a sync stream's next block is checked while the one
    // before is stored. Its store then checks only the header, which shows
    // the bytes are those checked. Any thread.
    void checkSealsAhead(const BlockPtr& block);
    // Blocks whose item seals were checked ahead, remembered by hash.
    static constexpr std::size_t c_sealsCheckedKept = 16;

    // Stores the held early blocks whose slot has begun; the engine's tick
    // calls it.
    void storeDueEarlyBlocks();
    // Blocks held until their slot begins.
    std::size_t earlyBlocks() const { return m_early.size(); }

    Ledger* getLedger() { return m_ledger.get(); }
    // The genesis voters, who alone vote and seal.
    const Members& members() const { return *m_members; }
    SealEngine* getSealEngine() { return m_sealEngine.get(); }
    Pool<Transaction>* getTxPool() { return &m_txPool; }
    Pool<Vote>* getVotePool() { return &m_votePool; }
    Pool<Punish>* getPunishPool() { return &m_punishPool; }
    // Whether the journal has room for one more (always, without one).
    bool journalHasRoom() const;
    // Writes an acknowledged transaction to the journal before its hash is
    // returned; true without a journal, false when the write failed.
    // `storedBefore` is the ledger's stored count read before the pool took
    // it: a block stored since may have taken it unseen by the journal.
    bool journalTransaction(const std::shared_ptr<Transaction>& transaction, uint64_t storedBefore);
    // The journaled transactions put back into the pool when the blockchain
    // was built, for the node to relay once a session opens; the second
    // call finds none.
    Transactions takeRecovered();

    // Hands on the transactions that blocks leaving the head's chain gave
    // back (relayed by the node); called without a lock held, on the
    // thread that stored the block. Set once, before start().
    using TransactionRelay = std::function<void(const Transactions&)>;
    void setTransactionRelay(TransactionRelay relay) { m_relay = std::move(relay); }
    // Hands on the votes that this node's own blocks carried when they left
    // the head's chain and that the winning chain lacks (broadcast by the
    // node): a sealer cut off from the winning chain's rounds cannot seal
    // them itself, and only once they are on that chain does it seal again.
    // Called like the transaction relay; set once, before start().
    using VoteRelay = std::function<void(const Votes&)>;
    void setVoteRelay(VoteRelay relay) { m_voteRelay = std::move(relay); }

    // The index below a block whose parent was missing; the synchroniser pops it.
    utils::Channel<uint64_t>* getSyncTrigger() { return &m_syncTrigger; }

    // Sets the log prefix here, on the ledger and on the engine.
    void setPort(uint16_t port);
    uint16_t port() const { return m_port.load(); }

private:
    // The same check, handing out the parent's header that it read.
    BlockCheck validateNewBlockParent(const BlockPtr& block, std::shared_ptr<Blockheader>* parent);
    // storageNewBlock with its reason; `held` for a block that was held
    // early, whose arrival the clock watch has seen already.
    BlockCheck storeNewBlock(const BlockPtr& block, bool verify, bool held = false);
    // The checks that need no lock and no stored block: membership, the
    // header's hash and signature, the slot. Holds an early block; sets
    // *syncDue for one too far ahead that stands above the head.
    BlockCheck checkHeader(const BlockPtr& block, bool held, bool* syncDue);
    // The slot check of checkHeader.
    BlockCheck checkSlot(const BlockPtr& block, bool held, bool* syncDue);
    // The parent, then the rounds, under the store mutex; stores an own
    // block at once, so that BlockAccepted without `verify` means stored.
    // Sets *syncDue for a missing parent that may be asked for.
    BlockCheck checkParentAndRounds(const BlockPtr& block, bool verify, bool* syncDue,
                                    bool* voteDue, Ledger::HeadMove* move);
    // Stores a block whose checks all passed; LedgerRefused or AlreadyStored
    // when the ledger does not take it.
    BlockCheck storeChecked(const BlockPtr& block, Ledger::HeadMove* move);
    // The store itself and the rounds' follow-up; the store mutex is held.
    BlockCheck storeLocked(const BlockPtr& block, Ledger::HeadMove* move);
    // RepeatedTransaction or SealedTransaction for a block that would seal
    // one transaction twice on its chain; BlockAccepted otherwise.
    BlockCheck checkTransactions(const Block& block);
    // Before the head leaves its chain for the block's: what the leaving
    // blocks hold and the new chain lacks is written back to the journal,
    // synced, and waits in m_restored for followHead to pool and relay it
    // once the block is stored. The store mutex is held.
    void restoreLeaving(const BlockPtr& block);
    // Refused for good: the same bytes are refused again at no cost.
    void rememberRefused(const Block& block, BlockCheck reason);
    // The item seals of a block of this hash were checked ahead; forgets it.
    bool takeSealsChecked(const utils::bytes<32>& hash);
    // The item check of storeNewBlock.
    bool itemSealsHold(const Block& block, const utils::bytes<32>& hash);
    // An ERROR line for a block whose seals fail.
    void logBadSeal(const Block& block) const;
    // Pools after a store; `proposal` is the stored block when it is an own
    // proposal, whose items are not taken out again.
    void followHead(const Ledger::HeadMove& move, const Block* proposal);
    // Gives the items of a refused own proposal back to the pools.
    void giveBack(const Block& block);
    // The store watch's loop; ends on stop().
    void watchStore();
    // Puts what the journal read back and the chain lacks into the pool.
    void replayJournal();

    std::atomic<uint16_t> m_port{0};
    // Shared with the engine.
    const std::shared_ptr<const Members> m_members;
    RefusedBlocks m_refused{c_refusedBlocksKept};
    // Hashes whose member-signed header came with another body.
    RefusedBlocks m_wrongBodies{c_refusedBlocksKept};
    EarlyBlocks m_early;
    // Hashes of blocks whose item seals were checked ahead, oldest first;
    // guarded by m_sealsCheckedMutex, taken last.
    std::deque<utils::bytes<32>> m_sealsChecked;
    std::mutex m_sealsCheckedMutex;
    crypto::KeyFace* m_key;
    crypto::KeyFace* m_verifyKey;
    utils::Channel<uint64_t> m_syncTrigger;
    // Declared before the ledger and engine, so they outlive the engine.
    Pool<Vote> m_votePool;
    Pool<Transaction> m_txPool;
    Pool<Punish> m_punishPool;
    std::unique_ptr<Ledger> m_ledger;
    // After the ledger and pools, which its sync thread uses.
    std::unique_ptr<TransactionJournal> m_journal;
    Transactions m_recovered;
    std::mutex m_recoveredMutex;
    std::unique_ptr<SealEngine> m_sealEngine;
    TransactionRelay m_relay;
    VoteRelay m_voteRelay;
    // Given back by restoreLeaving, for followHead to pool and relay.
    Transactions m_restored;
    std::mutex m_restoredMutex;
    std::mutex m_storeMutex;
    // With m_watchWake, the store watch's pause; guards m_watchStopped.
    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStopped = false;
    std::thread m_storeWatch;
};

}  // namespace dev::core
