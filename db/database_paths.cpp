/*
 * Lays out one chain's database directories under a data directory, keyed by its genesis hash.
 */
#include "db/database_paths.h"

namespace dev::db {

// The member order matters: m_chainPath is declared before the three store paths, so it is set
// before they are built from it.
DatabasePaths::DatabasePaths(const boost::filesystem::path& rootPath,
                             const utils::bytes<32>& genesisHash)
    : m_rootPath(rootPath),
      m_chainPath(rootPath / genesisHash.toString(false).substr(0, 8)),
      m_blocksPath(m_chainPath / "blocks"),
      m_txPath(m_chainPath / "transactions"),
      m_extrasPath(m_chainPath / "extras") {}

}  // namespace dev::db
