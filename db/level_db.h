#pragma once

#include <leveldb/db.h>
#include <leveldb/options.h>

#include <boost/filesystem/path.hpp>
#include <memory>
#include <string>

#include "db/database_face.h"

namespace dev::db {

// A store on an on-disk LevelDB database, keys ordered bytewise. Every
// LevelDB status other than success is thrown as DatabaseError with
// tag_dbStatusCode and tag_dbStatusString (and tag_path when opening).
// Thread safety: no lock of its own; LevelDB's database object accepts
// reads, writes and batch commits from many threads at once, each commit is
// atomic, and a forEach walk sees the pairs as they were when it began.
class LevelDB : public DatabaseFace {
public:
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
    // the database there; a failed open throws DatabaseError with the path.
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

private:
    std::unique_ptr<leveldb::DB> m_db;
    leveldb::ReadOptions m_readOptions;
    leveldb::WriteOptions m_writeOptions;
};

}  // namespace dev::db
