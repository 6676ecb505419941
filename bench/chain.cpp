// Proposing a block from a full transaction pool, and accepting a received
// block of the same size on the in-memory and the LevelDB store, and the
// check of its transactions against its parent's chain alone. Acceptance
// is compared with the block's own verifySeal, timed in the same iterations,
// so the ratio holds on a busy machine. Then the ledger alone on LevelDB with
// the store's checked options against LevelDB's unchecked defaults, and the
// ledger on LevelDB extending its chain by blocks of fresh transactions.

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/genesis.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "consensus/blockchain.h"
#include "consensus/sync_status.h"
#include "crypto/gkey.h"
#include "db/db_factory.h"
#include "db/level_db.h"
#include "ledger/ledger.h"
#include "utils/channel.h"
#include "utils/timestamp.h"

namespace {

using namespace dev;
using core::Block;
using Clock = std::chrono::steady_clock;

constexpr uint32_t c_blockTxLimit = 8192;
constexpr int c_siblings = 6;

std::unique_ptr<crypto::KeyFace> makeKey() {
    std::unique_ptr<crypto::KeyFace> key(crypto::newKey());
    key->randomInit();
    return key;
}

core::Transactions makeTransactions(const std::vector<std::unique_ptr<crypto::KeyFace>>& keys,
                                    uint32_t salt, uint32_t count = c_blockTxLimit) {
    core::Transactions txs(count);
    std::vector<std::thread> workers;
    const std::size_t parts = keys.size();
    for (std::size_t w = 0; w < parts; ++w) {
        workers.emplace_back([&, w] {
            for (std::size_t i = w; i < txs.size(); i += parts) {
                auto tx = std::make_shared<core::Transaction>();
                for (int b = 0; b < 4; ++b) tx->data.data()[b] = static_cast<uint8_t>(i >> (8 * b));
                for (int b = 0; b < 4; ++b)
                    tx->data.data()[4 + b] = static_cast<uint8_t>(salt >> (8 * b));
                tx->seal(keys[w].get());
                txs[i] = tx;
            }
        });
    }
    for (auto& t : workers) t.join();
    return txs;
}

std::shared_ptr<Block> makeBlock(const std::shared_ptr<Block>& parent, crypto::KeyFace* key,
                                 uint64_t height, const core::Transactions& txs, int serial) {
    core::Blockheader header(height, parent->getIndex() + 1, key->getPublicKey());
    header.setParentHash(parent->header->getHash());
    header.setTimestamp(parent->header->getTimestamp() + 1);
    header.setExtraData(std::to_string(serial));
    auto block = std::make_shared<Block>(header);
    block->setTransactions(txs);
    block->seal(key);
    return block;
}

// One node's chain core with a sealer key, a full parent block stored at
// height 2, and the round moved on so that the sealer may propose height 3.
struct Bench {
    explicit Bench(db::DatabaseKind kind)
        : sealer(makeKey()),
          dataDir(boost::filesystem::temp_directory_path() /
                  boost::filesystem::unique_path("bench-chain-%%%%%%")) {
        for (int i = 0; i < 8; ++i) itemKeys.push_back(makeKey());
        core::Genesis config;
        config.key = sealer.get();
        config.meta.slotSeconds = 4;
        config.meta.timestamp = utils::nowSecondTimestamp() - 100;
        config.meta.extraData = "0x";
        config.meta.votes = {std::make_shared<core::Vote>(sealer.get(), "")};
        genesis = config.toGenesisBlock();
        chain =
            std::make_unique<core::Blockchain>(genesis, sealer.get(), c_blockTxLimit, dataDir, kind,
                                               &propose, &newVote, 4, &sync, sealer.get(), &stop);
        voteDrain = std::thread([this] {
            bool value;
            while (newVote.pop(value) == boost::fibers::channel_op_status::success) {
            }
        });
        parent = makeBlock(genesis, sealer.get(), 2, makeTransactions(itemKeys, 1), 0);
        if (!chain->storageNewBlock(parent, false)) LOG(FATAL) << "parent refused";
        chain->getSealEngine()->startNewRound();
        received = makeTransactions(itemKeys, 2);
    }
    ~Bench() {
        chain->stop();
        voteDrain.join();
        chain.reset();
        boost::filesystem::remove_all(dataDir);
    }

