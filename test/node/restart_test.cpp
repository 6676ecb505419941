// Networks on LevelDB whose nodes are stopped and started again on their
// stores.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "node_fixture.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

constexpr int c_slotSeconds = 2;

// Members keep their keys, ports and data directories across restarts; the
// first `sealers` are the genesis sealers and boot nodes.
struct DiskNetwork {
    DiskNetwork(int members, int sealers) : net(members, sealers, c_slotSeconds, 3) {
        nodes.resize(members);
    }
    ~DiskNetwork() {
        // Stopped together first, so no node waits on a peer that is gone.
        for (auto& node : nodes)
            if (node) node->stop();
    }

    void start(int i) {
        Genesis copy = net.genesis;
        copy.key = net.keys[i].get();
        nodes[i] = std::make_shared<Client>(
            net.ports[i], net.ports[i], false, "127.0.0.1", 0, net.keys[i].get(), "",
            dir.path() / ("node" + std::to_string(i)), copy, db::DatabaseKind::LevelDB, 64);
        nodes[i]->start_network(false);
    }
    void stop(int i) {
        nodes[i]->stop();
        nodes[i].reset();
    }
    uint64_t height(int i) const { return nodes[i]->blockchain->getLedger()->ledgerHeight(); }
    uint64_t index(int i) const { return nodes[i]->blockchain->getLedger()->ledgerIndex(); }
    uint64_t slot() const {
        for (const auto& node : nodes)
            if (node) return node->blockchain->getSealEngine()->slot();
        return 0;
    }

    dev::test::TempDir dir;
    TestNetwork net;  // keys, ports and genesis only; it builds no node here
    std::vector<std::shared_ptr<Client>> nodes;
};

// The chain a node follows, height to hash, walked back from a block of its
// highest index.
std::map<uint64_t, std::string> chainOf(Client& node) {
    std::map<uint64_t, std::string> chain;
    Ledger* ledger = node.blockchain->getLedger();
    auto tips = ledger->getMaxIndexBlock();
    std::shared_ptr<Block> block = tips.empty() ? nullptr : tips.front();
    while (block) {
        chain[block->getHeight()] = block->header->getHash().toString(false);
        if (block->getHeight() <= 1) break;
        block = ledger->getBlock(block->header->getParentHash());
    }
    return chain;
}

// Heights below the top two of every chain at which two chains differ.
std::vector<uint64_t> disagreements(std::vector<std::map<uint64_t, std::string>> chains) {
    uint64_t below = UINT64_MAX;
    for (const auto& chain : chains) {
        if (chain.size() < 3) return {};
        below = std::min(below, std::prev(chain.end(), 2)->first);
    }
    std::vector<uint64_t> differ;
    for (uint64_t h = 1; h < below; ++h) {
        std::set<std::string> seen;
        for (const auto& chain : chains) {
            auto found = chain.find(h);
            seen.insert(found == chain.end() ? "" : found->second);
        }
        if (seen.size() > 1) differ.push_back(h);
    }
    return differ;
}

// Four sealers and a plain node, all stopped cleanly and started again on
// their stores after their slots had passed: with every node behind the
// clock and nobody proposing, the network goes on within two rounds.
TEST(RestartRun, FullRestartGoesOnSealing) {
    constexpr int c_members = 5;
    DiskNetwork network(c_members, 4);
    for (int i = 0; i < c_members; ++i) network.start(i);
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            for (int i = 0; i < c_members; ++i)
                if (network.height(i) < 6) return false;
            return true;
        },
        40s));

    std::vector<uint64_t> before(c_members);
    for (int i = 0; i < c_members; ++i) network.stop(i);
    // Two slots pass with every node down, so each starts behind the clock.
    std::this_thread::sleep_for(std::chrono::seconds(2 * c_slotSeconds + 1));
    for (int i = 0; i < c_members; ++i) {
        network.start(i);
        before[i] = network.index(i);
    }

    // Two rounds of five slots: more than the four sealers need (the plain
    // node never seals, its votes count for nothing).
    const auto twoRounds = std::chrono::seconds(2 * c_members * c_slotSeconds);
    // Two new blocks on every node: more than one sealer took up its slots.
    const bool sealing = dev::test::eventually(
        [&] {
            for (int i = 0; i < c_members; ++i)
                if (network.index(i) < before[i] + 2) return false;
            return true;
        },
        twoRounds);
    std::vector<uint64_t> after(c_members);
    for (int i = 0; i < c_members; ++i) after[i] = network.index(i);
    for (auto& node : network.nodes) node->stop();
    for (int i = 0; i < c_members; ++i)
        EXPECT_GE(after[i], before[i] + 2) << "node " << i << " went from index " << before[i];
    EXPECT_TRUE(sealing);

    std::vector<std::map<uint64_t, std::string>> chains;
    for (auto& node : network.nodes) chains.push_back(chainOf(*node));
    EXPECT_EQ(disagreements(chains), std::vector<uint64_t>{});
}

// A sealer stopped for two rounds misses its slots; started again on its
// store, it takes its slot in the next round and refuses none of the
// others' blocks.
TEST(RestartRun, SealerBackAfterItsSlotTakesTheNextOne) {
    constexpr int c_members = 4;
    constexpr int c_back = 3;
    DiskNetwork network(c_members, c_members);
    for (int i = 0; i < c_members; ++i) network.start(i);
    ASSERT_TRUE(dev::test::eventually([&] { return network.height(0) >= 6; }, 40s));

    network.stop(c_back);
    const uint64_t stoppedAt = network.slot();
    const uint64_t heightAtStop = network.height(0);
    // Two rounds pass without it; the others go on.
    ASSERT_TRUE(
        dev::test::eventually([&] { return network.slot() > stoppedAt + 2 * c_members; }, 30s));
    ASSERT_GT(network.height(0), heightAtStop);
    network.start(c_back);
    const uint64_t restartSlot = network.slot();
    SealEngine* engine = network.nodes[c_back]->blockchain->getSealEngine();

    // Its own block, proposed after the restart, stored by every other node.
    const auto key = network.net.keys[c_back]->getPublicKey();
    auto ownBlockEverywhere = [&] {
        for (int i = 0; i < c_members; ++i) {
            if (i == c_back) continue;
            Ledger* ledger = network.nodes[i]->blockchain->getLedger();
            bool found = false;
            for (uint64_t h = restartSlot; h <= ledger->ledgerHeight() && !found; ++h)
                for (const auto& block : ledger->getBlock(h))
                    found = found || block->getProposerPubKey() == key;
            if (!found) return false;
        }
        return true;
    };
    const bool proposed = dev::test::eventually(
        ownBlockEverywhere, std::chrono::seconds(2 * c_members * c_slotSeconds));
    const uint64_t refused = engine->refusedBlocks();
    for (auto& node : network.nodes) node->stop();
    EXPECT_TRUE(proposed) << "restarted in slot " << restartSlot;
    EXPECT_EQ(refused, 0u);

    std::vector<std::map<uint64_t, std::string>> chains;
    for (auto& node : network.nodes) chains.push_back(chainOf(*node));
    EXPECT_EQ(disagreements(chains), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace dev::core::test
