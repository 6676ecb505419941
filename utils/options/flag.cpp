#include "utils/options/flag.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>
#include <cctype>
#include <iostream>
#include <vector>

#include "build_info.h"
#include "utils/file_system.h"

namespace dev::utils {

namespace fs = boost::filesystem;
namespace po = boost::program_options;

uint16_t tcpPort = 0;
uint16_t udpPort = 0;
bool genVote = false;
bool http = false;
uint16_t httpPort = 0;
std::string httpAddr;
std::string db;
uint32_t blockTxLimit = 0;
std::string version;

namespace {

po::options_description optionTable() {
    po::options_description options("Options");
    // clang-format off
    options.add_options()
        ("help,h", "Show this help message and exit")
        ("version,v", "Show the version and exit")
        ("genVote", "Generate a Vote Transaction")
        ("tcpPort", po::value<uint16_t>()->default_value(30303), "TCP port")
        ("udpPort", po::value<uint16_t>()->default_value(30303), "UDP port")
        ("dataDir", po::value<std::string>()->default_value(""), "Data dir")
        ("http", "Enable JSON-RPC over HTTP")
        ("httpAddr", po::value<std::string>()->default_value("127.0.0.1"), "HTTP address")
        ("httpPort", po::value<uint16_t>()->default_value(8545), "HTTP port")
        ("db", po::value<std::string>()->default_value("leveldb"),
         "Use the supplied database for the block and state databases. Valid options: leveldb, memorydb")
        ("blockTxLimit", po::value<uint32_t>()->default_value(8192), "Block max transaction limit");
    // clang-format on
    return options;
}

// The library reads "-1" as an unsigned number by wrapping it round (to
// 65535 for a port); a number option must start with a digit.
void rejectSignedNumbers(const po::parsed_options& parsed) {
    static const char* const numeric[] = {"tcpPort", "udpPort", "httpPort", "blockTxLimit"};
    for (const po::option& option : parsed.options) {
        if (std::find(std::begin(numeric), std::end(numeric), option.string_key) ==
            std::end(numeric))
            continue;
        for (const std::string& value : option.value) {
            if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) {
                po::invalid_option_value error(value);
                error.set_option_name("--" + option.string_key);
                throw error;
            }
        }
    }
}

}  // namespace

void setVersion() {
    version = std::string("Korvalith Version: 0.0.1\n") + "Build Time: " + NODE_BUILD_TIME + "\n" +
              "Build Type: Release\n" + "Git Branch: dev\n" +
              "Git Commit Hash: " + NODE_BUILD_COMMIT + "\n" + "RPC: Supported\n" +
              "Crypto Library: OpenSSL\n" + "TESTS: Unsupported\n" + "TOOL: Unsupported";
}

int init_flags(int argc, const char* const argv[]) {
    const po::options_description options = optionTable();
    po::variables_map values;
    fs::path dataDir;
    // Everything is parsed and checked before any setting changes, so a bad
    // command line leaves the settings as they were.
    try {
        // argv[0] is the program; a command line may even lack it.
        const std::vector<std::string> arguments(argc > 1 ? argv + 1 : argv,
                                                 argc > 1 ? argv + argc : argv);
        // No positional arguments: a stray word is an error, not ignored.
        const po::positional_options_description none;
        const po::parsed_options parsed =
            po::command_line_parser(arguments).options(options).positional(none).run();
        rejectSignedNumbers(parsed);
        po::store(parsed, values);
        po::notify(values);
        if (values.count("help")) {
            std::cout << options << std::endl;
            return -1;
        }
        if (values.count("version")) {
            std::cout << version << std::endl;
            return -1;
        }
        const std::string given = values["dataDir"].as<std::string>();
        // A directory that does not exist yet is fine: it is created later.
        dataDir = given.empty() ? core::getDefaultDataDir("korvalith")
                                : fs::weakly_canonical(fs::absolute(given));
    } catch (const std::exception& error) {
        LOG(ERROR) << "Error: " << error.what();
        return -1;
    }
    tcpPort = values["tcpPort"].as<uint16_t>();
    udpPort = values["udpPort"].as<uint16_t>();
    core::setDataDir(dataDir);
    http = values.count("http") > 0;
    httpPort = values["httpPort"].as<uint16_t>();
    httpAddr = values["httpAddr"].as<std::string>();
    db = values["db"].as<std::string>();
    genVote = values.count("genVote") > 0;
    blockTxLimit = values["blockTxLimit"].as<uint32_t>();
    return 0;
}

}  // namespace dev::utils
