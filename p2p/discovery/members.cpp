/*
 * Keeps the member ids sorted and free of repeats from construction on, so that a membership test
 * is a binary search under the same BytesLess order.
 */
#include "p2p/discovery/members.h"

#include <algorithm>

namespace dev::p2p {

Members::Members(std::vector<utils::bytes<64>> ids) : m_ids(std::move(ids)) {
    std::sort(m_ids.begin(), m_ids.end(), utils::BytesLess{});
    m_ids.erase(std::unique(m_ids.begin(), m_ids.end()), m_ids.end());
}

bool Members::contains(const utils::bytes<64>& id) const {
    return std::binary_search(m_ids.begin(), m_ids.end(), id, utils::BytesLess{});
}

}  // namespace dev::p2p
