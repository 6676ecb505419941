#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chain/block.h"

namespace dev::core {

class Ledger;

// One chain as the round schedule reads it: a tip and its ancestors. The
// schedule never looks at blocks beside the chain, so every node that
// follows the same chain reads the same blocks, whatever else it stored.
//
// Views read the ledger and hold no lock of their own; see the ledger's
// rules for reading while a block is stored.
class ChainView {
public:
    using BlockPtr = std::shared_ptr<Block>;
    using Blocks = std::vector<BlockPtr>;

    virtual ~ChainView() = default;
    // The chain's blocks at heights in (lower, upper], highest first; a block
    // whose record cannot be read is left out.
    virtual Blocks blocksBetween(uint64_t lower, uint64_t upper) const = 0;
    // The height of the chain's tip.
    virtual uint64_t topHeight() const = 0;
};

// The chain of the ledger's head.
class HeadChainView : public ChainView {
public:
    explicit HeadChainView(const Ledger* ledger) : m_ledger(ledger) {}
    Blocks blocksBetween(uint64_t lower, uint64_t upper) const override;
    uint64_t topHeight() const override;

private:
    const Ledger* m_ledger;
};

// A chain that leaves the head's: the head's chain up to a block both hold,
// then blocks of its own above that block.
class BranchView : public ChainView {
public:
    // `own` are the branch's blocks above the shared one, in any order.
    BranchView(const Ledger* ledger, uint64_t sharedHeight, Blocks own);
    Blocks blocksBetween(uint64_t lower, uint64_t upper) const override;
    uint64_t topHeight() const override;

private:
    HeadChainView m_head;
    uint64_t m_sharedHeight;
    Blocks m_own;  // highest first
};

}  // namespace dev::core
