/*
 * Tests the path helpers: the default data directory derived from HOME, the data directory and IPC
 * path set by hand, and appending a suffix to a file name. HomeEnvironment saves HOME, lets a test
 * set or unset it, then restores it and clears the set data directory and IPC path, so no test
 * leaks into the next.
 */
#include "utils/file_system.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace dev::core {
namespace {

namespace fs = boost::filesystem;

// Sets or unsets HOME for one test and puts back what was there.
class HomeEnvironment {
public:
    HomeEnvironment() {
        if (const char* home = std::getenv("HOME")) m_saved = home;
    }
    ~HomeEnvironment() {
        if (m_saved) {
            ::setenv("HOME", m_saved->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        // Empty paths undo setDataDir and setIpcPath, so later tests see the defaults again.
        setDataDir(fs::path());
        setIpcPath(fs::path());
    }
    void set(const char* home) {
        if (home) {
            ::setenv("HOME", home, 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    std::optional<std::string> m_saved;
};

// The home expected when HOME is empty or unset: the current user's password database entry, or
// "/" when that entry or its directory is missing or empty.
fs::path passwordHome() {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') return "/";
    return entry->pw_dir;
}

TEST(FileSystemTest, DefaultDataDirFollowsHome) {
    HomeEnvironment environment;
    const struct {
        const char* home;
        fs::path expected;
    } cases[] = {
        {"/home/u", "/home/u/.korvalith"},
        {"", passwordHome() / ".korvalith"},
        {nullptr, passwordHome() / ".korvalith"},
    };
    for (const auto& c : cases) {
        environment.set(c.home);
        EXPECT_EQ(getDefaultDataDir("korvalith"), c.expected) << (c.home ? c.home : "(unset)");
        // An empty name maps to the same directory as "korvalith", and so does the keystore below
        // it.
        EXPECT_EQ(getDefaultDataDir(""), c.expected);
        EXPECT_EQ(getKeystoreDir(), c.expected / "keystore");
    }
    environment.set("/home/u");
    EXPECT_EQ(getDefaultDataDir("other"), fs::path("/home/u/.other"));
}

// A set data directory replaces only the default name: "korvalith" and "" follow it, while "other"
// stays under HOME.
TEST(FileSystemTest, DataDirOnlyForTheDefaultName) {
    HomeEnvironment environment;
    environment.set("/home/u");
    EXPECT_EQ(getDataDir(), fs::path("/home/u/.korvalith"));
    setDataDir("/srv/node");
    EXPECT_EQ(getDataDir("korvalith"), fs::path("/srv/node"));
    EXPECT_EQ(getDataDir(""), fs::path("/srv/node"));
    EXPECT_EQ(getKeystoreDir(), fs::path("/srv/node/keystore"));
    EXPECT_EQ(getDataDir("other"), fs::path("/home/u/.other"));
    EXPECT_EQ(getKeystoreDir("other"), fs::path("/home/u/.other/keystore"));
}

TEST(FileSystemTest, IpcPathAndFilenameSuffix) {
    HomeEnvironment environment;
    // A set path ending in korvalith.ipc yields its directory; any other file is returned whole;
    // empty stays empty.
    const std::pair<fs::path, fs::path> ipc[] = {
        {"/run/x/korvalith.ipc", "/run/x"}, {"/run/x/other.ipc", "/run/x/other.ipc"}, {"", ""}};
    for (const auto& [set, expected] : ipc) {
        setIpcPath(set);
        EXPECT_EQ(getIpcPath(), expected) << set;
    }

    // The suffix joins the last name's text, except after "." or "..", where it becomes a new
    // component: "/a/." with "x" gives "/a/./x".
    const struct {
        fs::path path;
        std::string suffix;
        fs::path expected;
    } append[] = {
        {"/a/b.json", ".tmp", "/a/b.json.tmp"},
        {"/a/.", "x", "/a/./x"},
        {"/a/..", "x", "/a/../x"},
        {"b", "-1", "b-1"},
    };
    for (const auto& c : append)
        EXPECT_EQ(appendToFilename(c.path, c.suffix), c.expected) << c.path;
}

}  // namespace
}  // namespace dev::core
