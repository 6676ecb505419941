#include "db/level_db.h"

#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>

#include <boost/filesystem/exception.hpp>

#include "db/batch_check.h"
#include "db/db_exceptions.h"
#include "utils/utils.h"

namespace dev::db {
namespace {

// A batch over LevelDB's own, which keeps insertions and removals in the
// order they are staged.
class LevelDBWriteBatch : public WriteBatchFace {
public:
    void insert(const std::string& key, const std::string& value) override {
        m_batch.Put(key, value);
    }
    void kill(const std::string& key) override { m_batch.Delete(key); }

    leveldb::WriteBatch& batch() { return m_batch; }

private:
    leveldb::WriteBatch m_batch;
};

// Bits per key of the bloom filter every table carries.
constexpr int c_bloomBitsPerKey = 10;

// One policy for every store of the process, never freed: a store may
// still be closing while the process exits.
const leveldb::FilterPolicy* bloomFilter() {
    static const leveldb::FilterPolicy* const policy =
        leveldb::NewBloomFilterPolicy(c_bloomBitsPerKey);
    return policy;
}

DatabaseStatus toDatabaseStatus(const leveldb::Status& status) {
    if (status.IsNotFound()) return DatabaseStatus::NotFound;
    if (status.IsCorruption()) return DatabaseStatus::Corruption;
    if (status.IsIOError()) return DatabaseStatus::IOError;
    return DatabaseStatus::Unknown;
}

// Throws a failed status as DatabaseError; the path is attached when given.
void checkStatus(const leveldb::Status& status, const boost::filesystem::path& path = {}) {
    if (status.ok()) return;
    DatabaseError error;
    error << tag_dbStatusCode(toDatabaseStatus(status)) << tag_dbStatusString(status.ToString());
    if (!path.empty()) error << core::tag_path(path.string());
    BOOST_THROW_EXCEPTION(error);
}

}  // namespace

leveldb::ReadOptions LevelDB::defaultReadOptions() {
    leveldb::ReadOptions options;
    // Damaged bytes on disk are refused instead of served as records.
    options.verify_checksums = true;
    return options;
}

leveldb::WriteOptions LevelDB::defaultWriteOptions() {
    leveldb::WriteOptions options;
    // A block once passed on must survive a power loss.
    options.sync = true;
    return options;
}

leveldb::Options LevelDB::defaultDBOptions() {
    leveldb::Options options;
    options.create_if_missing = true;
    options.max_open_files = 256;
    // A damaged log refuses the open instead of dropping its records quietly.
    options.paranoid_checks = true;
    // Most lookups of the transaction index are for hashes that are not
    // there: the filter answers them without reading a table.
    options.filter_policy = bloomFilter();
    return options;
}

LevelDB::LevelDB(const boost::filesystem::path& path, leveldb::ReadOptions readOptions,
                 leveldb::WriteOptions writeOptions, leveldb::Options dbOptions)
    : m_readOptions(readOptions), m_writeOptions(writeOptions) {
    // LevelDB creates only the last directory itself. A failure here shows
    // up as the open's own error, which carries the path, so that a store
    // that cannot be opened always throws DatabaseError.
    try {
        utils::makeDir(path);
    } catch (const boost::filesystem::filesystem_error&) {
    }
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(dbOptions, path.string(), &db);
    m_db.reset(db);
    checkStatus(status, path);
}

LevelDB::~LevelDB() = default;

std::string LevelDB::lookup(const std::string& key) const {
    std::string value;
    const leveldb::Status status = m_db->Get(m_readOptions, key, &value);
    if (status.IsNotFound()) return std::string();
    checkStatus(status);
    return value;
}

bool LevelDB::exists(const std::string& key) const {
    std::string value;
    const leveldb::Status status = m_db->Get(m_readOptions, key, &value);
    if (status.IsNotFound()) return false;
    checkStatus(status);
    return true;
}

void LevelDB::insert(const std::string& key, const std::string& value) {
    checkStatus(m_db->Put(m_writeOptions, key, value));
}

void LevelDB::kill(const std::string& key) {
    checkStatus(m_db->Delete(m_writeOptions, key));
}

std::unique_ptr<WriteBatchFace> LevelDB::createWriteBatch() const {
    return std::make_unique<LevelDBWriteBatch>();
}

void LevelDB::commit(std::unique_ptr<WriteBatchFace> batch) {
    auto& levelBatch = batchOfKind<LevelDBWriteBatch>(batch.get(), "LevelDB");
    checkStatus(m_db->Write(m_writeOptions, &levelBatch.batch()));
}

void LevelDB::forEach(Visitor visitor) const {
    std::unique_ptr<leveldb::Iterator> it(m_db->NewIterator(m_readOptions));
    if (!it) BOOST_THROW_EXCEPTION(DatabaseError() << core::tag_comment("null iterator"));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        if (!visitor(it->key().ToString(), it->value().ToString())) return;
    }
    checkStatus(it->status());
}

}  // namespace dev::db
