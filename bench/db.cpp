// Committing one batch of 10,000 pairs (65-byte keys, 1 KiB values) through
// the LevelDB store, through raw LevelDB with the same options, and through
// the in-memory store. Each iteration writes into a fresh database in its own
// temporary directory; opening and clean-up are not timed. Then what the
// store's synced commits and verified reads cost against LevelDB's unchecked
// defaults.
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <malloc.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/level_db.h"
#include "db/memory_db.h"

namespace {

namespace fs = boost::filesystem;
using dev::db::LevelDB;
using Clock = std::chrono::steady_clock;

constexpr int c_pairs = 10000;

const std::vector<std::pair<std::string, std::string>>& pairs() {
    static const auto all = [] {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(c_pairs);
        for (int i = 0; i < c_pairs; ++i) {
            std::string key(65, '\0');
            for (size_t j = 0; j < key.size(); ++j)
                key[j] = static_cast<char>((i * 131 + j * 7) & 0xff);
            key.replace(0, 4, reinterpret_cast<const char*>(&i), 4);
            out.emplace_back(std::move(key), std::string(1024, static_cast<char>('a' + i % 26)));
        }
        return out;
    }();
    return all;
}

// A fresh mkdtemp directory, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvalith-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        boost::system::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

void BM_LevelDBStoreCommit(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>();
        auto db = std::make_unique<LevelDB>(dir->path() / "db");
        state.ResumeTiming();

        auto batch = db->createWriteBatch();
        for (const auto& [key, value] : pairs()) batch->insert(key, value);
        db->commit(std::move(batch));

        state.PauseTiming();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * c_pairs);
}

void BM_RawLevelDBCommit(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<TempDir>();
        leveldb::DB* raw = nullptr;
        if (!leveldb::DB::Open(LevelDB::defaultDBOptions(), (dir->path() / "db").string(), &raw)
                 .ok())
            throw std::runtime_error("open failed");
        std::unique_ptr<leveldb::DB> db(raw);
        state.ResumeTiming();

        leveldb::WriteBatch batch;
        for (const auto& [key, value] : pairs()) batch.Put(key, value);
        if (!db->Write(LevelDB::defaultWriteOptions(), &batch).ok())
            throw std::runtime_error("write failed");

        state.PauseTiming();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * c_pairs);
}

void BM_MemoryDBCommit(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto db = std::make_unique<dev::db::MemoryDB>();
        state.ResumeTiming();

        auto batch = db->createWriteBatch();
        for (const auto& [key, value] : pairs()) batch->insert(key, value);
        db->commit(std::move(batch));

        state.PauseTiming();
        db.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * c_pairs);
}

// The same two commits paired in every iteration, so that the machine's load
// hits both alike; reports their mean times and the store's overhead over raw
// LevelDB (opening and clean-up not timed). Which database is opened first
// and which commits first both alternate: the first one opened commits
// measurably slower, whichever it is.
void BM_LevelDBStoreOverRaw(benchmark::State& state) {
    Clock::duration raw{}, store{};
    unsigned round = 0;
    for (auto _ : state) {
        const bool openRawFirst = round % 2 == 0;
        const bool commitRawFirst = round / 2 % 2 == 0;
        ++round;

        TempDir dir;
        std::unique_ptr<leveldb::DB> rawDb;
        std::unique_ptr<LevelDB> storeDb;
        auto openRaw = [&] {
            leveldb::DB* db = nullptr;
            if (!leveldb::DB::Open(LevelDB::defaultDBOptions(), (dir.path() / "raw").string(), &db)
                     .ok())
                throw std::runtime_error("open failed");
            rawDb.reset(db);
        };
        auto openStore = [&] { storeDb = std::make_unique<LevelDB>(dir.path() / "store"); };
        auto timeRaw = [&] {
            const auto start = Clock::now();
            {
                leveldb::WriteBatch batch;
                for (const auto& [key, value] : pairs()) batch.Put(key, value);
                if (!rawDb->Write(LevelDB::defaultWriteOptions(), &batch).ok())
                    throw std::runtime_error("write failed");
            }
            raw += Clock::now() - start;
        };
        auto timeStore = [&] {
            const auto start = Clock::now();
            auto batch = storeDb->createWriteBatch();
            for (const auto& [key, value] : pairs()) batch->insert(key, value);
            storeDb->commit(std::move(batch));
            const auto took = Clock::now() - start;
            store += took;
            // The reported time is the store's commit alone.
            state.SetIterationTime(std::chrono::duration<double>(took).count());
        };

        if (openRawFirst) {
            openRaw();
            openStore();
        } else {
            openStore();
            openRaw();
        }
        if (commitRawFirst) {
            timeRaw();
            timeStore();
        } else {
            timeStore();
            timeRaw();
        }
        if (openRawFirst) {
            storeDb.reset();
            rawDb.reset();
        } else {
            rawDb.reset();
            storeDb.reset();
        }
    }
    const double rawMs = std::chrono::duration<double, std::milli>(raw).count();
    const double storeMs = std::chrono::duration<double, std::milli>(store).count();
    state.counters["raw_ms"] = rawMs / state.iterations();
    state.counters["store_ms"] = storeMs / state.iterations();
    state.counters["overhead_pct"] = 100.0 * (storeMs - rawMs) / rawMs;
}

