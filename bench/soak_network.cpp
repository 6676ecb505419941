// The test network of the delivered program on the LevelDB store, for soak
// and fault runs (bench/soak.sh, bench/fault_run.py, bench/store_fault_run.py)
// where the chain must live on disk and outlive the process:
//   bench_soak_network --data DIR [--tcp-base PORT] [--http-base PORT] [--nodes LIST]
//                      [--report FILE] [--repair] [--memory]
//     --data DIR        data root, required. A missing or empty directory
//                       gets a new network (fresh keys, genesis 15 s from
//                       now); a root written by an earlier run is reopened
//                       with its keys, genesis votes and time and the nodes'
//                       stores (layout in node/test_network_root.h); any
//                       other directory is refused, so nothing is overwritten.
//     --tcp-base PORT   node i listens on PORT + i, TCP and UDP (30303)
//     --http-base PORT  JSON-RPC of the four sealers on 127.0.0.1:PORT + i (8545);
//                       a range that overlaps the --tcp-base one is refused
//     --nodes LIST      the nodes this process runs, comma-separated numbers
//                       from 0 to 4 (all five when absent), so that one
//                       network can span several processes started with the
//                       same --data, --tcp-base and --http-base
//     --memory          the chains in memory, as the delivered program keeps
//                       them (no journal either); the data root then holds
//                       only the keys, genesis votes and time
//     --report FILE     writes the program's status report there (none when
//                       absent): at once, every 5 s and a last one on stopping
//     --repair          runs no network: repairs the stores of the chosen
//                       nodes, which must be stopped (LevelDB's repair, then
//                       the chain made whole; ledger/ledger_repair.h), prints
//                       one line per node with the heights and records lost,
//                       and ends. Started again, each node fetches what it
//                       lacks from its peers.
// Logs like the delivered program. SIGTERM or SIGINT stop the nodes cleanly
// (stores closed) within a few seconds and end the process with status 0; a
// second signal ends it at once; SIGKILL is the crash. A network that cannot start, or a store that
// cannot be repaired, ends it with one line and status 1; bad options with status 2.
#include <glog/logging.h>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <cstdint>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "db/database_kind.h"
#include "db/database_paths.h"
#include "ledger/ledger_repair.h"
#include "node/network_program.h"
#include "node/test_network.h"
#include "node/test_network_root.h"
#include "utils/free_heap.h"
#include "utils/options/flag.h"
#include "utils/stop_signals.h"

namespace {

namespace fs = boost::filesystem;
namespace po = boost::program_options;

constexpr uint64_t c_genesisDelay = 15;
constexpr int c_nodes = 5;
constexpr int c_sealers = 4;

// Empty when the nodes' TCP ports and the sealers' JSON-RPC ports lie
// apart; otherwise the one line that says they do not.
std::string overlappingRanges(uint16_t tcpBase, uint16_t httpBase) {
    if (!dev::core::testNetworkPortsOverlap(tcpBase, httpBase)) return {};
    const int tcpLast = tcpBase + c_nodes - 1;
    const int httpLast = httpBase + c_sealers - 1;
    return "--tcp-base " + std::to_string(tcpBase) + " (TCP and UDP " + std::to_string(tcpBase) +
           "-" + std::to_string(tcpLast) + ") and --http-base " + std::to_string(httpBase) +
           " (JSON-RPC on TCP " + std::to_string(httpBase) + "-" + std::to_string(httpLast) +
           ") overlap: choose port ranges apart";
}

// The node numbers of a --nodes list; false when an item is not one of 0 to
// 4 (the test network refuses a number given twice).
bool parseNodes(const std::string& text, std::vector<int>& nodes) {
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item.size() != 1 || item[0] < '0' || item[0] > '4') return false;
        nodes.push_back(item[0] - '0');
    }
    return !nodes.empty();
}

