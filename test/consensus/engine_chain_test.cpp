// The round state is a function of the chain the node follows: the order in
// which blocks arrived, blocks stored beside the head, rounds formed before
// the blocks that name their sealers, a skewed clock and a hole in the store
// leave every node that follows the same head with the same sealers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "consensus/sync_status.h"
#include "db/database_paths.h"
#include "db/level_db.h"
#include "test/consensus/node_fixture.h"
#include "test/support/chain_fixture.h"
#include "test/support/stepped_clock.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t c_genesisTime = 1700000000;
constexpr auto c_tick = 100ms;

// Four genesis sealers whose vote numbers rise in genesis order, so that
// every round takes them in that order. Rounds of four one-second slots
// start at 1, 5, 9, ...; slot s belongs to sealer (s-2) % 4 until votes
// change that. Round 5 (slots 22 to 25) is the first to take the voters of
// blocks: those at heights 2 to 5. A vote of sealer 3 numbered from '0'
// puts it first, where the voters of those heights count it.
struct Sealers {
    explicit Sealers() : keys(makeKeys(4)) {
        Votes votes;
        for (int i = 0; i < 4; ++i) votes.push_back(vote(i, static_cast<char>('1' + i)));
        genesis = makeGenesis(keys[0].get(), c_genesisTime, votes);
    }
    // A vote whose number begins with `lead`: '0' sorts before every other.
    std::shared_ptr<Vote> vote(int voter, char lead) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08x", ++m_serial);
        return makeVote(keys[voter].get(), std::string(1, lead) + std::string(55, '0') + serial);
    }
    std::shared_ptr<Block> block(const std::shared_ptr<Block>& parent, int proposer,
                                 uint64_t height, Votes votes = {}) {
        BlockPlan plan;
        plan.height = height;
        plan.votes = std::move(votes);
        return makeBlock(parent, keys[proposer].get(), plan);
    }
    // Heights 2, 3 and 4 of round 0, each with a vote of its proposer.
    std::vector<std::shared_ptr<Block>> firstThree() {
        std::vector<std::shared_ptr<Block>> blocks;
        std::shared_ptr<Block> parent = genesis;
        for (int i = 0; i < 3; ++i) {
            parent = block(parent, i, 2 + i, {vote(i, static_cast<char>('a' + i))});
            blocks.push_back(parent);
        }
        return blocks;
    }
    std::vector<KeyPtr> keys;
    std::shared_ptr<Block> genesis;

private:
    uint32_t m_serial = 0;
};

// A clock that reads `offset` past the start of `slot`.
std::shared_ptr<SteppedClock> clockAt(uint64_t slot, std::chrono::milliseconds offset,
                                      int slotSeconds = 1) {
    return std::make_shared<SteppedClock>(c_genesisTime + (slot - 1) * slotSeconds, offset);
}

std::vector<std::string> keysOf(const std::vector<std::shared_ptr<Vote>>& votes) {
    std::vector<std::string> keys;
    for (const auto& vote : votes) keys.push_back(vote->publicKey.toString(false).substr(0, 8));
    return keys;
}

// A node of no sealer's key on its own clock, whose ticker has counted the
// slots begun.
std::unique_ptr<ChainNode> nodeAt(Sealers& sealers, std::shared_ptr<SteppedClock> clock,
                                  int slotSeconds = 1) {
    auto node = std::make_unique<ChainNode>(sealers.genesis, makeKey(), clock, 16, slotSeconds);
    EXPECT_TRUE(clock->awaitWaiters(1));
    return node;
}

void storeAll(ChainNode& node, const std::vector<std::shared_ptr<Block>>& blocks) {
    for (const auto& block : blocks)
        EXPECT_TRUE(node.chain->storageNewBlock(block, true)) << block->info();
}

// A sealer sealed two blocks in its slot, one with a vote; the two nodes
// stored them in opposite orders and then the same child of the one with
// the vote. The vote is on their head's chain, so both count it.
TEST(EngineFollowsTheHeadsChain, BlocksOfOneSlotStoredInEitherOrder) {
    Sealers s;
    const auto first = s.firstThree();
    const auto& b4 = first.back();
    auto withVote = s.block(b4, 3, 5, {s.vote(3, '0')});
    auto withoutVote = s.block(b4, 3, 5);
    auto child = s.block(withVote, 0, 6);
    // Round 5 takes sealer 3 first: slot 22 is its own.
    auto next = s.block(child, 3, 22);

    auto a = nodeAt(s, clockAt(22, 500ms));
    auto b = nodeAt(s, clockAt(22, 500ms));
    for (ChainNode* node : {a.get(), b.get()}) storeAll(*node, first);
    storeAll(*a, {withVote, withoutVote, child});
    storeAll(*b, {withoutVote, withVote, child});
    ASSERT_EQ(a->ledger()->headHash(), child->header->getHash());
    ASSERT_EQ(b->ledger()->headHash(), child->header->getHash());

    EXPECT_TRUE(a->chain->storageNewBlock(next, true));
    EXPECT_TRUE(b->chain->storageNewBlock(next, true));
    EXPECT_EQ(a->engine()->roundStarts(), b->engine()->roundStarts());
    EXPECT_EQ(keysOf(a->engine()->sealers()), keysOf(b->engine()->sealers()));
    EXPECT_EQ(keysOf(a->engine()->sealers()).front(),
              s.keys[3]->getPublicKey().toString(false).substr(0, 8));
}

