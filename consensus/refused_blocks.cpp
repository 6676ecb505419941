#include "consensus/refused_blocks.h"

namespace dev::core {

void RefusedBlocks::remember(const utils::bytes<32>& hash, BlockCheck reason) {
    if (m_capacity == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(hash);
    if (found != m_entries.end()) {
        found->second->second = reason;
        m_order.splice(m_order.begin(), m_order, found->second);
        return;
    }
    if (m_entries.size() >= m_capacity) {
        m_entries.erase(m_order.back().first);
        m_order.pop_back();
    }
    m_order.emplace_front(hash, reason);
    m_entries.emplace(hash, m_order.begin());
}

std::optional<BlockCheck> RefusedBlocks::find(const utils::bytes<32>& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(hash);
    if (found == m_entries.end()) return std::nullopt;
    m_order.splice(m_order.begin(), m_order, found->second);
    return found->second->second;
}

std::size_t RefusedBlocks::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

}  // namespace dev::core