// Repairs the stores of the chosen nodes (all five when none is chosen); 1
// when one could not be repaired.
int repairStores(const dev::core::TestNetworkRoot& root, const fs::path& dataRoot,
                 std::vector<int> nodes) {
    using namespace dev;
    if (nodes.empty()) nodes = {0, 1, 2, 3, 4};
    const auto genesis = core::testNetworkGenesisBlock(root.genesisTimestamp, root.keys);
    int status = 0;
    for (const int node : nodes) {
        const db::DatabasePaths paths(core::testNetworkNodeDir(dataRoot, node),
                                      genesis->header->getHash());
        if (!fs::exists(paths.blocksPath())) {
            std::cout << "node " << node << ": no store at " << paths.blocksPath().string()
                      << ", nothing to repair" << std::endl;
            continue;
        }
        try {
            const core::LedgerRepair repair = core::repairLedgerStore(genesis, paths);
            std::cout << "node " << node << " (" << paths.blocksPath().string() << "): repaired; "
                      << repair.summary() << std::endl;
        } catch (const std::exception& error) {
            std::cout << "node " << node << ": not repaired: " << core::oneLine(error) << std::endl;
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    dev::utils::tuneHeapForNode();
    po::options_description options("bench_soak_network options");
    std::string dataRoot;
    uint16_t tcpBase = 0;
    uint16_t httpBase = 0;
    std::string nodeList;
    std::string reportPath;
    options.add_options()("help", "this text")(
        "data", po::value<std::string>(&dataRoot)->required(),
        "data root: missing or empty for a new network, or one written by an earlier run")(
        "tcp-base", po::value<uint16_t>(&tcpBase)->default_value(30303),
        "TCP and UDP port of node 0, then one port per node")(
        "http-base", po::value<uint16_t>(&httpBase)->default_value(8545),
        "JSON-RPC port of node 0, then one port per sealer")(
        "nodes", po::value<std::string>(&nodeList),
        "nodes to run, comma-separated numbers 0-4; all five when absent")(
        "report", po::value<std::string>(&reportPath), "write the status report to this file")(
        "repair", "repair the chosen nodes' stores (the nodes stopped) and end")(
        "memory", "chains in memory, as the delivered program keeps them");
    std::vector<int> nodes;
    bool repair = false;
    bool memory = false;
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        if (values.count("help")) {
            std::cout << options << '\n';
            return 0;
        }
        po::notify(values);
        repair = values.count("repair") != 0;
        memory = values.count("memory") != 0;
        if (values.count("nodes") && !parseNodes(nodeList, nodes))
            throw po::error("--nodes takes node numbers 0 to 4, comma-separated: " + nodeList);
    } catch (const po::error& error) {
        std::cerr << error.what() << '\n' << options << '\n';
        return 2;
    }
    if (const std::string overlap = overlappingRanges(tcpBase, httpBase); !overlap.empty()) {
        std::cerr << overlap << '\n';
        return 2;
    }

    using namespace dev;
    // Before any thread starts, so that only the program takes the signals.
    utils::StopSignals signals;
    if (repair && !fs::exists(fs::path(dataRoot) / "network.json")) {
        std::cerr << "data root " << dataRoot << " holds no test network to repair\n";
        return 2;
    }
    core::TestNetworkRoot root;
    const std::string unusable =
        core::openTestNetworkRoot(dataRoot, tcpBase, httpBase, c_genesisDelay, root);
    if (!unusable.empty()) {
        std::cerr << "data root " << dataRoot << " cannot be used: " << unusable << '\n';
        return 2;
    }
    if (repair) return repairStores(root, fs::absolute(dataRoot), nodes);

    core::initTestNetworkLogging();

    core::TestNetworkSettings settings;
    settings.kind = memory ? db::DatabaseKind::MemoryDB : db::DatabaseKind::LevelDB;
    settings.dataRoot = fs::absolute(dataRoot);
    settings.firstPort = tcpBase;
    settings.firstHttpPort = httpBase;
    settings.genesisTimestamp = root.genesisTimestamp;
    settings.nodes = nodes;
    utils::setVersion();
    return core::runTestNetwork(signals, settings, std::move(root.keys), reportPath);
}
