// The sealing engine's two threads with one-second slots, on a clock the
// tests step (the late start on the system clock).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "consensus/seal_engine.h"
#include "test/consensus/node_fixture.h"
#include "test/support/stepped_clock.h"
#include "utils/timestamp.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

// Any genesis time will do on the stepped clock.
constexpr uint64_t c_genesisTime = 1700000000;

// Half a slot after the start of slot `slot` of a genesis at c_genesisTime.
std::shared_ptr<SteppedClock> clockInSlot(uint64_t slot) {
    return std::make_shared<SteppedClock>(c_genesisTime + slot - 1, 500ms);
}

// Proposals are stored as the node object's proposal loop does it.
void proposeLoop(ChainNode& node, std::function<void(std::shared_ptr<Block>)> stored = {}) {
    node.proposeDrain =
        std::make_unique<ChannelDrain<uint64_t>>(&node.propose, [&node, stored](uint64_t height) {
            auto block = node.engine()->proposeNewBlock(height);
            if (node.chain->storageNewBlock(block, false) && stored) stored(block);
        });
}

TEST(SealEngineRun, SingleSealerSealsAChain) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), c_genesisTime, {makeVote(key.get())});
    auto clock = clockInSlot(0);
    ChainNode node(genesis, std::move(key), clock);
    auto tx = makeTx(node.key.get());
    ASSERT_TRUE(node.chain->getTxPool()->addItem(tx));
    proposeLoop(node);
    // The ticker waits first, so that it steps first at the genesis time.
    ASSERT_TRUE(clock->awaitWaiters(1));
    node.chain->start();
    ASSERT_TRUE(clock->awaitWaiters(2));

    // Each block is stored before the next slot begins, as on a node whose
    // proposals take less than a slot.
    for (uint64_t slot = 1; slot <= 4; ++slot) {
        ASSERT_TRUE(clock->step(1s));
        ASSERT_TRUE(eventually([&] { return node.ledger()->ledgerIndex() >= slot; }, 5s));
    }
    EXPECT_EQ(node.sync, SyncStatus::Synced);
    EXPECT_GE(node.votes, 1);

    // One block per slot from slot 2 on, each on the previous one.
    std::shared_ptr<Block> parent = genesis;
    for (uint64_t index = 2; index <= 4; ++index) {
        auto blocks = node.ledger()->getBlockByIndex(index);
        ASSERT_EQ(blocks.size(), 1u);
        const auto& block = blocks[0];
        EXPECT_EQ(block->getHeight(), index);
        EXPECT_EQ(block->header->getParentHash(), parent->header->getHash());
        EXPECT_EQ(block->getProposerPubKey(), node.key->getPublicKey());
        EXPECT_GT(block->header->getTimestamp(), parent->header->getTimestamp());
        EXPECT_TRUE(block->verifySeal(node.key.get()));
        parent = block;
    }
    auto first = node.ledger()->getBlockByIndex(2).front();
    ASSERT_EQ(first->getTransactions().size(), 1u);
    EXPECT_EQ(first->getTransactions()[0]->hash, tx->hash);
    EXPECT_EQ(node.chain->getTxPool()->size(), 0u);
}

// A node whose ledger is behind the slot clock wakes unsynced and proposes
// nothing, though its own slot comes round.
TEST(SealEngineRun, NodeBehindTheClockStaysUnsyncedAndSilent) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), c_genesisTime, {makeVote(key.get())});
    auto clock = clockInSlot(11);
    ChainNode node(genesis, std::move(key), clock);
    std::atomic<int> proposals{0};
    node.proposeDrain =
        std::make_unique<ChannelDrain<uint64_t>>(&node.propose, [&](uint64_t) { ++proposals; });
    // The ticker's first step, so that the loop does not wait for it.
    ASSERT_TRUE(clock->awaitWaiters(1));
    node.chain->start();
    ASSERT_TRUE(clock->awaitWaiters(2));
    EXPECT_EQ(node.sync, SyncStatus::Unsynced);
    ASSERT_TRUE(clock->step(1500ms));
    EXPECT_EQ(node.sync, SyncStatus::Unsynced);
    EXPECT_EQ(proposals, 0);
    EXPECT_EQ(node.votes, 0);
    EXPECT_EQ(node.engine()->roundStarts(), std::vector<uint64_t>{1});
}

