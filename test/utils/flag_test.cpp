/*
 * Tests init_flags, the command-line parser that writes into global settings (ports, HTTP,
 * database, block limit) and the core data directory. parse supplies a program name ahead of each
 * argument list. setSentinels and expectSentinels fill and check every setting with values that
 * differ from the defaults, so a test can tell whether a parse wrote anything. The fixture points
 * HOME at a fixed path, which makes the default data directory predictable, and puts HOME and the
 * data directory back afterwards. The cases cover defaults, stored values, data-dir resolution,
 * rejected input, help, version and the banner's layout.
 */
#include "utils/options/flag.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "test/support/temp_dir.h"
#include "utils/file_system.h"

namespace dev::utils {
namespace {

namespace fs = boost::filesystem;
using dev::test::TempDir;

// The vector is taken by value, so inserting the program name leaves the caller's list alone; the
// count passed includes that inserted name.
int parse(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "korvalith");
    return init_flags(static_cast<int>(arguments.size()), arguments.data());
}

// Puts known values into every setting so a test can see which changed.
void setSentinels() {
    // Each value differs from its default in NoArgumentsGiveTheDefaults (http true against false,
    // tcpPort 1 against 30303), so a parse that resets a setting shows up.
    tcpPort = 1;
    udpPort = 2;
    genVote = true;
    http = true;
    httpPort = 3;
    httpAddr = "sentinel";
    db = "sentinel";
    blockTxLimit = 4;
    core::setDataDir("/sentinel");
}

// Used after parses that must fail or exit early: every setting setSentinels wrote has to come
// back unchanged.
void expectSentinels() {
    EXPECT_EQ(tcpPort, 1);
    EXPECT_EQ(udpPort, 2);
    EXPECT_TRUE(genVote);
    EXPECT_TRUE(http);
    EXPECT_EQ(httpPort, 3);
    EXPECT_EQ(httpAddr, "sentinel");
    EXPECT_EQ(db, "sentinel");
    EXPECT_EQ(blockTxLimit, 4u);
    EXPECT_EQ(core::getDataDir(), fs::path("/sentinel"));
}

class FlagTest : public testing::Test {
protected:
    // Runs before every test: the saved HOME is written back in TearDown.
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) m_home = home;
        ::setenv("HOME", "/home/u", 1);
        // Sends glog output to standard error, where ParseErrorsChangeNoSetting looks for the
        // "Error: " text.
        FLAGS_logtostderr = true;
        // Fills the global version text that the version and banner tests compare against.
        setVersion();
    }
    void TearDown() override {
        ::setenv("HOME", m_home.c_str(), 1);
        // Clears the data directory so the next test cannot see this one's value.
        core::setDataDir(fs::path());
    }

private:
    std::string m_home;
};

TEST_F(FlagTest, NoArgumentsGiveTheDefaults) {
    // Sentinels first, so each expected default proves the parse assigned it rather than left a
    // value that happened to match.
    setSentinels();
    ASSERT_EQ(parse({}), 0);
    EXPECT_EQ(tcpPort, 30303);
    EXPECT_EQ(udpPort, 30303);
    EXPECT_EQ(httpPort, 8545);
    EXPECT_EQ(httpAddr, "127.0.0.1");
    EXPECT_EQ(db, "leveldb");
    EXPECT_EQ(blockTxLimit, 8192u);
    EXPECT_FALSE(http);
    EXPECT_FALSE(genVote);
    // With HOME set to /home/u in SetUp, the default is a dot-directory under it.
    EXPECT_EQ(core::getDataDir(), fs::path("/home/u/.korvalith"));

    // Also checks that a program name alone, and even a count of zero, parse without error.
    const char* bare[] = {"korvalith"};
    EXPECT_EQ(init_flags(1, bare), 0);
    EXPECT_EQ(init_flags(0, bare), 0);
}

TEST_F(FlagTest, EveryOptionIsStored) {
    // Upper limits: 65535 fits a 16-bit port and 4294967295 a 32-bit limit; both "--opt value" and
    // "--opt=value" forms are used.
    ASSERT_EQ(parse({"--http", "--genVote", "--db", "memorydb", "--tcpPort", "65535", "--udpPort=0",
                     "--httpPort", "1", "--httpAddr", "0.0.0.0", "--blockTxLimit", "4294967295"}),
              0);
    EXPECT_TRUE(http);
    EXPECT_TRUE(genVote);
    EXPECT_EQ(db, "memorydb");
    EXPECT_EQ(tcpPort, 65535);
    EXPECT_EQ(udpPort, 0);
    EXPECT_EQ(httpPort, 1);
    EXPECT_EQ(httpAddr, "0.0.0.0");
    EXPECT_EQ(blockTxLimit, 4294967295u);

    // The database name is not checked against the options listed in help.
    ASSERT_EQ(parse({"--db", "nosuchstore"}), 0);  // stored unchecked
    EXPECT_EQ(db, "nosuchstore");
}

