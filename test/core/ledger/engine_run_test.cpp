// The sealing engine on the real slot clock, with one-second slots.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/seal_engine.h"
#include "test/core/ledger/node_fixture.h"
#include "utils/timestamp.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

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
    auto genesis = makeGenesis(key.get(), utils::nowSecondTimestamp() + 1, {makeVote(key.get())});
    ChainNode node(genesis, std::move(key));
    auto tx = makeTx(node.key.get());
    ASSERT_TRUE(node.chain->getTxPool()->addItem(tx));
    proposeLoop(node);
    node.chain->start();

    ASSERT_TRUE(eventually([&] { return node.ledger()->ledgerIndex() >= 4; }, 8s));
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
    auto genesis = makeGenesis(key.get(), utils::nowSecondTimestamp() - 10, {makeVote(key.get())});
    ChainNode node(genesis, std::move(key));
    std::atomic<int> proposals{0};
    node.proposeDrain =
        std::make_unique<ChannelDrain<uint64_t>>(&node.propose, [&](uint64_t) { ++proposals; });
    node.chain->start();
    EXPECT_TRUE(eventually([&] { return node.sync == SyncStatus::Unsynced; }, 2s));
    std::this_thread::sleep_for(1500ms);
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
    auto genesis = makeGenesis(keys[0].get(), utils::nowSecondTimestamp() + 1, genesisVotes);

    std::map<uint64_t, utils::bytes<64>> expected;
    for (int p = 0; p < c_nodes; ++p) expected[2 + p] = genesisVotes[p]->publicKey;
    for (int p = 0; p < c_nodes; ++p) expected[6 + p] = genesisVotes[c_nodes - 1 - p]->publicKey;

    std::vector<std::unique_ptr<ChainNode>> nodes;
    for (auto& key : keys) nodes.push_back(std::make_unique<ChainNode>(genesis, std::move(key)));
    for (int i = 0; i < c_nodes; ++i) {
        proposeLoop(*nodes[i], [&nodes, i](std::shared_ptr<Block> block) {
            // Delivered well inside the slot, after every node took up a new round.
            std::this_thread::sleep_for(400ms);
            for (int j = 0; j < c_nodes; ++j) {
                if (j != i) nodes[j]->chain->storageNewBlock(block, true);
            }
        });
    }
    for (auto& node : nodes) node->chain->start();

    const bool reached = eventually(
        [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [](const auto& n) { return n->ledger()->ledgerHeight() >= 9; });
        },
        15s);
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