// The store's checked forms against LevelDB's unchecked defaults, paired in
// every iteration (the order alternating) so that the machine's load hits
// both alike. Opening and clean-up are not timed.

// A block's batch as the ledger writes it: the record and its four short keys.
constexpr int c_blockCommits = 50;
constexpr std::size_t c_blockRecordBytes = 4096;

Clock::duration commitBlocks(LevelDB& db, int serial) {
    const std::string record(c_blockRecordBytes, 'r');
    const auto start = Clock::now();
    for (int i = 0; i < c_blockCommits; ++i) {
        const std::string n = std::to_string(serial * c_blockCommits + i);
        auto batch = db.createWriteBatch();
        batch->insert("H" + std::string(64 - n.size(), '0') + n, record);
        batch->insert("h" + n, std::string(64, 'a'));
        batch->insert("i" + n, std::string(64, 'a'));
        batch->insert("LatestHeight", n);
        batch->insert("LatestIndex", n);
        db.commit(std::move(batch));
    }
    return Clock::now() - start;
}

// Runs the checked and the unchecked form once each per iteration, the order
// alternating; each returns the time it took. The reported time is the
// checked form's.
template <typename Checked, typename Unchecked>
void pairUp(benchmark::State& state, Checked checked, Unchecked unchecked, double opsPerIteration) {
    Clock::duration checkedTotal{}, uncheckedTotal{};
    int round = 0;
    for (auto _ : state) {
        Clock::duration took;
        if (round++ % 2 == 0) {
            checkedTotal += took = checked();
            uncheckedTotal += unchecked();
        } else {
            uncheckedTotal += unchecked();
            checkedTotal += took = checked();
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
    const double ops = static_cast<double>(state.iterations()) * opsPerIteration;
    const double checkedUs = std::chrono::duration<double, std::micro>(checkedTotal).count();
    const double uncheckedUs = std::chrono::duration<double, std::micro>(uncheckedTotal).count();
    state.counters["checked_us_per_op"] = checkedUs / ops;
    state.counters["unchecked_us_per_op"] = uncheckedUs / ops;
    state.counters["checked_per_unchecked"] = checkedUs / uncheckedUs;
}

// Commits of one block's batch each, synced (the store's default) against
// unsynced, each form into a fresh database.
void BM_BlockCommitSyncedOverUnsynced(benchmark::State& state) {
    leveldb::WriteOptions unsynced;
    unsynced.sync = false;
    int serial = 0;
    auto commitInto = [&serial](const leveldb::WriteOptions& options) {
        TempDir dir;
        LevelDB db(dir.path() / "db", LevelDB::defaultReadOptions(), options);
        return commitBlocks(db, serial++);
    };
    pairUp(
        state, [&] { return commitInto(LevelDB::defaultWriteOptions()); },
        [&] { return commitInto(unsynced); }, c_blockCommits);
}

// Point lookups of every pair in a scattered order, verified (the store's
// default) against unverified, on a database that was closed once so that
// its pairs sit in table files; the store is opened afresh for every pass,
// so both forms start with an empty block cache.
void BM_LookupVerifiedOverUnverified(benchmark::State& state) {
    TempDir dir;
    const fs::path path = dir.path() / "db";
    {
        LevelDB db(path);
        auto batch = db.createWriteBatch();
        for (const auto& [key, value] : pairs()) batch->insert(key, value);
        db.commit(std::move(batch));
    }
    { LevelDB db(path); }
    std::vector<std::size_t> order(pairs().size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 7919) % order.size();
    auto readAll = [&](const leveldb::ReadOptions& options) {
        LevelDB db(path, options);
        const auto start = Clock::now();
        std::size_t bytes = 0;
        for (std::size_t i : order) bytes += db.lookup(pairs()[i].first).size();
        const auto took = Clock::now() - start;
        if (bytes != pairs().size() * 1024) throw std::runtime_error("short read");
        return took;
    };
    leveldb::ReadOptions unverified;
    unverified.verify_checksums = false;
    pairUp(
        state, [&] { return readAll(LevelDB::defaultReadOptions()); },
        [&] { return readAll(unverified); }, c_pairs);
}

BENCHMARK(BM_RawLevelDBCommit)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(BM_LevelDBStoreCommit)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(BM_MemoryDBCommit)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.5);
BENCHMARK(BM_LevelDBStoreOverRaw)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0.5)
    ->MinTime(2)
    ->UseManualTime();
BENCHMARK(BM_BlockCommitSyncedOverUnsynced)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseManualTime();
BENCHMARK(BM_LookupVerifiedOverUnverified)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseManualTime();

}  // namespace

// Freed batches and memtables stay in the process, so that every commit
// writes into warm memory and page faults do not drown the comparison.
int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
