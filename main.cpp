// The test network: five nodes in one process on the loopback address, their
// chains in memory. The first four are the genesis sealers, the boot nodes of
// all five and serve JSON-RPC; the status report is written at once and
// every five seconds. SIGINT or SIGTERM stops it (core/network_program.h).
#include "db/database_kind.h"
#include "node/network_program.h"
#include "node/status_report.h"
#include "node/test_network.h"
#include "utils/free_heap.h"
#include "utils/options/flag.h"
#include "utils/stop_signals.h"

namespace {

constexpr uint16_t c_firstPort = 30303;
constexpr uint16_t c_firstHttpPort = 8545;
constexpr uint64_t c_genesisDelay = 15;

}  // namespace

int main(int, char**) {
    using namespace dev;
    utils::tuneHeapForNode();
    // Before any thread starts, so that only the program takes the signals.
    utils::StopSignals signals;
    core::initTestNetworkLogging();

    core::TestNetworkSettings settings;
    settings.kind = db::DatabaseKind::MemoryDB;
    settings.firstPort = c_firstPort;
    settings.firstHttpPort = c_firstHttpPort;
    settings.genesisTimestamp = core::genesisTimestampIn(c_genesisDelay);
    utils::setVersion();

    return core::runTestNetwork(signals, settings, core::freshTestNetworkKeys(),
                                core::c_statusReportPath);
}
