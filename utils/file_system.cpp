/*
 * Keeps the process-wide data directory and IPC path in two file-local paths that the setters fill
 * and the getters read, and builds the derived paths from them and the user's home directory,
 * computing paths only.
 */
#include "utils/file_system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace dev::core {

namespace fs = boost::filesystem;

namespace {

const std::string c_defaultName = "korvalith";
const std::string c_ipcFileName = "korvalith.ipc";

fs::path s_dataDir;
fs::path s_ipcPath;

// Returns a reference either to the constant or to the caller's string, so the result lives only
// as long as name.
const std::string& orDefault(const std::string& name) {
    return name.empty() ? c_defaultName : name;
}

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    // sysconf may report no bound, so a fixed buffer size is used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // A zero return with found null means the user id has no entry, so both are checked.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return found->pw_dir;
    }
    return "/";
}

}  // namespace

void setDataDir(const fs::path& path) {
    s_dataDir = path;
}

void setIpcPath(const fs::path& path) {
    s_ipcPath = path;
}

fs::path getIpcPath() {
    // A path ending in korvalith.ipc gives its directory; any other path, empty included, comes
    // back as set.
    if (s_ipcPath.filename() != c_ipcFileName) return s_ipcPath;
    return s_ipcPath.parent_path();
}

fs::path getDefaultDataDir(const std::string& name) {
    return fs::path(homeDirectory()) / ("." + orDefault(name));
}

fs::path getDataDir(const std::string& name) {
    // Only the default name uses the set directory: getDataDir("other") stays ~/.other after
    // setDataDir.
    if (orDefault(name) == c_defaultName && !s_dataDir.empty()) return s_dataDir;
    return getDefaultDataDir(name);
}

fs::path getKeystoreDir(const std::string& name) {
    return getDataDir(name) / "keystore";
}

fs::path appendToFilename(const fs::path& path, const std::string& suffix) {
    // "/a/.." with ".tmp" becomes "/a/../.tmp".
    if (path.filename_is_dot() || path.filename_is_dot_dot()) return path / suffix;
    return path.parent_path() / (path.filename().string() + suffix);
}

}  // namespace dev::core
