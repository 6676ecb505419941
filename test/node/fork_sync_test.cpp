// The synchroniser against a peer whose chain the node's own chain leaves
// below its top block, and against a hole deep in the node's own store: in
// both the node fetches the block it lacks. And two branches after a
// partition and a restart: the node finds the one that beats its own.
//
// Two running nodes whose chain's one sealer does not run: its blocks are
// made by hand for slots that passed, and handed to each node as a peer's
// blocks would be.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database_paths.h"
#include "db/level_db.h"
#include "node_fixture.h"
#include "test/support/hostile_peer.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using BlockPtr = std::shared_ptr<Block>;
using namespace std::chrono_literals;

// Long enough ago that every slot used here has begun.
constexpr uint64_t c_genesisAge = 300;

BlockPtr makeBlock(crypto::KeyFace* signer, const BlockPtr& parent, uint64_t height) {
    Blockheader header(height, parent->getIndex() + 1, signer->getPublicKey());
    header.setParentHash(parent->header->getHash());
    header.setTimestamp(parent->header->getTimestamp() + 1);
    header.setExtraData(std::string(64, '0'));
    auto block = std::make_shared<Block>(header);
    block->seal(signer);
    return block;
}

void hand(const std::shared_ptr<Client>& node, const std::vector<BlockPtr>& blocks) {
    for (const auto& block : blocks)
        ASSERT_EQ(node->newBlock.push({nullptr, block}), boost::fibers::channel_op_status::success);
}

bool holds(const std::shared_ptr<Client>& node, const BlockPtr& block) {
    return node->blockchain->getLedger()->blockExist(block->header->getHash());
}

// Members 1 and 2 run, each the other's only boot node; member 0 seals.
struct TwoNodes {
    explicit TwoNodes(const boost::filesystem::path& dataRoot = {}) : network(3, 1, 1, 0) {
        network.genesis.meta.timestamp -= c_genesisAge;
        network.dataRoot = dataRoot;
        genesis = network.genesis;
        genesis.key = network.keys[0].get();
    }
    std::shared_ptr<Client> start(int member) {
        const std::vector<std::string> other{network.enode(member == 1 ? 2 : 1)};
        return network.start(member, &other);
    }
    bool connected(const std::shared_ptr<Client>& a, int member) {
        return dev::test::eventually(
            [&] { return a->host->havePeerSession(network.keys[member]->getPublicKey()); }, 20s);
    }
    crypto::KeyFace* sealer() { return network.keys[0].get(); }

    TestNetwork network;
    Genesis genesis;
};

// The node built a branch on a block below the peer's chain: its top block
// and the one below it are the peer's side blocks. A peer block that needs
// the sibling one index below the node's top reaches it, and the stream asked
// for starts low enough to bring that sibling.
TEST(ForkSync, MissingSiblingBelowTheOwnTopIsFetched) {
    TwoNodes two;
    const BlockPtr g = two.genesis.toGenesisBlock();
    const BlockPtr a = makeBlock(two.sealer(), g, 2);
    const BlockPtr sibling = makeBlock(two.sealer(), a, 3);  // the peer's chain
    const BlockPtr onSibling = makeBlock(two.sealer(), sibling, 5);
    const BlockPtr peerTop = makeBlock(two.sealer(), onSibling, 6);
    const BlockPtr own = makeBlock(two.sealer(), a, 4);  // the node's branch
    const BlockPtr ownTop = makeBlock(two.sealer(), own, 7);

    auto peer = two.start(2);
    hand(peer, {a, sibling, onSibling, peerTop, own, ownTop});
    auto node = two.start(1);
    hand(node, {a, own, ownTop});
    ASSERT_TRUE(dev::test::eventually([&] { return holds(peer, ownTop) && holds(node, ownTop); }));
    ASSERT_TRUE(two.connected(node, 2));
    // The peer answers the probe of the node's top block, which it holds.
    ASSERT_TRUE(
        dev::test::eventually([&] { return peer->syncStatus.load() == SyncStatus::Synced; }, 30s));

    hand(node, {peerTop});
    EXPECT_TRUE(dev::test::eventually([&] { return holds(node, sibling); }, 30s));
    EXPECT_TRUE(dev::test::eventually(
        [&] { return node->blockchain->getLedger()->headHash() == peerTop->header->getHash(); },
        10s));
}

