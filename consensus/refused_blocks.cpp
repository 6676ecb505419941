#include "consensus/refused_blocks.h"

namespace dev::core {

void RefusedBlocks::remember(const utils::bytes<32>& hash, BlockCheck reason) {
    put(hash, Refusal{reason, std::nullopt}, true);
}

void RefusedBlocks::rememberSigned(const utils::bytes<32>& hash, const utils::bytes<64>& signature,
                                   BlockCheck reason) {
    put(hash, Refusal{reason, signature}, false);
}

void RefusedBlocks::put(const utils::bytes<32>& hash, Refusal refusal, bool overUnsigned) {
    if (m_capacity == 0) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(hash);
    if (found != m_entries.end()) {
        Refusal& held = found->second->second;
        if (overUnsigned || held.signature) held = std::move(refusal);
        m_order.splice(m_order.begin(), m_order, found->second);
        return;
    }
    if (m_entries.size() >= m_capacity) {
        m_entries.erase(m_order.back().first);
        m_order.pop_back();
    }
    m_order.emplace_front(hash, std::move(refusal));
    m_entries.emplace(hash, m_order.begin());
}

std::optional<BlockCheck> RefusedBlocks::find(const utils::bytes<32>& hash,
                                              const utils::bytes<64>* signature) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_entries.find(hash);
    if (found == m_entries.end()) return std::nullopt;
    const Refusal& refusal = found->second->second;
    if (refusal.signature && (signature == nullptr || *refusal.signature != *signature))
        return std::nullopt;
    m_order.splice(m_order.begin(), m_order, found->second);
    return refusal.reason;
}

std::size_t RefusedBlocks::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

}  // namespace dev::core
