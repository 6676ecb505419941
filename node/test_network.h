#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "chain/block.h"
#include "chain/vote.h"
#include "crypto/key_face.h"
#include "db/database_kind.h"
#include "node/client.h"
#include "node/status_report.h"

namespace dev::core {

// What may differ between runs of the five-node test network.
struct TestNetworkSettings {
    db::DatabaseKind kind = db::DatabaseKind::MemoryDB;
    // For a disk kind, node i keeps its chain under dataRoot/node<i>; must
    // not be empty then. Not used for MemoryDB.
    boost::filesystem::path dataRoot;
    // Node i listens on firstPort + i (TCP and UDP); the four sealers serve
    // JSON-RPC on 127.0.0.1:firstHttpPort + i.
    uint16_t firstPort = 30303;
    uint16_t firstHttpPort = 8545;
    // Seconds since the epoch at which the genesis block starts the slots.
    uint64_t genesisTimestamp = 0;
    // The nodes this process builds and starts, numbers 0 to 4, each once;
    // all five when empty. The others are left to other processes.
    std::vector<int> nodes;
};

// Who the five nodes are: what, with the genesis settings, makes the nodes
// of several processes one network. Move-only.
struct TestNetworkKeys {
    // One per node, in node order.
    std::vector<std::unique_ptr<crypto::KeyFace>> keys;
    // The genesis votes: one by each of nodes 0 to 3, in node order.
    Votes votes;
};

// Five fresh key pairs and the votes of the first four.
TestNetworkKeys freshTestNetworkKeys();

// The running test network. Keys are declared first, so they outlive the
// nodes that use them; the destructor stops every node before any of them
// is destroyed, so no node waits on a peer that is gone. Move-only.
struct TestNetwork {
    TestNetwork() = default;
    TestNetwork(TestNetwork&&) = default;
    TestNetwork& operator=(TestNetwork&&) = delete;
    ~TestNetwork();

    // Stops every node, all of them before any is released; idempotent.
    void stop();

    // All five, also those of nodes that another process runs.
    std::vector<std::unique_ptr<crypto::KeyFace>> keys;
    // The nodes built here, in the order of TestNetworkSettings::nodes.
    std::vector<std::shared_ptr<Client>> nodes;
    // All five.
    PortTable ports;
};

// The logging of the programs that run the test network: glog, as
// "benchmark_sync", every level to standard error, in colour.
void initTestNetworkLogging();

// The genesis time `seconds` from now, in whole seconds.
uint64_t genesisTimestampIn(uint64_t seconds);

// The genesis block of the test network with that genesis time and the
// genesis votes of those keys: the same for every node.
std::shared_ptr<Block> testNetworkGenesisBlock(uint64_t genesisTimestamp,
                                               const TestNetworkKeys& keys);

// Where node i keeps its chain under a data root.
boost::filesystem::path testNetworkNodeDir(const boost::filesystem::path& dataRoot, int node);

// Whether the five nodes' peer ports (firstPort + 0 to 4) and the four
// sealers' JSON-RPC ports (firstHttpPort + 0 to 3), all of them TCP ports,
// share one: such a network cannot start.
bool testNetworkPortsOverlap(uint16_t firstPort, uint16_t firstHttpPort);

// Builds and starts the chosen nodes of the five on the loopback address
// with the given keys: the first four are the genesis sealers (one vote
// each), the boot nodes of all five and serve JSON-RPC. Four-second slots,
// blocks of at most 8192 transactions (also set as the process's block
// transaction limit). Throws std::invalid_argument for a disk kind without a
// data root, ports that run past 65535, node numbers outside 0 to 4 or
// given twice, and keys or votes that are not five and four; and whatever a
// node throws when it cannot bind a peer or JSON-RPC port (p2p::BindError)
// or open its store (db::DatabaseError), once the nodes started before it
// and the node itself have stopped. Call from one thread.
TestNetwork startTestNetwork(const TestNetworkSettings& settings, TestNetworkKeys keys);
// The same with freshTestNetworkKeys().
TestNetwork startTestNetwork(const TestNetworkSettings& settings);

}  // namespace dev::core
