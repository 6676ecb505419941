// The round state of an engine built on a stored chain, against a schedule
// worked out here from the rules alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "consensus/sync_status.h"
#include "test/consensus/node_fixture.h"
#include "test/support/chain_fixture.h"
#include "test/support/stepped_clock.h"
#include "test/support/temp_dir.h"
#include "utils/timestamp.h"

namespace dev::core::test {
namespace {

// Sealer keys as short hex texts, for readable failures.
using Keys = std::vector<std::string>;

std::string shortKey(const utils::bytes<64>& key) {
    return key.toString(false).substr(0, 8);
}

using namespace std::chrono_literals;

constexpr int c_slotSeconds = 60;
// The consensus loop's tick.
constexpr auto c_tick = 100ms;

// A distinct vote number, in no particular order.
std::string numberFor(uint32_t serial) {
    char text[65];
    std::snprintf(text, sizeof text, "%056x%08x", 0u, serial * 2654435761u);
    return text;
}

struct Round {
    uint64_t start;  // the round's slots are start+1 .. start+sealers
    Keys sealers;
};

// Sealers by the rules: only the genesis voters' votes count; a voter counts
// once with its smallest number; the first round keeps the genesis order,
// every later one is sorted by number and cut to 32. Round j >= 5 takes the
// voters of the blocks of round j-5, or of the round before that when those
// carry none, and so on down to the genesis votes, which also serve rounds 1
// to 4.
Keys sealersOf(const std::vector<Votes>& votesByRound, const Votes& genesisVotes, bool sorted) {
    const auto member = [&](const utils::bytes<64>& key) {
        for (const auto& vote : genesisVotes)
            if (vote->publicKey == key) return true;
        return false;
    };
    for (auto it = votesByRound.rbegin(); it != votesByRound.rend(); ++it) {
        std::map<utils::bytes<64>, std::string, utils::BytesLess> best;
        for (const auto& vote : *it) {
            if (!member(vote->publicKey)) continue;
            auto found = best.find(vote->publicKey);
            if (found == best.end() || vote->number < found->second)
                best[vote->publicKey] = vote->number;
        }
        if (best.empty()) continue;
        std::vector<std::pair<std::string, utils::bytes<64>>> order;
        for (const auto& [key, number] : best) order.emplace_back(number, key);
        // Numbers are distinct, so they alone decide the order.
        std::sort(order.begin(), order.end(),
                  [](const auto& l, const auto& r) { return l.first < r.first; });
        Keys keys;
        for (const auto& entry : order) keys.push_back(shortKey(entry.second));
        if (keys.size() > 32) keys.resize(32);
        return keys;
    }
    Keys keys;
    Votes order = genesisVotes;
    if (sorted)
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& l, const auto& r) { return l->number < r->number; });
    for (const auto& vote : order) keys.push_back(shortKey(vote->publicKey));
    return keys;
}

// Every round up to the one holding `slot`, for a chain given as the votes
// carried by the block at each height.
std::vector<Round> schedule(const Votes& genesisVotes, const std::map<uint64_t, Votes>& chain,
                            uint64_t slot) {
    std::vector<Round> rounds{{1, sealersOf({}, genesisVotes, false)}};
    while (slot > rounds.back().start + rounds.back().sealers.size()) {
        const std::size_t j = rounds.size();
        const uint64_t start = rounds.back().start + rounds.back().sealers.size();
        std::vector<Votes> votesByRound;  // rounds 0 .. j-5, oldest first
        for (std::size_t r = 0; j >= 5 && r <= j - 5; ++r) {
            Votes votes;
            const uint64_t end = rounds[r].start + rounds[r].sealers.size();
            for (auto it = chain.upper_bound(rounds[r].start);
                 it != chain.end() && it->first <= end; ++it)
                votes.insert(votes.end(), it->second.begin(), it->second.end());
            votesByRound.push_back(votes);
        }
        rounds.push_back({start, sealersOf(votesByRound, genesisVotes, true)});
    }
    return rounds;
}

std::vector<uint64_t> startsOf(const std::vector<Round>& rounds) {
    std::vector<uint64_t> starts;
    for (const auto& round : rounds) starts.push_back(round.start);
    return starts;
}

Keys keysOf(const std::vector<std::shared_ptr<Vote>>& votes) {
    Keys keys;
    for (const auto& vote : votes) keys.push_back(shortKey(vote->publicKey));
    return keys;
}

struct Case {
    const char* name;
    uint64_t top;                   // the stored chain reaches this slot
    std::set<uint64_t> emptySlots;  // slots in which no block was made
    int absentSealer;               // its slots stay empty; -1 for none
    uint64_t newcomerAt;            // an outsider votes in the block of this slot; 0 never
    uint64_t restartSlot;
};

