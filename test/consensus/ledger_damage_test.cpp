// Damaged stored bytes: the ledger refuses them where it reads them, reports
// the key, and takes the block again when a peer sends it; LevelDB damage is
// refused and reported or, for a torn log tail, costs only the last batch;
// the sealing engine outlives a damaged record.

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "consensus/seal_engine.h"
#include "consensus/sync_status.h"
#include "db/db_exceptions.h"
#include "db/db_factory.h"
#include "ledger/ledger.h"
#include "ledger/ledger_repair.h"
#include "pool/pool.h"
#include "test/support/chain_fixture.h"
#include "test/support/file_text.h"
#include "test/support/temp_dir.h"
#include "utils/hex.h"

namespace dev::core::test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

std::string recordKey(const std::shared_ptr<Block>& block) {
    return "H" + block->header->getHash().toString(false);
}

// A ledger over a fresh in-memory store, which the test may damage.
struct MemoryLedger {
    explicit MemoryLedger(const std::shared_ptr<Block>& genesis) {
        auto factory = std::make_unique<db::DBFactory>(
            db::DatabaseKind::MemoryDB, db::DatabasePaths("", genesis->header->getHash()));
        factory->create();
        store = factory->blocksDB.get();
        ledger = std::make_unique<Ledger>(genesis, std::move(factory));
    }
    db::DatabaseFace* store = nullptr;
    std::unique_ptr<Ledger> ledger;
};

// A header field that parses, followed by a transaction field that does not:
// a reader that skips the items takes it for a block.
std::string headerThenBrokenItem(const std::shared_ptr<Block>& block) {
    BlockProto record;
    *record.mutable_header() = *block->header->toProto(true);
    return record.SerializeAsString() + std::string("\x1a\x02\xff\xff", 4);
}

struct RecordDamage {
    const char* name;
    std::function<std::string(const std::shared_ptr<Block>&)> bytes;
};

void PrintTo(const RecordDamage& damage, std::ostream* out) {
    *out << damage.name;
}

class DamagedRecord : public ::testing::TestWithParam<RecordDamage> {};

TEST_P(DamagedRecord, IsRefusedReportedAndTakenAgain) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), 1700000000, {});
    MemoryLedger chain(genesis);
    Ledger& ledger = *chain.ledger;
    auto damaged = makeBlock(genesis, key.get(), 2);
    ASSERT_TRUE(ledger.storageNewBlock(damaged));
    chain.store->insert(recordKey(damaged), GetParam().bytes(damaged));

    LogCapture log;
    EXPECT_EQ(ledger.getBlock(damaged->header->getHash()), nullptr);
    EXPECT_TRUE(ledger.getBlock(2).empty());
    EXPECT_FALSE(ledger.blockExist(damaged->header->getHash()));
    EXPECT_GE(log.count(google::GLOG_ERROR, recordKey(damaged)), 1u);

    // No child is stored on a parent that cannot be read.
    auto child = makeBlock(damaged, key.get(), 3);
    EXPECT_FALSE(ledger.storageNewBlock(child));
    EXPECT_EQ(ledger.getHeader(damaged->header->getHash()), nullptr);

    // Sent again, the block replaces the damaged record and is listed once.
    ASSERT_TRUE(ledger.storageNewBlock(damaged));
    const std::string hash = damaged->header->getHash().toString(false);
    EXPECT_EQ(chain.store->lookup("h2"), hash);
    EXPECT_EQ(chain.store->lookup("i2"), hash);
    ASSERT_EQ(ledger.getBlock(2).size(), 1u);
    EXPECT_TRUE(ledger.getBlock(2).front()->verifySeal(key.get()));
    EXPECT_TRUE(ledger.storageNewBlock(child));
}

INSTANTIATE_TEST_SUITE_P(Ledger, DamagedRecord,
                         ::testing::Values(RecordDamage{"NotABlockRecord",
                                                        [](const std::shared_ptr<Block>&) {
                                                            return std::string("\xff\xfe\x01", 3);
                                                        }},
                                           RecordDamage{"HeaderIntactItemsBroken",
                                                        headerThenBrokenItem}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- LevelDB damage on a ledger of 50 small blocks ----

enum class Outcome { ReadsRefused, OpenRefused, LastBatchDropped };

fs::path onlyFile(const fs::path& dir, const std::string& extension) {
    fs::path found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == extension) {
            EXPECT_TRUE(found.empty()) << "two " << extension << " files";
            found = entry.path();
        }
    }
    EXPECT_FALSE(found.empty()) << "no " << extension << " file";
    return found;
}

