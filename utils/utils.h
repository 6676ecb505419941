#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>
#include <string>

namespace dev::utils {

// Whole-file helpers for key files, store directories and the status report.
// They share no state; two threads writing one file get no protection from
// each other, but each write replaces the file whole (see writeFile).

// True at once when path is an existing directory; otherwise creates it with
// every missing parent and returns whether a directory was created. A failed
// creation logs an ERROR line and returns false. An error reading the status
// of the path itself, other than its absence, throws filesystem_error.
bool makeDir(const boost::filesystem::path& path);

// The whole content of the file, byte for byte; empty when the file cannot be
// opened or read.
std::string readFile(const boost::filesystem::path& path);

// Replaces the file with exactly text (no line end added), atomically: the
// text goes to a fresh temporary file in the same directory, created with
// mode (narrowed by the umask, never widened), which is then renamed over
// path. A reader sees the old file or the new one, never a part; a symbolic
// link at path is replaced, not followed. Returns true only when the text was
// written, flushed, closed and put in place; otherwise logs an ERROR line,
// leaves any old file unchanged and returns false.
bool writeFile(const boost::filesystem::path& path, const std::string& text, mode_t mode = 0666);

// Writes all of text to fd, resuming after short writes and signals; false
// on any failure.
bool writeAll(int fd, const std::string& text);

}  // namespace dev::utils