    std::unique_ptr<crypto::KeyFace> sealer;
    std::vector<std::unique_ptr<crypto::KeyFace>> itemKeys;
    boost::filesystem::path dataDir;
    dev::utils::Channel<uint64_t> propose;
    dev::utils::Channel<bool> newVote;
    std::atomic<int> sync{core::SyncStatus::Synced};
    std::atomic<bool> stop{false};
    std::shared_ptr<Block> genesis, parent;
    std::unique_ptr<core::Blockchain> chain;
    std::thread voteDrain;
    core::Transactions received;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_ProposeFromFullPool(benchmark::State& state) {
    Bench bench(db::DatabaseKind::MemoryDB);
    auto* pool = bench.chain->getTxPool();
    double total = 0;
    for (auto _ : state) {
        pool->popItems(pool->size());
        pool->returnItems(bench.received);
        const auto t0 = Clock::now();
        auto block = bench.chain->getSealEngine()->proposeNewBlock(3);
        const auto t1 = Clock::now();
        if (block->getTransactions().size() != c_blockTxLimit) state.SkipWithError("short block");
        benchmark::DoNotOptimize(block);
        total += seconds(t1 - t0);
        state.SetIterationTime(seconds(t1 - t0));
    }
    // Share of the test network's 4-second slot.
    state.counters["slot_share_pct"] = 100 * total / static_cast<double>(state.iterations()) / 4;
}

// Each iteration times the block's verifySeal and then its acceptance, so
// both see the same load.
void acceptReceivedBlock(benchmark::State& state, db::DatabaseKind kind) {
    Bench bench(kind);
    std::vector<std::shared_ptr<Block>> blocks;
    for (int i = 0; i < c_siblings; ++i) {
        blocks.push_back(makeBlock(bench.parent, bench.sealer.get(), 3, bench.received, i + 1));
    }
    double verifyTotal = 0, acceptTotal = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& block = blocks[next++ % blocks.size()];
        const auto t0 = Clock::now();
        const bool good = block->verifySeal(bench.sealer.get());
        const auto t1 = Clock::now();
        const bool stored = bench.chain->storageNewBlock(block, true);
        const auto t2 = Clock::now();
        if (!good || !stored) state.SkipWithError("block refused");
        verifyTotal += seconds(t1 - t0);
        acceptTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t2 - t1));
    }
    // What storage adds on its own: the same path without the seal check.
    double storeOnly = 0;
    for (int i = 0; i < c_siblings; ++i) {
        auto unverified =
            makeBlock(bench.parent, bench.sealer.get(), 3, bench.received, c_siblings + i + 1);
        const auto s0 = Clock::now();
        if (!bench.chain->storageNewBlock(unverified, false)) state.SkipWithError("refused");
        storeOnly += seconds(Clock::now() - s0) / c_siblings;
    }

    const double n = static_cast<double>(state.iterations());
    state.counters["store_only_ms"] = 1000 * storeOnly;
    state.counters["verifySeal_ms"] = 1000 * verifyTotal / n;
    state.counters["accept_ms"] = 1000 * acceptTotal / n;
    state.counters["accept_per_verify"] = acceptTotal / verifyTotal;
}

// The check a received block passes that no transaction of it is sealed on
// its parent's chain (one transaction index lookup per transaction), for a
// block of fresh transactions and for one whose transactions c_siblings
// stored siblings hold already, against the block's verifySeal in the same
// iterations.
void BM_ParentChainCheck_LevelDB(benchmark::State& state) {
    Bench bench(db::DatabaseKind::LevelDB);
    const core::TransactionIndex& index = bench.chain->getLedger()->transactionIndex();
    const auto block = makeBlock(bench.parent, bench.sealer.get(), 3, bench.received, 0);
    const bool held = state.range(0) != 0;
    if (held) {
        for (int i = 0; i < c_siblings; ++i)
            if (!bench.chain->storageNewBlock(
                    makeBlock(bench.parent, bench.sealer.get(), 3, bench.received, i + 1), false))
                state.SkipWithError("sibling refused");
    }
    double checkTotal = 0, verifyTotal = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool none = index.noneOnChainOf(block->getTransactions(), *bench.parent->header);
        const auto t1 = Clock::now();
        if (!none) state.SkipWithError("held");
        if (!block->verifySeal(bench.sealer.get())) state.SkipWithError("bad seal");
        const auto t2 = Clock::now();
        checkTotal += seconds(t1 - t0);
        verifyTotal += seconds(t2 - t1);
        state.SetIterationTime(seconds(t1 - t0));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["check_ms"] = 1000 * checkTotal / n;
    state.counters["verifySeal_ms"] = 1000 * verifyTotal / n;
    state.counters["check_per_verify"] = checkTotal / verifyTotal;
}

// A ledger on LevelDB in a directory of its own, opened with the store's
// checked options (checksums verified, every commit synced, paranoid checks)
// or with LevelDB's unchecked defaults.
std::unique_ptr<core::Ledger> openLedger(const std::shared_ptr<Block>& genesis,
                                         const boost::filesystem::path& dir, bool checked) {
    db::DatabasePaths paths(dir, genesis->header->getHash());
    auto factory = std::make_unique<db::DBFactory>(db::DatabaseKind::LevelDB, paths);
    factory->create();
    if (!checked) {
        factory->blocksDB.reset();
        leveldb::Options options = db::LevelDB::defaultDBOptions();
        options.paranoid_checks = false;
        factory->blocksDB = std::make_unique<db::LevelDB>(
            paths.blocksPath(), leveldb::ReadOptions(), leveldb::WriteOptions(), options);
    }
    return std::make_unique<core::Ledger>(genesis, std::move(factory));
}

