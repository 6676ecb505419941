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
        m_closedToppedUp.push_back(m_toppedUp);
        if (m_closed.size() > c_closedRoundsKept) {
            m_closed.pop_front();
            m_closedToppedUp.pop_front();
        }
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
    m_toppedUp = topUp(source, chain);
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

bool RoundSchedule::topUp(uint64_t source, const ChainView& chain) {
    // Round 0 and 1 are the genesis block, whose voters are every member.
    const std::size_t full = std::min(m_members->size(), c_maxSealers);
    if (source < 1 || m_sealers.size() >= full) return false;
    const auto held = [](const Sealers& sealers, const utils::bytes<64>& key) {
        return std::any_of(sealers.begin(), sealers.end(),
                           [&](const VotePtr& s) { return s->publicKey == key; });
    };
    // Up to the round just closed: round r is read as r + 2, and the new
    // round's start has been appended.
    const uint64_t last = m_starts.size();
    bool read = false;
    for (uint64_t r = std::max<uint64_t>(source + 1, 2); r <= last && m_sealers.size() < full;
         ++r) {
        read = true;
        // A voter's first vote counts; of two in one round, the smaller.
        Sealers found;
        for (const auto& block : blocksOfRound(r, chain)) {
            for (const auto& vote : block->getVotes()) {
                if (!vote || !counts(*vote) || held(m_sealers, vote->publicKey)) continue;
                auto same = std::find_if(found.begin(), found.end(), [&](const VotePtr& s) {
                    return s->publicKey == vote->publicKey;
                });
                if (same == found.end()) {
                    found.push_back(vote);
                } else if (Vote::compareLess(vote, *same)) {
                    *same = vote;
                }
            }
        }
        m_sealers.insert(m_sealers.end(), found.begin(), found.end());
    }
    return read;
}

RoundSchedule::Blocks RoundSchedule::blocksAtRound(uint64_t r, const ChainView& chain) const {
    LOG(INFO) << "getBlocksAtRound: " << r;
    if (r == 1) LOG(INFO) << "getBlocksAtRound: " << 1;
    return blocksOfRound(r, chain);
}

RoundSchedule::Blocks RoundSchedule::blocksOfRound(uint64_t r, const ChainView& chain) const {
    if (r == 0) return chain.blocksBetween(0, 1);
    if (r > m_starts.size()) return {};
    if (r == 1) return chain.blocksBetween(0, m_starts[0]);
    return chain.blocksBetween(m_starts[r - 2], m_starts[r - 1]);
}

bool RoundSchedule::counts(const Vote& vote) const {
    // An outsider's vote, however well signed, names no sealer.
    if (!m_members->contains(vote.publicKey)) return false;
    auto banned = m_punished.find(vote.publicKey);
    return banned == m_punished.end() || banned->second.empty() || banned->second.front() == 0;
}

void RoundSchedule::mergeVotes(const Block& block) {
    for (const auto& vote : block.getVotes()) {
        if (!vote || !counts(*vote)) continue;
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
    // Round j's source reads heights up to m_starts[j-4]: the first round to
    // read `height` so is four after the first start at or above it. A round
    // topped up reads the rounds after its source too, up to its own start.
    const auto at = std::lower_bound(m_starts.begin(), m_starts.end(), height);
    const auto first = static_cast<std::size_t>(at - m_starts.begin());
    for (std::size_t round = first; round < first + 4 && round < m_starts.size(); ++round)
        if (toppedUp(round)) return round;
    return first + 4;
}

bool RoundSchedule::toppedUp(std::size_t round) const {
    if (round + 1 == m_starts.size()) return m_toppedUp;
    if (round + 1 > m_starts.size()) return false;
    const std::size_t back = m_starts.size() - 1 - round;
    if (back > m_closedToppedUp.size()) return false;
    return m_closedToppedUp[m_closedToppedUp.size() - back];
}

bool RoundSchedule::rollBackTo(std::size_t round) {
    const std::size_t formed = m_starts.size();
    if (round >= formed) return true;
    if (round == 0) return false;
    // Round round-1 is a closed one: `back` from the end of m_closed.
    const std::size_t back = formed - round;
    if (back > m_closed.size()) return false;
    m_sealers = std::move(m_closed[m_closed.size() - back]);
    m_toppedUp = m_closedToppedUp[m_closedToppedUp.size() - back];
    m_closed.erase(m_closed.end() - static_cast<std::ptrdiff_t>(back), m_closed.end());
    m_closedToppedUp.erase(m_closedToppedUp.end() - static_cast<std::ptrdiff_t>(back),
                           m_closedToppedUp.end());
    m_starts.resize(round);
    return true;
}

}  // namespace dev::core
