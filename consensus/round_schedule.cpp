#include "consensus/round_schedule.h"

#include <glog/logging.h>

#include <algorithm>

namespace dev::core {

namespace {

// Empty rounds the look-back reads one by one before it skips to the last
// round that may hold blocks.
constexpr std::size_t c_plainLookBack = 8;

}  // namespace

RoundSchedule::RoundSchedule(const Block& genesis, const Members* members) : m_members(members) {
    mergeVotes(genesis);
}

void RoundSchedule::formNext(const ChainView& chain) {
    if (!m_sealers.empty()) {
        m_starts.push_back(m_starts.back() + m_sealers.size());
        m_closed.push_back(std::move(m_sealers));
        if (m_closed.size() > c_closedRoundsKept) m_closed.pop_front();
        m_sealers.clear();
    }
    const uint64_t rounds = m_starts.size();
    // Votes come from five rounds back (the genesis block counting as the
    // round before the first); an empty round sends the look-back further,
    // down to the genesis block. Rounds above the chain's tip are empty:
    // after a few of them the look-back skips the rest, so a long stretch of
    // rounds without blocks does not cost its square.
    uint64_t source = rounds > 4 ? rounds - 4 : 0;
    for (std::size_t step = 1;; ++step) {
        const Blocks blocks = blocksAtRound(source, chain);
        for (const auto& block : blocks) mergeVotes(*block);
        if (!blocks.empty() && !m_sealers.empty()) break;
        if (source == 0) break;
        --source;
        if (step >= c_plainLookBack) source = std::min(source, lastRoundWithBlocks(chain));
    }
    // Stable, so that equal numbers keep the chain's order on every node.
    std::stable_sort(m_sealers.begin(), m_sealers.end(), Vote::compareLess);
    if (m_sealers.size() > c_maxSealers) m_sealers.resize(c_maxSealers);
    for (auto& entry : m_punished) {
        if (!entry.second.empty() && entry.second.front() > 0) --entry.second.front();
    }
}

bool RoundSchedule::closeThrough(uint64_t slot, const ChainView& chain) {
    bool formed = false;
    while (slot > lastSlot()) {
        const std::size_t before = m_starts.size();
        formNext(chain);
        formed = true;
        if (m_starts.size() == before) break;
    }
    return formed;
}

uint64_t RoundSchedule::lastRoundWithBlocks(const ChainView& chain) const {
    // Round r >= 2 holds the heights above m_starts[r-2]: it can hold a
    // block only when that start lies below the chain's tip.
    const uint64_t height = chain.topHeight();
    const auto above = std::lower_bound(m_starts.begin(), m_starts.end(), height);
    return static_cast<uint64_t>(above - m_starts.begin()) + 1;
}

RoundSchedule::Blocks RoundSchedule::blocksAtRound(uint64_t r, const ChainView& chain) const {
    LOG(INFO) << "getBlocksAtRound: " << r;
    if (r == 0) return chain.blocksBetween(0, 1);
    if (r > m_starts.size()) return {};
    uint64_t lower = 0;
    uint64_t upper = m_starts[0];
    if (r == 1) {
        LOG(INFO) << "getBlocksAtRound: " << 1;
    } else {
        lower = m_starts[r - 2];
        upper = m_starts[r - 1];
    }
    return chain.blocksBetween(lower, upper);
}

void RoundSchedule::mergeVotes(const Block& block) {
    for (const auto& vote : block.getVotes()) {
        // An outsider's vote, however well signed, names no sealer.
        if (!vote || !m_members->contains(vote->publicKey)) continue;
        auto banned = m_punished.find(vote->publicKey);
        if (banned != m_punished.end() && !banned->second.empty() && banned->second.front() != 0) {
            continue;
        }
        auto held = std::find_if(m_sealers.begin(), m_sealers.end(),
                                 [&](const VotePtr& s) { return s->publicKey == vote->publicKey; });
        if (held == m_sealers.end()) {
            m_sealers.push_back(vote);
        } else if (Vote::compareLess(vote, *held)) {
            *held = vote;
        }
    }
}

const RoundSchedule::Sealers* RoundSchedule::sealersFor(uint64_t height, uint64_t* start,
                                                        std::size_t* round) const {
    const auto above = std::lower_bound(m_starts.begin(), m_starts.end(), height);
    if (above == m_starts.begin()) return nullptr;
    const std::size_t k = static_cast<std::size_t>(above - m_starts.begin()) - 1;
    const Sealers* sealers = nullptr;
    if (k + 1 == m_starts.size()) {
        if (height > lastSlot()) return nullptr;
        sealers = &m_sealers;
    } else {
        const std::size_t back = m_starts.size() - 1 - k;
        if (back > m_closed.size()) return nullptr;
        sealers = &m_closed[m_closed.size() - back];
    }
    if (start != nullptr) *start = m_starts[k];
    if (round != nullptr) *round = k;
    return sealers;
}

std::size_t RoundSchedule::firstRoundReading(uint64_t height) const {
    // Round j reads heights up to m_starts[j-4]: the first round to read
    // `height` is four after the first start at or above it.
    const auto at = std::lower_bound(m_starts.begin(), m_starts.end(), height);
    return static_cast<std::size_t>(at - m_starts.begin()) + 4;
}

bool RoundSchedule::rollBackTo(std::size_t round) {
    const std::size_t formed = m_starts.size();
    if (round >= formed) return true;
    if (round == 0) return false;
    // Round round-1 is a closed one: `back` from the end of m_closed.
    const std::size_t back = formed - round;
    if (back > m_closed.size()) return false;
    m_sealers = std::move(m_closed[m_closed.size() - back]);
    m_closed.erase(m_closed.end() - static_cast<std::ptrdiff_t>(back), m_closed.end());
    m_starts.resize(round);
    return true;
}

}  // namespace dev::core
