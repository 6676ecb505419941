#pragma once

#include <boost/filesystem/path.hpp>
#include <fstream>
#include <iterator>
#include <string>

namespace dev::test {

// The whole of a small file; empty when it cannot be read.
inline std::string fileText(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace dev::test
