// What only the on-disk store does: byte order, persistence, opening errors.
#include "db/level_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "db/db_exceptions.h"
#include "test/support/temp_dir.h"

namespace dev::db {
namespace {

namespace fs = boost::filesystem;

std::vector<std::string> keysInOrder(const DatabaseFace& db) {
    std::vector<std::string> keys;
    // The comma expression pushes the key and then yields true, so the walk goes on to the next
    // key. The visiting order is kept as it is.
    db.forEach([&](std::string key, std::string) { return keys.push_back(key), true; });
    return keys;
}

TEST(LevelDB, VisitsKeysInUnsignedByteOrder) {
    test::TempDir dir;
    LevelDB db(dir.path() / "store");
    // Inserted out of order; a signed comparison would put \x80 and \xff first.
    const std::vector<std::string> sorted{
        std::string("\0", 1), std::string("\0\0", 2), "\x7f", "\x7f\x01", "\x80", "\xff"};
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) db.insert(*it, "v");
    EXPECT_EQ(keysInOrder(db), sorted);
}

TEST(LevelDB, CreatesMissingParentsAndReopenKeepsData) {
    test::TempDir dir;
    // The parents a and b do not exist yet. The value holds NUL bytes and must come back whole.
    const fs::path path = dir.path() / "a" / "b" / "blocks";
    const std::string nulValue("\0x\0", 3);
    {
        LevelDB db(path);
        EXPECT_TRUE(keysInOrder(db).empty());
        db.insert("single", nulValue);
        db.insert("gone", "v");
        auto batch = db.createWriteBatch();
        batch->insert("batched", "b");
        // A kill in a batch removes a key that was written outside the batch once the batch is
        // committed.
        batch->kill("gone");
        db.commit(std::move(batch));
    }
    EXPECT_TRUE(fs::is_directory(path));
    // The first store closed at the end of the block above, so this open reads what was persisted
    // on disk.
    LevelDB db(path);
    EXPECT_EQ(db.lookup("single"), nulValue);
    EXPECT_EQ(db.lookup("batched"), "b");
    EXPECT_FALSE(db.exists("gone"));
}

// Expects a DatabaseError with the status code and, when given, the path.
template <typename Action>
void expectStatusError(Action action, DatabaseStatus code, const std::string& statusPart,
                       const fs::path& path) {
    // The action must throw DatabaseError. The error must carry the status code and text
    // containing statusPart; an empty statusPart is always found. When path is empty, no path tag
    // may be present; otherwise the tag must equal path.
    try {
        action();
        ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
        const DatabaseStatus* gotCode = boost::get_error_info<tag_dbStatusCode>(e);
        const std::string* gotText = boost::get_error_info<tag_dbStatusString>(e);
        const std::string* gotPath = boost::get_error_info<core::tag_path>(e);
        ASSERT_NE(gotCode, nullptr) << e.what();
        EXPECT_EQ(*gotCode, code) << e.what();
        ASSERT_NE(gotText, nullptr);
        EXPECT_NE(gotText->find(statusPart), std::string::npos) << *gotText;
        if (path.empty()) {
            EXPECT_EQ(gotPath, nullptr) << e.what();
        } else {
            ASSERT_NE(gotPath, nullptr) << e.what();
            EXPECT_EQ(*gotPath, path.string());
        }
    }
}

TEST(LevelDB, OpeningErrorsCarryCodeTextAndPath) {
    test::TempDir dir;
    const fs::path held = dir.path() / "held";
    LevelDB first(held);
    // first still holds the lock on held, so a second open fails with IOError and text mentioning
    // the lock.
    expectStatusError([&] { LevelDB second(held); }, DatabaseStatus::IOError, "lock", held);

    // A regular file where the directory should be.
    const fs::path blocked = dir.path() / "file";
    // blocked is a regular file, so blocks cannot be made below it. The text is not checked here,
    // only the code and the path.
    std::ofstream(blocked.string()) << "x";
    expectStatusError([&] { LevelDB db(blocked / "blocks"); }, DatabaseStatus::IOError, "",
                      blocked / "blocks");

    // Opening with error_if_exists over an existing database is refused as
    // an invalid argument, which has no code of its own.
    leveldb::Options options = LevelDB::defaultDBOptions();
    options.error_if_exists = true;
    const fs::path existing = dir.path() / "existing";
    { LevelDB db(existing); }
    expectStatusError(
        [&] {
            LevelDB db(existing, LevelDB::defaultReadOptions(), LevelDB::defaultWriteOptions(),
                       options);
        },
        DatabaseStatus::Unknown, "exists", existing);
}

TEST(LevelDB, WalkEndingOnCorruptionThrows) {
    test::TempDir dir;
    const fs::path path = dir.path() / "store";
    {
        LevelDB db(path);
        // 64 values of 1 KiB each, enough for the table file to have a byte at offset 200 to
        // overwrite.
        for (int i = 0; i < 64; ++i)
            db.insert("key" + std::to_string(100 + i), std::string(1024, 'v'));
    }
    // Reopening moves the log into a table file.
    { LevelDB db(path); }
    fs::path table;
    for (const auto& entry : fs::directory_iterator(path)) {
        // If there is more than one table file, the last one visited is used.
        if (entry.path().extension() == ".ldb") table = entry.path();
    }
    ASSERT_FALSE(table.empty()) << "no table file";
    {
        std::fstream file(table.string(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(200);
        // Overwrites one byte of the table. verify_checksums makes reads compare checksums, so the
        // change is reported as corruption.
        file.put('\x01');
    }
    leveldb::ReadOptions verify = LevelDB::defaultReadOptions();
    verify.verify_checksums = true;
    LevelDB db(path, verify);
    // The walk's error carries the store path, while the lookup below carries the path of the
    // table file.
    expectStatusError([&] { db.forEach([](std::string, std::string) { return true; }); },
                      DatabaseStatus::Corruption, "checksum", path);
    // A read names the table file that holds the key, which LevelDB does not.
    expectStatusError([&] { db.lookup("key100"); }, DatabaseStatus::Corruption, "checksum", table);
    try {
        // The lookup has already been shown to throw above. This call is made only to read the
        // text of its one-line error, which must mention repair.
        db.lookup("key100");
    } catch (const DatabaseError& e) {
        EXPECT_NE(errorLine(e).find("repair"), std::string::npos) << errorLine(e);
    }
}

// Why a store does not open, in one line that says what to look at.
TEST(LevelDB, OpeningErrorsSayWhyInOneLine) {
    test::TempDir dir;
    const fs::path file = dir.path() / "file";
    std::ofstream(file.string()) << "x";
    const fs::path held = dir.path() / "held";
    LevelDB holder(held);
    const fs::path readOnly = dir.path() / "read-only";
    fs::create_directory(readOnly);
    fs::permissions(readOnly, fs::owner_read | fs::owner_exe);
    // root can write even without the permission bits, so the read-only case is skipped when the
    // directory is still writable.
    const bool permissionsHold = ::access(readOnly.c_str(), W_OK) != 0;  // not for root

    struct Case {
        const char* name;
        fs::path path;
        std::string says;
    };
    const Case cases[] = {
        {"a file", file, file.string() + " is not a directory"},
        {"below a file", file / "node0" / "blocks", file.string() + " is not a directory"},
        {"in use", held, "in use by another node"},
        {"too long", dir.path() / std::string(300, 'n'), "the path is too long"},
        {"read-only", readOnly / "blocks", readOnly.string() + " is not writable"},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "read-only" && !permissionsHold) continue;
        try {
            LevelDB db(c.path);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const DatabaseError& e) {
            const std::string line = errorLine(e);
            // rfind with position 0 matches only at the start, so the line must begin with the
            // path that failed. It must also contain the reason and stay on one line.
            EXPECT_EQ(line.rfind(c.path.string(), 0), 0u) << c.name << ": " << line;
            EXPECT_NE(line.find(c.says), std::string::npos) << c.name << ": " << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << c.name << ": " << line;
        }
    }
    // Gives back write permission so TempDir can remove the directory.
    fs::permissions(readOnly, fs::owner_all);
}

// A reopened store holds what it held and takes writes; one whose reopen
// failed throws on every operation until a reopen succeeds.
TEST(LevelDB, ReopenKeepsDataAndAFailedOneClosesTheStore) {
    test::TempDir dir;
    const fs::path path = dir.path() / "store";
    LevelDB db(path);
    db.insert("kept", "v");
    // Reopening an open store keeps its data and still accepts writes.
    db.reopen();
    EXPECT_EQ(db.lookup("kept"), "v");
    db.insert("after", "w");
    EXPECT_EQ(db.lookup("after"), "w");

    // A CURRENT file that names no manifest makes the open fail.
    const fs::path current = path / "CURRENT";
    // Saves the manifest name so the store can be repaired after the failed reopen.
    const std::string named = [&] {
        std::ifstream in(current.string());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    // Names a manifest that does not exist, so the next open fails.
    std::ofstream(current.string(), std::ios::trunc) << "MANIFEST-999999\n";
    EXPECT_THROW(db.reopen(), DatabaseError);
    try {
        db.lookup("kept");
        ADD_FAILURE() << "a closed store answered";
    } catch (const DatabaseError& e) {
        // After a failed reopen the store counts as closed, and every call says so instead of
        // using the old handle.
        EXPECT_NE(errorLine(e).find("the store is closed"), std::string::npos) << errorLine(e);
    }
    // Puts back the saved CURRENT, so the next reopen succeeds and the old data is visible again.
    std::ofstream(current.string(), std::ios::trunc) << named;
    db.reopen();
    EXPECT_EQ(db.lookup("kept"), "v");
}

}  // namespace
}  // namespace dev::db
