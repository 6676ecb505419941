// The test network of the delivered program on the LevelDB store, for soak
// runs (bench/soak.sh) where the chain must live on disk so that memory
// growth shows a leak rather than the chain itself:
//   bench_soak_network --data DIR [--tcp-base PORT] [--http-base PORT]
//     --data DIR        data root, required; node i keeps its chain in
//                       DIR/node<i>. Created when missing; refused when it
//                       is not an empty directory, so nothing is overwritten.
//     --tcp-base PORT   node i listens on PORT + i, TCP and UDP (30303)
//     --http-base PORT  JSON-RPC of the four sealers on 127.0.0.1:PORT + i (8545)
// Logs like the delivered program, writes no status report, and runs until
// killed (SIGTERM or SIGINT end the process).
#include <glog/logging.h>

#include <boost/filesystem.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "core/test_network.h"
#include "db/database_kind.h"
#include "utils/flag.h"

namespace {

namespace fs = boost::filesystem;
namespace po = boost::program_options;

constexpr uint64_t c_genesisDelay = 15;

// Empty when the directory may take the network's stores, else why not.
std::string unusableDataRoot(const fs::path& root) {
    boost::system::error_code error;
    const fs::file_status status = fs::status(root, error);
    if (status.type() == fs::file_not_found) return std::string();
    if (error) return error.message();
    if (!fs::is_directory(status)) return "not a directory";
    if (!fs::is_empty(root, error)) return "not empty";
    return error ? error.message() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    po::options_description options("bench_soak_network options");
    std::string dataRoot;
    uint16_t tcpBase = 0;
    uint16_t httpBase = 0;
    options.add_options()("help", "this text")(
        "data", po::value<std::string>(&dataRoot)->required(),
        "data root, an empty or missing directory; node i uses DIR/node<i>")(
        "tcp-base", po::value<uint16_t>(&tcpBase)->default_value(30303),
        "TCP and UDP port of node 0, then one port per node")(
        "http-base", po::value<uint16_t>(&httpBase)->default_value(8545),
        "JSON-RPC port of node 0, then one port per sealer");
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        if (values.count("help")) {
            std::cout << options << '\n';
            return 0;
        }
        po::notify(values);
    } catch (const po::error& error) {
        std::cerr << error.what() << '\n' << options << '\n';
        return 2;
    }
    const std::string unusable = unusableDataRoot(dataRoot);
    if (!unusable.empty()) {
        std::cerr << "data root " << dataRoot << " cannot be used: " << unusable << '\n';
        return 2;
    }

    dev::core::initTestNetworkLogging();

    using namespace dev;
    core::TestNetworkSettings settings;
    settings.kind = db::DatabaseKind::LevelDB;
    settings.dataRoot = fs::absolute(dataRoot);
    settings.firstPort = tcpBase;
    settings.firstHttpPort = httpBase;
    settings.genesisTimestamp = core::genesisTimestampIn(c_genesisDelay);
    utils::setVersion();

    try {
        // Runs for the process lifetime: the nodes use it until it ends.
        const core::TestNetwork network = core::startTestNetwork(settings);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } catch (const std::exception& error) {
        LOG(ERROR) << "test network did not start: " << error.what();
        return 1;
    }
}
