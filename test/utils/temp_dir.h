#pragma once

#include <boost/filesystem.hpp>
#include <string>

namespace dev::utils {

// A fresh directory under the system temporary directory, removed with
// everything in it when the object dies.
class TempDir {
public:
    TempDir()
        : m_path(boost::filesystem::temp_directory_path() /
                 boost::filesystem::unique_path("utils-test-%%%%-%%%%-%%%%")) {
        boost::filesystem::create_directories(m_path);
    }
    ~TempDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const boost::filesystem::path& path() const { return m_path; }

private:
    boost::filesystem::path m_path;
};

}  // namespace dev::utils