// A sealer, eight keys that sign items, a genesis block and a directory of
// its own for the ledger benchmarks; the directory goes at the end.
struct LedgerBench {
    LedgerBench() {
        for (int i = 0; i < 8; ++i) itemKeys.push_back(makeKey());
        core::Genesis config;
        config.key = sealer.get();
        config.meta.timestamp = utils::nowSecondTimestamp() - 100;
        config.meta.extraData = "0x";
        genesis = config.toGenesisBlock();
    }
    ~LedgerBench() { boost::filesystem::remove_all(dir); }

    std::unique_ptr<crypto::KeyFace> sealer = makeKey();
    std::vector<std::unique_ptr<crypto::KeyFace>> itemKeys;
    std::shared_ptr<Block> genesis;
    const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                        boost::filesystem::unique_path("bench-ledger-%%%%%%");
};

// Storing a received block in the ledger (its parent read back for the
// checks, the lists read and written, one batch committed) and reading it
// back by hash, on the checked and the unchecked ledger in turn, the order
// alternating; blocks of range(0) transactions.
void BM_LedgerCheckedOverUnchecked(benchmark::State& state) {
    const auto txCount = static_cast<uint32_t>(state.range(0));
    LedgerBench bench;
    auto checked = openLedger(bench.genesis, bench.dir / "checked", true);
    auto unchecked = openLedger(bench.genesis, bench.dir / "unchecked", false);
    const auto parent = makeBlock(bench.genesis, bench.sealer.get(), 2,
                                  makeTransactions(bench.itemKeys, 1, txCount), 0);
    checked->storageNewBlock(parent);
    unchecked->storageNewBlock(parent);
    const auto txs = makeTransactions(bench.itemKeys, 2, txCount);

    auto storeAndRead = [](core::Ledger& ledger, const std::shared_ptr<Block>& block) {
        const auto start = Clock::now();
        const bool stored = ledger.storageNewBlock(block);
        const bool read = ledger.getBlock(block->header->getHash()) != nullptr;
        const auto took = Clock::now() - start;
        if (!stored || !read) LOG(FATAL) << "block refused";
        return took;
    };
    Clock::duration checkedTotal{}, uncheckedTotal{};
    int serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto block = makeBlock(parent, bench.sealer.get(), 3, txs, ++serial);
        state.ResumeTiming();
        Clock::duration took;
        if (serial % 2 == 0) {
            checkedTotal += took = storeAndRead(*checked, block);
            uncheckedTotal += storeAndRead(*unchecked, block);
        } else {
            uncheckedTotal += storeAndRead(*unchecked, block);
            checkedTotal += took = storeAndRead(*checked, block);
        }
        state.SetIterationTime(seconds(took));
    }
    checked.reset();
    unchecked.reset();
    const double n = static_cast<double>(state.iterations());
    state.counters["checked_ms"] = 1000 * seconds(checkedTotal) / n;
    state.counters["unchecked_ms"] = 1000 * seconds(uncheckedTotal) / n;
    state.counters["checked_per_unchecked"] = seconds(checkedTotal) / seconds(uncheckedTotal);
}

// Storing a chain of blocks of range(0) fresh transactions each in the
// ledger on LevelDB (the store's own options), each block extending the
// head: what a node that follows the chain pays per block, the transaction
// index included. Blocks are made before the timing.
void BM_LedgerExtendsTheChain(benchmark::State& state) {
    const auto txCount = static_cast<uint32_t>(state.range(0));
    LedgerBench bench;
    auto ledger = openLedger(bench.genesis, bench.dir, true);
    std::vector<std::shared_ptr<Block>> chain;
    std::shared_ptr<Block> parent = bench.genesis;
    for (int64_t i = 0; i < state.max_iterations; ++i) {
        parent =
            makeBlock(parent, bench.sealer.get(), parent->getHeight() + 1,
                      makeTransactions(bench.itemKeys, static_cast<uint32_t>(i + 1), txCount), 0);
        chain.push_back(parent);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!ledger->storageNewBlock(chain[next++])) LOG(FATAL) << "block refused";
        state.SetIterationTime(seconds(Clock::now() - start));
    }
    ledger.reset();
}

void BM_AcceptReceivedBlock_MemoryDB(benchmark::State& state) {
    acceptReceivedBlock(state, db::DatabaseKind::MemoryDB);
}
void BM_AcceptReceivedBlock_LevelDB(benchmark::State& state) {
    acceptReceivedBlock(state, db::DatabaseKind::LevelDB);
}

}  // namespace

BENCHMARK(BM_ProposeFromFullPool)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_AcceptReceivedBlock_MemoryDB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(c_siblings);
BENCHMARK(BM_AcceptReceivedBlock_LevelDB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(c_siblings);

BENCHMARK(BM_ParentChainCheck_LevelDB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(c_siblings);

BENCHMARK(BM_LedgerCheckedOverUnchecked)
    ->Arg(16)
    ->Arg(c_blockTxLimit)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

BENCHMARK(BM_LedgerExtendsTheChain)
    ->Arg(c_blockTxLimit)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(12);

int main(int argc, char** argv) {
    FLAGS_minloglevel = 1;  // no INFO line per stored block
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
