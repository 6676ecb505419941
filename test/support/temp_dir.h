#pragma once

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>

namespace dev::test {

// A fresh directory from mkdtemp under the system temporary directory,
// removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "korvalith-test") {
        std::string pattern =
            (boost::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }

    const boost::filesystem::path& path() const { return m_path; }

private:
    boost::filesystem::path m_path;
};

}  // namespace dev::test
