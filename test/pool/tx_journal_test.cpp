// The journal of acknowledged transactions on its own: what it reads back,
// how it bounds itself, and when its entries leave.

#include "pool/tx_journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/crc.hpp>
#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "test/support/chain_fixture.h"
#include "test/support/log_capture.h"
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

    // Nine transactions written and the journal closed: three files of three
    // records, then the empty file it was writing.
    Transactions writeThreeFiles() {
        Transactions written;
        auto journal = open(100, 3);
        for (int i = 0; i < 9; ++i) {
            written.push_back(makeTx(key.get()));
            EXPECT_TRUE(journal->append(written.back()));
        }
        return written;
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

// The bytes of a file, and the offsets at which its records begin (each
// record: marker, length, check, payload).
std::string fileBytes(const fs::path& file) {
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file.string(), std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::size_t> recordOffsets(const std::string& bytes) {
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at + 12 <= bytes.size();) {
        offsets.push_back(at);
        uint32_t length = 0;
        for (int i = 0; i < 4; ++i)
            length |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 4 + i])) << (8 * i);
        at += 12 + length;
    }
    return offsets;
}

// Damage to one file of three records, in the middle of three such files:
// every intact record is read, the damaged ones are skipped, and one line
// names the file, where the damage begins and what was skipped. A file that
// cannot be read at all is kept and named with what to do.
TEST_F(JournalTest, DamagedRecordsCostOnlyThemselves) {
    struct Row {
        const char* name;
        // Damages the file; returns the offset the line names.
        std::function<std::size_t(const fs::path&)> damage;
        std::vector<std::size_t> lost;  // records of the file not read back
        std::string logged;             // part of the one WARNING line
    };
    const auto edit =
        [](const fs::path& file,
           const std::function<std::size_t(std::string&, const std::vector<std::size_t>&)>&
               change) {
            std::string bytes = fileBytes(file);
            const auto offsets = recordOffsets(bytes);
            const std::size_t at = change(bytes, offsets);
            writeBytes(file, bytes);
            return at;
        };
    const std::vector<Row> rows = {
        {"a byte of the second record flipped",
         [&](const fs::path& f) {
             return edit(f, [](std::string& b, const auto& at) {
                 b[at[1] + 40] ^= 0x40;
                 return at[1];
             });
         },
         {1},
         "1 records skipped"},
        {"the first record's length made huge",
         [&](const fs::path& f) {
             return edit(f, [](std::string& b, const auto& at) {
                 b[at[0] + 7] = '\x7f';
                 return at[0];
             });
         },
         {0},
         "1 records skipped"},
        {"the first record's length zero",
         [&](const fs::path& f) {
             return edit(f, [](std::string& b, const auto& at) {
                 for (int i = 4; i < 8; ++i) b[at[0] + i] = '\0';
                 return at[0];
             });
         },
         {0},
         "1 records skipped"},
        {"the file cut in its last record",
         [&](const fs::path& f) {
             return edit(f, [](std::string& b, const auto& at) {
                 b.resize(at[2] + 30);
                 return at[2];
             });
         },
         {2},
         "1 records skipped"},
        {"garbage appended",
         [&](const fs::path& f) {
             return edit(f, [](std::string& b, const auto&) {
                 const std::size_t end = b.size();
                 b += std::string(300, '\x5a');
                 return end;
             });
         },
         {},
         "0 records skipped (300 bytes)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir.path() / "journal");
        const Transactions written = writeThreeFiles();
        const fs::path damaged = files().at(1);
        const std::size_t offset = row.damage(damaged);

        dev::test::LogCapture log;
        auto journal = open(100, 3);
        auto expected = hashes(written);
        for (const std::size_t lost : row.lost) expected.erase(written[3 + lost]->hash);
        EXPECT_EQ(hashes(journal->recovered()), expected);
        EXPECT_EQ(log.count(google::GLOG_WARNING, "Transaction journal segment"), 1u);
        const std::string line = "Transaction journal segment \"" + damaged.string() +
                                 "\" is damaged at offset " + std::to_string(offset) + ": ";
        EXPECT_TRUE(log.contains(google::GLOG_WARNING, line)) << line;
        EXPECT_TRUE(log.contains(google::GLOG_WARNING, row.logged)) << row.logged;
        // Read again, the same: nothing intact was dropped on the way.
        journal.reset();
        EXPECT_EQ(hashes(open(100, 3)->recovered()), expected);
    }
}

TEST_F(JournalTest, UnreadableFileIsKeptAndNamed) {
    const Transactions written = writeThreeFiles();
    const fs::path unreadable = files().at(1);
    const std::string bytes = fileBytes(unreadable);
    // Mode 000 keeps a plain user out; root reads anything, but not a
    // directory.
    fs::permissions(unreadable, fs::no_perms);
    if (::geteuid() == 0) {
        fs::remove(unreadable);
        fs::create_directory(unreadable);
    }
    {
        dev::test::LogCapture log;
        auto journal = open(100, 3);
        auto expected = hashes(written);
        for (int i = 3; i < 6; ++i) expected.erase(written[i]->hash);
        EXPECT_EQ(hashes(journal->recovered()), expected);
        EXPECT_EQ(log.count(google::GLOG_ERROR, "Transaction journal segment \"" +
                                                    unreadable.string() + "\" cannot be read"),
                  1u);
        EXPECT_TRUE(log.contains(google::GLOG_ERROR, "make it readable"));
        // Sealed and gone, the others leave; the unreadable file stays.
        seal(*journal, journal->recovered(), 2, 2 + TransactionJournal::c_journalKeepDepth);
        ASSERT_TRUE(eventually([&] { return journal->size() == 0; }, 5s));
    }
    ASSERT_TRUE(fs::exists(unreadable));
    // Made readable, it is read at the next start.
    if (fs::is_directory(unreadable)) fs::remove(unreadable);
    writeBytes(unreadable, bytes);
    fs::permissions(unreadable, fs::owner_read | fs::owner_write);
    const auto read = hashes(open(100, 3)->recovered());
    for (int i = 3; i < 6; ++i) EXPECT_EQ(read.count(written[i]->hash), 1u);
}

// A journal written before records carried a marker is read as well, and
// resynchronises the same way.
TEST_F(JournalTest, ReadsFilesOfTheFirstLayout) {
    Transactions written;
    std::string bytes;
    for (int i = 0; i < 3; ++i) {
        written.push_back(makeTx(key.get()));
        const std::string payload = written.back()->toProtoString(true);
        boost::crc_32_type crc;
        crc.process_bytes(payload.data(), payload.size());
        for (const uint32_t value : {static_cast<uint32_t>(payload.size()), crc.checksum()})
            for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(value >> (8 * b)));
        bytes += payload;
    }
    fs::create_directories(dir.path() / "journal");
    writeBytes(dir.path() / "journal" / "0000000000000001.log", bytes);
    EXPECT_EQ(hashes(open(100, 3)->recovered()), hashes(written));

    // Its second record damaged: the first and third are read.
    bytes[bytes.size() / 2] ^= 0x01;
    fs::remove_all(dir.path() / "journal");
    fs::create_directories(dir.path() / "journal");
    writeBytes(dir.path() / "journal" / "0000000000000001.log", bytes);
    dev::test::LogCapture log;
    EXPECT_EQ(hashes(open(100, 3)->recovered()), hashes({written[0], written[2]}));
    EXPECT_EQ(log.count(google::GLOG_WARNING, "is damaged at offset"), 1u);
}

