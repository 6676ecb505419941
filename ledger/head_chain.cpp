/*
 * Holds the head chain's links in one vector ascending in height and answers range and point
 * queries by binary search under the mutex. The three writers replace the whole vector, cut it
 * above a height, or append one link; reset and replaceAbove bump the change counter and extend
 * does not, because it only adds a tip. Every query relies on the links ascending in height, and
 * atIndexAtMost also on indexes ascending with them.
 */
#include "ledger/head_chain.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace dev::core {

namespace {

bool lowerHeight(const HeadChain::Link& link, uint64_t height) {
    return link.height < height;
}

}  // namespace

void HeadChain::reset(std::vector<Link> links, Hole hole) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links = std::move(links);
    m_hole = hole;
    ++m_changes;
}

void HeadChain::extend(const Link& link) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_links.push_back(link);
}

void HeadChain::replaceAbove(uint64_t height, const std::vector<Link>& links) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Cuts from the first link above `height`: links at 1, 2, 3, 4 with height 2 keep 1 and 2.
    m_links.erase(std::upper_bound(m_links.begin(), m_links.end(), height,
                                   [](uint64_t h, const Link& link) { return h < link.height; }),
                  m_links.end());
    m_links.insert(m_links.end(), links.begin(), links.end());
    ++m_changes;
}

std::vector<utils::bytes<32>> HeadChain::hashesBetween(uint64_t lower, uint64_t upper) const {
    std::vector<utils::bytes<32>> hashes;
    if (upper <= lower) return hashes;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto first = std::lower_bound(m_links.begin(), m_links.end(), lower + 1, lowerHeight);
    auto last = std::lower_bound(first, m_links.end(), upper + 1, lowerHeight);
    // Walks back from the first link above `upper` to the first above `lower`, so hashes come
    // highest first: heights 1 to 5 with lower 2 and upper 4 give 4, then 3.
    for (auto it = last; it != first;) hashes.push_back((--it)->hash);
    return hashes;
}

bool HeadChain::holds(uint64_t height, const utils::bytes<32>& hash) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto at = std::lower_bound(m_links.begin(), m_links.end(), height, lowerHeight);
    return at != m_links.end() && at->height == height && at->hash == hash;
}

HeadChain::Link HeadChain::atIndexAtMost(uint64_t index) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Indexes rise along a chain as heights do.
    auto above = std::upper_bound(m_links.begin(), m_links.end(), index,
                                  [](uint64_t i, const Link& link) { return i < link.index; });
    // A default Link, with index 0, when every link's index is above `index`.
    return above == m_links.begin() ? Link() : *std::prev(above);
}

uint64_t HeadChain::heightAbove(uint64_t height) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto above = std::lower_bound(m_links.begin(), m_links.end(), height + 1, lowerHeight);
    return above == m_links.end() ? 0 : above->height;
}

uint64_t HeadChain::firstDifference(const std::vector<Link>& links) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t shared = std::min(links.size(), m_links.size());
    for (std::size_t i = 0; i < shared; ++i) {
        // Links are paired by position from genesis; differing heights at one position mean one
        // side lacks a block, and the lower height is where they part: ours at 1, 2, 3 against 1,
        // 2, 4 gives 3.
        if (links[i].height != m_links[i].height)
            return std::min(links[i].height, m_links[i].height);
        if (links[i].hash != m_links[i].hash) return links[i].height;
    }
    // When one list is a prefix of the other, the first extra link's height is the difference.
    if (links.size() > shared) return links[shared].height;
    if (m_links.size() > shared) return m_links[shared].height;
    return 0;
}

HeadChain::Hole HeadChain::hole() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hole;
}

}  // namespace dev::core
