#include "db/level_db.h"

#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/status.h>
#include <leveldb/write_batch.h>
#include <limits.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <vector>

#include "db/batch_check.h"
#include "db/db_exceptions.h"
#include "utils/utils.h"

namespace dev::db {
namespace {

namespace fs = boost::filesystem;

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

bool mentions(const leveldb::Status& status, const char* text) {
    return status.ToString().find(text) != std::string::npos;
}

// What an operator does about a failed status of a store that was open.
std::string advice(const leveldb::Status& status) {
    if (status.IsCorruption()) return std::string("damaged: ") + c_repairAdvice;
    if (mentions(status, "No space left on device"))
        return "the disk is full: free space on it, or move the store to a larger disk";
    if (status.IsIOError()) return "the disk failed a read or write: check the disk";
    return std::string();
}

[[noreturn]] void throwStatus(const leveldb::Status& status, const fs::path& path,
                              const std::string& comment) {
    DatabaseError error;
    error << tag_dbStatusCode(toDatabaseStatus(status)) << tag_dbStatusString(status.ToString())
          << core::tag_path(path.string());
    if (!comment.empty()) error << core::tag_comment(comment);
    BOOST_THROW_EXCEPTION(error);
}

// Why a database cannot be opened at `path`, where the file system says more
// than LevelDB's status does.
std::string openFailure(const fs::path& path, const leveldb::Status& status) {
    bool tooLong = path.string().size() >= PATH_MAX;
    for (const auto& part : path) tooLong = tooLong || part.string().size() > NAME_MAX;
    if (tooLong)
        return "the path is too long (at most " + std::to_string(PATH_MAX - 1) + " characters, " +
               std::to_string(NAME_MAX) + " in each name): choose a shorter data directory";
    // The nearest part of the path that exists must be a directory the node
    // may write in: the store creates what is missing below it.
    boost::system::error_code code;
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        const fs::file_status found = fs::status(at, code);
        if (found.type() == fs::file_not_found) continue;
        if (code) break;
        if (!fs::is_directory(found))
            return at.string() + " is not a directory: give the node a directory of its own";
        if (::access(at.c_str(), W_OK) != 0) {
            if (errno == EROFS) return at.string() + " is on a read-only file system";
            return at.string() + " is not writable for this user: check its permissions";
        }
        break;
    }
    if (status.IsIOError() && mentions(status, "lock ") &&
        (mentions(status, "already held by process") ||
         mentions(status, "temporarily unavailable")))
        return "in use by another node, in this process or another (it holds the LOCK file): "
               "stop that node first, or give this one a directory of its own";
    return advice(status);
}

// LevelDB's escaping of keys in its table listing: printable bytes as they
// are, every other one as \xNN.
std::string escaped(const std::string& key) {
    std::string out;
    for (const unsigned char c : key) {
        if (c >= ' ' && c <= '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The table files whose key range holds the key, read from LevelDB's
// listing of its tables, one per line under a line per level:
//    5:3145['H0a...' @ 12 : 1 .. 'i9f' @ 30 : 1]
// Empty when the key is not plain text or no table holds it.
std::vector<std::string> tablesHolding(leveldb::DB& db, const fs::path& dir,
                                       const std::string& key) {
    std::vector<std::string> files;
    const std::string text = escaped(key);
    if (text != key) return files;
    std::string listing;
    if (!db.GetProperty("leveldb.sstables", &listing)) return files;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        const auto open = line.find("['");
        const auto smallestEnd = line.find("' @", open);
        const auto between = line.find(" .. '", smallestEnd);
        const auto largestEnd = line.find("' @", between);
        if (colon == std::string::npos || largestEnd == std::string::npos || colon > open) continue;
        const std::string smallest = line.substr(open + 2, smallestEnd - open - 2);
        const std::string largest = line.substr(between + 5, largestEnd - between - 5);
        if (text < smallest || largest < text) continue;
        char name[32];
        std::snprintf(name, sizeof name, "%06llu.ldb",
                      std::stoull(line.substr(0, colon)));  // digits after a blank
        files.push_back((dir / name).string());
    }
    return files;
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
    : m_path(path),
      m_dbOptions(dbOptions),
      m_readOptions(readOptions),
      m_writeOptions(writeOptions) {
    open();
}

LevelDB::~LevelDB() = default;

void LevelDB::open() {
    // LevelDB creates only the last directory itself. A failure here shows
    // up as the open's own error, which carries the path, so that a store
    // that cannot be opened always throws DatabaseError.
    try {
        utils::makeDir(m_path);
    } catch (const boost::filesystem::filesystem_error&) {
    }
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(m_dbOptions, m_path.string(), &db);
    m_db.reset(db);
    if (!status.ok()) {
        m_db.reset();
        const std::string why = openFailure(m_path, status);
        throwStatus(status, m_path, why.empty() ? "cannot open the store" : why);
    }
}

void LevelDB::reopen() {
    std::unique_lock<std::shared_mutex> lock(m_access);
    boost::system::error_code code;
    const fs::space_info space = fs::space(m_path, code);
    if (m_db && !code && space.available < c_reopenRoom) {
        DatabaseError error;
        error << tag_dbStatusCode(DatabaseStatus::IOError) << core::tag_path(m_path.string())
              << core::tag_comment("not reopened: " + std::to_string(space.available >> 20) +
                                   " MiB free, " + std::to_string(c_reopenRoom >> 20) +
                                   " MiB wanted: free space on the disk");
        BOOST_THROW_EXCEPTION(error);
    }
    m_db.reset();
    open();
}

void LevelDB::repair(const boost::filesystem::path& path) {
    const leveldb::Status status = leveldb::RepairDB(path.string(), defaultDBOptions());
    if (!status.ok()) {
        const std::string why = openFailure(path, status);
        throwStatus(status, path, why.empty() ? "the repair failed" : why);
    }
}

leveldb::DB& LevelDB::database() const {
    if (!m_db) {
        DatabaseError error;
        error << tag_dbStatusCode(DatabaseStatus::IOError) << core::tag_path(m_path.string())
              << core::tag_comment("the store is closed: it could not be opened again");
        BOOST_THROW_EXCEPTION(error);
    }
    return *m_db;
}

void LevelDB::fail(const leveldb::Status& status, const std::string& key) const {
    fs::path where = m_path;
    if (status.IsCorruption() && !key.empty()) {
        // LevelDB's text names no file: the tables whose range holds the key do.
        const auto files = tablesHolding(*m_db, m_path, key);
        if (files.size() == 1) where = files.front();
        std::string named;
        for (const auto& file : files) named += (named.empty() ? "" : " or ") + file;
        if (files.size() > 1) throwStatus(status, m_path, "in " + named + ", " + advice(status));
    }
    throwStatus(status, where, advice(status));
}

std::string LevelDB::lookup(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_access);
    std::string value;
    const leveldb::Status status = database().Get(m_readOptions, key, &value);
    if (status.IsNotFound()) return std::string();
    if (!status.ok()) fail(status, key);
    return value;
}

bool LevelDB::exists(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(m_access);
    std::string value;
    const leveldb::Status status = database().Get(m_readOptions, key, &value);
    if (status.IsNotFound()) return false;
    if (!status.ok()) fail(status, key);
    return true;
}

void LevelDB::insert(const std::string& key, const std::string& value) {
    std::shared_lock<std::shared_mutex> lock(m_access);
    const leveldb::Status status = database().Put(m_writeOptions, key, value);
    if (!status.ok()) fail(status, std::string());
}

void LevelDB::kill(const std::string& key) {
    std::shared_lock<std::shared_mutex> lock(m_access);
    const leveldb::Status status = database().Delete(m_writeOptions, key);
    if (!status.ok()) fail(status, std::string());
}

std::unique_ptr<WriteBatchFace> LevelDB::createWriteBatch() const {
    return std::make_unique<LevelDBWriteBatch>();
}

void LevelDB::commit(std::unique_ptr<WriteBatchFace> batch) {
    auto& levelBatch = batchOfKind<LevelDBWriteBatch>(batch.get(), "LevelDB");
    std::shared_lock<std::shared_mutex> lock(m_access);
    const leveldb::Status status = database().Write(m_writeOptions, &levelBatch.batch());
    if (!status.ok()) fail(status, std::string());
}

void LevelDB::forEach(Visitor visitor) const {
    std::shared_lock<std::shared_mutex> lock(m_access);
    std::unique_ptr<leveldb::Iterator> it(database().NewIterator(m_readOptions));
    if (!it) BOOST_THROW_EXCEPTION(DatabaseError() << core::tag_comment("null iterator"));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        if (!visitor(it->key().ToString(), it->value().ToString())) return;
    }
    if (!it->status().ok()) fail(it->status(), std::string());
}

}  // namespace dev::db