// A block beside the head at the top of a round, on one node only, carries a
// vote; it is on neither node's head chain, so neither counts it.
TEST(EngineFollowsTheHeadsChain, SideBlockAtARoundTopCountsOnNoNode) {
    Sealers s;
    const auto first = s.firstThree();
    const auto& b4 = first.back();
    auto side = s.block(b4, 3, 5, {s.vote(3, '0')});
    // The network went on without slot 5's block: same index, later slot.
    auto head = s.block(b4, 0, 6);

    auto a = nodeAt(s, clockAt(22, 500ms));
    auto b = nodeAt(s, clockAt(22, 500ms));
    for (ChainNode* node : {a.get(), b.get()}) storeAll(*node, first);
    storeAll(*a, {side, head});
    storeAll(*b, {head});
    ASSERT_EQ(a->ledger()->headHash(), head->header->getHash());
    ASSERT_EQ(b->ledger()->headHash(), head->header->getHash());

    // Round 5 takes the voters of heights 2 to 4: slot 22 is the first one's.
    auto right = s.block(head, 0, 22);
    auto voted = s.block(head, 3, 22);
    for (ChainNode* node : {a.get(), b.get()}) {
        EXPECT_FALSE(node->chain->storageNewBlock(voted, true));
        EXPECT_TRUE(node->chain->storageNewBlock(right, true));
    }
    EXPECT_EQ(a->engine()->roundStarts(), b->engine()->roundStarts());
    EXPECT_EQ(keysOf(a->engine()->sealers()), keysOf(b->engine()->sealers()));
}

// A node that took itself for in sync formed the clock's rounds on a chain
// that lacked blocks; once they arrive, its rounds are formed again and match
// those of a node that had the whole chain.
TEST(EngineFollowsTheHeadsChain, RoundsFormedAheadOfTheChainAreFormedAgain) {
    Sealers s;
    std::vector<std::shared_ptr<Block>> chain;
    std::shared_ptr<Block> parent = s.genesis;
    for (uint64_t height = 2; height <= 9; ++height) {
        const int proposer = static_cast<int>((height - 2) % 4);
        Votes votes{s.vote(proposer, static_cast<char>('a' + proposer))};
        if (height == 5) votes.push_back(s.vote(3, '0'));
        parent = s.block(parent, proposer, height, votes);
        chain.push_back(parent);
    }
    auto clock = clockAt(30, 500ms);
    ChainNode whole(s.genesis, makeKey(), clock);
    ChainNode partial(s.genesis, makeKey(), clock);
    ASSERT_TRUE(clock->awaitWaiters(2));
    storeAll(whole, chain);
    storeAll(partial, {chain.begin(), chain.begin() + 3});

    // Both in sync by their own account: the clock's rounds form at the
    // first tick.
    whole.chain->start();
    partial.chain->start();
    ASSERT_TRUE(clock->awaitWaiters(4));
    // Behind the clock at the wake-up, both would wait for the synchroniser:
    // it says they are in sync, as one that nobody answered did.
    whole.sync = SyncStatus::Synced;
    partial.sync = SyncStatus::Synced;
    ASSERT_TRUE(clock->step(c_tick));
    const auto formedThrough = [](ChainNode& node) {
        return node.engine()->roundStarts().back() + node.engine()->sealers().size();
    };
    ASSERT_TRUE(
        eventually([&] { return formedThrough(whole) >= 30 && formedThrough(partial) >= 30; }));
    ASSERT_NE(keysOf(whole.engine()->sealers()), keysOf(partial.engine()->sealers()));

    // The missing blocks come, as a sync round brings them.
    partial.sync = SyncStatus::Syncing;
    storeAll(partial, {chain.begin() + 3, chain.end()});
    partial.sync = SyncStatus::Synced;
    ASSERT_TRUE(clock->step(c_tick));
    EXPECT_EQ(partial.engine()->roundStarts(), whole.engine()->roundStarts());
    EXPECT_EQ(keysOf(partial.engine()->sealers()), keysOf(whole.engine()->sealers()));
}