// A block record of the node's chain no longer reads, far deeper below the
// head than any walk from the head looks: found when the store opens, the
// block is taken again from the peer.
TEST(ForkSync, HoleDeepBelowTheHeadIsFetched) {
    dev::test::TempDir dir;
    TwoNodes two(dir.path());
    const BlockPtr g = two.genesis.toGenesisBlock();
    std::vector<BlockPtr> chain;
    BlockPtr parent = g;
    for (uint64_t height = 2; height <= 100; ++height) {
        parent = makeBlock(two.sealer(), parent, height);
        chain.push_back(parent);
    }
    const BlockPtr damaged = chain[9];  // 90 below the head

    auto peer = two.start(2);
    hand(peer, chain);
    {
        auto node = two.start(1);
        hand(node, chain);
        ASSERT_TRUE(dev::test::eventually([&] { return holds(node, chain.back()); }, 20s));
        two.network.drop(node);
    }
    {
        const db::DatabasePaths paths(dir.path() / "node1", g->header->getHash());
        db::LevelDB store(paths.blocksPath());
        store.insert("H" + damaged->header->getHash().toString(false), "\xff\x01 not a block");
    }
    ASSERT_TRUE(dev::test::eventually([&] { return holds(peer, chain.back()); }, 20s));

    auto restarted = two.start(1);
    EXPECT_TRUE(dev::test::eventually([&] { return holds(restarted, damaged); }, 60s));
}

bool headIs(const std::shared_ptr<Client>& node, const BlockPtr& block) {
    return node->blockchain->getLedger()->headHash() == block->header->getHash();
}

// How a restarted node stands to the slot clock.
enum class Clock {
    Behind,  // minutes of slots past its head: it asks its peers anyway
    InStep,  // in the slot after its head's, as when it stopped a moment ago
};

// Long enough for the whole start to fall in one slot.
constexpr int c_longSlot = 10;

// Member 1 held its side's branch A and the first block of branch B when it
// stopped; member 3 stayed on A, member 2 on B, whose head beats A's by
// index. Started again, member 1 hears from 3 first (it holds member 1's
// head) and from 2 only further down.
struct BranchesAfterRestart {
    explicit BranchesAfterRestart(Clock clock)
        : network(4, 1, clock == Clock::InStep ? c_longSlot : 1, 0) {
        // In step, A's head is the block of the slot before the one that has
        // just begun.
        const uint64_t ownTop = clock == Clock::InStep ? 9 : 5;
        network.genesis.meta.timestamp -=
            clock == Clock::InStep ? ownTop * c_longSlot : c_genesisAge;
        network.dataRoot = dir.path();
        Genesis genesis = network.genesis;
        genesis.key = network.keys[0].get();
        sealer = network.keys[0].get();
        const BlockPtr g = genesis.toGenesisBlock();
        c2 = makeBlock(sealer, g, 2);
        c3 = makeBlock(sealer, c2, 3);
        a4 = makeBlock(sealer, c3, 4);
        a5 = makeBlock(sealer, a4, ownTop);
        b4 = makeBlock(sealer, c3, 6);
        b5 = makeBlock(sealer, b4, 7);
        b6 = makeBlock(sealer, b5, 8);
    }

    // Runs members 2 and 3 on their branches and member 1 until it stored
    // its blocks, then starts member 1 again on its store.
    void restart() {
        const std::vector<std::string> toNode{network.enode(1)};
        const std::vector<std::string> toPeers{network.enode(2), network.enode(3)};
        onB = network.start(2, &toNode);
        hand(onB, {c2, c3, b4, b5, b6});
        onA = network.start(3, &toNode);
        hand(onA, {c2, c3, a4, a5});
        {
            auto stopped = network.start(1, &toPeers);
            hand(stopped, {c2, c3, a4, a5, b4});
            ASSERT_TRUE(
                dev::test::eventually([&] { return holds(stopped, b4) && holds(stopped, a5); }));
            EXPECT_TRUE(headIs(stopped, a5));
            network.drop(stopped);
        }
        ASSERT_TRUE(dev::test::eventually([&] { return headIs(onB, b6) && headIs(onA, a5); }));
        node = network.start(1, &toPeers);
    }

