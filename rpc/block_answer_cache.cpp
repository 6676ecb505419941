/*
 * Builds a block's compact JSON text once and hands the same shared string to later callers, with
 * a list ordered by use and a map from hash into it, so a hit moves to the front and eviction
 * takes from the back. The lock covers only lookup and insert; two callers may build the same
 * block at once, and the second insert is dropped.
 */
#include "rpc/block_answer_cache.h"

#include <memory>
#include <string>

#include "chain/block.h"
#include "chain/json_form.h"

namespace dev::rpc {

BlockAnswerCache::BlockAnswerCache(std::size_t capacity) : m_capacity(capacity) {}

SharedText BlockAnswerCache::text(const core::Block& block) {
    // Without a header there is no hash to key by, so the text is built every time and never kept.
    if (!block.header)
        return std::make_shared<const std::string>(core::compactJson(block.toJson()));
    const utils::bytes<32> hash = block.header->getHash();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto found = m_byHash.find(hash);
        if (found != m_byHash.end()) {
            // splice moves the hit to the front without invalidating the iterator stored in
            // m_byHash.
            m_recent.splice(m_recent.begin(), m_recent, found->second);
            return found->second->second;
        }
    }
    auto made = std::make_shared<const std::string>(core::compactJson(block.toJson()));
    keep(hash, made);
    return made;
}

void BlockAnswerCache::keep(const utils::bytes<32>& hash, const SharedText& text) {
    // Checked first so a text that could never fit does not empty the cache for nothing.
    if (text->size() > m_capacity) return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_byHash.count(hash) != 0) return;  // built meanwhile by another caller
    // The loop ends because the text alone fits the capacity, as checked above.
    while (m_bytes + text->size() > m_capacity) {
        m_bytes -= m_recent.back().second->size();
        m_byHash.erase(m_recent.back().first);
        m_recent.pop_back();
    }
    m_recent.emplace_front(hash, text);
    m_byHash.emplace(hash, m_recent.begin());
    m_bytes += text->size();
}

}  // namespace dev::rpc
