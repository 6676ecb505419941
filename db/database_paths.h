#pragma once

#include <boost/filesystem/path.hpp>

#include "utils/bytes.h"

namespace dev::db {

// The directories of one chain's databases under a data directory:
//   root/<first 8 hex digits of the genesis hash>/{blocks,transactions,extras}
// Joined with the path library's rule: one separator between parts, none in
// front when root is empty. Intentionally copyable.
class DatabasePaths {
public:
    DatabasePaths(const boost::filesystem::path& rootPath, const utils::bytes<32>& genesisHash);

    const boost::filesystem::path& rootPath() const { return m_rootPath; }
    const boost::filesystem::path& chainPath() const { return m_chainPath; }
    const boost::filesystem::path& blocksPath() const { return m_blocksPath; }
    // Laid out but never opened.
    const boost::filesystem::path& txPath() const { return m_txPath; }
    const boost::filesystem::path& extrasPath() const { return m_extrasPath; }

private:
    boost::filesystem::path m_rootPath;
    boost::filesystem::path m_chainPath;
    boost::filesystem::path m_blocksPath;
    boost::filesystem::path m_txPath;
    boost::filesystem::path m_extrasPath;
};

}  // namespace dev::db
