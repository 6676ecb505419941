#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "consensus/block_check.h"
#include "utils/bytes.h"

namespace dev::core {

// The hashes of the blocks most recently refused for good, with the reason,
// so that the same bytes sent again are refused without a second check.
// Bounded: past `capacity` the entry used least recently goes.
//
// Only a hash that was checked against the block's contents may be put in:
// otherwise anyone could have an honest block refused by claiming its hash
// for a bad one. A block refused for now (early, parent missing, its round
// not kept) must not be put in either.
//
// Thread safety: every method may be called from any thread; one mutex
// guards the table for the whole of each call and is never held while
// another lock is taken.
class RefusedBlocks {
public:
    explicit RefusedBlocks(std::size_t capacity) : m_capacity(capacity) {}
    RefusedBlocks(const RefusedBlocks&) = delete;
    RefusedBlocks& operator=(const RefusedBlocks&) = delete;

    // Remembers the hash with the reason it was refused for.
    void remember(const utils::bytes<32>& hash, BlockCheck reason);
    // Remembers a header whose signature does not verify: only a block of
    // this hash that carries this very signature is refused by it, so a
    // false signature on an honest block's hash costs the honest one
    // nothing. Leaves a hash remembered for its contents as it is.
    void rememberSigned(const utils::bytes<32>& hash, const utils::bytes<64>& signature,
                        BlockCheck reason);
    // The reason a block of this hash (and, when given, this signature) was
    // refused for, if it is remembered.
    std::optional<BlockCheck> find(const utils::bytes<32>& hash,
                                   const utils::bytes<64>* signature = nullptr);
    std::size_t size() const;

private:
    struct Refusal {
        BlockCheck reason;
        // Set for a refusal of one signature only.
        std::optional<utils::bytes<64>> signature;
    };
    using Entry = std::pair<utils::bytes<32>, Refusal>;

    void put(const utils::bytes<32>& hash, Refusal refusal, bool overUnsigned);

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    // Most recently used first.
    std::list<Entry> m_order;
    std::unordered_map<utils::bytes<32>, std::list<Entry>::iterator, utils::h256_hash> m_entries;
};

}  // namespace dev::core