    dev::test::TempDir dir;
    TestNetwork network;
    crypto::KeyFace* sealer = nullptr;
    BlockPtr c2, c3, a4, a5, b4, b5, b6;
    std::shared_ptr<Client> onB, onA, node;
};

// A fresh block of B that member 2 passes on lacks its parent: member 1
// takes B all the same.
TEST(ForkSync, RestartedNodeConvergesOnThePeersBetterHead) {
    BranchesAfterRestart split(Clock::Behind);
    ASSERT_NO_FATAL_FAILURE(split.restart());
    const auto& node = split.node;
    const auto& onB = split.onB;
    const auto& keys = split.network.keys;
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            return node->host->havePeerSession(keys[2]->getPublicKey()) &&
                   node->host->havePeerSession(keys[3]->getPublicKey()) &&
                   onB->syncStatus.load() == SyncStatus::Synced;
        },
        30s));
    // A fresh block of B, which member 2 passes on while it is new.
    Blockheader header(9, split.b6->getIndex() + 1, split.sealer->getPublicKey());
    header.setParentHash(split.b6->header->getHash());
    header.setTimestamp(utils::nowSecondTimestamp());
    header.setExtraData(std::string(64, '0'));
    const auto b7 = std::make_shared<Block>(header);
    b7->seal(split.sealer);
    hand(onB, {b7});
    EXPECT_TRUE(dev::test::eventually([&] { return headIs(node, b7); }, 40s));
    EXPECT_TRUE(holds(node, split.b6));
}

// No block comes after the start, and the node, in step with the clock, has
// no reason of its own to ask its peers: comparing heads with both on its
// start, member 1 finds B below the head that member 3 confirms.
TEST(ForkSync, RestartedNodeInStepFindsTheBetterHeadWithNoFreshBlock) {
    BranchesAfterRestart split(Clock::InStep);
    ASSERT_NO_FATAL_FAILURE(split.restart());
    EXPECT_TRUE(dev::test::eventually([&] { return headIs(split.node, split.b6); }, 40s));
}

// A node that stores a block off its head's chain (a branch it left) does
// not answer for it: a peer of that branch would take it for the block the
// two share, and be streamed the head chain's blocks above it, whose parents
// it lacks, round after round. Asked for a block of its head's chain, it
// answers.
TEST(ForkSync, BlockOffTheHeadsChainIsNotAnsweredFor) {
    TestNetwork network(2, 1, 1, 0);
    network.genesis.meta.timestamp -= c_genesisAge;
    Genesis genesis = network.genesis;
    genesis.key = network.keys[0].get();
    crypto::KeyFace* sealer = network.keys[0].get();
    const BlockPtr c2 = makeBlock(sealer, genesis.toGenesisBlock(), 2);
    const BlockPtr c3 = makeBlock(sealer, c2, 3);
    const BlockPtr a4 = makeBlock(sealer, c3, 4);
    const BlockPtr a5 = makeBlock(sealer, a4, 5);
    const BlockPtr b4 = makeBlock(sealer, c3, 6);
    const std::vector<std::string> none;
    auto node = network.start(1, &none);
    hand(node, {c2, c3, a4, a5, b4});
    ASSERT_TRUE(dev::test::eventually([&] { return holds(node, b4) && headIs(node, a5); }));

    dev::test::HostilePeer peer(network.ports[1], dev::test::freePort());
    ASSERT_TRUE(peer.connected());
    const auto ask = [&](const BlockPtr& block, bool preRequest) {
        p2p::RequestSyncMsg request;
        request.header = block->header;
        request.preRequest = preRequest;
        return peer.send(request);
    };
    ASSERT_TRUE(ask(b4, true));
    ASSERT_TRUE(ask(b4, false));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(peer.received(ResponseSyncPacket).empty());
    EXPECT_TRUE(peer.received(SyncBlockPacket).empty());
    ASSERT_TRUE(ask(c3, true));
    EXPECT_TRUE(peer.waitFor(
        [](const auto& packets) {
            return std::any_of(packets.begin(), packets.end(), [](const auto& packet) {
                return packet.type == ResponseSyncPacket;
            });
        },
        5s));
}

}  // namespace
}  // namespace dev::core::test