// The working directory is moved into a fresh temp dir so relative paths resolve against it; it is
// moved back at the end.
TEST_F(FlagTest, DataDirIsMadeAbsoluteAndCanonicalWithoutExisting) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // Canonical form of the temp dir, since the system temp path may itself pass through a
    // symlink.
    const fs::path here = fs::canonical(dir.path());
    const struct {
        const char* given;
        fs::path expected;
    } cases[] = {
        {"not/yet", here / "not" / "yet"},
        {"./a/../b", here / "b"},
        {".", here},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(parse({"--dataDir", c.given}), 0) << c.given;
        EXPECT_EQ(core::getDataDir(), c.expected) << c.given;
    }
    // The nonexistent "not/yet" was accepted above, yet no directory was made.
    EXPECT_FALSE(fs::exists(here / "not"));  // parsing creates nothing
    ASSERT_EQ(parse({"--dataDir", "/abs/new"}), 0);
    EXPECT_EQ(core::getDataDir(), fs::path("/abs/new"));
    fs::current_path(previous);
}

TEST_F(FlagTest, ParseErrorsChangeNoSetting) {
    // Each case must return -1: 70000 and 65536 exceed a 16-bit port, -1 is negative, " 5" has a
    // leading blank, 4294967296 is one past 32 bits, a value is missing, an option is unknown, or
    // a stray word follows. In the mixed case the valid --tcpPort 1000 after the unknown option is
    // not applied either.
    const std::vector<std::vector<const char*>> cases = {
        {"--tcpPort", "70000"},
        {"--tcpPort=-1"},
        {"--blockTxLimit= 5"},
        {"--udpPort", "port"},
        {"--httpPort", "65536"},
        {"--blockTxLimit", "4294967296"},
        {"--tcpPort"},
        {"--nosuchoption"},
        {"--http", "--nosuchoption", "--tcpPort", "1000"},
        {"--dataDir", "/x", "stray"},
    };
    for (const auto& arguments : cases) {
        setSentinels();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // The first argument names the failing case in the output.
        EXPECT_EQ(parse(arguments), -1) << arguments[0];
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string log = testing::internal::GetCapturedStderr();
        // The error goes to standard error; standard output must stay empty.
        EXPECT_NE(log.find("Error: "), std::string::npos) << arguments[0];
        EXPECT_EQ(out, "");
        expectSentinels();
    }
}

// Help returns -1 like an error but prints the table to standard output; with --version also
// given, help wins and no banner is printed.
TEST_F(FlagTest, HelpPrintsTheOptionTable) {
    const std::vector<std::vector<const char*>> cases = {
        {"-h"}, {"--help"}, {"--version", "--help"}};
    for (const auto& arguments : cases) {
        setSentinels();
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse(arguments), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        // rfind at position 0 tests that the output starts with the heading.
        EXPECT_EQ(out.rfind("Options:\n", 0), 0u) << out;
        for (const char* line :
             {"  -h [ --help ]", "Show this help message and exit", "  -v [ --version ]",
              "Show the version and exit", "  --genVote ", "Generate a Vote Transaction",
              "  --tcpPort arg (=30303)", "  --udpPort arg (=30303)", "  --dataDir arg", "Data dir",
              "  --http ", "Enable JSON-RPC over HTTP", "  --httpAddr arg (=127.0.0.1)",
              "  --httpPort arg (=8545)", "  --db arg (=leveldb)",
              "Valid options: leveldb, memorydb", "  --blockTxLimit arg (=8192)",
              "Block max transaction limit"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
        std::istringstream lines(out);
        // Every line of the table must fit in 80 columns.
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
        EXPECT_EQ(out.find("Korvalith Version"), std::string::npos);
        expectSentinels();
    }
}

TEST_F(FlagTest, VersionPrintsTheBanner) {
    for (const char* option : {"-v", "--version"}) {
        setSentinels();
        testing::internal::CaptureStdout();
        EXPECT_EQ(parse({option}), -1);
        // Exactly the banner plus one newline, nothing else.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), version + "\n");
        expectSentinels();
    }
}

TEST_F(FlagTest, BannerHasNineLines) {
    ASSERT_FALSE(version.empty());
    // The banner carries no newline of its own; the version option adds the only one.
    EXPECT_NE(version.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream text(version);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u) << version;
    const std::string expected[] = {"Korvalith Version: 0.0.1",
                                    "",
                                    "Build Type: Release",
                                    "Git Branch: dev",
                                    "",
                                    "RPC: Supported",
                                    "Crypto Library: OpenSSL",
                                    "TESTS: Unsupported",
                                    "TOOL: Unsupported"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!expected[i].empty()) {
            EXPECT_EQ(lines[i], expected[i]);
        }
    }
    // "Build Time: " + eight digits (#), a blank, hh:mm:ss, a blank, a zone.
    const std::string time = "Build Time: ######## ##:##:## ";
    // Strictly longer, so at least one character of the zone follows the pattern.
    ASSERT_GT(lines[1].size(), time.size()) << lines[1];
    for (std::size_t k = 0; k < time.size(); ++k) {
        const char c = lines[1][k];
        EXPECT_TRUE(time[k] == '#' ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                   : c == time[k])
            << lines[1];
    }
    // No blank after the pattern: the zone is one word.
    EXPECT_EQ(lines[1].find(' ', time.size()), std::string::npos) << lines[1];

    const std::string commit = "Git Commit Hash: ";
    // Exactly forty lowercase hex digits follow the prefix.
    ASSERT_EQ(lines[4].size(), commit.size() + 40) << lines[4];
    EXPECT_EQ(lines[4].rfind(commit, 0), 0u);
    EXPECT_EQ(lines[4].find_first_not_of("0123456789abcdef", commit.size()), std::string::npos)
        << lines[4];
}

}  // namespace
}  // namespace dev::utils