// A node started long after the genesis time counts every slot that has
// begun in one step. Counted one by one, the slot passes through the next
// height of the ledger, and a node far behind takes itself for in sync.
TEST(SealEngineRun, LateStartCountsThePassedSlotsInOneStep) {
    constexpr uint64_t c_behind = 1000000;
    auto key = makeKey();
    auto genesis =
        makeGenesis(key.get(), utils::nowSecondTimestamp() - c_behind, {makeVote(key.get())});
    ChainNode node(genesis, std::move(key));
    std::set<uint64_t> seen;
    const auto end = std::chrono::steady_clock::now() + 5s;
    uint64_t slot = 0;
    while ((slot = node.engine()->slot()) <= c_behind && std::chrono::steady_clock::now() < end) {
        seen.insert(slot);
    }
    EXPECT_GT(slot, c_behind);
    seen.erase(0);
    EXPECT_TRUE(seen.empty()) << seen.size() << " slots seen on the way, the first "
                              << *seen.begin();
}

// Four sealers, each on its own node, hand their blocks to the others as
// peers would. Who proposes which height is worked out here on its own: the
// genesis order for the round of slots 2 to 5, then the genesis voters sorted
// by vote number for the rounds after.
TEST(SealEngineRun, FourSealersFollowTheSchedule) {
    constexpr int c_nodes = 4;
    auto keys = makeKeys(c_nodes);
    Votes genesisVotes;
    for (auto& key : keys) genesisVotes.push_back(makeVote(key.get()));
    // Genesis order is the reverse of the sorted order, so the two differ.
    std::sort(genesisVotes.begin(), genesisVotes.end(),
              [](const auto& l, const auto& r) { return r->number < l->number; });
    auto genesis = makeGenesis(keys[0].get(), c_genesisTime, genesisVotes);
    auto clock = clockInSlot(0);

    std::map<uint64_t, utils::bytes<64>> expected;
    for (int p = 0; p < c_nodes; ++p) expected[2 + p] = genesisVotes[p]->publicKey;
    for (int p = 0; p < c_nodes; ++p) expected[6 + p] = genesisVotes[c_nodes - 1 - p]->publicKey;

    std::vector<std::unique_ptr<ChainNode>> nodes;
    for (auto& key : keys)
        nodes.push_back(std::make_unique<ChainNode>(genesis, std::move(key), clock));
    for (int i = 0; i < c_nodes; ++i) {
        // Delivered at once: a proposal is made at its slot's first tick (the
        // second in a round's first slot), after every ticker has stepped
        // and every node has formed the round.
        proposeLoop(*nodes[i], [&nodes, i](std::shared_ptr<Block> block) {
            for (int j = 0; j < c_nodes; ++j) {
                if (j != i) nodes[j]->chain->storageNewBlock(block, true);
            }
        });
    }
    ASSERT_TRUE(clock->awaitWaiters(c_nodes));
    for (auto& node : nodes) node->chain->start();
    ASSERT_TRUE(clock->awaitWaiters(2 * c_nodes));

    // Every node holds the block of a slot before the next slot begins.
    bool reached = true;
    for (uint64_t slot = 1; slot <= 9 && reached; ++slot) {
        reached = clock->step(1s) &&
                  eventually(
                      [&] {
                          return std::all_of(nodes.begin(), nodes.end(), [&](const auto& n) {
                              return n->ledger()->ledgerHeight() >= slot;
                          });
                      },
                      5s);
    }
    for (auto& node : nodes) node->chain->stop();
    // No delivery may still be under way when the first node goes.
    for (auto& node : nodes) node->proposeDrain.reset();
    ASSERT_TRUE(reached);

    for (int i = 0; i < c_nodes; ++i) {
        SCOPED_TRACE(i);
        for (const auto& [height, proposer] : expected) {
            SCOPED_TRACE(height);
            auto blocks = nodes[i]->ledger()->getBlock(height);
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0]->getProposerPubKey(), proposer);
            EXPECT_EQ(blocks[0]->getIndex(), height);
        }
    }
}

}  // namespace
}  // namespace dev::core::test
