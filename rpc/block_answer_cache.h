#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "rpc/rpc_message.h"
#include "utils/bytes.h"

namespace dev::core {
class Block;
}  // namespace dev::core

namespace dev::rpc {

// The JSON forms of recently answered blocks, as compact text keyed by the
// block's hash. A stored block never changes, so a crowd of clients asking
// for one block costs one build, and their answers share one copy of it.
// Holds at most `capacity` bytes of text; the least recently asked block
// goes first, and a form larger than the whole capacity is not kept.
//
// Threads: any; one lock guards the entries (a form is built outside it).
class BlockAnswerCache {
public:
    static constexpr std::size_t c_defaultCapacity = 32 * 1024 * 1024;

    explicit BlockAnswerCache(std::size_t capacity = c_defaultCapacity);

    BlockAnswerCache(const BlockAnswerCache&) = delete;
    BlockAnswerCache& operator=(const BlockAnswerCache&) = delete;

    // The block's JSON form written compactly, from the cache or built now.
    SharedText text(const core::Block& block);

private:
    using Entry = std::pair<utils::bytes<32>, SharedText>;

    void keep(const utils::bytes<32>& hash, const SharedText& text);

    const std::size_t m_capacity;
    std::mutex m_lock;
    std::list<Entry> m_recent;  // most recently asked first
    std::unordered_map<utils::bytes<32>, std::list<Entry>::iterator, utils::h256_hash> m_byHash;
    std::size_t m_bytes = 0;  // text held, under m_capacity
};

}  // namespace dev::rpc
