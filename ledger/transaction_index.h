#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/transaction.h"
#include "db/database_face.h"
#include "ledger/head_chain.h"
#include "utils/bytes.h"

namespace dev::core {

// Which stored blocks hold each transaction, kept in the ledger's blocks
// store beside the ledger's own keys (layout in ledger.h) and written in each
// block's batch:
//   "t" + 64-digit transaction hash   the blocks holding it, in storage
//                                     order: per block its 64-digit hash,
//                                     then its index as 16 hex digits
//   "TransactionIndex"                "1" once every stored block is indexed
// A transaction may be held by blocks on two branches; it is sealed on a
// chain when one of its holders is on that chain. Which block of an index is
// on the head's chain the ledger's HeadChain says.
//
// Lookups of an absent hash cost one store miss (the LevelDB store keeps a
// bloom filter for that).
//
// Thread safety: stage() belongs to the one thread that stores blocks (the
// ledger's caller serialises it); every lookup may run on any thread while a
// block is stored. A lookup sees each batch whole or not at all;
// unsealedOnChainOf looks again when the head's chain changed below its tip
// while it looked, so it never mixes two head chains.
class TransactionIndex {
public:
    using HeaderPtr = std::shared_ptr<Blockheader>;
    // The stored block's header, or an empty pointer when it cannot be read.
    using HeaderReader = std::function<HeaderPtr(const utils::bytes<32>&)>;
    // The readable blocks the ledger lists at an index.
    using IndexReader = std::function<std::vector<std::shared_ptr<Block>>(uint64_t index)>;

    // Nothing is owned; the store and the head's chain must outlive the index.
    TransactionIndex(db::DatabaseFace* store, HeaderReader headers, const HeadChain* headChain);
    TransactionIndex(const TransactionIndex&) = delete;
    TransactionIndex& operator=(const TransactionIndex&) = delete;

    // Stages the keys of a block the ledger is about to store in the batch;
    // the genesis block, the first block of a new store, also the mark.
    void stage(db::WriteBatchFace& batch, const Block& block) const;

    // Whether every stored block is indexed (the store says so).
    bool complete() const;
    // Indexes a store written without the index: every block listed at the
    // indexes 1 to `topIndex`, then the mark. Logs a line at the start, one every few seconds and
    // one at the end. A store already complete is left alone; one cut off half-way is indexed again
    // from the start (entries are never listed twice).
    void build(uint64_t topIndex, const IndexReader& blocksAt);

    // The index of the block on the head's chain that holds the
    // transaction; 0 when none does.
    uint64_t holderOnHeadChain(const utils::bytes<32>& transaction) const;
    // The transactions that no block of the chain ending in `tip` (a stored
    // block) holds, in their order.
    Transactions unsealedOnChainOf(const Transactions& transactions, const Blockheader& tip) const;
    // Whether no block of that chain holds any of them: the lookups run in
    // parallel on the VerifyPool and stop at the first one held.
    bool noneOnChainOf(const Transactions& transactions, const Blockheader& tip) const;

    // The hash of the head chain's block at an index; all zero when none.
    utils::bytes<32> headChainAt(uint64_t index) const;

private:
    struct Holder {
        utils::bytes<32> block;
        uint64_t index;
    };
    // Where tip's chain meets the head's: the blocks of tip's chain that are
    // not on the head's, and the index of the highest block it shares with
    // it (0 when the walk could not get there).
    struct Meeting {
        std::vector<utils::bytes<32>> offHead;
        uint64_t sharedUpTo = 0;
    };

    std::vector<Holder> holders(const utils::bytes<32>& transaction) const;
    Meeting meet(const Blockheader& tip) const;
    // Whether one of the holders is on tip's chain.
    bool holds(const std::vector<Holder>& holders, const Meeting& meeting) const;
    // Stages the "t" entries of the block's transactions.
    void stageTransactions(db::WriteBatchFace& batch, const Block& block) const;
    std::string read(const std::string& key) const;

    db::DatabaseFace* m_store;
    HeaderReader m_headers;
    const HeadChain* m_headChain;
};

}  // namespace dev::core
