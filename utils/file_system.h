#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace dev::core {

// The process-wide data directory and IPC path, and the paths derived from
// them. Both are empty until set; they are set once at start-up, before any
// node runs, and only read afterwards (no lock). None of these functions
// touches the file system. A name that is empty stands for "korvalith".

void setDataDir(const boost::filesystem::path& path);
void setIpcPath(const boost::filesystem::path& path);

// The IPC path, or the directory holding it when its last element is
// "korvalith.ipc".
boost::filesystem::path getIpcPath();

// The home directory joined with "." + name. The home directory is $HOME when
// set and not empty, else the password database's entry for the real user id
// when it has a non-empty one, else "/".
boost::filesystem::path getDefaultDataDir(const std::string& name = "korvalith");

// The data directory when name is "korvalith" and one was set, otherwise
// getDefaultDataDir(name).
boost::filesystem::path getDataDir(const std::string& name = "korvalith");

// getDataDir(name) / "keystore".
boost::filesystem::path getKeystoreDir(const std::string& name = "korvalith");

// path + suffix on its last element (/a/b.json, ".tmp" -> /a/b.json.tmp); a
// path ending in "." or ".." gets the suffix as a new element instead.
boost::filesystem::path appendToFilename(const boost::filesystem::path& path,
                                         const std::string& suffix);

}  // namespace dev::core
