// The journal of acknowledged transactions on its own: what it reads back,
// how it bounds itself, and when its entries leave.

#include "pool/tx_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "test/support/chain_fixture.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// A journal over a temporary directory, with a chain that says by hand
// which transactions it holds, and a pool stand-in that records what the
// journal gives back.
class JournalTest : public ::testing::Test {
protected:
    JournalTest() : key(makeKey()) {}

    std::unique_ptr<TransactionJournal> open(std::size_t capacity, std::size_t segmentRecords,
                                             uint64_t headIndex = 1) {
        return std::make_unique<TransactionJournal>(
            dir.path() / "journal", capacity, segmentRecords, headIndex,
            [this](const utils::bytes<32>& hash) {
                std::lock_guard<std::mutex> lock(mutex);
                auto found = chain.find(hash);
                return found == chain.end() ? uint64_t{0} : found->second;
            },
            [this](const Transactions& back) {
                std::lock_guard<std::mutex> lock(mutex);
                for (const auto& t : back) givenBack.insert(t->hash);
            });
    }

    std::set<utils::bytes<32>, utils::BytesLess> hashes(const Transactions& transactions) {
        std::set<utils::bytes<32>, utils::BytesLess> out;
        for (const auto& t : transactions) out.insert(t->hash);
        return out;
    }

    std::vector<fs::path> files() {
        std::vector<fs::path> found;
        for (const auto& item : fs::directory_iterator(dir.path() / "journal"))
            found.push_back(item.path());
        std::sort(found.begin(), found.end());
        return found;
    }

    // A block at the index holding the transactions, as the head's chain
    // takes it.
    void seal(TransactionJournal& journal, const Transactions& transactions, uint64_t index,
              uint64_t headIndex) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& t : transactions) chain[t->hash] = index;
        }
        Block block(Blockheader(index, index, key->getPublicKey()));
        block.setTransactions(transactions);
        journal.sealed(block, headIndex);
    }

    dev::test::TempDir dir;
    KeyPtr key;
    std::mutex mutex;
    std::map<utils::bytes<32>, uint64_t, utils::BytesLess> chain;
    std::set<utils::bytes<32>, utils::BytesLess> givenBack;
};

TEST_F(JournalTest, ReadsBackWhatWasWrittenInOrder) {
    Transactions written;
    {
        auto journal = open(100, 4);
        for (int i = 0; i < 10; ++i) {
            written.push_back(makeTx(key.get()));
            ASSERT_TRUE(journal->append(written.back()));
        }
        // The same one again is held once.
        ASSERT_TRUE(journal->append(written.front()));
        EXPECT_EQ(journal->size(), 10u);
    }
    auto journal = open(100, 4);
    const Transactions read = journal->recovered();
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        EXPECT_EQ(read[i]->hash, written[i]->hash);
        EXPECT_EQ(read[i]->signature, written[i]->signature);
        EXPECT_EQ(read[i]->data, written[i]->data);
    }
}

