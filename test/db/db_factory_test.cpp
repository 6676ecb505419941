// Store factory, name table and database paths.
#include "db/db_factory.h"

#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "db/level_db.h"
#include "db/memory_db.h"
#include "test/support/log_capture.h"
#include "test/support/temp_dir.h"

namespace dev::db {
namespace {

namespace fs = boost::filesystem;

// 0x followed by 64 hex digits, which fill 32 bytes. The chain directory is named after the first
// eight digits, 1a2b3c4d.
const utils::bytes<32> genesisHash("0x1a2b3c4d" + std::string(56, 'e'));

using dev::test::LogCapture;

// Lines logged exactly as `line`.
int exactly(const LogCapture& log, const std::string& line) {
    // Counts only lines that are equal to line, so a longer line that merely contains it is not
    // counted.
    const auto lines = log.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

TEST(DatabasePaths, JoinsRootWithFirstEightHexDigits) {
    struct Case {
        std::string root, chain;
    } cases[] = {{"/data", "/data/1a2b3c4d"},
                 {"/data/", "/data/1a2b3c4d"},
                 {"", "1a2b3c4d"},
                 {"rel/dir", "rel/dir/1a2b3c4d"}};
    for (const auto& c : cases) {
        DatabasePaths paths(c.root, genesisHash);
        EXPECT_EQ(paths.rootPath().string(), c.root);
        EXPECT_EQ(paths.chainPath().string(), c.chain);
        EXPECT_EQ(paths.blocksPath().string(), c.chain + "/blocks");
        EXPECT_EQ(paths.txPath().string(), c.chain + "/transactions");
        EXPECT_EQ(paths.extrasPath().string(), c.chain + "/extras");
    }
}

TEST(DBFactory, NameTable) {
    ASSERT_EQ(dbKindsTable.size(), 2u);
    EXPECT_EQ(dbKindsTable[0].kind, DatabaseKind::LevelDB);
    EXPECT_STREQ(dbKindsTable[0].name, "leveldb");
    EXPECT_EQ(dbKindsTable[1].kind, DatabaseKind::MemoryDB);
    EXPECT_STREQ(dbKindsTable[1].name, "memorydb");
    EXPECT_EQ(static_cast<int>(DatabaseKind::LevelDB), 0);
    // The enum values are fixed and skip 1. The table lists only the two kinds that have names.
    EXPECT_EQ(static_cast<int>(DatabaseKind::MemoryDB), 2);

    EXPECT_EQ(DBFactory::getDatabaseKindByName("leveldb"), DatabaseKind::LevelDB);
    EXPECT_EQ(DBFactory::getDatabaseKindByName("memorydb"), DatabaseKind::MemoryDB);

    DBFactory factory(DatabaseKind::MemoryDB, DatabasePaths("", genesisHash));
    // Every one of these names is refused, because matching is exact and byte for byte: different
    // case, a trailing space, empty, a NUL inside (8 bytes), a digit.
    for (const std::string& name : std::vector<std::string>{"LevelDB", "memoryDB", "leveldb ", "",
                                                            std::string("leveldb\0", 8), "1"}) {
        try {
            factory.setDatabaseKindByName(name);
            ADD_FAILURE() << "accepted " << name;
        } catch (const core::InvalidDatabaseKind& e) {
            // The comment tag keeps the whole name, NUL included. what() is compared only up to
            // the NUL.
            const std::string* comment = boost::get_error_info<core::tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, "invalid database name supplied: " + name);
            // what() is C text: it ends at a NUL inside the name.
            EXPECT_NE(std::string(e.what()).find("invalid database name supplied: " +
                                                 std::string(name.c_str())),
                      std::string::npos);
        }
        // A refused name leaves the earlier kind in place.
        EXPECT_EQ(factory.databaseKind(), DatabaseKind::MemoryDB);
    }
    factory.setDatabaseKindByName("leveldb");
    EXPECT_EQ(factory.databaseKind(), DatabaseKind::LevelDB);
}

TEST(DBFactory, DiskKinds) {
    DBFactory factory(DatabaseKind::LevelDB, DatabasePaths("/data", genesisHash));
    // databasePath is the root path as given, not the chain path.
    EXPECT_EQ(factory.databasePath(), fs::path("/data"));
    for (auto [kind, disk] :
         {std::pair{DatabaseKind::LevelDB, true}, std::pair{DatabaseKind::OtherDisk, true},
          std::pair{DatabaseKind::MemoryDB, false}}) {
        factory.setDatabaseKind(kind);
        EXPECT_EQ(factory.isDiskDatabase(), disk) << static_cast<int>(kind);
    }
}

TEST(DBFactory, MemoryKindOpensTwoIndependentStores) {
    LogCapture log;
    {
        DBFactory factory(DatabaseKind::MemoryDB, DatabasePaths("/nowhere", genesisHash));
        EXPECT_FALSE(factory.blocksDB);
        factory.create();
        ASSERT_TRUE(factory.blocksDB && factory.extrasDB);
        EXPECT_NE(dynamic_cast<MemoryDB*>(factory.blocksDB.get()), nullptr);
        factory.blocksDB->insert("k", "v");
        // blocksDB and extrasDB are separate stores, so a key written to one is absent from the
        // other.
        EXPECT_FALSE(factory.extrasDB->exists("k"));
        EXPECT_EQ(exactly(log, "Open database, type: MemoryDB"), 1);
        EXPECT_EQ(exactly(log, "Closing blockchain DB"), 0);
    }
    // The memory kind never touches the paths it was given.
    EXPECT_FALSE(fs::exists("/nowhere"));
    EXPECT_EQ(exactly(log, "Closing blockchain DB"), 1);
}

TEST(DBFactory, LevelKindOpensBlocksAndExtrasUnderTheChain) {
    test::TempDir dir;
    // The data directory does not exist yet, so create must make it and its parents.
    const DatabasePaths paths(dir.path() / "data", genesisHash);
    LogCapture log;
    {
        DBFactory factory(DatabaseKind::LevelDB, paths);
        factory.create();
        EXPECT_NE(dynamic_cast<LevelDB*>(factory.blocksDB.get()), nullptr);
        factory.blocksDB->insert("k", "v");
        EXPECT_FALSE(factory.extrasDB->exists("k"));
        // Opening again closes the stores first, so the locks do not clash.
        factory.create();
        // The second create reopens the same directories, so the key written before it is still
        // there.
        EXPECT_EQ(factory.blocksDB->lookup("k"), "v");
    }
    EXPECT_TRUE(fs::is_directory(paths.blocksPath()));
    EXPECT_TRUE(fs::is_directory(paths.extrasPath()));
    // Only blocks and extras are created; the transactions path is left alone.
    EXPECT_FALSE(fs::exists(paths.txPath()));
    std::ostringstream quoted;
    // Writing a boost path to a stream quotes it, and the log line uses that form.
    quoted << paths.rootPath();
    EXPECT_EQ(exactly(log, "Open database, type: LevelDB, path: " + quoted.str()), 2);
    // Two opens are logged, but "Closing blockchain DB" appears once, when the factory is
    // destroyed. The close inside the second create does not log it.
    EXPECT_EQ(exactly(log, "Closing blockchain DB"), 1);
}

TEST(DBFactory, KindWithoutStoreIsRefused) {
    // A kind with no store, whether a named one or an out-of-range 7, throws and leaves both
    // members null.
    for (auto kind : {DatabaseKind::OtherDisk, static_cast<DatabaseKind>(7)}) {
        DBFactory factory(kind, DatabasePaths("", genesisHash));
        EXPECT_THROW(factory.create(), core::InvalidDatabaseKind);
        EXPECT_FALSE(factory.blocksDB || factory.extrasDB);
    }
}

TEST(DBFactory, FailedOpenLeavesMemberEmpty) {
    test::TempDir dir;
    const DatabasePaths paths(dir.path(), genesisHash);
    // Holding the blocks store open keeps its lock, so the factory's open fails. blocksDB must
    // then stay null rather than keep a broken store.
    LevelDB holder(paths.blocksPath());
    DBFactory factory(DatabaseKind::LevelDB, paths);
    EXPECT_THROW(factory.create(), DatabaseError);
    EXPECT_FALSE(factory.blocksDB);
}

}  // namespace
}  // namespace dev::db
