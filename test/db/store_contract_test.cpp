// The contract that both stores share, run against each of them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/exception/get_error_info.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/database_face.h"
#include "db/db_exceptions.h"
#include "db/level_db.h"
#include "db/memory_db.h"
#include "test/support/temp_dir.h"

namespace dev::db {
namespace {

// In-memory store kind: `open` gives an empty MemoryDB each time, and `dir` exists only so
// `openOther` can place a LevelDB store somewhere.
struct MemoryStore {
    std::unique_ptr<DatabaseFace> open() { return std::make_unique<MemoryDB>(); }
    // The other kind, for refused cross-kind commits.
    std::unique_ptr<DatabaseFace> openOther() {
        return std::make_unique<LevelDB>(dir.path() / "other");
    }
    // Compared for equality with the comment tag the store attaches when it refuses the other
    // kind's batch.
    static constexpr const char* crossKindText = "Invalid batch type passed to MemoryDB::commit";
    // The in-memory batch stages no removal of stored keys.
    static constexpr bool batchKillRemovesStored = false;
    test::TempDir dir;
};

// LevelDB kind: the store lives under its own temporary directory, and the other kind is an
// in-memory store.
struct LevelStore {
    std::unique_ptr<DatabaseFace> open() { return std::make_unique<LevelDB>(dir.path() / "store"); }
    std::unique_ptr<DatabaseFace> openOther() { return std::make_unique<MemoryDB>(); }
    static constexpr const char* crossKindText = "Invalid batch type passed to LevelDB::commit";
    // A kill staged in this kind's batch removes a key stored before the batch was made.
    static constexpr bool batchKillRemovesStored = true;
    test::TempDir dir;
};

template <typename Store>
class StoreContract : public ::testing::Test {
protected:
    // Gathers every pair through `forEach`; `emplace` returns false on a key already gathered,
    // flagging a pair visited twice. Returning true asks for the next pair.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> all;
        db->forEach([&](std::string key, std::string value) {
            EXPECT_TRUE(all.emplace(key, value).second) << "visited twice: " << key;
            return true;
        });
        return all;
    }

