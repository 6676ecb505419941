#pragma once

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "db/database_face.h"

namespace dev::db {

// A store on an on-disk LevelDB database, keys ordered bytewise. Every
// LevelDB status other than success is thrown as DatabaseError with
// tag_dbStatusCode, tag_dbStatusString, tag_path (the store's directory, or
// the table file that LevelDB read when a read meets damage) and
// tag_comment (what failed, and what to do about it); db::errorLine puts
// them on one line.
// Thread safety: LevelDB's database object accepts reads, writes and batch
// commits from many threads at once, each commit is atomic, and a forEach
// walk sees the pairs as they were when it began. A shared lock around
// every operation keeps them off the database while reopen() replaces it.
class LevelDB : public DatabaseFace {
public:
    // Free space below which reopen() keeps the store open for reads rather
    // than close it: opening writes the log into a table of up to the write
    // buffer's size, and a reopen that fails leaves no store to read.
    static constexpr uint64_t c_reopenRoom = 16 * 1024 * 1024;

    // Checksums verified on every read, blocks cached, no snapshot.
    static leveldb::ReadOptions defaultReadOptions();
    // Every write is synced to disk before it returns.
    static leveldb::WriteOptions defaultWriteOptions();
    // Creates a missing database, keeps at most 256 files open, and checks
    // what it reads when opening (paranoid checks): a damaged log refuses
    // the open with a corruption status. A torn last record of the log, as
    // a crash in the middle of a write leaves it, is dropped without error.
    // A compaction that meets a damaged table block fails, and so does
    // every write after it, until the database is repaired.
    // Every table carries a bloom filter, so that the lookup of an absent
    // key seldom reads one.
    static leveldb::Options defaultDBOptions();

    // Creates the directory with its missing parents and opens (or creates)
    // the database there. A failed open throws DatabaseError whose comment
    // says why in an operator's words where that is known: the path is not
    // a directory, is read-only, is in use by another process, is too long,
    // the disk is full, or the store is damaged.
    explicit LevelDB(const boost::filesystem::path& path,
                     leveldb::ReadOptions readOptions = defaultReadOptions(),
                     leveldb::WriteOptions writeOptions = defaultWriteOptions(),
                     leveldb::Options dbOptions = defaultDBOptions());
    // Closes the database.
    ~LevelDB() override;

    std::string lookup(const std::string& key) const override;
    bool exists(const std::string& key) const override;
    void insert(const std::string& key, const std::string& value) override;
    void kill(const std::string& key) override;
    std::unique_ptr<WriteBatchFace> createWriteBatch() const override;
    // Writes the batch atomically; refuses a null batch ("Cannot commit null
    // batch") and one of another kind ("Invalid batch type passed to
    // LevelDB::commit").
    void commit(std::unique_ptr<WriteBatchFace> batch) override;
    // Visits the pairs in ascending bytewise key order. A walk that ends on
    // its own checks the iterator and throws on corruption or I/O errors, so
    // a cut-short walk is never taken for a complete one.
    void forEach(Visitor visitor) const override;
    // Closes the database and opens it again. When the file system has less
    // than c_reopenRoom free, throws instead and leaves the database open.
    // A failed open throws as the constructor does and leaves the store
    // closed: every operation throws until a reopen succeeds.
    void reopen() override;

    // Runs LevelDB's repair on the database at the path (it must not be
    // open): the records of damaged table blocks are dropped, the rest kept.
    // Throws DatabaseError when the repair fails.
    static void repair(const boost::filesystem::path& path);

private:
    // Opens m_db; the caller holds m_access exclusively or is the constructor.
    void open();
    // Throws a failed status of an operation on the open database.
    [[noreturn]] void fail(const leveldb::Status& status, const std::string& key) const;
    // The database, or a throw when a failed reopen left none.
    leveldb::DB& database() const;

    boost::filesystem::path m_path;
    leveldb::Options m_dbOptions;
    mutable std::shared_mutex m_access;
    std::unique_ptr<leveldb::DB> m_db;
    leveldb::ReadOptions m_readOptions;
    leveldb::WriteOptions m_writeOptions;
};

}  // namespace dev::db
