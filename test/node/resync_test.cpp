#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/database_paths.h"
#include "db/level_db.h"
#include "node_fixture.h"
#include "p2p/discovery/node.h"
#include "test/support/chain_fixture.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using Hash = utils::bytes<32>;

constexpr int c_slotSeconds = 2;
constexpr auto c_round = std::chrono::seconds(4 * c_slotSeconds);

Ledger& ledgerOf(const std::shared_ptr<Client>& node) {
    return *node->blockchain->getLedger();
}

// The blocks of the node's chain, head first, down to the genesis block.
std::vector<std::shared_ptr<Block>> headChain(const std::shared_ptr<Client>& node) {
    std::vector<std::shared_ptr<Block>> chain;
    for (auto block = ledgerOf(node).headBlock(); block;
         block = ledgerOf(node).getBlock(block->header->getParentHash()))
        chain.push_back(block);
    return chain;
}

// How often each transaction is sealed on the node's chain.
std::map<Hash, int, utils::BytesLess> sealedTimes(const std::shared_ptr<Client>& node) {
    std::map<Hash, int, utils::BytesLess> times;
    for (const auto& block : headChain(node))
        for (const auto& tx : block->getTransactions()) ++times[tx->hash];
    return times;
}

struct Rejoin {
    int ownBlocks;
    // Stopped and started again on its store, or left running and shown
    // its peers.
    bool restart;
};

// A sealer that proposed alone, cut off from the other three, rejoins them:
// its own blocks lost to theirs. With one own block it holds a top block
// that no peer has; with more, the peers' blocks at heights below its tip
// are missing too.
class PartitionedSealerRejoins : public ::testing::TestWithParam<Rejoin> {};

TEST_P(PartitionedSealerRejoins, FetchesThePeersChainAndGivesBackItsItems) {
    const Rejoin plan = GetParam();
    dev::test::TempDir dir;
    TestNetwork network(4, 4, c_slotSeconds, 3);
    network.dataRoot = dir.path();
    const std::vector<std::string> nobody;
    const std::vector<std::string> others = {network.enode(0), network.enode(1), network.enode(2)};
    for (int i = 0; i < 3; ++i) network.start(i, &others);
    const auto sealer = network.nodes[0];
    auto alone = network.start(3, &nobody);

    // Transactions only the cut-off sealer holds, sealed into its own blocks.
    auto client = makeKey();
    std::vector<std::shared_ptr<Transaction>> submitted;
    for (int own = 0; own < plan.ownBlocks; ++own) {
        for (int i = 0; i < 3; ++i) {
            submitted.push_back(makeTx(client.get()));
            ASSERT_TRUE(alone->blockchain->getTxPool()->addItem(submitted.back()));
        }
        ASSERT_TRUE(dev::test::eventually([&] { return ledgerOf(alone).ledgerIndex() >= 2u + own; },
                                          c_round + std::chrono::seconds(6)));
    }
    std::vector<Hash> lost;
    for (const auto& block : headChain(alone))
        if (block->getHeight() > 1) lost.push_back(block->header->getHash());
    ASSERT_EQ(lost.size(), static_cast<std::size_t>(plan.ownBlocks));
    const uint64_t oldTip = ledgerOf(alone).ledgerHeight();

    std::shared_ptr<Client> rejoined;
    std::shared_ptr<Block> target;
    if (plan.restart) {
        network.drop(alone);
        alone.reset();
        target = ledgerOf(sealer).headBlock();
        rejoined = network.start(3, &others);
    } else {
        target = ledgerOf(sealer).headBlock();
        rejoined = alone;
        for (int i = 0; i < 3; ++i)
            rejoined->host->table->addSeenNode(std::make_shared<p2p::Node>(network.enode(i)), true);
    }
    ASSERT_TRUE(target);
    EXPECT_TRUE(dev::test::eventually(
        [&] {
            const auto& ledger = ledgerOf(rejoined);
            return ledger.blockExist(target->header->getHash()) &&
                   ledger.ledgerIndex() >= target->getIndex();
        },
        // A restarted node first finds its peers again; on a loaded
        // machine that alone can take most of a round.
        2 * c_round))
        << "rejoined at height " << ledgerOf(rejoined).ledgerHeight() << ", the peers at "
        << target->getHeight();

    // Every height of the peers' chain below the old tip is filled; the own
    // blocks stay stored beside it.
    for (const auto& block : headChain(sealer)) {
        if (block->getHeight() >= oldTip) continue;
        EXPECT_TRUE(ledgerOf(rejoined).blockExist(block->header->getHash()))
            << "height " << block->getHeight();
    }
    for (const auto& hash : lost) EXPECT_TRUE(ledgerOf(rejoined).blockExist(hash));

    // The lost blocks' transactions go back to the pool and are sealed on the
    // winning chain exactly once.
    const auto allSealed = [&] {
        const auto times = sealedTimes(sealer);
        for (const auto& tx : submitted)
            if (times.count(tx->hash) == 0) return false;
        return true;
    };
    EXPECT_TRUE(dev::test::eventually(allSealed, 3 * c_round));
    const auto times = sealedTimes(sealer);
    for (const auto& tx : submitted)
        EXPECT_EQ(times.count(tx->hash) ? times.at(tx->hash) : 0, 1) << tx->hash.toString(false);
}

INSTANTIATE_TEST_SUITE_P(Cases, PartitionedSealerRejoins,
                         ::testing::Values(Rejoin{1, true}, Rejoin{3, true}, Rejoin{2, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.ownBlocks) + "OwnBlocks" +
                                    (info.param.restart ? "Restarted" : "LeftRunning");
                         });

// A block record below the tip that no longer reads (damaged on disk) is a
// hole: the node, started again, takes that block again from its peers.
TEST(DamagedStore, BlockBelowTheTipIsFetchedAgain) {
    dev::test::TempDir dir;
    TestNetwork network(4, 3, c_slotSeconds, 3);
    network.dataRoot = dir.path();
    for (int i = 0; i < 4; ++i) network.start(i);
    auto follower = network.nodes[3];
    ASSERT_TRUE(dev::test::eventually([&] { return ledgerOf(follower).ledgerIndex() >= 6u; },
                                      std::chrono::seconds(30)));
    const auto damaged = headChain(follower).at(2)->header->getHash();
    network.drop(follower);
    follower.reset();
    {
        const auto genesis = ledgerOf(network.nodes[0]).getBlock(uint64_t{1}).front();
        const db::DatabasePaths paths(dir.path() / "node3", genesis->header->getHash());
        db::LevelDB store(paths.blocksPath());
        store.insert("H" + damaged.toString(false), "\xff\x01 not a block");
    }
    // The peers move on, so the follower meets a block whose parent it lacks.
    std::this_thread::sleep_for(std::chrono::seconds(2 * c_slotSeconds));

    auto restarted = network.start(3);
    EXPECT_TRUE(dev::test::eventually([&] { return ledgerOf(restarted).blockExist(damaged); },
                                      2 * c_round));
}

}  // namespace
}  // namespace dev::core::test
