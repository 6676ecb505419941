// The test network: five nodes in one process on the loopback address. The
// first four are the genesis sealers, the boot nodes of all five and serve
// JSON-RPC; every five seconds the connectivity report is rewritten. Runs
// until killed.
#include <glog/logging.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/client.h"
#include "core/genesis.h"
#include "core/status_report.h"
#include "core/vote.h"
#include "crypto/gkey.h"
#include "db/database_kind.h"
#include "p2p/node.h"
#include "utils/bytes.h"
#include "utils/flag.h"
#include "utils/hex.h"
#include "utils/timestamp.h"

namespace {

constexpr int c_nodes = 5;
constexpr int c_sealers = 4;
constexpr uint16_t c_firstPort = 30303;
constexpr uint16_t c_firstHttpPort = 8545;
constexpr uint64_t c_genesisDelay = 15;
constexpr int32_t c_slotSeconds = 4;
constexpr uint32_t c_blockTxLimit = 8192;

}  // namespace

int main(int, char**) {
    google::InitGoogleLogging("benchmark_sync");
    FLAGS_stderrthreshold = 0;
    FLAGS_logtostderr = true;
    FLAGS_colorlogtostderr = true;

    using namespace dev;
    core::Genesis genesis;
    const std::string zero64 = "0x" + std::string(64, '0');
    genesis.meta.timestamp = utils::secondTimestampHexStrToUint64(
        utils::uint64ToHex(utils::nowSecondTimestamp() + c_genesisDelay, true));
    genesis.meta.slotSeconds = c_slotSeconds;
    genesis.meta.extraData = zero64;
    genesis.meta.parentHash = utils::bytes<32>(zero64);

    utils::blockTxLimit = c_blockTxLimit;
    utils::setVersion();

    // Owned for the process lifetime: the nodes use them until it ends.
    std::vector<std::unique_ptr<crypto::KeyFace>> keys;
    core::PortTable ports;
    for (int i = 0; i < c_nodes; ++i) {
        keys.emplace_back(crypto::newKey());
        keys.back()->randomInit();
        ports[p2p::Node::calculateNodeID(*keys.back()).toString(false)] = c_firstPort + i;
    }
    for (int i = 0; i < c_sealers; ++i) {
        const std::string port = std::to_string(c_firstPort + i);
        genesis.meta.votes.push_back(std::make_shared<core::Vote>(keys[i].get(), "1"));
        genesis.meta.bootNodes.push_back("enode://" + keys[i]->getPublicKey().toString(false) +
                                         "@127.0.0.1:" + port + "?discport=" + port);
    }

    std::vector<std::shared_ptr<core::Client>> nodes;
    for (int j = 0; j < c_nodes; ++j) {
        core::Genesis copy = genesis;
        copy.key = keys[j].get();
        const auto port = static_cast<uint16_t>(c_firstPort + j);
        auto node = std::make_shared<core::Client>(
            port, port, j < c_sealers, "127.0.0.1", static_cast<uint16_t>(c_firstHttpPort + j),
            keys[j].get(), "", "", copy, db::DatabaseKind::MemoryDB);
        node->start_network(false);
        nodes.push_back(std::move(node));
    }

    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        core::writeStatusReport(core::c_statusReportPath, nodes, ports);
    }
}
