// Runs the real program (the five-node test network on its fixed ports) until
// its status report and its log show the first blocks everywhere (bounded),
// then checks them; and runs it with one of its ports held by another
// program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/eventually.h"
#include "test/support/file_text.h"

namespace {

constexpr char c_report[] = "/tmp/korvalith_test_network.json";
constexpr int c_firstPort = 30303;
constexpr int c_nodes = 5;
constexpr int c_lastHeight = 5;
// Genesis comes 15 s after start and a slot is 4 s: the last height is due
// after about 35 s; a slow machine gets the rest.
constexpr auto c_limit = std::chrono::seconds(150);

// The running program; killed and reaped when this goes, in bounded time.
class Program {
public:
    Program(const char* path, const std::string& log) {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
            execl(path, path, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Program() { stop(); }
    bool running() const { return m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0; }
    // The wait status once the program ended by itself within the limit.
    std::optional<int> endedWithin(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 50 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the log says of each height: who proposed which hash, and which
// hashes each node stored.
struct Heights {
    std::map<int, std::set<std::pair<int, std::string>>> proposals;  // height -> (port, hash)
    std::map<int, std::map<int, std::set<std::string>>> storage;     // height -> port -> hashes
};

// "<port> 🔨 proposed new block, height: <h>, ... hash: ...#<short>…" and
// "<port> 🔗 storage new block height: <h>, ..., hash: ...#<short>…".
Heights readHeights(const std::string& log) {
    static const std::regex proposed(R"((\d+) 🔨 proposed new block, height: (\d+),.*#([0-9a-f]+))");
    static const std::regex stored(R"((\d+) 🔗 storage new block height: (\d+),.*#([0-9a-f]+))");
    Heights heights;
    std::istringstream lines(readAll(log));
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, proposed))
            heights.proposals[std::stoi(m[2])].insert({std::stoi(m[1]), m[3]});
        else if (std::regex_search(line, m, stored))
            heights.storage[std::stoi(m[2])][std::stoi(m[1])].insert(m[3]);
    }
    return heights;
}

// True once the report lists every node with a peer and every node stored
// every height up to the last one.
bool firstBlocksEverywhere(const std::string& log) {
    Json::Value report;
    if (!Json::Reader().parse(readAll(c_report), report) ||
        report.size() != static_cast<unsigned>(c_nodes))
        return false;
    for (int i = 0; i < c_nodes; ++i) {
        const std::string port = std::to_string(c_firstPort + i);
        if (!report.isMember(port) || report[port]["connected"].empty()) return false;
    }
    const Heights heights = readHeights(log);
    for (int height = 2; height <= c_lastHeight; ++height) {
        const auto stored = heights.storage.find(height);
        if (stored == heights.storage.end() ||
            stored->second.size() != static_cast<size_t>(c_nodes))
            return false;
    }
    return true;
}

// A listening TCP socket on 127.0.0.1:port, closed when this goes.
class HeldPort {
public:
    explicit HeldPort(uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Past connections in TIME_WAIT do not stop it; a listener does.
        const int reuse = 1;
        m_held = m_fd >= 0 &&
                 setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
                 bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(m_fd, 1) == 0;
    }
    ~HeldPort() {
        if (m_fd >= 0) close(m_fd);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

using dev::test::linesWith;

// Node 1's JSON-RPC port held by another program: the program does not run
// on without it, but ends at once, naming the port, with status 1.
TEST(NetworkSmoke, HeldJsonRpcPortEndsTheProgramWithOneLine) {
    const std::string log = (boost::filesystem::temp_directory_path() /
                             boost::filesystem::unique_path("korvalith-%%%%%%.log"))
                                .string();
    HeldPort held(8546);
    ASSERT_TRUE(held.held()) << "127.0.0.1:8546 is in use already";
    const auto started = std::chrono::steady_clock::now();
    Program program(NODE_PROGRAM, log);
    const auto status = program.endedWithin(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - started;
    const std::string text = readAll(log);
    boost::filesystem::remove(log);
    ASSERT_TRUE(status) << "still running after 30 s:\n" << text.substr(0, 4000);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n" << text;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << text;
    EXPECT_LT(took, std::chrono::seconds(5));
    const auto failure = linesWith(text, "The test network did not start: ");
    ASSERT_EQ(failure.size(), 1u) << text;
    EXPECT_NE(failure.front().find("JSON-RPC on TCP port 8546"), std::string::npos)
        << failure.front();
    for (const char* crash : {"terminate called", "Check failure", "*** ", "Aborted", "FATAL"})
        EXPECT_TRUE(linesWith(text, crash).empty()) << crash << " in:\n" << text;
}

TEST(NetworkSmoke, FiveNodesConnectAndAgreeOnTheFirstBlocks) {
    const std::string log = (boost::filesystem::temp_directory_path() /
                             boost::filesystem::unique_path("korvalith-%%%%%%.log"))
                                .string();
    boost::filesystem::remove(c_report);
    {
        Program program(NODE_PROGRAM, log);
        const bool reached =
            dev::test::eventually([&] { return !program.running() || firstBlocksEverywhere(log); },
                                  c_limit, std::chrono::milliseconds(500));
        ASSERT_TRUE(program.running()) << readAll(log).substr(0, 4000);
        EXPECT_TRUE(reached) << "no agreement on the first blocks within " << c_limit.count()
                             << " s";
    }

    Json::Value report;
    ASSERT_TRUE(Json::Reader().parse(readAll(c_report), report)) << "no report";
    ASSERT_EQ(report.size(), static_cast<unsigned>(c_nodes));
    for (int i = 0; i < c_nodes; ++i) {
        const std::string port = std::to_string(c_firstPort + i);
        ASSERT_TRUE(report.isMember(port)) << port;
        EXPECT_GT(report[port]["connected"].size(), 0u) << port;
        for (const auto& peer : report[port]["connected"]) {
            EXPECT_GE(peer.asInt(), c_firstPort);
            EXPECT_LT(peer.asInt(), c_firstPort + c_nodes);
        }
    }

    auto [proposals, storage] = readHeights(log);
    boost::filesystem::remove(log);

    for (int height = 2; height <= c_lastHeight; ++height) {
        // The genesis voters propose in their order, one block per height.
        ASSERT_EQ(proposals[height].size(), 1u) << "height " << height;
        const auto& [proposer, hash] = *proposals[height].begin();
        EXPECT_EQ(proposer, c_firstPort + height - 2) << "height " << height;
        for (int i = 0; i < c_nodes; ++i) {
            EXPECT_EQ(storage[height][c_firstPort + i], std::set<std::string>{hash})
                << "height " << height << ", node " << c_firstPort + i;
        }
    }
}

}  // namespace
