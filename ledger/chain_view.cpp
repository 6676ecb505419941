/*
 * Reads the blocks of one chain, either the ledger's head chain or a branch above a height it
 * shares with that chain. HeadChainView maps the head chain's hashes to block records through the
 * ledger. BranchView answers from its own blocks, kept highest first, and passes heights up to the
 * shared one to a HeadChainView.
 */
#include "ledger/chain_view.h"

#include <algorithm>
#include <utility>

#include "ledger/ledger.h"

namespace dev::core {

ChainView::Blocks HeadChainView::blocksBetween(uint64_t lower, uint64_t upper) const {
    Blocks blocks;
    for (const auto& hash : m_ledger->headChain().hashesBetween(lower, upper)) {
        if (BlockPtr block = m_ledger->getBlock(hash)) blocks.push_back(std::move(block));
    }
    return blocks;
}

uint64_t HeadChainView::topHeight() const {
    return m_ledger->ledgerHeight();
}

BranchView::BranchView(const Ledger* ledger, uint64_t sharedHeight, Blocks own)
    : m_head(ledger), m_sharedHeight(sharedHeight), m_own(std::move(own)) {
    std::sort(m_own.begin(), m_own.end(),
              [](const BlockPtr& a, const BlockPtr& b) { return a->getHeight() > b->getHeight(); });
}

ChainView::Blocks BranchView::blocksBetween(uint64_t lower, uint64_t upper) const {
    Blocks blocks;
    for (const auto& block : m_own) {
        if (block->getHeight() > lower && block->getHeight() <= upper) blocks.push_back(block);
    }
    // Own blocks come first, then the head's part capped at the shared height: with shared height
    // 10, own blocks 11 and 12, lower 8 and upper 12, the result is 12, 11, 10, 9.
    if (lower < m_sharedHeight) {
        auto below = m_head.blocksBetween(lower, std::min(upper, m_sharedHeight));
        blocks.insert(blocks.end(), below.begin(), below.end());
    }
    return blocks;
}

uint64_t BranchView::topHeight() const {
    // m_own is sorted highest first, so front() is its top block.
    return m_own.empty() ? m_sharedHeight : std::max(m_sharedHeight, m_own.front()->getHeight());
}

}  // namespace dev::core