    // Declared before `db`, so the store kind and its directory exist when `db`'s initializer
    // calls `open`.
    Store store;
    std::unique_ptr<DatabaseFace> db = store.open();
};

using Stores = ::testing::Types<MemoryStore, LevelStore>;
// Each typed test below runs once for MemoryStore and once for LevelStore.
TYPED_TEST_SUITE(StoreContract, Stores);

// The explicit length keeps the embedded NUL bytes; without it the string would end at the first
// NUL, and the key would be just "k".
const std::string nulKey("k\0ey", 4);
const std::string nulValue("\0v\0\xff", 4);

// An absent key and a key stored with "" both look up as "", so only `exists` tells them apart.
// Killing a key never stored must not throw.
TYPED_TEST(StoreContract, LookupExistsInsertKill) {
    auto& db = *this->db;
    EXPECT_EQ(db.lookup("absent"), "");
    EXPECT_FALSE(db.exists("absent"));

    db.insert("empty", "");
    EXPECT_EQ(db.lookup("empty"), "");
    EXPECT_TRUE(db.exists("empty"));

    db.insert("k", "first");
    db.insert("k", "second");
    EXPECT_EQ(db.lookup("k"), "second");

    db.insert(nulKey, nulValue);
    EXPECT_EQ(db.lookup(nulKey), nulValue);
    // Shares the first three bytes with `nulKey`, so a store that compared keys as C strings would
    // wrongly find it.
    EXPECT_FALSE(db.exists(std::string("k\0ex", 4)));

    db.kill("k");
    db.kill("never stored");
    EXPECT_FALSE(db.exists("k"));
    EXPECT_EQ(db.lookup(nulKey), nulValue);
    EXPECT_EQ(this->contents(),
              (std::map<std::string, std::string>{{"empty", ""}, {nulKey, nulValue}}));
}

// Within a batch the last insert of a key wins, an insert followed by a kill leaves nothing, and
// the store sees nothing before `commit`.
TYPED_TEST(StoreContract, BatchAppliesStagedOperations) {
    auto& db = *this->db;
    db.insert("stored", "old");
    db.insert("kept", "v");

    auto batch = db.createWriteBatch();
    batch->insert("twice", "first");
    batch->insert("twice", "second");
    batch->insert("dropped", "x");
    batch->kill("dropped");
    batch->insert(nulKey, nulValue);
    batch->insert("stored", "new");
    batch->kill("kept");
    EXPECT_FALSE(db.exists("twice")) << "a batch applies nothing before its commit";
    db.commit(std::move(batch));

    EXPECT_EQ(db.lookup("twice"), "second");
    EXPECT_FALSE(db.exists("dropped"));
    EXPECT_EQ(db.lookup(nulKey), nulValue);
    EXPECT_EQ(db.lookup("stored"), "new");
    // A staged kill of a key stored before the batch removes it in LevelDB but not in memory, so
    // the expected answer comes from the store kind.
    EXPECT_EQ(db.exists("kept"), !TypeParam::batchKillRemovesStored);
}

// Two commits must be refused: a null batch, and a batch made by the other store kind. Each throws
// DatabaseError whose comment tag equals the expected text and whose `what()` contains it, leaving
// only {"k","v"}.
TYPED_TEST(StoreContract, RefusedCommitsThrowAndChangeNothing) {
    auto& db = *this->db;
    db.insert("k", "v");
    auto other = this->store.openOther();
    struct Case {
        std::unique_ptr<WriteBatchFace> batch;
        std::string comment;
    } cases[] = {{nullptr, "Cannot commit null batch"},
                 {other->createWriteBatch(), TypeParam::crossKindText}};
    for (auto& c : cases) {
        // The null case has no batch to stage into.
        if (c.batch) {
            c.batch->insert("k", "changed");
            c.batch->insert("new", "x");
        }
        try {
            db.commit(std::move(c.batch));
            ADD_FAILURE() << "accepted: " << c.comment;
        } catch (const DatabaseError& e) {
            const std::string* comment = boost::get_error_info<core::tag_comment>(e);
            ASSERT_NE(comment, nullptr);
            EXPECT_EQ(*comment, c.comment);
            EXPECT_NE(std::string(e.what()).find(c.comment), std::string::npos) << e.what();
        }
        EXPECT_EQ(this->contents(), (std::map<std::string, std::string>{{"k", "v"}}));
    }
}

TYPED_TEST(StoreContract, ForEachVisitsEveryPairAndStopsAtFalse) {
    int calls = 0;
    // The comma operator counts the call and then returns true.
    this->db->forEach([&](std::string, std::string) { return ++calls, true; });
    EXPECT_EQ(calls, 0);

    std::map<std::string, std::string> pairs{{"a", "1"}, {"b", "2"}, {nulKey, nulValue}};
    for (const auto& [key, value] : pairs) this->db->insert(key, value);
    EXPECT_EQ(this->contents(), pairs);

    calls = 0;
    this->db->forEach([&](std::string, std::string) { return ++calls, false; });
    EXPECT_EQ(calls, 1);
    calls = 0;
    // First call: calls becomes 1, 1 < 2, iteration goes on; second call: 2 < 2 is false, so it
    // stops at 2.
    this->db->forEach([&](std::string, std::string) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

// One writer commits 200 batches, each setting "a" and "b" to the same number, while three readers
// scan with `forEach` until it finishes. A scan where the two differ counts as torn; none may
// occur, and "a" ends at "200".
TYPED_TEST(StoreContract, ConcurrentReadersSeeCommitsWhole) {
    auto& db = *this->db;
    db.insert("a", "0");
    db.insert("b", "0");
    // Read by the readers while the writer sets it, hence atomic.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 1; i <= 200; ++i) {
            auto batch = db.createWriteBatch();
            batch->insert("a", std::to_string(i));
            batch->insert("b", std::to_string(i));
            db.commit(std::move(batch));
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                std::map<std::string, std::string> seen;
                db.forEach([&](std::string key, std::string value) {
                    seen[key] = value;
                    return true;
                });
                if (seen["a"] != seen["b"]) ++torn;
            }
        });
    }
    // The writer is joined first; readers leave their loop once `done` is set.
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(db.lookup("a"), "200");
}

// BOOST_THROW_EXCEPTION records the throw site, so `what()` must name this source file, the
// exception type, each tag's value and a tag's name.
TEST(StorageErrors, DiagnosticTextHoldsLocationTypeAndTags) {
    try {
        BOOST_THROW_EXCEPTION(DatabaseError() << tag_dbStatusCode(DatabaseStatus::IOError)
                                              << tag_dbStatusString("IO error: disk gone")
                                              << core::tag_path("/x/blocks"));
    } catch (const core::Exception& e) {
        const std::string text = e.what();
        for (const char* part : {"store_contract_test.cpp", "DatabaseError", "IO error: disk gone",
                                 "/x/blocks", "tag_dbStatusCode", "] = 5"}) {
            EXPECT_NE(text.find(part), std::string::npos) << part << " not in " << text;
        }
        // The status code tag reads back as the enum value it was given.
        ASSERT_NE(boost::get_error_info<tag_dbStatusCode>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<tag_dbStatusCode>(e), DatabaseStatus::IOError);
    }
}

}  // namespace
}  // namespace dev::db
