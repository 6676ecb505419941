/*
 * Exercises starting a five-node network in one process: the settings it accepts and refuses,
 * where each node keeps its LevelDB chain, which peer and JSON-RPC ports each gets, and when the
 * two port ranges collide. A data root opened by openTestNetworkRoot supplies keys and the genesis
 * timestamp, so several starts against it, each running some nodes, join one network, and a later
 * start finds their stores again. A root that does not read back as such a network yields a
 * non-empty reason and no keys.
 */
#include "node/test_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "node/test_network_root.h"
#include "node_fixture.h"
#include "test/support/temp_dir.h"
#include "utils/utils.h"

namespace dev::core::test {
namespace {

namespace fs = boost::filesystem;

// On LevelDB every node keeps its chain in a directory of its own (the chain
// directory is named after the genesis block, which all five share), the
// ports follow from the first ones, and the network seals blocks that every
// node stores.
TEST(TestNetworkStart, LevelDbNodesKeepTheirOwnChains) {
    dev::test::TempDir root;
    TestNetworkSettings settings;
    settings.kind = db::DatabaseKind::LevelDB;
    settings.dataRoot = root.path();
    // Nine free ports in a row: five peer ports from firstPort, then four JSON-RPC ports from
    // firstPort + 5, so the ranges just touch, e.g. 40000-40004 and 40005-40008.
    settings.firstPort = freePortRun(9);
    settings.firstHttpPort = static_cast<uint16_t>(settings.firstPort + 5);
    settings.genesisTimestamp = genesisTimestampIn(1);
    const auto network = startTestNetwork(settings);

    ASSERT_EQ(network.nodes.size(), 5u);
    // A set, so any duplicate port would shrink it and fail the comparison with five distinct
    // ports.
    std::set<int32_t> ports;
    for (const auto& entry : network.ports) ports.insert(entry.second);
    EXPECT_EQ(ports,
              (std::set<int32_t>{settings.firstPort, settings.firstPort + 1, settings.firstPort + 2,
                                 settings.firstPort + 3, settings.firstPort + 4}));
    for (int i = 0; i < 5; ++i) {
        const Client& node = *network.nodes[i];
        // Only the first four nodes serve HTTP, which is why four HTTP ports suffice.
        EXPECT_EQ(node.http, i < 4) << "node " << i;
        if (i < 4) {
            EXPECT_EQ(node.httpPort, settings.firstHttpPort + i);
        }
        const fs::path own = root.path() / ("node" + std::to_string(i));
        ASSERT_TRUE(fs::is_directory(own)) << own;
        // Exactly one entry under each node directory: the chain directory, whose blocks store has
        // the CURRENT file LevelDB writes on creation.
        std::vector<fs::path> chains(fs::directory_iterator(own), fs::directory_iterator{});
        ASSERT_EQ(chains.size(), 1u) << own;
        EXPECT_TRUE(fs::exists(chains[0] / "blocks" / "CURRENT")) << chains[0];
    }
    // Five entries means nothing but the node directories was written to the root.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator{}), 5);

    // Height 2 on every node means a block past genesis was sealed and reached all five.
    EXPECT_TRUE(dev::test::eventually(
        [&] {
            for (const auto& node : network.nodes)
                if (node->blockchain->getLedger()->ledgerHeight() < 2) return false;
            return true;
        },
        std::chrono::seconds(30)));
}

// Each setting alone must throw: LevelDB without a data root; peer ports from 65532, whose five
// would run to 65536; HTTP ports from 65533, whose four would also end at 65536; port 0; node
// index 5 of five nodes numbered 0 to 4; node 1 listed twice.
TEST(TestNetworkStart, RefusesSettingsThatCannotWork) {
    const auto refused = [](const TestNetworkSettings& settings) {
        EXPECT_THROW(startTestNetwork(settings), std::invalid_argument);
    };
    TestNetworkSettings noRoot;
    noRoot.kind = db::DatabaseKind::LevelDB;
    refused(noRoot);
    TestNetworkSettings tcpPast;
    tcpPast.firstPort = 65532;
    refused(tcpPast);
    TestNetworkSettings httpPast;
    httpPast.firstHttpPort = 65533;
    refused(httpPast);
    TestNetworkSettings noPort;
    noPort.firstPort = 0;
    refused(noPort);
    TestNetworkSettings noSuchNode;
    noSuchNode.nodes = {5};
    refused(noSuchNode);
    TestNetworkSettings nodeTwice;
    nodeTwice.nodes = {1, 1};
    refused(nodeTwice);
}

// Peer ports P to P+4 against JSON-RPC ports H to H+3, at the edges: one
// shared port is an overlap, adjacent ranges are not.
TEST(TestNetworkPorts, OverlapIsAnySharedTcpPort) {
    struct Case {
        uint16_t firstPort, firstHttpPort;
        bool overlap;
    };
    // Worked: 100 and 104 share 104 (peers 100-104, RPC 104-107); 100 and 97 share 100 (RPC
    // 97-100); 100 and 96 only touch (RPC 96-99); 65531 and 65532 overlap within 65531-65535.
    for (const Case c : {Case{30303, 8545, false}, Case{100, 105, false}, Case{100, 104, true},
                         Case{100, 100, true}, Case{100, 96, false}, Case{100, 97, true},
                         Case{65531, 65532, true}, Case{1, 65532, false}})
        EXPECT_EQ(testNetworkPortsOverlap(c.firstPort, c.firstHttpPort), c.overlap)
            << c.firstPort << " and " << c.firstHttpPort;
}

// Smallest ledger height among the nodes; an empty list gives UINT64_MAX.
uint64_t lowestHeight(const std::vector<std::shared_ptr<Client>>& nodes) {
    uint64_t lowest = UINT64_MAX;
    for (const auto& node : nodes)
        lowest = std::min(lowest, node->blockchain->getLedger()->ledgerHeight());
    return lowest;
}

// Two opens of one new data root, each running some of the nodes as two
// processes would, make one network that seals; opened again, the root gives
// the same network back with the nodes' stores.
TEST(TestNetworkRoot, OneRootIsOneNetworkAcrossOpens) {
    dev::test::TempDir dir;
    const fs::path root = dir.path() / "network";
    const auto firstPort = freePortRun(9);
    const auto firstHttpPort = static_cast<uint16_t>(firstPort + 5);
    // Opens or creates the root with the shared port bases, then starts only the listed nodes with
    // the root's keys, so every call joins the same network; an empty list starts all five.
    const auto open = [&](std::vector<int> nodes) {
        TestNetworkRoot opened;
        EXPECT_EQ(openTestNetworkRoot(root, firstPort, firstHttpPort, 1, opened), "");
        TestNetworkSettings settings;
        settings.kind = db::DatabaseKind::LevelDB;
        settings.dataRoot = root;
        settings.firstPort = firstPort;
        settings.firstHttpPort = firstHttpPort;
        settings.genesisTimestamp = opened.genesisTimestamp;
        settings.nodes = std::move(nodes);
        return startTestNetwork(settings, std::move(opened.keys));
    };

    uint64_t sealed = 0;
    {
        auto some = open({0, 1});
        // Nodes come back in the listed order, yet each keeps the port of its index: node 4, first
        // here, listens on firstPort + 4.
        auto others = open({4, 2, 3});
        ASSERT_EQ(others.nodes.size(), 3u);
        EXPECT_EQ(others.nodes[0]->host->self->tcpPort, firstPort + 4);
        std::vector<std::shared_ptr<Client>> all = some.nodes;
        all.insert(all.end(), others.nodes.begin(), others.nodes.end());
        ASSERT_TRUE(dev::test::eventually([&] { return lowestHeight(all) >= 3; },
                                          std::chrono::seconds(40)));
        // Stopped before heights are read, so the recorded value no longer grows and is a floor
        // for the reopened stores.
        for (auto& node : all) node->stop();
        sealed = lowestHeight(all);
    }

    auto again = open({});
    ASSERT_EQ(again.nodes.size(), 5u);
    // Restarted on their own stores, no node sits below the height reached before.
    EXPECT_GE(lowestHeight(again.nodes), sealed);
}

// A root that is not a test network, or one that does not read back as one,
// is refused with a reason and left as it was.
TEST(TestNetworkRoot, RefusesWhatIsNotItsNetwork) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* reason;
    };
    // Each case spoils a freshly made root and names a piece of the expected reason, matched as a
    // substring.
    const std::vector<Case> cases = {
        {"a file",
         [](const fs::path& root) {
             fs::remove_all(root);
             utils::writeFile(root, "x");
         },
         "not a directory"},
        {"a foreign entry", [](const fs::path& root) { utils::writeFile(root / "notes", "x"); },
         "something else than a test network: notes"},
        {"chains without the network file",
         [](const fs::path& root) { fs::remove(root / "network.json"); }, "no network.json"},
        {"a network file that is not one",
         [](const fs::path& root) { utils::writeFile(root / "network.json", "{\"votes\":[]}"); },
         "is not the file of a test network"},
        {"a lost key",
         [](const fs::path& root) { fs::remove(root / "keys" / "node4" / "private_key.pem"); },
         "private_key.pem"},
        {"a vote by another key",
         [](const fs::path& root) {
             // Swaps the key directories of nodes 0 and 1 through a spare name, so stored vote 0
             // now meets the other node's key.
             fs::rename(root / "keys" / "node0", root / "keys" / "spare");
             fs::rename(root / "keys" / "node1", root / "keys" / "node0");
             fs::rename(root / "keys" / "spare", root / "keys" / "node1");
         },
         "vote 0 is not sealed by key 0"},
    };
    for (const Case& c : cases) {
        dev::test::TempDir dir;
        const fs::path root = dir.path() / "network";
        TestNetworkRoot opened;
        ASSERT_EQ(openTestNetworkRoot(root, 23000, 24000, 60, opened), "");
        // Adds a node directory beside what the first open wrote, so each spoiled root also holds
        // a node's data.
        fs::create_directory(root / "node0");
        c.spoil(root);
        TestNetworkRoot refused;
        const std::string reason = openTestNetworkRoot(root, 23000, 24000, 60, refused);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        // A refused open fills in no keys.
        EXPECT_TRUE(refused.keys.keys.empty()) << c.name;
    }
    dev::test::TempDir dir;
    TestNetworkRoot opened;
    ASSERT_EQ(openTestNetworkRoot(dir.path(), 23000, 24000, 60, opened), "");
    // Reopening with peer ports from 23001 instead of the recorded 23000 is refused, the reason
    // naming the stored port base.
    EXPECT_NE(
        openTestNetworkRoot(dir.path(), 23001, 24000, 60, opened).find("TCP ports from 23000"),
        std::string::npos);
}

}  // namespace
}  // namespace dev::core::test
