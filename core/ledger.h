#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chain/block.h"
#include "core/chain/blockheader.h"
#include "core/transaction_index.h"
#include "db/database_face.h"
#include "db/db_factory.h"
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
// and, beside them, the transaction index ("t", "c" and "TransactionIndex";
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
// Thread safety: the ledger has no lock of its own. storageNewBlock must be
// serialised by the caller (the blockchain's store mutex), since it
// read-appends-writes the lists. Readers may run from any thread at any time:
// a store applies one batch as one step, and the latest values are atomics
// raised after the commit.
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
    };
    static constexpr std::size_t c_maxChainMove = 1024;

    // Takes the factory with its stores opened. Stores the genesis block into
    // an empty store; ends the process (FATAL) on a store of another chain.
    Ledger(const BlockPtr& genesis, std::unique_ptr<db::DBFactory> factory);
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // True when the block is stored now or was already stored; false when its
    // parent is missing, or it does not follow its parent (height not lower,
    // index one more, time stamp later). Ends the process when the write fails.
    // When `move` is given, it says what the store did to the head's chain.
    bool storageNewBlock(const BlockPtr& block, HeadMove* move = nullptr);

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

    Blocks getHighestBlocks() const { return getBlock(ledgerHeight()); }
    Blocks getMaxIndexBlock() const { return getBlockByIndex(ledgerIndex()); }

    // The head and its hash; the block is empty when its record cannot be
    // read.
    utils::bytes<32> headHash() const;
    BlockPtr headBlock() const { return getBlock(headHash()); }

    // Which blocks hold each transaction, and the head's chain by index.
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
    // Indexes the transactions of a store written without the index, and
    // mends the head's chain entries when they do not end in the head.
    void indexTransactions();
    // Commits, or ends the process with the two error lines.
    void commit(std::unique_ptr<db::WriteBatchFace> batch);
    // Fills `move` for a head that moves from `from` to `to`.
    void traceMove(const utils::bytes<32>& from, const BlockPtr& to, HeadMove* move) const;

    std::atomic<uint64_t> m_latestHeight{0};
    std::atomic<uint64_t> m_latestIndex{0};
    std::atomic<uint64_t> m_stored{0};
    std::unique_ptr<db::DBFactory> m_factory;
    db::DatabaseFace* m_db = nullptr;  // the factory's blocks store
    std::unique_ptr<TransactionIndex> m_transactionIndex;
    std::atomic<uint16_t> m_port{0};
    // Written by the one storing thread, read by any.
    mutable std::mutex m_headMutex;
    utils::bytes<32> m_head;
};

}  // namespace dev::core