// The chain is made slot by slot by the sealer the schedule names; every
// block carries a fresh vote of its proposer.
TEST(SealEngineRestart, DerivesTheRoundsOfTheStoredChainAndTheClock) {
    auto keys = makeKeys(5);  // four genesis sealers and an outsider
    uint32_t serial = 0;
    Votes genesisVotes;
    for (int i = 0; i < 4; ++i)
        genesisVotes.push_back(makeVote(keys[i].get(), numberFor(++serial)));
    std::map<std::string, crypto::KeyFace*> signer;
    for (auto& key : keys) signer[shortKey(key->getPublicKey())] = key.get();

    const Case cases[] = {
        {"genesis only, restarted later", 1, {}, -1, 0, 12},
        {"in step with the clock", 9, {}, -1, 0, 10},
        {"sealers from votes, in step", 40, {}, -1, 6, 41},
        {"sealers from votes, far behind the clock", 40, {}, -1, 6, 200},
        {"a sealer missing", 30, {}, 2, 0, 31},
        {"a sealer missing, behind the clock", 30, {}, 2, 0, 37},
        {"rounds without blocks", 44, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}, -1, 0, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dev::test::TempDir dir;
        // Mid-slot, so the slot is restartSlot for the whole case: the ticks
        // stepped below stay inside it.
        const uint64_t genesisTime =
            utils::nowSecondTimestamp() - (c.restartSlot - 1) * c_slotSeconds - c_slotSeconds / 2;
        auto genesis = makeGenesis(keys[0].get(), genesisTime, genesisVotes);
        auto clock = std::make_shared<SteppedClock>(
            genesisTime + (c.restartSlot - 1) * c_slotSeconds + c_slotSeconds / 2);

        std::map<uint64_t, Votes> made;
        {
            ChainNode first(genesis, makeKey(), 16, c_slotSeconds, dir.path(),
                            db::DatabaseKind::LevelDB);
            std::shared_ptr<Block> parent = genesis;
            for (uint64_t slot = 2; slot <= c.top; ++slot) {
                if (c.emptySlots.count(slot)) continue;
                const Round round = schedule(genesisVotes, made, slot).back();
                const auto& proposer = round.sealers[slot - round.start - 1];
                if (c.absentSealer >= 0 &&
                    proposer == shortKey(keys[c.absentSealer]->getPublicKey()))
                    continue;
                BlockPlan plan;
                plan.height = slot;
                plan.votes = {makeVote(signer[proposer], numberFor(++serial))};
                if (slot == c.newcomerAt)
                    plan.votes.push_back(makeVote(keys[4].get(), numberFor(++serial)));
                auto block = makeBlock(parent, signer[proposer], plan);
                ASSERT_TRUE(first.chain->getLedger()->storageNewBlock(block));
                made[slot] = plan.votes;
                parent = block;
            }
        }
        const uint64_t height = made.empty() ? 1 : made.rbegin()->first;

        ChainNode node(genesis, makeKey(), clock, 16, c_slotSeconds, dir.path(),
                       db::DatabaseKind::LevelDB);
        ASSERT_TRUE(clock->awaitWaiters(1));
        EXPECT_EQ(node.engine()->slot(), c.restartSlot);
        // Built: the rounds that had closed when the highest block arrived.
        const auto atTop = schedule(genesisVotes, made, height);
        EXPECT_EQ(node.engine()->roundStarts(), startsOf(atTop));
        EXPECT_EQ(keysOf(node.engine()->sealers()), atTop.back().sealers);

        // Started: in step with the clock, the rounds follow it at once;
        // behind it, they wait until the node is in sync.
        const auto atRestart = schedule(genesisVotes, made, c.restartSlot);
        node.chain->start();
        ASSERT_TRUE(clock->awaitWaiters(2));
        if (c.restartSlot == height + 1) {
            ASSERT_TRUE(clock->step(c_tick));
            EXPECT_EQ(node.sync, SyncStatus::Synced);
        } else {
            EXPECT_EQ(node.sync, SyncStatus::Unsynced);
            ASSERT_TRUE(clock->step(3 * c_tick));
            EXPECT_EQ(node.engine()->roundStarts(), startsOf(atTop));
            node.sync = SyncStatus::Synced;  // as the synchroniser leaves it
            ASSERT_TRUE(clock->step(c_tick));
        }
        EXPECT_EQ(node.engine()->roundStarts(), startsOf(atRestart));
        EXPECT_EQ(keysOf(node.engine()->sealers()), atRestart.back().sealers);
    }
}

// Behind the clock with no block coming, the node asks the synchroniser after
// a round of silence rather than waiting for ever; once that leaves it in
// sync, its rounds catch up with the clock and it proposes again.
TEST(SealEngineRestart, QuietRoundBehindTheClockAsksForSync) {
    auto key = makeKey();
    const uint64_t genesisTime = utils::nowSecondTimestamp() - 10;
    auto genesis = makeGenesis(key.get(), genesisTime, {makeVote(key.get())});
    // Mid-slot 11.
    auto clock = std::make_shared<SteppedClock>(genesisTime + 10, 500ms);
    ChainNode node(genesis, std::move(key), clock);
    std::atomic<uint64_t> proposed{0};
    node.proposeDrain = std::make_unique<ChannelDrain<uint64_t>>(
        &node.propose, [&](uint64_t height) { proposed = height; });
    // The ticker's first step, so that the loop does not wait for it.
    ASSERT_TRUE(clock->awaitWaiters(1));
    node.chain->start();
    ASSERT_TRUE(clock->awaitWaiters(2));

    // The round of one slot after slot 11 passes quietly at the start of 13.
    ASSERT_TRUE(clock->step(2s));
    ASSERT_TRUE(eventually([&] { return !node.triggers().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(node.triggers().front(), 1u);
    EXPECT_EQ(node.sync, SyncStatus::Unsynced);
    EXPECT_EQ(proposed, 0u);

    node.sync = SyncStatus::Synced;
    ASSERT_TRUE(clock->step(1s));
    ASSERT_TRUE(eventually([&] { return proposed != 0; }, std::chrono::seconds(3)));
    // Rounds of one slot each, from the genesis time on.
    EXPECT_GE(proposed, 11u);
    EXPECT_GE(node.engine()->roundStarts().size(), 10u);
}

}  // namespace
}  // namespace dev::core::test
