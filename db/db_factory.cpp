#include "db/db_factory.h"

#include <glog/logging.h>

#include <utility>

#include "db/db_exceptions.h"
#include "db/level_db.h"
#include "db/memory_db.h"

namespace dev::db {

DBFactory::DBFactory(DatabaseKind kind, DatabasePaths paths)
    : m_kind(kind), m_paths(std::move(paths)) {}

DBFactory::~DBFactory() {
    LOG(INFO) << "Closing blockchain DB";
    blocksDB.reset();
    extrasDB.reset();
}

void DBFactory::create() {
    switch (m_kind) {
        case DatabaseKind::LevelDB:
            LOG(INFO) << "Open database, type: LevelDB, path: " << m_paths.rootPath();
            // A failed open leaves the member being filled empty, not stale.
            // Its error says why on one line (errorLine); whoever builds the
            // node reports it.
            blocksDB.reset();
            blocksDB = std::make_unique<LevelDB>(m_paths.blocksPath());
            extrasDB.reset();
            extrasDB = std::make_unique<LevelDB>(m_paths.extrasPath());
            return;
        case DatabaseKind::MemoryDB:
            LOG(INFO) << "Open database, type: MemoryDB";
            blocksDB = std::make_unique<MemoryDB>();
            extrasDB = std::make_unique<MemoryDB>();
            return;
        default:
            // Empty stores would only fail later, when the ledger uses them.
            BOOST_THROW_EXCEPTION(core::InvalidDatabaseKind()
                                  << core::tag_comment("no store for database kind: " +
                                                       std::to_string(static_cast<int>(m_kind))));
    }
}

DatabaseKind DBFactory::getDatabaseKindByName(const std::string& name) {
    for (const auto& entry : dbKindsTable) {
        if (name == entry.name) return entry.kind;
    }
    BOOST_THROW_EXCEPTION(core::InvalidDatabaseKind()
                          << core::tag_comment("invalid database name supplied: " + name));
}

void DBFactory::setDatabaseKindByName(const std::string& name) {
    m_kind = getDatabaseKindByName(name);
}

bool DBFactory::isDiskDatabase() const {
    return static_cast<int>(m_kind) < 2;
}

}  // namespace dev::db
