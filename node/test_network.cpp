/*
 * Builds and starts a five-node test network on loopback. The first four keys sign the genesis
 * votes, and the genesis names the first four nodes as boot nodes. Each chosen node gets one
 * Client on consecutive ports, with HTTP on for the first four only. startTestNetwork checks the
 * settings, sets the global block transaction limit, then builds and starts the nodes one by one.
 * TestNetwork owns the keys and the nodes, and stops every node before releasing them.
 */
#include "node/test_network.h"

#include <glog/logging.h>

#include <stdexcept>
#include <string>

#include "chain/genesis.h"
#include "chain/vote.h"
#include "crypto/gkey.h"
#include "p2p/discovery/node.h"
#include "utils/bytes.h"
#include "utils/hex.h"
#include "utils/options/flag.h"
#include "utils/timestamp.h"

namespace dev::core {

namespace {

constexpr int c_nodes = 5;
constexpr int c_sealers = 4;
constexpr int32_t c_slotSeconds = 4;
constexpr uint32_t c_blockTxLimit = 8192;

void checkSettings(const TestNetworkSettings& settings, const TestNetworkKeys& keys) {
    if (settings.kind != db::DatabaseKind::MemoryDB && settings.dataRoot.empty())
        // Client would put every node in the one default data directory.
        throw std::invalid_argument("a disk store needs a data root for the test network");
    // The last node uses firstPort + 4, so 65531 is the highest accepted first port and 65532 is
    // rejected.
    if (settings.firstPort == 0 || settings.firstPort > 65535 - (c_nodes - 1))
        throw std::invalid_argument("first TCP port out of range: " +
                                    std::to_string(settings.firstPort));
    // Only the first four nodes get HTTP ports, so the highest accepted first HTTP port is 65532.
    if (settings.firstHttpPort == 0 || settings.firstHttpPort > 65535 - (c_sealers - 1))
        throw std::invalid_argument("first HTTP port out of range: " +
                                    std::to_string(settings.firstHttpPort));
    // Rejects out-of-range indexes and duplicates such as {1, 1}.
    std::vector<bool> seen(c_nodes, false);
    for (const int node : settings.nodes) {
        if (node < 0 || node >= c_nodes || seen[node])
            throw std::invalid_argument("node " + std::to_string(node) +
                                        " is not one of 0 to 4 or is given twice");
        seen[node] = true;
    }
    if (keys.keys.size() != c_nodes || keys.votes.size() != c_sealers)
        throw std::invalid_argument("the test network needs five keys and four votes");
}

// Gives a zero parent hash, zero extra data and four-second slots; callers fill in the votes, key
// and boot nodes.
Genesis genesisTemplate(uint64_t timestamp) {
    Genesis genesis;
    const std::string zero64 = "0x" + std::string(64, '0');
    genesis.meta.timestamp = timestamp;
    genesis.meta.slotSeconds = c_slotSeconds;
    genesis.meta.extraData = zero64;
    genesis.meta.parentHash = utils::bytes<32>(zero64);
    return genesis;
}

}  // namespace

// Nodes are released in the body, before the keys member they point into is destroyed; each Client
// keeps a key it does not own.
TestNetwork::~TestNetwork() {
    stop();
    nodes.clear();
}

void TestNetwork::stop() {
    for (auto& node : nodes) node->stop();
}

void initTestNetworkLogging() {
    google::InitGoogleLogging("benchmark_sync");
    FLAGS_stderrthreshold = 0;
    FLAGS_logtostderr = true;
    FLAGS_colorlogtostderr = true;
}

// The time now plus the given seconds, passed through its hex text form and parsed back, so it
// matches what the timestamp parser yields.
uint64_t genesisTimestampIn(uint64_t seconds) {
    return utils::secondTimestampHexStrToUint64(
        utils::uint64ToHex(utils::nowSecondTimestamp() + seconds, true));
}

// Five random keys; each of the first four signs one vote.
TestNetworkKeys freshTestNetworkKeys() {
    TestNetworkKeys made;
    for (int i = 0; i < c_nodes; ++i) {
        made.keys.emplace_back(crypto::newKey());
        made.keys.back()->randomInit();
    }
    for (int i = 0; i < c_sealers; ++i)
        made.votes.push_back(std::make_shared<Vote>(made.keys[i].get(), "1"));
    return made;
}

std::shared_ptr<Block> testNetworkGenesisBlock(uint64_t genesisTimestamp,
                                               const TestNetworkKeys& keys) {
    Genesis genesis = genesisTemplate(genesisTimestamp);
    genesis.meta.votes = keys.votes;
    // The genesis hash does not depend on the key that hashes it.
    genesis.key = keys.keys.at(0).get();
    return genesis.toGenesisBlock();
}

// Checks whether the TCP range [firstPort, firstPort + 5) and the HTTP range [firstHttpPort,
// firstHttpPort + 4) intersect. For example, 30303 and 30307 overlap, while 30303 and 30308 do
// not.
bool testNetworkPortsOverlap(uint16_t firstPort, uint16_t firstHttpPort) {
    return firstHttpPort < firstPort + c_nodes && firstPort < firstHttpPort + c_sealers;
}

// A root of /data and node 2 give /data/node2.
boost::filesystem::path testNetworkNodeDir(const boost::filesystem::path& dataRoot, int node) {
    return dataRoot / ("node" + std::to_string(node));
}

TestNetwork startTestNetwork(const TestNetworkSettings& settings) {
    return startTestNetwork(settings, freshTestNetworkKeys());
}

TestNetwork startTestNetwork(const TestNetworkSettings& settings, TestNetworkKeys keys) {
    checkSettings(settings, keys);
    Genesis genesis = genesisTemplate(settings.genesisTimestamp);
    genesis.meta.votes = std::move(keys.votes);
    // Set before any Client is built, because Client's default block transaction limit reads this
    // global.
    utils::blockTxLimit = c_blockTxLimit;

    TestNetwork network;
    network.keys = std::move(keys.keys);
    // All five node ids map to their TCP ports, even when only some nodes are chosen.
    for (int i = 0; i < c_nodes; ++i)
        network.ports[p2p::Node::calculateNodeID(*network.keys[i]).toString(false)] =
            settings.firstPort + i;
    for (int i = 0; i < c_sealers; ++i) {
        // Written out by hand: the discovery port is always spelled out, even
        // for 30303, where calculateEnodeID would leave it away.
        const std::string port = std::to_string(settings.firstPort + i);
        // Each boot node's discovery port equals its TCP port, matching the Clients, which use one
        // port for both.
        genesis.meta.bootNodes.push_back("enode://" +
                                         network.keys[i]->getPublicKey().toString(false) +
                                         "@127.0.0.1:" + port + "?discport=" + port);
    }

    std::vector<int> chosen = settings.nodes;
    // An empty choice starts all five nodes.
    if (chosen.empty())
        for (int j = 0; j < c_nodes; ++j) chosen.push_back(j);
    for (const int j : chosen) {
        // Each node gets a copy signed with its own key.
        Genesis copy = genesis;
        copy.key = network.keys[j].get();
        const auto port = static_cast<uint16_t>(settings.firstPort + j);
        // The chain directory is named after the genesis block, the same for
        // all five, so each node needs a root of its own.
        const boost::filesystem::path dataDir = settings.kind == db::DatabaseKind::MemoryDB
                                                    ? boost::filesystem::path()
                                                    : testNetworkNodeDir(settings.dataRoot, j);
        auto node =
            std::make_shared<Client>(port, port, j < c_sealers, "127.0.0.1",
                                     static_cast<uint16_t>(settings.firstHttpPort + j),
                                     network.keys[j].get(), "", dataDir, copy, settings.kind);
        // Each node is started before the next is built. If a later node throws, the local
        // network's destructor stops and releases the nodes already started.
        node->start_network(false);
        network.nodes.push_back(std::move(node));
    }
    return network;
}

}  // namespace dev::core