void flipBit(const fs::path& file, uint64_t at) {
    std::fstream stream(file.string(), std::ios::in | std::ios::out | std::ios::binary);
    stream.seekg(static_cast<std::streamoff>(at));
    const char byte = static_cast<char>(stream.get() ^ 0x10);
    stream.seekp(static_cast<std::streamoff>(at));
    stream.put(byte);
}

struct LevelDBDamage {
    const char* name;
    bool intoTable;  // reopened once before the damage, which moves the log into a table
    std::function<void(const fs::path& blocksDir)> damage;
    Outcome expected;
};

void PrintTo(const LevelDBDamage& damage, std::ostream* out) {
    *out << damage.name;
}

class LevelDBChain : public ::testing::Test {
protected:
    LevelDBChain() : key(makeKey()), genesis(makeGenesis(key.get(), 1700000000, {})) {
        blocks = chainOn(genesis, 2, 50);
    }

    // Blocks of one transaction each at the heights first to last, one chain
    // on the parent.
    std::vector<std::shared_ptr<Block>> chainOn(std::shared_ptr<Block> parent, uint64_t first,
                                                uint64_t last) {
        std::vector<std::shared_ptr<Block>> made;
        for (uint64_t height = first; height <= last; ++height) {
            BlockPlan plan;
            plan.height = height;
            plan.transactions = {makeTx(key.get())};
            parent = makeBlock(parent, key.get(), plan);
            made.push_back(parent);
        }
        return made;
    }

    std::unique_ptr<Ledger> open() {
        auto factory = std::make_unique<db::DBFactory>(
            db::DatabaseKind::LevelDB, db::DatabasePaths(dir.path(), genesis->header->getHash()));
        factory->create();
        return std::make_unique<Ledger>(genesis, std::move(factory));
    }
    fs::path blocksDir() const {
        return db::DatabasePaths(dir.path(), genesis->header->getHash()).blocksPath();
    }

    dev::test::TempDir dir;
    KeyPtr key;
    std::shared_ptr<Block> genesis;
    std::vector<std::shared_ptr<Block>> blocks;  // heights 2 to 50, one chain
};

class LevelDBLedgerDamage : public LevelDBChain,
                            public ::testing::WithParamInterface<LevelDBDamage> {};

