/*
 * Provides whole-file helpers. makeDir ensures that a directory exists, and readFile reads a file
 * whole. writeFile replaces a file atomically: it writes through writeAll into an exclusively
 * created temporary file beside the target, then syncs and closes it and renames it over the
 * target. After the temporary file exists, each failure unlinks it, so no temporary file is left
 * behind.
 */
#include "utils/utils.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <unistd.h>

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utils/rando.h"

namespace dev::utils {

namespace fs = boost::filesystem;

bool makeDir(const fs::path& path) {
    // An existing directory returns true here, before create_directories is called, because that
    // call would report false for it.
    if (fs::is_directory(path)) return true;
    boost::system::error_code error;
    const bool created = fs::create_directories(path, error);
    if (error) {
        LOG(ERROR) << "Create directory " << path << " failed, error: " << error.message();
        return false;
    }
    return created;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::in | std::ios::binary);
    if (!in.is_open()) return std::string();
    std::ostringstream content;
    content << in.rdbuf();
    // bad() catches a read error partway through the file; reaching the end of the file never sets
    // it.
    if (in.bad()) return std::string();
    return content.str();
}

bool writeAll(int fd, const std::string& text) {
    const char* next = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        // An interrupted write has written nothing, so it is retried.
        if (written < 0 && errno == EINTR) continue;
        // No progress on a regular file means it cannot take more.
        if (written <= 0) return false;
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

namespace {

// Creates a temporary file beside target, exclusively (O_EXCL never follows
// or reuses an existing name), and returns its descriptor, or -1.
int createTemporary(const fs::path& target, mode_t mode, fs::path& temporary) {
    static std::atomic<unsigned long> counter{0};
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 16; ++attempt) {
        // For example, target keys/node.key with pid 42 and counter 0 gives keys/.node.key.42.0.<8
        // hex digits>.tmp; the pid and counter keep the names apart, and an EEXIST collision draws
        // a new name.
        temporary =
            dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                   std::to_string(counter++) + "." + rando.generateRandomHexString(32) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    const fs::path name = path.filename();
    boost::system::error_code statusError;
    // symlink_status does not follow a link, so a link that points to a directory is still
    // replaced; a missing path reads as not a directory, and its error is ignored.
    const bool isDirectory = fs::symlink_status(path, statusError).type() == fs::directory_file;
    if (name.empty() || name == "." || name == ".." || isDirectory) {
        LOG(ERROR) << "Unable to open file: " << path;
        return false;
    }
    fs::path temporary;
    const int fd = createTemporary(path, mode, temporary);
    if (fd < 0) {
        LOG(ERROR) << "Unable to open file: " << path;
        return false;
    }
    // The data must be on disk before the rename makes it the file, or a
    // crash could leave an empty file in place of the old one.
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    // errno is saved here, before close, because close may overwrite it.
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    const int closeErrno = errno;
    if (!written || !closed) {
        ::unlink(temporary.c_str());
        LOG(ERROR) << (written ? "Unable to close file: " : "Unable to write file: ") << path
                   << ", error: " << std::strerror(written ? closeErrno : writeErrno);
        return false;
    }
    // rename replaces path in one step only within one file system, which is why the temporary
    // file is placed beside the target.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        LOG(ERROR) << "Unable to replace file: " << path
                   << ", error: " << std::strerror(renameErrno);
        return false;
    }
    return true;
}

}  // namespace dev::utils
