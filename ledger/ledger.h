#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "db/database_face.h"
#include "db/db_factory.h"
#include "ledger/head_chain.h"
#include "ledger/transaction_index.h"
#include "utils/bytes.h"

namespace dev::core {

// The node's block store: every accepted block under its hash, with two
// secondary indexes (by height and by index) and the highest height and index
// stored. It checks a new block only against its parent; who proposed it and
// whether its seal is good are decided before it is called.
//
// Layout of the "blocks" store (hex text lower case without "0x"; heights and
// indexes without padding, so height 26 is "h1a" and index 255 is "iff"):
//   "H" + 64-digit hash   the block's full protobuf encoding
//   "h" + hex(height)     64-digit hashes of the blocks at that height,
//                         concatenated in storage order, no separator
//   "i" + hex(index)      the same for an index
//   "LatestHeight"        hex of the highest height stored
//   "LatestIndex"         hex of the highest index stored
// and, beside them, the transaction index ("t" and "TransactionIndex";
// layout in transaction_index.h). All keys of one block are written in one
// batch, so every hash in a list has its "H" entry and every transaction of
// a stored block is indexed. A store written before the transaction index
// existed is indexed once when opened.
//
// The head is the tip of the chain the node follows: the block of greatest
// index, and of two at the same index the one of the later slot (greater
// height), so that every node picks the same tip of two rivals. A block that
// lost to it stays stored as a sibling. The latest height and index, stored
// and in memory, are the head's: they follow the chain that the sealers
// continue rather than the highest block ever stored. On a chain without
// forks the head is simply the newest block.
//
// Thread safety: the ledger has no lock of its own. storageNewBlock and
// retryWrites must be serialised by the caller (the blockchain's store
// mutex), since they read-append-write the lists and the head's keys.
// Readers may run from any thread at any time: a store applies one batch as
// one step, the latest values are atomics raised after the commit, and a
// store that reopens keeps its readers out meanwhile (LevelDB does).
class Ledger {
public:
    using BlockPtr = std::shared_ptr<Block>;
    using Blocks = std::vector<BlockPtr>;

    // What one store did to the head's chain: `joined` are the blocks that
    // are on it now and were not before, newest first; `left` the blocks
    // that were on it and no longer are, newest first. Both are empty when
    // the head did not move, and `joined` is only the new block when it
    // extends the head. Blocks of a change deeper than c_maxChainMove, or
    // below a record that cannot be read, are not listed (`complete` false).
    struct HeadMove {
        bool moved = false;
        bool complete = true;
        Blocks joined;
        Blocks left;
        // The lowest height at which the head's chain changed: a block that
        // joined or left it, or a missing block of it that was stored again.
        // 0 when the chain did not change.
        uint64_t changedFrom = 0;
    };
    static constexpr std::size_t c_maxChainMove = 1024;

    // How often the blockchain asks a ledger whose writes stopped to try
    // again (retryWrites).
    static constexpr std::chrono::seconds c_writeRetry{5};

    // Takes the factory with its stores opened. Stores the genesis block into
    // an empty store. The stored latest height and index are derived data:
    // when either is missing beside a chain, unreadable, not a number or
    // names no readable block, both are rebuilt from the index lists and
    // written again, with one WARNING line. Throws db::DatabaseError (one
    // line in errorLine) on a store of another chain ("The database is
    // already used by another chain"), on one without a readable chain or
    // genesis block, and when the genesis block cannot be written.
    Ledger(const BlockPtr& genesis, std::unique_ptr<db::DBFactory> factory);
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // True when the block is stored now or was already stored; false when its
    // parent is missing, or it does not follow its parent (height not lower,
    // index one more, time stamp later), or the store refused the write.
    // When `move` is given, it says what the store did to the head's chain.
    bool storageNewBlock(const BlockPtr& block, HeadMove* move = nullptr);

    // What storing the block would do to the head's chain, read without
    // storing: `left` and `joined` (the block first) are filled only when
    // the head would leave its chain for the block's. Serialised with
    // storageNewBlock by the caller.
    HeadMove headMoveOf(const BlockPtr& block) const;

    // A write that the store refuses (a full disk, an I/O error, damage met
    // by a compaction) stops the ledger's writes: one rate-limited ERROR
    // line names the store, the cause and what to do, every later block is
    // refused, and reads go on. The latest values stay as they were.
    bool writable() const { return m_writable.load(); }
    // Reopens the store and writes the head's keys again, as a test that the
    // store takes writes; true when it does (or never stopped). Serialised
    // with storageNewBlock by the caller (the blockchain's store mutex).
    bool retryWrites();
    // Puts a wrapper around the blocks store, for tests that make the store
    // fail. Before any other thread uses the ledger.
    using StoreWrapper =
        std::function<std::unique_ptr<db::DatabaseFace>(std::unique_ptr<db::DatabaseFace>)>;
    void wrapStore(const StoreWrapper& wrap);

