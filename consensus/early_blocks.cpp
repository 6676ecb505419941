#include "consensus/early_blocks.h"

#include <algorithm>

namespace dev::core {

bool EarlyBlocks::hold(const BlockPtr& block) {
    const utils::bytes<32> hash = block->header->getHash();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& held = m_blocks[block->getProposerPubKey()];
    const bool known = std::any_of(held.begin(), held.end(), [&](const BlockPtr& at) {
        return at->header->getHash() == hash;
    });
    if (known || held.size() >= c_perProposer) return false;
    held.push_back(block);
    return true;
}

std::vector<EarlyBlocks::BlockPtr> EarlyBlocks::takeDue(const std::function<bool(uint64_t)>& due) {
    std::vector<BlockPtr> taken;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_blocks.begin(); it != m_blocks.end();) {
            auto& held = it->second;
            const auto firstLeft = std::stable_partition(
                held.begin(), held.end(), [&](const BlockPtr& at) { return due(at->getHeight()); });
            taken.insert(taken.end(), held.begin(), firstLeft);
            held.erase(held.begin(), firstLeft);
            it = held.empty() ? m_blocks.erase(it) : std::next(it);
        }
    }
    // Parents before children.
    std::stable_sort(taken.begin(), taken.end(), [](const BlockPtr& a, const BlockPtr& b) {
        return a->getHeight() < b->getHeight();
    });
    return taken;
}

std::size_t EarlyBlocks::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t count = 0;
    for (const auto& entry : m_blocks) count += entry.second.size();
    return count;
}

}  // namespace dev::core
