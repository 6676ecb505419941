#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "db/database_paths.h"

namespace dev::core {

// What the repair of one chain's stores found and did.
struct LedgerRepair {
    // Blocks the store no longer gives back whole (gone with a damaged or
    // missing table, or not a block record): the records that a height or
    // index list, a transaction's entry or a readable child names, and one
    // for each index up to the highest one the store names at which
    // nothing of a block is left (an index has a block on every chain).
    std::size_t lostRecords = 0;
    // Their heights, where a height list named them, and their indexes,
    // where known; ascending, each once.
    std::vector<uint64_t> lostHeights;
    std::vector<uint64_t> lostIndexes;
    // Blocks still stored whose way down to the genesis block ran through a
    // lost one: removed, so that the node fetches them again with the rest.
    std::size_t droppedRecords = 0;
    std::vector<uint64_t> droppedHeights;
    // The genesis record was lost and written again.
    bool genesisRestored = false;
    // The blocks kept, and the head afterwards: the chain below it is whole.
    std::size_t kept = 0;
    uint64_t headIndex = 0;
    uint64_t headHeight = 0;

    // One line: what was lost, removed and kept, and what happens next.
    std::string summary() const;
};

// Repairs the LevelDB stores of one chain (paths.blocksPath() and
// paths.extrasPath()), which nothing may hold open. LevelDB's repair runs
// first: it drops the records of damaged table blocks and keeps the rest.
// Then the blocks store is made one whole chain again: a block record is
// kept when it reads and its parent is kept and it follows that parent as
// the ledger requires (the genesis block is written again when lost); every
// other block record is removed; the height and index lists and the head's
// keys ("LatestHeight", "LatestIndex") are written anew from what is kept,
// in one batch. A node started on it is behind its peers, and its
// synchroniser fetches the rest. Keys outside the ledger's layout are left
// as they are. Throws db::DatabaseError when a store cannot be repaired,
// opened or written.
LedgerRepair repairLedgerStore(const std::shared_ptr<Block>& genesis,
                               const db::DatabasePaths& paths);

// Heights as a short text: "41, 42, 44-114"; "none" when empty.
std::string heightsText(const std::vector<uint64_t>& heights);

}  // namespace dev::core
