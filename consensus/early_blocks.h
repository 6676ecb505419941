#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "chain/block.h"
#include "utils/bytes.h"

namespace dev::core {

// Blocks that arrived a little before their slot begins on this node's
// clock, held until it does rather than dropped: a node whose clock is a
// little behind, or whose peer's is a little ahead, then takes them without
// anyone sending them again. Only blocks that passed the cheap checks (a
// member's, with a good header seal) are held, and at most c_perProposer of
// each proposer, so that the store is bounded by the members.
//
// Thread safety: every method may be called from any thread; one mutex
// guards the blocks for the whole of each call and is never held while
// another lock is taken.
class EarlyBlocks {
public:
    using BlockPtr = std::shared_ptr<Block>;

    // Held blocks of one proposer: an honest one seals one block a slot, and
    // no more than a slot's worth of its blocks is ever early.
    static constexpr std::size_t c_perProposer = 4;

    EarlyBlocks() = default;
    EarlyBlocks(const EarlyBlocks&) = delete;
    EarlyBlocks& operator=(const EarlyBlocks&) = delete;

    // Holds the block; false when it is held already or its proposer has
    // c_perProposer blocks held.
    bool hold(const BlockPtr& block);
    // Takes out the blocks whose height `due` says is due, lowest height
    // first.
    std::vector<BlockPtr> takeDue(const std::function<bool(uint64_t)>& due);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    // Proposer -> its held blocks.
    std::map<utils::bytes<64>, std::vector<BlockPtr>, utils::BytesLess> m_blocks;
};

}  // namespace dev::core