// Two branches from the genesis block, each with votes of its own, as two
// sides of a partition build them: a node that formed the clock's rounds on
// one takes the other once it beats it, and its rounds are formed again from
// the winning branch, as on a node that only ever had that branch.
TEST(EngineFollowsTheHeadsChain, RoundsFormedAgainWhenTheHeadMovesToAnotherBranch) {
    Sealers s;
    const auto branch = [&](char lead, uint64_t top, bool withVoteOfThree) {
        std::vector<std::shared_ptr<Block>> chain;
        std::shared_ptr<Block> parent = s.genesis;
        for (uint64_t height = 2; height <= top; ++height) {
            const int proposer = static_cast<int>((height - 2) % 4);
            Votes votes{s.vote(proposer, static_cast<char>(lead + proposer))};
            if (withVoteOfThree && height == 3) votes.push_back(s.vote(3, '0'));
            parent = s.block(parent, proposer, height, votes);
            chain.push_back(parent);
        }
        return chain;
    };
    // The winner is one block longer: a greater index.
    const auto lost = branch('a', 8, false);
    const auto won = branch('e', 9, true);
    auto clock = clockAt(30, 500ms);
    ChainNode moved(s.genesis, makeKey(), clock);
    ChainNode only(s.genesis, makeKey(), clock);
    ASSERT_TRUE(clock->awaitWaiters(2));
    storeAll(moved, lost);
    storeAll(only, won);
    moved.chain->start();
    only.chain->start();
    ASSERT_TRUE(clock->awaitWaiters(4));
    moved.sync = SyncStatus::Synced;
    only.sync = SyncStatus::Synced;
    ASSERT_TRUE(clock->step(c_tick));
    const auto formedThrough = [](ChainNode& node) {
        return node.engine()->roundStarts().back() + node.engine()->sealers().size();
    };
    ASSERT_TRUE(
        eventually([&] { return formedThrough(moved) >= 30 && formedThrough(only) >= 30; }));
    ASSERT_NE(keysOf(moved.engine()->sealers()), keysOf(only.engine()->sealers()));

    storeAll(moved, won);
    ASSERT_EQ(moved.ledger()->headHash(), won.back()->header->getHash());
    // Within the round: at the next tick.
    ASSERT_TRUE(clock->step(c_tick));
    EXPECT_EQ(moved.engine()->roundStarts(), only.engine()->roundStarts());
    EXPECT_EQ(keysOf(moved.engine()->sealers()), keysOf(only.engine()->sealers()));
}

// A block of a slot long past, from the sealer of that slot, on a stored
// parent: every node stores it beside the head, whether it is in step with
// the clock (the round closed long ago) or behind it; the head rule decides.
TEST(EngineFollowsTheHeadsChain, LateBlockOfTheRightSealerIsStoredBySyncedAndUnsyncedNodes) {
    Sealers s;
    std::vector<std::shared_ptr<Block>> chain;
    std::shared_ptr<Block> parent = s.genesis;
    for (uint64_t height : {2, 3, 4, 5, 6, 7, 9}) {
        parent = s.block(parent, static_cast<int>((height - 2) % 4), height);
        chain.push_back(parent);
    }
    // The network took slot 29's block: rounds through 29 are closed.
    chain.push_back(s.block(parent, 3, 29));
    const auto b7 = chain[5];
    for (int state : {SyncStatus::Synced, SyncStatus::Unsynced, SyncStatus::Syncing}) {
        SCOPED_TRACE(state);
        auto node = nodeAt(s, clockAt(30, 500ms));
        storeAll(*node, chain);
        node->sync = state;
        LogCapture log;
        EXPECT_FALSE(node->chain->storageNewBlock(s.block(b7, 1, 8), true));
        EXPECT_EQ(log.count(google::GLOG_ERROR,
                            "Incoming block height 8 is proposed by an another proposer:"),
                  1u);
        auto late = s.block(b7, 2, 8);
        EXPECT_TRUE(node->chain->storageNewBlock(late, true));
        EXPECT_TRUE(node->ledger()->blockExist(late->header->getHash()));
        EXPECT_EQ(node->ledger()->headHash(), chain.back()->header->getHash());
    }
}

