// What a proposal takes out of the pool: each hash once, whatever arrives
// while it takes.

#include "pool/unsealed_transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include "db/db_factory.h"
#include "test/support/chain_fixture.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

// A client sending one value again and again puts the same transaction (one
// hash) back into the pool while a proposal takes from it in rounds: the
// block must hold it once. Blocks of the parent's chain make the rounds: the
// ones they hold are left out, so a round takes less than asked for.
TEST(UnsealedTransactions, AProposalTakesAHashOnceWhileItIsSentAgain) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), 1700000000, {});
    auto factory = std::make_unique<db::DBFactory>(
        db::DatabaseKind::MemoryDB, db::DatabasePaths("", genesis->header->getHash()));
    factory->create();
    Ledger ledger(genesis, std::move(factory));
    BlockPlan plan;
    plan.height = 2;
    for (int i = 0; i < 32; ++i) plan.transactions.push_back(makeTx(key.get()));
    auto parent = makeBlock(genesis, key.get(), plan);
    ASSERT_TRUE(ledger.storageNewBlock(parent));

    Pool<Transaction> pool(key.get(), 1024);
    auto resent = makeTx(key.get());
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            while (!stop) pool.addItem(resent);
        });

    std::size_t proposals = 0;
    std::size_t twice = 0;
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < end) {
        // Sealed ones first, so that the first round is short of the limit.
        pool.returnItems(plan.transactions);
        const Transactions taken = takeUnsealedTransactions(pool, ledger, *parent, 64);
        std::unordered_set<utils::bytes<32>, utils::h256_hash> seen;
        for (const auto& t : taken) {
            if (!seen.insert(t->hash).second) ++twice;
            EXPECT_NE(t->hash, plan.transactions.front()->hash);
        }
        ++proposals;
    }
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(twice, 0u) << "in " << proposals << " proposals";
}

}  // namespace
}  // namespace dev::core::test
