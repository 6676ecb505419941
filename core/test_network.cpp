/*
 * Builds a local test network of five nodes, the first four of them genesis sealers, all on
 * 127.0.0.1. startTestNetwork checks the settings, fills a genesis template, makes a random key
 * per node and maps each node ID to its TCP port, then gives every node its own genesis copy and
 * starts it. TCP ports run from firstPort and HTTP ports from firstHttpPort, one per node index.
 * The destructor stops every node before releasing them.
 */
#include "core/test_network.h"

#include <glog/logging.h>

#include <stdexcept>
#include <string>

#include "core/genesis.h"
#include "core/vote.h"
#include "crypto/gkey.h"
#include "p2p/node.h"
#include "utils/bytes.h"
#include "utils/flag.h"
#include "utils/hex.h"
#include "utils/timestamp.h"

namespace dev::core {

namespace {

constexpr int c_nodes = 5;
constexpr int c_sealers = 4;
constexpr int32_t c_slotSeconds = 4;
constexpr uint32_t c_blockTxLimit = 8192;

void checkSettings(const TestNetworkSettings& settings) {
    if (settings.kind != db::DatabaseKind::MemoryDB && settings.dataRoot.empty())
        // Client would put every node in the one default data directory.
        throw std::invalid_argument("a disk store needs a data root for the test network");
    // The last node listens on firstPort + 4, which must not pass 65535: 65531 is accepted, 65532
    // refused.
    if (settings.firstPort == 0 || settings.firstPort > 65535 - (c_nodes - 1))
        throw std::invalid_argument("first TCP port out of range: " +
                                    std::to_string(settings.firstPort));
    if (settings.firstHttpPort == 0 || settings.firstHttpPort > 65535 - (c_sealers - 1))
        throw std::invalid_argument("first HTTP port out of range: " +
                                    std::to_string(settings.firstHttpPort));
}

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

// Each node is stopped before the list is cleared, so none is destroyed while still running.
TestNetwork::~TestNetwork() {
    for (auto& node : nodes) node->stop();
    nodes.clear();
}

void initTestNetworkLogging() {
    google::InitGoogleLogging("benchmark_sync");
    // A threshold of 0 sends every severity to stderr.
    FLAGS_stderrthreshold = 0;
    FLAGS_logtostderr = true;
    FLAGS_colorlogtostderr = true;
}

// The current second time stamp plus `seconds`, passed through its hex string form and back.
uint64_t genesisTimestampIn(uint64_t seconds) {
    return utils::secondTimestampHexStrToUint64(
        utils::uint64ToHex(utils::nowSecondTimestamp() + seconds, true));
}

TestNetwork startTestNetwork(const TestNetworkSettings& settings) {
    checkSettings(settings);
    Genesis genesis = genesisTemplate(settings.genesisTimestamp);
    // Set before any Client below is built.
    utils::blockTxLimit = c_blockTxLimit;

    TestNetwork network;
    for (int i = 0; i < c_nodes; ++i) {
        network.keys.emplace_back(crypto::newKey());
        network.keys.back()->randomInit();
        // Keyed by node ID, so node i's port is firstPort + i.
        network.ports[p2p::Node::calculateNodeID(*network.keys.back()).toString(false)] =
            settings.firstPort + i;
    }
    // Only the first four keys vote in genesis, each with vote "1"; their boot entries use the
    // same port for TCP and discovery.
    for (int i = 0; i < c_sealers; ++i) {
        const std::string port = std::to_string(settings.firstPort + i);
        const auto& key = network.keys[i];
        genesis.meta.votes.push_back(std::make_shared<Vote>(key.get(), "1"));
        genesis.meta.bootNodes.push_back("enode://" + key->getPublicKey().toString(false) +
                                         "@127.0.0.1:" + port + "?discport=" + port);
    }

    for (int j = 0; j < c_nodes; ++j) {
        // Every copy carries the same votes and meta and differs only in its key, so all five
        // nodes share one genesis.
        Genesis copy = genesis;
        copy.key = network.keys[j].get();
        const auto port = static_cast<uint16_t>(settings.firstPort + j);
        // The chain directory is named after the genesis block, the same for
        // all five, so each node needs a root of its own.
        const boost::filesystem::path dataDir =
            settings.kind == db::DatabaseKind::MemoryDB
                ? boost::filesystem::path()
                : settings.dataRoot / ("node" + std::to_string(j));
        // j < c_sealers makes nodes 0 to 3 sealers and node 4 a plain node; a memory store gets an
        // empty data path.
        auto node =
            std::make_shared<Client>(port, port, j < c_sealers, "127.0.0.1",
                                     static_cast<uint16_t>(settings.firstHttpPort + j),
                                     network.keys[j].get(), "", dataDir, copy, settings.kind);
        node->start_network(false);
        network.nodes.push_back(std::move(node));
    }
    return network;
}

}  // namespace dev::core
