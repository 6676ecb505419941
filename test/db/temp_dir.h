#pragma once

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <stdexcept>
#include <string>

namespace dev::db::test {

// A fresh directory from mkdtemp, removed with everything in it on
// destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (boost::filesystem::temp_directory_path() / "korvalith-db-XXXXXX").string();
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

}  // namespace dev::db::test
