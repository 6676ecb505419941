#pragma once

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>

#include "db/database_face.h"
#include "db/database_kind.h"
#include "db/database_paths.h"
#include "db/db_exceptions.h"

namespace dev::db {

// Picks the store implementation by kind and opens a chain's two databases,
// "blocks" (every ledger key) and "extras" (opened alongside, left empty),
// and owns them. Used by one thread while the node is built; the stores it
// opens say themselves how they may be shared. Not copyable.
class DBFactory {
public:
    // Records both; opens nothing.
    DBFactory(DatabaseKind kind, DatabasePaths paths);
    DBFactory(const DBFactory&) = delete;
    DBFactory& operator=(const DBFactory&) = delete;
    // Logs "Closing blockchain DB", then closes blocksDB, then extrasDB.
    ~DBFactory();

    // Opens the stores of the kind, replacing (and closing) any open ones. A
    // kind with no store throws InvalidDatabaseKind; a store that cannot be
    // opened throws its DatabaseError (errorLine says why) and leaves its
    // member empty.
    void create();

    // The kind named exactly (case-sensitive) in dbKindsTable; any other name
    // throws InvalidDatabaseKind.
    static DatabaseKind getDatabaseKindByName(const std::string& name);
    // Sets the kind by name; an unknown name throws and leaves it unchanged.
    void setDatabaseKindByName(const std::string& name);
    void setDatabaseKind(DatabaseKind kind) { m_kind = kind; }
    DatabaseKind databaseKind() const { return m_kind; }
    // True for the kinds below MemoryDB.
    bool isDiskDatabase() const;
    // The root (data) directory.
    boost::filesystem::path databasePath() const { return m_paths.rootPath(); }
    const DatabasePaths& paths() const { return m_paths; }

    // Empty until create.
    std::unique_ptr<DatabaseFace> blocksDB;
    std::unique_ptr<DatabaseFace> extrasDB;

private:
    DatabaseKind m_kind;
    DatabasePaths m_paths;
};

}  // namespace dev::db
