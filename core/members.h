#pragma once

#include <cstddef>
#include <set>

#include "core/chain/block.h"
#include "utils/bytes.h"

namespace dev::core {

// The network's members: the public keys of the genesis block's votes, the
// permissioned set that every node derives alike from its genesis. Only a
// member's vote counts and only a member seals; everyone else may still
// hold the chain and serve it.
//
// Built once with the node and never changed, so any thread may read it
// without a lock. Intentionally copyable.
class Members {
public:
    explicit Members(const Block& genesis);

    // Whether the key is one of the genesis voters'.
    bool contains(const utils::bytes<64>& publicKey) const { return m_keys.count(publicKey) != 0; }
    std::size_t size() const { return m_keys.size(); }

private:
    std::set<utils::bytes<64>, utils::BytesLess> m_keys;
};

}  // namespace dev::core