// A transaction whose block left the head's chain after it had left the
// journal is written again, and read back after a restart.
TEST_F(JournalTest, RestoredTransactionsAreKeptAgain) {
    auto journal = open(100, 8);
    auto deep = makeTx(key.get());
    auto waiting = makeTx(key.get());
    ASSERT_TRUE(journal->append(deep));
    ASSERT_TRUE(journal->append(waiting));
    seal(*journal, {deep, waiting}, 2, 2 + TransactionJournal::c_journalKeepDepth);
    ASSERT_TRUE(eventually([&] { return journal->size() == 0; }, 5s));
    auto other = makeTx(key.get());  // never in this journal
    {
        std::lock_guard<std::mutex> lock(mutex);
        chain.clear();
    }
    ASSERT_TRUE(journal->restore({deep, other}));
    EXPECT_EQ(journal->size(), 2u);
    journal.reset();
    const auto read = hashes(open(100, 8)->recovered());
    EXPECT_EQ(read.count(deep->hash), 1u);
    EXPECT_EQ(read.count(other->hash), 1u);
}

// A write that fails refuses the transaction and is logged once, however
// many fail after it, until one succeeds again.
TEST_F(JournalTest, FailedWritesRefuseAndAreLoggedOnce) {
    auto journal = open(100, 1);
    // The next two files the journal starts are the full device.
    for (const char* name : {"0000000000000002.log", "0000000000000003.log"})
        fs::create_symlink("/dev/full", dir.path() / "journal" / name);
    dev::test::LogCapture log;
    ASSERT_TRUE(journal->append(makeTx(key.get())));  // into file 1, then file 2 starts
    EXPECT_FALSE(journal->append(makeTx(key.get())));
    EXPECT_FALSE(journal->append(makeTx(key.get())));
    EXPECT_EQ(log.count(google::GLOG_ERROR, "cannot be written"), 1u);
    EXPECT_TRUE(journal->append(makeTx(key.get())));
    EXPECT_TRUE(log.contains(google::GLOG_INFO, "takes writes again"));
    EXPECT_EQ(journal->size(), 2u);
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
