// The test network as its programs run it, in a child process: what an
// operator sees when it cannot start, and how it stops on SIGTERM.

#include "node/network_program.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test/support/child_process.h"
#include "test/support/eventually.h"
#include "test/support/file_text.h"
#include "test/support/free_port.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
namespace ip = boost::asio::ip;

// The settings of a network on free ports, its genesis far enough away
// that nothing is sealed while the test runs.
TestNetworkSettings freeNetwork() {
    TestNetworkSettings settings;
    settings.firstPort = dev::test::freePortRun(5);
    settings.firstHttpPort = dev::test::freePortRun(4);
    settings.genesisTimestamp = genesisTimestampIn(600);
    return settings;
}

// Runs the network in a child, as a program's main does.
dev::test::ChildProcess program(const TestNetworkSettings& settings, const fs::path& report,
                                const fs::path& errors) {
    return dev::test::ChildProcess(
        [settings, report] {
            utils::StopSignals signals;
            return runTestNetwork(signals, settings, freshTestNetworkKeys(), report);
        },
        errors);
}

using dev::test::linesWith;

// The port of node 2 that another program holds, if any.
enum class Taken { None, Tcp, Udp, JsonRpc };

struct StartFailure {
    const char* name;
    Taken taken;
    // Makes node 2 fail; returns what its one line must say.
    std::function<std::string(TestNetworkSettings&, const fs::path& dir)> arrange;
};

void PrintTo(const StartFailure& c, std::ostream* out) {
    *out << c.name;
}

class ProgramStartFailure : public ::testing::TestWithParam<StartFailure> {};

// One line naming what failed and what to check, status 1, no abort, no
// stack trace, and the report of whatever else runs left alone.
TEST_P(ProgramStartFailure, IsOneLineAndStatusOne) {
    dev::test::TempDir dir;
    TestNetworkSettings settings = freeNetwork();
    boost::asio::io_context io;
    ip::tcp::acceptor tcp(io);
    ip::udp::socket udp(io);
    const std::string says = GetParam().arrange(settings, dir.path());
    const auto peerPort = static_cast<uint16_t>(settings.firstPort + 2);
    switch (GetParam().taken) {
        case Taken::Tcp:
            tcp.open(ip::tcp::v4());
            tcp.bind({ip::address_v4::any(), peerPort});
            tcp.listen();
            break;
        case Taken::Udp:
            udp.open(ip::udp::v4());
            udp.bind({ip::address_v4::any(), peerPort});
            break;
        case Taken::JsonRpc:
            tcp.open(ip::tcp::v4());
            tcp.bind(
                {ip::address_v4::loopback(), static_cast<uint16_t>(settings.firstHttpPort + 2)});
            tcp.listen();
            break;
        case Taken::None:
            break;
    }
    const fs::path report = dir.path() / "report.json";
    const fs::path errors = dir.path() / "errors";
    auto child = program(settings, report, errors);
    const auto status = child.wait(60s);
    const std::string text = dev::test::fileText(errors);
    ASSERT_TRUE(status) << "still running:\n" << text;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n" << text;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << text;
    const auto failure = linesWith(text, "The test network did not start: ");
    ASSERT_EQ(failure.size(), 1u) << text;
    EXPECT_NE(failure.front().find(says), std::string::npos) << failure.front();
    for (const char* crash : {"terminate called", "Check failure", "*** ", "Aborted", "FATAL"})
        EXPECT_TRUE(linesWith(text, crash).empty()) << crash << " in:\n" << text;
    EXPECT_FALSE(fs::exists(report));
}

INSTANTIATE_TEST_SUITE_P(
    Program, ProgramStartFailure,
    ::testing::Values(StartFailure{"TcpPortTaken", Taken::Tcp,
                                   [](TestNetworkSettings& s, const fs::path&) {
                                       return "uses TCP port " + std::to_string(s.firstPort + 2);
                                   }},
                      StartFailure{"UdpPortTaken", Taken::Udp,
                                   [](TestNetworkSettings& s, const fs::path&) {
                                       return "uses UDP port " + std::to_string(s.firstPort + 2);
                                   }},
                      // Nodes 0 and 1 serve JSON-RPC by then and must stop too.
                      StartFailure{"JsonRpcPortTaken", Taken::JsonRpc,
                                   [](TestNetworkSettings& s, const fs::path&) {
                                       return "Cannot listen for JSON-RPC on TCP port " +
                                              std::to_string(s.firstHttpPort + 2);
                                   }},
                      StartFailure{"DataDirectoryAFile", Taken::None,
                                   [](TestNetworkSettings& s, const fs::path& dir) {
                                       s.kind = db::DatabaseKind::LevelDB;
                                       s.dataRoot = dir / "root";
                                       fs::create_directories(s.dataRoot);
                                       const fs::path file = testNetworkNodeDir(s.dataRoot, 2);
                                       std::ofstream(file.string()) << "x";
                                       return file.string() + " is not a directory";
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGTERM: a line when the stop starts and one when it ends, within the
// bound, status 0, and a last report that says the network stopped.
TEST(ProgramStop, SigtermStopsWithinTheBoundAndSaysSoInTheReport) {
    dev::test::TempDir dir;
    const TestNetworkSettings settings = freeNetwork();
    const fs::path report = dir.path() / "report.json";
    const fs::path errors = dir.path() / "errors";
    auto child = program(settings, report, errors);
    ASSERT_TRUE(dev::test::eventually([&] { return fs::exists(report); }, 60s))
        << dev::test::fileText(errors);
    // Sessions up, so that the stop has peers to leave.
    std::this_thread::sleep_for(3s);

    const auto signalled = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    const auto status = child.wait(c_stopLimit + 10s);
    const auto took = std::chrono::steady_clock::now() - signalled;
    const std::string text = dev::test::fileText(errors);
    ASSERT_TRUE(status) << "still running:\n" << text;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << text;
    EXPECT_LT(took, c_stopLimit);
    EXPECT_EQ(linesWith(text, "Stopping the test network on SIGTERM").size(), 1u) << text;
    EXPECT_EQ(linesWith(text, "The test network stopped in ").size(), 1u) << text;

    Json::Value last;
    ASSERT_TRUE(Json::Reader().parse(dev::test::fileText(report), last)) << "no report";
    ASSERT_EQ(last.size(), 5u) << last.toStyledString();
    for (int i = 0; i < 5; ++i) {
        const Json::Value& node = last[std::to_string(settings.firstPort + i)];
        EXPECT_TRUE(node["stopped"].asBool()) << last.toStyledString();
        EXPECT_TRUE(node["connected"].isArray()) << last.toStyledString();
        EXPECT_TRUE(node.isMember("inKadTable")) << last.toStyledString();
    }
}

}  // namespace
}  // namespace dev::core::test
