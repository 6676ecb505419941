/*
 * Tests starting a local test network: a LevelDB network of five nodes on consecutive ports, four
 * of them serving HTTP, each keeping its chain in its own directory and all storing sealed blocks,
 * and the settings that startTestNetwork refuses with std::invalid_argument. freePortRun finds a
 * run of free ports for the first test to start from.
 */
#include "core/test_network.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "test/db/temp_dir.h"

namespace dev::core::test {
namespace {

namespace fs = boost::filesystem;

// The first of `count` consecutive loopback ports that are free for TCP and
// UDP at the time of the call.
uint16_t freePortRun(int count) {
    using namespace boost::asio;
    io_context io;
    for (;;) {
        const uint16_t first = freePort();
        // With count 9, a first port of 65530 would need ports up to 65538, so another port is
        // drawn.
        if (first > 65535 - count) continue;
        bool free = true;
        std::vector<ip::tcp::acceptor> held;
        // freePort supplies first itself; the loop probes first+1 to first+count-1 and stops at
        // the first port that is taken.
        for (int i = 1; i < count && free; ++i) {
            boost::system::error_code ec;
            const auto port = static_cast<uint16_t>(first + i);
            ip::tcp::acceptor tcp(io);
            tcp.open(ip::tcp::v4(), ec);
            // TCP is tried on loopback and UDP on any address; a failure of either marks the run
            // as taken.
            if (!ec) tcp.bind(ip::tcp::endpoint(ip::address_v4::loopback(), port), ec);
            ip::udp::socket udp(io);
            if (!ec) udp.open(ip::udp::v4(), ec);
            if (!ec) udp.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
            free = !ec;
            // The acceptors stay bound until the run is decided and are closed on return, so the
            // ports are only known free as of the call.
            held.push_back(std::move(tcp));
        }
        if (free) return first;
    }
}

// On LevelDB every node keeps its chain in a directory of its own (the chain
// directory is named after the genesis block, which all five share), the
// ports follow from the first ones, and the network seals blocks that every
// node stores.
TEST(TestNetworkStart, LevelDbNodesKeepTheirOwnChains) {
    db::test::TempDir root;
    TestNetworkSettings settings;
    settings.kind = db::DatabaseKind::LevelDB;
    settings.dataRoot = root.path();
    // Nine ports: five node ports from firstPort, then four HTTP ports right after them.
    settings.firstPort = freePortRun(9);
    settings.firstHttpPort = static_cast<uint16_t>(settings.firstPort + 5);
    settings.genesisTimestamp = genesisTimestampIn(1);
    const auto network = startTestNetwork(settings);

    ASSERT_EQ(network.nodes.size(), 5u);
    std::set<int32_t> ports;
    for (const auto& entry : network.ports) ports.insert(entry.second);
    EXPECT_EQ(ports,
              (std::set<int32_t>{settings.firstPort, settings.firstPort + 1, settings.firstPort + 2,
                                 settings.firstPort + 3, settings.firstPort + 4}));
    for (int i = 0; i < 5; ++i) {
        const Client& node = *network.nodes[i];
        // Only the first four nodes serve HTTP, on consecutive ports from firstHttpPort.
        EXPECT_EQ(node.http, i < 4) << "node " << i;
        if (i < 4) {
            EXPECT_EQ(node.httpPort, settings.firstHttpPort + i);
        }
        const fs::path own = root.path() / ("node" + std::to_string(i));
        ASSERT_TRUE(fs::is_directory(own)) << own;
        // Each node directory holds exactly one chain directory, with LevelDB's CURRENT file under
        // blocks.
        std::vector<fs::path> chains(fs::directory_iterator(own), fs::directory_iterator{});
        ASSERT_EQ(chains.size(), 1u) << own;
        EXPECT_TRUE(fs::exists(chains[0] / "blocks" / "CURRENT")) << chains[0];
    }
    // The root holds nothing but the five node directories.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator{}), 5);

    EXPECT_TRUE(waitFor(
        [&] {
            for (const auto& node : network.nodes)
                if (node->blockchain->getLedger()->ledgerHeight() < 2) return false;
            return true;
        },
        std::chrono::seconds(30)));
}

TEST(TestNetworkStart, RefusesSettingsThatCannotWork) {
    const auto refused = [](const TestNetworkSettings& settings) {
        EXPECT_THROW(startTestNetwork(settings), std::invalid_argument);
    };
    TestNetworkSettings noRoot;
    noRoot.kind = db::DatabaseKind::LevelDB;
    refused(noRoot);
    TestNetworkSettings tcpPast;
    tcpPast.firstPort = 65532;
    // The five node ports from 65532 would reach 65536.
    refused(tcpPast);
    TestNetworkSettings httpPast;
    httpPast.firstHttpPort = 65533;
    // The four HTTP ports from 65533 would reach 65536.
    refused(httpPast);
    TestNetworkSettings noPort;
    noPort.firstPort = 0;
    refused(noPort);
}

}  // namespace
}  // namespace dev::core::test