    // Reads of stored bytes never throw a store error. A value the store
    // cannot give back (a failed checksum, an I/O error) or a block record
    // that does not parse is logged at ERROR with its key and read as
    // absent, so the block counts as missing and is taken again from a peer.

    // Whether a readable block is stored under the hash.
    bool blockExist(const utils::bytes<32>& hash) const;

    // The stored block, or an empty pointer.
    BlockPtr getBlock(const utils::bytes<32>& hash) const;
    // The stored block's header, or an empty pointer; refuses exactly the
    // records getBlock refuses, so that no child is stored on a parent that
    // cannot be read.
    std::shared_ptr<Blockheader> getHeader(const utils::bytes<32>& hash) const;
    // The blocks stored at a height (at an index), in storage order; blocks
    // that cannot be read are left out.
    Blocks getBlock(uint64_t height) const;
    Blocks getBlockByIndex(uint64_t index) const;
    // The hashes listed at an index, in storage order, without reading blocks.
    std::vector<utils::bytes<32>> getHashesByIndex(uint64_t index) const;
    // The hashes listed at the height, without reading their blocks.
    std::vector<utils::bytes<32>> getHashesByHeight(uint64_t height) const;

    Blocks getHighestBlocks() const { return getBlock(ledgerHeight()); }
    Blocks getMaxIndexBlock() const { return getBlockByIndex(ledgerIndex()); }

    // The head and its hash; the block is empty when its record cannot be
    // read.
    utils::bytes<32> headHash() const;
    BlockPtr headBlock() const { return getBlock(headHash()); }

    // The head and its ancestors, by height.
    const HeadChain& headChain() const { return m_headChain; }
    // Which blocks hold each transaction.
    const TransactionIndex& transactionIndex() const { return *m_transactionIndex; }

    // Blocks written since the ledger was opened, rewritten records included.
    uint64_t storedCount() const { return m_stored.load(); }

    uint64_t ledgerHeight() const { return m_latestHeight.load(); }
    uint64_t ledgerIndex() const { return m_latestIndex.load(); }

    // The node's TCP port, first item of the stored-block log line.
    void setPort(uint16_t port) { m_port = port; }
    uint16_t port() const { return m_port.load(); }

private:
    // The stored value, or an empty string when absent or unreadable.
    std::string readValue(const std::string& key) const;
    // Parses the record under the hash; false when absent or unreadable.
    bool readRecord(const utils::bytes<32>& hash, BlockProto& record) const;
    // Whether any record, readable or not, is stored under the hash.
    bool recordPresent(const utils::bytes<32>& hash) const;
    std::vector<utils::bytes<32>> readHashList(const std::string& key) const;
    Blocks readBlockList(const std::string& key) const;
    // The head after reopening: the block at the stored latest index and
    // height, else the highest block at that index.
    void findHead();
    // Indexes the transactions of a store written without the index.
    void indexTransactions();
    // The head found again from the index lists, and its keys written, after
    // `why` (the stored latest values that could not be used).
    void rebuildHead(const utils::bytes<32>& genesisHash, const std::string& why);
    // Commits; false, with writes stopped, when the store refuses it or
    // writes had stopped already.
    bool commit(std::unique_ptr<db::WriteBatchFace> batch);
    // The blocks store's path, or "in memory".
    std::string storeName() const;
    // Whether a block of that height and index becomes the head.
    bool wouldBecomeHead(uint64_t height, uint64_t index) const;
    // Fills `move` for a head that moves from `from` to `to`; returns the
    // block the two chains share, empty when the walk gave up.
    BlockPtr traceMove(const utils::bytes<32>& from, const BlockPtr& to, HeadMove* move) const;
    // The head's chain read from the store, from the head down through
    // parent links; below a record that cannot be read, through the best
    // readable block of the index below.
    std::vector<HeadChain::Link> walkHeadChain(HeadChain::Hole* hole) const;
    // Reads the head's chain again; says in `move` where it changed.
    void rebuildHeadChain(HeadMove* move);

    std::atomic<uint64_t> m_latestHeight{0};
    std::atomic<uint64_t> m_latestIndex{0};
    std::atomic<uint64_t> m_stored{0};
    std::unique_ptr<db::DBFactory> m_factory;
    db::DatabaseFace* m_db = nullptr;  // the factory's blocks store
    std::unique_ptr<TransactionIndex> m_transactionIndex;
    std::atomic<uint16_t> m_port{0};
    std::atomic<bool> m_writable{true};
    // Attempts of retryWrites since writes stopped, and why the last write
    // failed; the storing thread's alone.
    uint64_t m_retries = 0;
    std::string m_writeError;
    // Written by the one storing thread, read by any.
    mutable std::mutex m_headMutex;
    utils::bytes<32> m_head;
    HeadChain m_headChain;
};

}  // namespace dev::core
