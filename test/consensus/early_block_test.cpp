// Blocks that arrive before their slot begins on this node's clock: a little
// early they are held and taken once the slot begins; more than a slot early
// they are refused, start a sync round when they stand above the head, keep
// the node from counting itself in step, and tell the clock watch that this
// clock is behind.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "consensus/sync_status.h"
#include "test/consensus/node_fixture.h"
#include "test/support/chain_fixture.h"
#include "test/support/stepped_clock.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t c_genesisTime = 1700000000;
constexpr int c_slotSeconds = 4;

// Four genesis sealers whose vote numbers rise in genesis order: slot s of
// the first rounds belongs to sealer (s-2) % 4.
struct FourSealers {
    FourSealers() : keys(makeKeys(4)) {
        Votes votes;
        for (int i = 0; i < 4; ++i)
            votes.push_back(makeVote(
                keys[i].get(), std::string(1, static_cast<char>('1' + i)) + std::string(63, '0')));
        genesis = makeGenesis(keys[0].get(), c_genesisTime, votes);
    }
    // The block of slot `height` on the parent, by the sealer of that slot.
    std::shared_ptr<Block> next(const std::shared_ptr<Block>& parent, uint64_t height) {
        return makeBlock(parent, keys[(height - 2) % 4].get(), height);
    }
    // Blocks of slots 2 to `top`, each on the one before.
    std::vector<std::shared_ptr<Block>> chainTo(uint64_t top) {
        std::vector<std::shared_ptr<Block>> chain;
        std::shared_ptr<Block> parent = genesis;
        for (uint64_t height = 2; height <= top; ++height)
            chain.push_back(parent = next(parent, height));
        return chain;
    }
    std::vector<KeyPtr> keys;
    std::shared_ptr<Block> genesis;
};

// When the slot of `height` begins on the true clock.
SlotClock::TimePoint slotStart(uint64_t height) {
    return SlotClock::TimePoint(std::chrono::seconds(c_genesisTime + (height - 1) * c_slotSeconds));
}

// A node of no sealer's key whose clock reads `offset` against the true time
// at the start of slot `height`, holding the chain below that slot as far as
// its clock lets it.
struct SkewedNode {
    SkewedNode(FourSealers& s, uint64_t height, std::chrono::milliseconds offset)
        : clock(std::make_shared<SteppedClock>(slotStart(height) + offset)),
          node(s.genesis, makeKey(), clock, 16, c_slotSeconds) {
        EXPECT_TRUE(clock->awaitWaiters(1));
        for (const auto& block : s.chainTo(height - 1)) {
            if (slotStart(block->getHeight()) > clock->now() + SealEngine::c_clockTolerance) break;
            EXPECT_TRUE(node.chain->storageNewBlock(block, true)) << block->info();
        }
    }
    BlockCheck store(const std::shared_ptr<Block>& block) {
        BlockCheck why = BlockAccepted;
        node.chain->storageNewBlock(block, true, &why);
        return why;
    }
    bool holds(const std::shared_ptr<Block>& block) {
        return node.ledger()->blockExist(block->header->getHash());
    }
    std::shared_ptr<SteppedClock> clock;
    ChainNode node;
};

// The block of slot 6 reaches nodes whose clocks are behind by the offset:
// within the tolerance it is taken at once; up to a slot early it is held
// and taken once its slot begins here, on the engine's tick; a slot early or
// more it is refused, and the sync round it asks for brings it again.
TEST(EarlyBlocks, HeldUpToASlotAndTakenOnceTheSlotBegins) {
    FourSealers s;
    struct Row {
        std::chrono::milliseconds offset;
        BlockCheck first;
    };
    const Row rows[] = {
        {-1500ms, BlockAccepted}, {-2500ms, HeldEarly},    {-3900ms, HeldEarly},
        {-4000ms, SlotNotBegun},  {-8000ms, SlotNotBegun},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.offset.count());
        SkewedNode skewed(s, 6, row.offset);
        const auto block = s.next(s.chainTo(5).back(), 6);
        EXPECT_EQ(skewed.store(block), row.first);
        if (row.first == BlockAccepted) continue;
        EXPECT_FALSE(skewed.holds(block));
        EXPECT_EQ(skewed.node.chain->earlyBlocks(), row.first == HeldEarly ? 1u : 0u);

        skewed.node.chain->start();
        ASSERT_TRUE(skewed.clock->awaitWaiters(2));
        // Up to its slot's start here, less the tolerance: still waiting.
        const auto untilDue = -row.offset - 2000ms;
        ASSERT_TRUE(skewed.clock->step(untilDue - 200ms));
        EXPECT_FALSE(skewed.holds(block));
        ASSERT_TRUE(skewed.clock->step(400ms));
        EXPECT_EQ(skewed.holds(block), row.first == HeldEarly);
        EXPECT_EQ(skewed.node.chain->earlyBlocks(), 0u);
    }
}

