#pragma once

#include <cstddef>
#include <vector>

#include "utils/bytes.h"

namespace dev::p2p {

// The network's members: the node ids (public keys) of the voters of its
// genesis block, which every node of the network derives alike. The host
// keeps members, like boot nodes, in its discovery table against newcomers
// and lets them into full session slots by closing a stranger's session;
// the checks on votes and blocks read the same set.
//
// Intentionally copyable. Built once, before the host starts; afterwards only
// read, from any thread.
class Members {
public:
    Members() = default;
    explicit Members(std::vector<utils::bytes<64>> ids);

    // The id is one of the members.
    bool contains(const utils::bytes<64>& id) const;
    std::size_t size() const { return m_ids.size(); }

private:
    std::vector<utils::bytes<64>> m_ids;  // sorted, no repeats
};

}  // namespace dev::p2p