// The round's first block reaches a node whose clock is behind (or ahead):
// within the clock tolerance it is checked against its own round; a whole
// slot early it is refused for now, and taken once the clock gets there.
TEST(EngineFollowsTheHeadsChain, RoundsFirstBlockOnASkewedClock) {
    constexpr int c_slotSeconds = 4;
    Sealers s;
    std::vector<std::shared_ptr<Block>> chain;
    std::shared_ptr<Block> parent = s.genesis;
    for (uint64_t height = 2; height <= 5; ++height) {
        parent = s.block(parent, static_cast<int>(height - 2), height);
        chain.push_back(parent);
    }
    auto first = s.block(parent, 0, 6);
    struct Row {
        std::chrono::milliseconds clock;  // the receiver's clock against the true time
        bool taken;
    };
    const Row rows[] = {{0ms, true},     {-500ms, true}, {-1000ms, true},
                        {-2000ms, true}, {4000ms, true}, {-4000ms, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.clock.count());
        // Slot 6 begins now on the true clock.
        const auto start =
            SlotClock::TimePoint(std::chrono::seconds(c_genesisTime + 5 * c_slotSeconds));
        auto clock = std::make_shared<SteppedClock>(start + row.clock);
        auto node = nodeAt(s, clock, c_slotSeconds);
        storeAll(*node, chain);
        LogCapture log;
        EXPECT_EQ(node->chain->storageNewBlock(first, true), row.taken);
        if (row.taken) continue;
        EXPECT_EQ(log.count(google::GLOG_ERROR, "Incoming block height 6 is ahead of slot"), 1u);
        ASSERT_TRUE(clock->step(std::chrono::seconds(c_slotSeconds)));
        EXPECT_TRUE(node->chain->storageNewBlock(first, true));
    }
}

// A block record far below the head no longer reads. The rounds that read
// the blocks below it still count them, and once the block is taken again
// the rounds that read it are formed again, as on a node that never lost it.
TEST(EngineFollowsTheHeadsChain, HoleInTheStoreDoesNotCutTheRoundsShort) {
    Sealers s;
    dev::test::TempDir wholeDir, holedDir;
    std::vector<std::shared_ptr<Block>> chain;
    std::shared_ptr<Block> parent = s.genesis;
    for (uint64_t height = 2; height <= 90; ++height) {
        const int proposer = static_cast<int>((height - 2) % 4);
        Votes votes;
        // A vote that moves sealer 3 first sits below the block that goes
        // missing, in the same round; the missing block carries a vote too.
        if (height == 3) votes.push_back(s.vote(3, '0'));
        if (height == 4) votes.push_back(s.vote(proposer, 'e'));
        parent = s.block(parent, proposer, height, votes);
        chain.push_back(parent);
    }
    const auto lost = chain[2];  // height 4, far below the head at 90
    for (auto* dir : {&wholeDir, &holedDir}) {
        ChainNode writer(s.genesis, makeKey(), clockAt(91, 500ms), 16, 1, dir->path(),
                         db::DatabaseKind::LevelDB);
        for (const auto& block : chain) ASSERT_TRUE(writer.ledger()->storageNewBlock(block));
    }
    {
        const db::DatabasePaths paths(holedDir.path(), s.genesis->header->getHash());
        db::LevelDB store(paths.blocksPath());
        store.insert("H" + lost->header->getHash().toString(false), "\xff\x01 not a block");
    }

    ChainNode whole(s.genesis, makeKey(), clockAt(91, 500ms), 16, 1, wholeDir.path(),
                    db::DatabaseKind::LevelDB);
    ChainNode holed(s.genesis, makeKey(), clockAt(91, 500ms), 16, 1, holedDir.path(),
                    db::DatabaseKind::LevelDB);
    const auto hashesOf = [](const std::vector<std::shared_ptr<Block>>& blocks) {
        std::vector<std::string> hashes;
        for (const auto& block : blocks) hashes.push_back(block->header->getHash().toString(false));
        return hashes;
    };
    // Round 0 (read as round 2) on the damaged store: all but the lost block.
    auto expected = hashesOf(whole.engine()->getBlocksAtRound(2));
    ASSERT_EQ(expected.size(), 4u);
    expected.erase(expected.begin() + 1);  // highest first: 5, 4, 3, 2
    EXPECT_EQ(hashesOf(holed.engine()->getBlocksAtRound(2)), expected);

    // A peer sends the lost block again.
    EXPECT_TRUE(holed.chain->storageNewBlock(lost, true));
    EXPECT_EQ(holed.engine()->roundStarts(), whole.engine()->roundStarts());
    EXPECT_EQ(keysOf(holed.engine()->sealers()), keysOf(whole.engine()->sealers()));
}

}  // namespace
}  // namespace dev::core::test