// Held blocks are bounded per proposer, and only a member's block with a
// good seal is held.
TEST(EarlyBlocks, HeldOnlyFromMembersAndAFewPerProposer) {
    FourSealers s;
    SkewedNode skewed(s, 6, -3000ms);
    const auto parent = s.chainTo(5).back();
    for (std::size_t i = 0; i < EarlyBlocks::c_perProposer; ++i) {
        BlockPlan plan;
        plan.height = 6;
        plan.timestamp = parent->header->getTimestamp() + 1 + i;
        EXPECT_EQ(skewed.store(makeBlock(parent, s.keys[0].get(), plan)), HeldEarly);
    }
    BlockPlan fifth;
    fifth.height = 6;
    fifth.timestamp = parent->header->getTimestamp() + 1 + EarlyBlocks::c_perProposer;
    EXPECT_EQ(skewed.store(makeBlock(parent, s.keys[0].get(), fifth)), SlotNotBegun);
    auto stranger = makeKey();
    EXPECT_EQ(skewed.store(makeBlock(parent, stranger.get(), 6)), NotMember);
    auto forged = s.next(parent, 6);
    forged->header->setTimestamp(forged->header->getTimestamp() + 7);
    EXPECT_EQ(skewed.store(forged), BadHeaderSeal);
    EXPECT_EQ(skewed.node.chain->earlyBlocks(), EarlyBlocks::c_perProposer);
}

// A member's block two slots ahead of a node whose clock is behind: refused,
// with a line that names its proposer and how far ahead it is, and a sync
// round asked for, since the network's chain is past the node's head. One
// that is not past the head asks for none.
TEST(EarlyBlocks, TwoSlotsAheadAsksForASyncRound) {
    FourSealers s;
    SkewedNode skewed(s, 6, -8000ms);
    const auto chain = s.chainTo(5);
    const auto ahead = s.next(chain.back(), 6);
    LogCapture log;
    EXPECT_EQ(skewed.store(ahead), SlotNotBegun);
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "Incoming block height 6 is ahead of slot 4 by 8000 ms, proposed by " +
                            s.keys[0]->getPublicKey().toString(false).substr(0, 5)),
              1u);
    ASSERT_TRUE(eventually([&] { return skewed.node.triggers().size() == 1; }));
    EXPECT_EQ(skewed.node.triggers().front(), 5u);
    EXPECT_EQ(skewed.node.ledger()->ledgerIndex(), 4u);

    // Beside the head, no further on: nothing to fetch.
    BlockPlan plan;
    plan.height = 7;
    plan.index = 4;
    EXPECT_EQ(skewed.store(makeBlock(chain[1], s.keys[1].get(), plan)), SlotNotBegun);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(skewed.node.triggers().size(), 1u);
}

// A block refused as more than a slot ahead is asked for again once it would
// be held: the round its refusal started brought it too early, and when the
// next slot stays empty (the skewed node's own, say) no later block would
// ask for it. Asked for once; none once the chain holds it.
TEST(EarlyBlocks, RefusedFarAheadIsAskedForAgainOnceItWouldBeHeld) {
    FourSealers s;
    SkewedNode skewed(s, 6, -5000ms);
    skewed.node.chain->start();
    ASSERT_TRUE(skewed.clock->awaitWaiters(2));
    // The round a start asks for, then the one the refusal asks for.
    std::this_thread::sleep_for(100ms);
    const auto before = skewed.node.triggers().size();
    const auto block = s.next(s.chainTo(5).back(), 6);
    EXPECT_EQ(skewed.store(block), SlotNotBegun);
    ASSERT_TRUE(eventually([&] { return skewed.node.triggers().size() == before + 1; }));

    // Still more than a slot ahead: nothing yet.
    ASSERT_TRUE(skewed.clock->step(600ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(skewed.node.triggers().size(), before + 1);
    // Within a slot: the synchroniser is asked from the head.
    ASSERT_TRUE(skewed.clock->step(600ms));
    ASSERT_TRUE(eventually([&] { return skewed.node.triggers().size() == before + 2; }));
    EXPECT_EQ(skewed.node.triggers().back(), skewed.node.ledger()->ledgerIndex());
    EXPECT_EQ(skewed.store(block), HeldEarly);
    ASSERT_TRUE(skewed.clock->step(2000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(skewed.node.triggers().size(), before + 2);
}

// A node 5 s behind refuses every block of the network as too far ahead: the
// clock watch counts them all the same, and warns, naming the offset and
// what to do. A node that refuses the network's blocks does not count itself
// in step with its clock, so it stays Unsynced while they keep coming.
TEST(EarlyBlocks, RefusedBlocksWarnOfTheClockAndKeepTheNodeUnsynced) {
    FourSealers s;
    SkewedNode skewed(s, 6, -5000ms);
    skewed.node.sync = SyncStatus::Unsynced;
    skewed.node.chain->start();
    ASSERT_TRUE(skewed.clock->awaitWaiters(2));
    LogCapture log;
    auto parent = s.chainTo(5).back();
    for (uint64_t height = 6; height < 6 + ClockSkew::c_window; ++height) {
        // Each block arrives 100 ms into its slot on the true clock.
        ASSERT_TRUE(skewed.clock->step(100ms));
        parent = s.next(parent, height);
        EXPECT_EQ(skewed.store(parent), SlotNotBegun);
        ASSERT_TRUE(skewed.clock->step(std::chrono::seconds(c_slotSeconds) - 100ms));
        // In step by the slot alone, but the refusals say otherwise.
        EXPECT_EQ(skewed.node.sync.load(), SyncStatus::Unsynced);
    }
    EXPECT_EQ(log.count(google::GLOG_WARNING,
                        "blocks arrive about 4900 ms before their slot "
                        "begins on this node's clock"),
              1u);
    EXPECT_EQ(log.count(google::GLOG_WARNING, "check the clock's time synchronisation"), 1u);
}

}  // namespace
}  // namespace dev::core::test