// A killed process may leave the last record cut short; damaged bytes fail
// the check. Either ends the reading of that file, and only of that file.
TEST_F(JournalTest, TornOrDamagedRecordEndsItsFile) {
    struct Row {
        const char* name;
        std::function<void(std::string&)> damage;
        std::size_t readFromFirstFile;
    };
    const std::vector<Row> rows = {
        {"last record cut short", [](std::string& b) { b.resize(b.size() - 3); }, 2},
        {"only a length left", [](std::string& b) { b.resize(b.size() - b.size() / 3 + 2); }, 2},
        {"a byte of the second record flipped",
         [](std::string& b) { b[b.size() / 3 + 20] ^= 0x40; }, 1},
        {"a length beyond any record", [](std::string& b) { b[3] = '\x7f'; }, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "journal");
        Transactions written;
        {
            auto journal = open(100, 3);
            for (int i = 0; i < 5; ++i) {
                written.push_back(makeTx(key.get()));
                ASSERT_TRUE(journal->append(written.back()));
            }
        }
        // Three records in the first file, two in the second.
        const auto first = files().front();
        std::string bytes;
        {
            std::ifstream in(first.string(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        row.damage(bytes);
        std::ofstream(first.string(), std::ios::binary | std::ios::trunc) << bytes;

        auto journal = open(100, 3);
        const Transactions read = journal->recovered();
        ASSERT_EQ(read.size(), row.readFromFirstFile + 2);
        for (std::size_t i = 0; i < row.readFromFirstFile; ++i)
            EXPECT_EQ(read[i]->hash, written[i]->hash);
        EXPECT_EQ(read[row.readFromFirstFile]->hash, written[3]->hash);
        // New records go to a new file and are read back after the old.
        auto more = makeTx(key.get());
        ASSERT_TRUE(journal->append(more));
        journal.reset();
        EXPECT_EQ(open(100, 3)->recovered().back()->hash, more->hash);
    }
}

TEST_F(JournalTest, HoldsAtMostItsCapacity) {
    {
        auto journal = open(10, 4);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(journal->append(makeTx(key.get())));
        EXPECT_FALSE(journal->hasRoom());
    }
    // Opened with a smaller capacity, it reads at most what files of that
    // capacity hold: (4 / 1 + 2) files of one record, twice over.
    auto journal = open(4, 1);
    EXPECT_EQ(journal->recovered().size(), 10u);
    EXPECT_FALSE(journal->hasRoom());
    journal.reset();
    EXPECT_EQ(open(1, 1)->recovered().size(), 6u);
}

// A transaction leaves once the head's chain holds it deep enough, checked
// against the chain; one the chain no longer holds goes back to the pool.
TEST_F(JournalTest, EntriesLeaveOnceDeepOnTheHeadsChain) {
    constexpr uint64_t depth = TransactionJournal::c_journalKeepDepth;
    auto journal = open(100, 8);
    auto kept = makeTx(key.get());
    auto lost = makeTx(key.get());
    auto waiting = makeTx(key.get());
    for (const auto& t : {kept, lost, waiting}) ASSERT_TRUE(journal->append(t));

    seal(*journal, {kept, lost}, 2, 2);
    // The block holding `lost` leaves the chain before it is deep enough.
    {
        std::lock_guard<std::mutex> lock(mutex);
        chain.erase(lost->hash);
    }
    seal(*journal, {}, 2 + depth - 1, 2 + depth - 1);
    std::this_thread::sleep_for(3 * TransactionJournal::c_journalSyncInterval);
    EXPECT_EQ(journal->size(), 3u);  // not deep enough yet

    seal(*journal, {}, 2 + depth, 2 + depth);
    ASSERT_TRUE(eventually([&] { return journal->size() == 2; }, 5s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(givenBack, (std::set<utils::bytes<32>, utils::BytesLess>{lost->hash}));
    }
    journal.reset();
    // `kept` may come back from the file still in use, for the chain to
    // judge again; the other two must.
    const auto read = hashes(open(100, 8)->recovered());
    EXPECT_EQ(read.count(lost->hash), 1u);
    EXPECT_EQ(read.count(waiting->hash), 1u);
}

// Files whose records have all left are deleted, and the records that
// never leave are written forward, so the files stay few.
TEST_F(JournalTest, FilesStayBounded) {
    constexpr std::size_t capacity = 8;
    constexpr std::size_t perFile = 2;
    const std::size_t maxFiles = capacity / perFile + 2;
    auto journal = open(capacity, perFile);
    Transactions stuck;
    uint64_t index = 1;
    for (int round = 0; round < 40; ++round) {
        auto t = makeTx(key.get());
        ASSERT_TRUE(journal->append(t));
        if (round % 4 == 0 && stuck.size() < 3) {
            stuck.push_back(t);  // never sealed
        } else {
            ++index;
            seal(*journal, {t}, index, index + TransactionJournal::c_journalKeepDepth);
        }
        ASSERT_LE(journal->fileCount(), maxFiles) << round;
    }
    ASSERT_TRUE(eventually([&] { return journal->size() == stuck.size(); }, 5s));
    ASSERT_TRUE(eventually([&] { return files().size() <= maxFiles; }, 5s));
    journal.reset();
    // Every live record comes back; a record that left may come back from
    // a file still in use, for the chain to judge again.
    const auto read = hashes(open(capacity, perFile)->recovered());
    for (const auto& t : stuck) EXPECT_EQ(read.count(t->hash), 1u);
    for (const auto& hash : read)
        EXPECT_TRUE(hashes(stuck).count(hash) != 0 || chain.count(hash) != 0);
}

}  // namespace
}  // namespace dev::core::test
