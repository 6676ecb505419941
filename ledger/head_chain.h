#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "utils/bytes.h"

namespace dev::core {

// The chain the node follows, as the ledger's head names it: the height,
// index and hash of the head and of each of its ancestors, genesis first.
// Kept in memory beside the store (the ledger rebuilds it when it opens and
// moves it with the head), so that readers of the chain find its block at a
// height without walking parent links through the store.
//
// A record of the chain that cannot be read is a hole: its hash is known
// from its child, but not its own parent. Below the highest hole the links
// follow the readable blocks of the indexes below it (the best guess until
// the block is taken again, when the ledger rebuilds the links).
//
// Thread safety: every method may be called from any thread; one mutex
// guards the links. Only the ledger's one storing thread changes them.
class HeadChain {
public:
    struct Link {
        uint64_t height = 0;
        uint64_t index = 0;
        utils::bytes<32> hash;
    };
    // The highest missing block of the chain: its index and hash.
    struct Hole {
        uint64_t index = 0;
        utils::bytes<32> hash;
    };

    // Replaces every link; `links` ascend in height.
    void reset(std::vector<Link> links, Hole hole);
    // A new head on top of the old one.
    void extend(const Link& link);
    // Keeps the links at heights up to `height` and puts `links` (ascending,
    // all above it) on top.
    void replaceAbove(uint64_t height, const std::vector<Link>& links);

    // Hashes of the chain's blocks at heights in (lower, upper], highest first.
    std::vector<utils::bytes<32>> hashesBetween(uint64_t lower, uint64_t upper) const;
    // Whether the chain's block at `height` has this hash.
    bool holds(uint64_t height, const utils::bytes<32>& hash) const;
    // The chain's highest block at an index up to `index`; a link of index 0
    // when the chain holds none.
    Link atIndexAtMost(uint64_t index) const;
    // The height of the chain's lowest block above `height`; 0 when none.
    uint64_t heightAbove(uint64_t height) const;
    // The lowest height at which `links` (ascending) differ from the chain:
    // a block that one has and the other lacks, or another block at one
    // height; 0 when they are the same.
    uint64_t firstDifference(const std::vector<Link>& links) const;
    Hole hole() const;
    // Counts the changes below the tip (every replace and reset), so that a
    // reader that walked the chain in several steps can tell whether it
    // moved meanwhile.
    uint64_t changes() const { return m_changes.load(); }

private:
    mutable std::mutex m_mutex;
    std::vector<Link> m_links;
    Hole m_hole;
    std::atomic<uint64_t> m_changes{0};
};

}  // namespace dev::core