TEST_P(LevelDBLedgerDamage, IsRefusedOrCostsTheLastBatch) {
    {
        auto ledger = open();
        for (const auto& block : blocks) ASSERT_TRUE(ledger->storageNewBlock(block));
    }
    if (GetParam().intoTable) open();
    GetParam().damage(blocksDir());

    LogCapture log;
    std::unique_ptr<Ledger> ledger;
    try {
        ledger = open();
    } catch (const db::DatabaseError& e) {
        ASSERT_EQ(GetParam().expected, Outcome::OpenRefused) << e.what();
        const auto* code = boost::get_error_info<db::tag_dbStatusCode>(e);
        ASSERT_NE(code, nullptr);
        EXPECT_EQ(*code, db::DatabaseStatus::Corruption);
        // One line for the operator: the store, the damage, the remedy.
        const std::string line = db::errorLine(e);
        EXPECT_NE(line.find(blocksDir().string()), std::string::npos) << line;
        EXPECT_NE(line.find("Corruption"), std::string::npos) << line;
        EXPECT_NE(line.find("repair"), std::string::npos) << line;
        return;
    }
    ASSERT_NE(GetParam().expected, Outcome::OpenRefused) << "damaged log opened without a word";

    // Every block served is whole; every block missing was reported by key.
    std::size_t missing = 0;
    for (const auto& block : blocks) {
        const auto read = ledger->getBlock(block->getHeight());
        if (!read.empty()) {
            ASSERT_EQ(read.size(), 1u);
            EXPECT_EQ(read.front()->header->getHash(), block->header->getHash());
            EXPECT_TRUE(read.front()->verifySeal(key.get())) << block->getHeight();
            continue;
        }
        ++missing;
        if (GetParam().expected == Outcome::LastBatchDropped) {
            EXPECT_EQ(block, blocks.back()) << block->getHeight();
            continue;
        }
        const std::string listKey = "h" + utils::uint64ToHex(block->getHeight(), false);
        EXPECT_GE(log.count(google::GLOG_ERROR, recordKey(block)) +
                      log.count(google::GLOG_ERROR, listKey + ":"),
                  1u)
            << "height " << block->getHeight() << " missing without a word";
    }
    if (GetParam().expected == Outcome::LastBatchDropped) {
        EXPECT_EQ(missing, 1u);
        EXPECT_EQ(ledger->ledgerHeight(), 49u);
        EXPECT_EQ(ledger->ledgerIndex(), 49u);
        EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
        // The rest is consistent: the dropped block is taken again.
        EXPECT_TRUE(ledger->storageNewBlock(blocks.back()));
        EXPECT_EQ(ledger->ledgerHeight(), 50u);
    } else {
        EXPECT_GE(missing, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ledger, LevelDBLedgerDamage,
    ::testing::Values(LevelDBDamage{"BitInTable", true,
                                    [](const fs::path& dir) {
                                        const fs::path table = onlyFile(dir, ".ldb");
                                        // An eighth in lies among the block records
                                        // ("H" sorts first), below the genesis
                                        // block's, whose loss stops the start.
                                        flipBit(table, fs::file_size(table) / 8);
                                    },
                                    Outcome::ReadsRefused},
                      LevelDBDamage{"BitInLogMiddle", false,
                                    [](const fs::path& dir) {
                                        const fs::path log = onlyFile(dir, ".log");
                                        flipBit(log, fs::file_size(log) / 2);
                                    },
                                    Outcome::OpenRefused},
                      LevelDBDamage{"TornLogTail", false,
                                    [](const fs::path& dir) {
                                        const fs::path log = onlyFile(dir, ".log");
                                        fs::resize_file(log, fs::file_size(log) - 16);
                                    },
                                    Outcome::LastBatchDropped}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the repair of a damaged LevelDB store ----

// The store of the 50 blocks, moved into a table file and closed.
class RepairedLedger : public LevelDBChain {
protected:
    RepairedLedger() {
        {
            auto ledger = open();
            for (const auto& block : blocks) EXPECT_TRUE(ledger->storageNewBlock(block));
        }
        open();
        table = onlyFile(blocksDir(), ".ldb");
    }

    LedgerRepair repair() {
        return repairLedgerStore(genesis,
                                 db::DatabasePaths(dir.path(), genesis->header->getHash()));
    }

    // Opened after the repair: whole up to its head, nothing above it, no
    // record unreadable; the blocks above taken again as the synchroniser
    // brings them, back to the top.
    void expectWholeUpToTheHead(const LedgerRepair& repaired) {
        LogCapture log;
        auto ledger = open();
        EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
        EXPECT_EQ(log.count(google::GLOG_WARNING), 0u);
        EXPECT_EQ(ledger->ledgerHeight(), repaired.headHeight);
        EXPECT_EQ(ledger->ledgerIndex(), repaired.headIndex);
        for (const auto& block : blocks) {
            const auto read = ledger->getBlock(block->getHeight());
            if (block->getIndex() <= repaired.headIndex) {
                ASSERT_EQ(read.size(), 1u) << block->getHeight();
                EXPECT_TRUE(read.front()->verifySeal(key.get())) << block->getHeight();
            } else {
                EXPECT_TRUE(read.empty()) << block->getHeight();
                EXPECT_TRUE(ledger->storageNewBlock(block)) << block->getHeight();
            }
        }
        EXPECT_EQ(ledger->ledgerHeight(), 50u);
    }

    fs::path table;
};

TEST_F(RepairedLedger, DamagedTableLosesItsBlockAndWhatStandsOnIt) {
    // A quarter in lies among the block records.
    flipBit(table, fs::file_size(table) / 4);
    const LedgerRepair repaired = repair();
    ASSERT_GE(repaired.lostRecords, 1u);
    ASSERT_FALSE(repaired.lostHeights.empty());
    // The chain stops below the first loss; what stood on it goes too.
    EXPECT_EQ(repaired.headHeight + 1, repaired.lostHeights.front());
    EXPECT_EQ(repaired.kept, repaired.headIndex);
    EXPECT_EQ(repaired.lostRecords + repaired.droppedRecords + repaired.kept, 50u);
    EXPECT_NE(repaired.summary().find("heights " + heightsText(repaired.lostHeights)),
              std::string::npos)
        << repaired.summary();
    expectWholeUpToTheHead(repaired);
}

TEST_F(RepairedLedger, DamagedHeadRecordIsRebuiltAndRepaired) {
    // The table block that holds "LatestHeight": the key is written whole,
    // since it shares no prefix with the block record before it.
    const std::string bytes = dev::test::fileText(table);
    const auto at = bytes.find("LatestHeight");
    ASSERT_NE(at, std::string::npos) << "no LatestHeight in " << table;
    flipBit(table, at + 3);
    // Unrepaired, the ledger rebuilds the head's keys from the index lists;
    // it opens on what it can read, unless the damaged table block holds
    // the genesis block's height list ("h1" follows "LatestIndex"): then it
    // refuses, saying to repair.
    try {
        LogCapture log;
        auto ledger = open();
        EXPECT_EQ(log.count(google::GLOG_WARNING, "rebuilt from the index lists"), 1u);
        EXPECT_GE(ledger->ledgerIndex(), 1u);
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(db::errorLine(e).find("the genesis block cannot be read: stop the node and "
                                        "repair the store"),
                  std::string::npos)
            << db::errorLine(e);
    }
    const LedgerRepair repaired = repair();
    EXPECT_LE(repaired.headIndex, 50u);
    expectWholeUpToTheHead(repaired);
}

// A table file gone with every record it held (the blocks, their lists and
// their transactions' entries): the blocks written after it still name
// what was below them, by their parents and indexes, and every one of the
// lost blocks is counted.
TEST_F(RepairedLedger, MissingTableCountsEveryBlockBelowWhatIsLeft) {
    const auto later = chainOn(blocks.back(), 51, 55);
    {
        auto ledger = open();
        for (const auto& block : later) ASSERT_TRUE(ledger->storageNewBlock(block));
    }
    // Opened once more, the later blocks go into a table of their own.
    open();
    fs::remove(table);
    const LedgerRepair repaired = repair();
    // Heights 2 to 50 (indexes 2 to 50) are gone; 51 to 55 stood on them.
    EXPECT_EQ(repaired.lostRecords, 49u) << repaired.summary();
    EXPECT_EQ(heightsText(repaired.lostIndexes), "2-50") << repaired.summary();
    EXPECT_EQ(repaired.droppedRecords, 5u);
    EXPECT_EQ(repaired.kept, 1u);
    EXPECT_NE(repaired.summary().find("lost 49 records"), std::string::npos) << repaired.summary();
    EXPECT_NE(repaired.summary().find("indexes 2-50"), std::string::npos) << repaired.summary();
}

TEST(LedgerRepairText, HeightsAreWrittenAsRuns) {
    EXPECT_EQ(heightsText({}), "none");
    EXPECT_EQ(heightsText({41, 42, 44, 45, 46, 114}), "41-42, 44-46, 114");
    EXPECT_EQ(heightsText({7}), "7");
}

// ---- the sealing engine on a damaged record ----

// One sealer whose rounds read back every earlier block: a record that turns
// to garbage under it must not end its consensus loop.
TEST(SealEngineOnDamagedRecord, KeepsSealing) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), utils::nowSecondTimestamp() + 1, {makeVote(key.get())});
    MemoryLedger chain(genesis);
    Ledger& ledger = *chain.ledger;
    Pool<Transaction> txPool(key.get(), 64);
    Pool<Vote> votePool(key.get(), 64);
    Pool<Punish> punishPool(key.get(), 64);
    utils::Channel<uint64_t> propose;
    utils::Channel<bool> newVote;
    std::atomic<int> sync{SyncStatus::Synced};
    std::atomic<bool> stop{false};
    SealEngine engine(&ledger, key.get(), 16, &propose, &newVote, &txPool, &votePool, &punishPool,
                      1, &sync, &stop);
    ChannelDrain<bool> votes(&newVote);
    ChannelDrain<uint64_t> proposals(&propose, [&](uint64_t height) {
        auto block = engine.proposeNewBlock(height);
        if (block && engine.validateNewBlock(block, nullptr)) ledger.storageNewBlock(block);
    });
    // Closes the channels before the drains join.
    struct StopAtEnd {
        SealEngine& engine;
        ~StopAtEnd() { engine.stop(); }
    } stopAtEnd{engine};
    LogCapture log;
    engine.startConsensus();

    ASSERT_TRUE(eventually([&] { return ledger.ledgerIndex() >= 4; }, 8s));
    const auto second = ledger.getBlockByIndex(2);
    ASSERT_EQ(second.size(), 1u);
    chain.store->insert(recordKey(second.front()), "\xff\xfe");
    const uint64_t damagedAt = ledger.ledgerIndex();

    EXPECT_TRUE(eventually([&] { return ledger.ledgerIndex() >= damagedAt + 3; }, 8s))
        << "sealing stopped at index " << ledger.ledgerIndex();
    EXPECT_GE(log.count(google::GLOG_ERROR, recordKey(second.front())), 1u);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "consensus loop ended"), 0u);
}

}  // namespace
}  // namespace dev::core::test
