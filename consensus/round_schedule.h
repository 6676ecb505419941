#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "chain/block.h"
#include "chain/vote.h"
#include "consensus/members.h"
#include "ledger/chain_view.h"
#include "utils/bytes.h"

namespace dev::core {

// The rounds of sealers that one chain implies. Rounds are numbered from 0,
// the round of the genesis voters (in genesis order), which starts at 1;
// round j covers the slots start_j+1 .. start_j+|sealers_j|, and the next
// round starts where it ends. Round j >= 1 takes the voters of the chain's
// blocks in round j-5 (the genesis block counting as the round before round
// 0, so that rounds 1 to 4 take the genesis voters), sorted by vote number
// and cut to 32; a source round without votes sends the look-back further
// down, to the genesis block at the latest. Only the votes of members (the
// genesis voters) count: anyone else's vote in a block is passed over, on
// every node alike.
//
// A member whose vote the source round lacks (it was cut off from this
// chain, or stopped, for longer than the look-back) is topped up from the
// rounds after the source round up to round j-1, with its first vote there:
// it seals again two rounds after a vote of its reached the chain, not six.
// Where every member voted in the source round, as on a network without
// faults, nothing later is read and the rounds are as the source round
// alone gives them. So a round reads blocks at heights up to its fourth
// predecessor's start, or up to its own start when it was topped up, and
// the rounds are a function of the chain alone: how far they are formed is
// the caller's choice (the clock, or the blocks that arrive).
//
// The reading of blocks is numbered as `getBlocksAtRound` numbers it: 0 and
// 1 are the genesis block, r >= 2 the blocks of round r-2.
//
// Not thread-safe: the sealing engine guards its schedule with its mutex.
// Intentionally copyable, so that a block on another branch can be checked
// against that branch's rounds without touching these.
class RoundSchedule {
public:
    using VotePtr = std::shared_ptr<Vote>;
    using Sealers = std::vector<VotePtr>;
    using Blocks = ChainView::Blocks;

    static constexpr std::size_t c_maxSealers = 32;
    // Closed rounds whose sealers are kept, for late blocks and for forming
    // rounds again: over four hours of four-second slots with four sealers.
    static constexpr std::size_t c_closedRoundsKept = 1024;

    // Round 0 with the genesis block's voters. `members` is not owned and
    // must outlive the schedule and its copies.
    RoundSchedule(const Block& genesis, const Members* members);

    // The start of every round formed, oldest first; the last is current.
    const std::vector<uint64_t>& starts() const { return m_starts; }
    // The current round's sealers.
    const Sealers& sealers() const { return m_sealers; }
    std::size_t rounds() const { return m_starts.size(); }
    // The current round's last slot.
    uint64_t lastSlot() const { return m_starts.back() + m_sealers.size(); }

    // Closes the current round and forms the next one from the chain. A
    // round without sealers does not move the start on.
    void formNext(const ChainView& chain);
    // Forms rounds until the current one reaches `slot`; true when one was
    // formed. A round without sealers is formed once per call.
    bool closeThrough(uint64_t slot, const ChainView& chain);
    // The blocks of round r as numbered above, highest first, logged.
    Blocks blocksAtRound(uint64_t r, const ChainView& chain) const;
    // Merges a block's votes of members into the current sealers: one per
    // voter, the smaller vote number winning.
    void mergeVotes(const Block& block);

    // The sealers of the formed round that holds `height` and that round's
    // start and number; null at or below the first start, past the current
    // round, or for a closed round no longer kept.
    const Sealers* sealersFor(uint64_t height, uint64_t* start = nullptr,
                              std::size_t* round = nullptr) const;
    // The first round whose sealers may depend on the chain's block at
    // `height`; at least rounds() when no formed round does.
    std::size_t firstRoundReading(uint64_t height) const;
    // Whether round `round` was topped up from the rounds after its source
    // round; false for a round not formed, or no longer kept.
    bool toppedUp(std::size_t round) const;
    // Makes round `round` - 1 the current one again and forgets the rounds
    // after it, so that they can be formed again. False, with nothing
    // changed, when that round's sealers are no longer kept; true as well
    // when no formed round is at or past `round`.
    bool rollBackTo(std::size_t round);

private:
    // The highest round that may hold blocks of the chain.
    uint64_t lastRoundWithBlocks(const ChainView& chain) const;
    // The blocks of round r as numbered above, highest first, unlogged.
    Blocks blocksOfRound(uint64_t r, const ChainView& chain) const;
    // Whether the vote names a sealer: a member's, not banned.
    bool counts(const Vote& vote) const;
    // Adds the members the current sealers lack, with their first votes in
    // the rounds read after `source`, up to the round just closed; true when
    // rounds after the source were read.
    bool topUp(uint64_t source, const ChainView& chain);

    const Members* m_members;
    std::vector<uint64_t> m_starts{1};
    Sealers m_sealers;
    // Sealers of the latest closed rounds, oldest first; the last is the
    // round before the current one.
    std::deque<Sealers> m_closed;
    // Whether the current round, and each closed one kept, was topped up.
    bool m_toppedUp = false;
    std::deque<bool> m_closedToppedUp;
    // Ban record per voter; the first number is the ban counter. Nothing
    // records a ban yet, so it stays empty.
    std::map<utils::bytes<64>, std::vector<uint64_t>, utils::BytesLess> m_punished;
};

}  // namespace dev::core
