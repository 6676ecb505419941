// The test network: five nodes in one process on the loopback address. The
// first four are the genesis sealers, the boot nodes of all five and serve
// JSON-RPC; every five seconds the connectivity report is rewritten. Runs
// until killed.
#include <chrono>
#include <thread>

#include "core/status_report.h"
#include "core/test_network.h"
#include "db/database_kind.h"
#include "utils/options/flag.h"

namespace {

constexpr uint16_t c_firstPort = 30303;
constexpr uint16_t c_firstHttpPort = 8545;
constexpr uint64_t c_genesisDelay = 15;

}  // namespace

int main(int, char**) {
    dev::core::initTestNetworkLogging();

    using namespace dev;
    core::TestNetworkSettings settings;
    settings.kind = db::DatabaseKind::MemoryDB;
    settings.firstPort = c_firstPort;
    settings.firstHttpPort = c_firstHttpPort;
    settings.genesisTimestamp = core::genesisTimestampIn(c_genesisDelay);
    utils::setVersion();

    // Runs for the process lifetime: the nodes use it until it ends.
    const core::TestNetwork network = core::startTestNetwork(settings);

    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        core::writeStatusReport(core::c_statusReportPath, network.nodes, network.ports);
    }
}
