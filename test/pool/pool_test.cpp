/*
 * Tests of Pool, a bounded store of signed items (transactions, votes, punishments) kept once per
 * hash. Each test fills pools built over one fixture key through addItem or admit, then empties
 * them with popItems, popALlItems and returnItems, checking sizes, contents and order. Together
 * they show that spoiled items are refused, duplicates are held once, peers are limited by a
 * shared cap and a per-peer quota, the node's own items leave first, and concurrent adds and pops
 * lose nothing.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "test/support/chain_fixture.h"

namespace dev::core::test {
namespace {

// key is declared before the pools because members initialise in declaration order and each pool
// takes key.get().
class PoolTest : public ::testing::Test {
protected:
    KeyPtr key = makeKey();
    Pool<Transaction> txs{key.get(), 16};
    Pool<Vote> votes{key.get(), 16};
    Pool<Punish> punishes{key.get(), 16};
};

TEST_F(PoolTest, RefusesItemsWhoseSealDoesNotMatch) {
    auto other = makeKey();
    struct Row {
        const char* name;
        std::function<void(Transaction&)> spoil;
    };
    const Row rows[] = {
        {"data changed after sealing", [](Transaction& t) { t.data.data()[63] ^= 1; }},
        {"signature changed", [](Transaction& t) { t.signature.data()[0] ^= 1; }},
        {"hash changed", [](Transaction& t) { t.hash.data()[0] ^= 1; }},
        {"public key of another signer",
         [&](Transaction& t) {
             t.publicKey = other->getPublicKey();
             // The hash is recomputed after the key swap, so this item is still refused even
             // though its hash matches its fields.
             t.hash = t.calculateHash(key.get());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto tx = makeTx(key.get());
        row.spoil(*tx);
        // Each row spoils a fresh transaction, and the size stays 0, so a refused item leaves
        // nothing behind.
        EXPECT_FALSE(txs.addItem(tx));
        EXPECT_EQ(txs.size(), 0u);
    }
    EXPECT_FALSE(txs.addItem(nullptr));
}

TEST_F(PoolTest, HoldsAnItemOncePerHash) {
    auto tx = makeTx(key.get());
    EXPECT_TRUE(txs.addItem(tx));
    // Adding the same pointer or an equal copy still returns true, but the size stays 1: a
    // duplicate hash counts as accepted without growing the pool.
    EXPECT_TRUE(txs.addItem(tx));
    EXPECT_TRUE(txs.addItem(std::make_shared<Transaction>(*tx)));
    EXPECT_EQ(txs.size(), 1u);

    // Removing an item that is not held changes nothing; removing a different object with the same
    // hash does remove it, so matching is by hash.
    txs.removeItem(makeTx(key.get()));
    EXPECT_EQ(txs.size(), 1u);
    txs.removeItem(std::make_shared<Transaction>(*tx));
    EXPECT_EQ(txs.size(), 0u);
}

TEST_F(PoolTest, PopItemsTakesAtMostTheLimit) {
    std::set<std::string> added;
    for (int i = 0; i < 5; ++i) {
        auto tx = makeTx(key.get());
        added.insert(tx->hash.toString(false));
        ASSERT_TRUE(txs.addItem(tx));
    }
    EXPECT_TRUE(txs.popItems(0).empty());
    EXPECT_EQ(txs.size(), 5u);

    auto first = txs.popItems(3);
    EXPECT_EQ(first.size(), 3u);
    EXPECT_EQ(txs.size(), 2u);
    // Asking for more than is held returns only what remains: 5 held, 3 taken, then 2 of the 10
    // asked for.
    auto rest = txs.popItems(10);
    EXPECT_EQ(rest.size(), 2u);
    EXPECT_EQ(txs.size(), 0u);

    std::set<std::string> taken;
    for (const auto& list : {first, rest}) {
        for (const auto& tx : list) taken.insert(tx->hash.toString(false));
    }
    // The two pops together return every added hash exactly once.
    EXPECT_EQ(taken, added);
}

TEST_F(PoolTest, PopAllItemsEmptiesThePool) {
    EXPECT_TRUE(votes.popALlItems().empty());
    ASSERT_TRUE(votes.addItem(makeVote(key.get())));
    ASSERT_TRUE(votes.addItem(makeVote(key.get())));
    ASSERT_TRUE(punishes.addItem(makePunish(key.get())));
    // Emptying one pool leaves the other pools alone, and emptying it again returns nothing.
    EXPECT_EQ(votes.popALlItems().size(), 2u);
    EXPECT_EQ(votes.size(), 0u);
    EXPECT_EQ(punishes.popALlItems().size(), 1u);
    EXPECT_TRUE(punishes.popALlItems().empty());
}

TEST_F(PoolTest, FullPoolRefusesNewItemsAndKeepsHeldOnes) {
    Pool<Transaction> small(key.get(), 3);
    Transactions held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(makeTx(key.get()));
        ASSERT_TRUE(small.addItem(held.back()));
    }
    EXPECT_FALSE(small.addItem(makeTx(key.get())));
    EXPECT_TRUE(small.addItem(held.front()));  // already held: replaced, not grown
    EXPECT_EQ(small.size(), 3u);

    // After the pop, one new item brings the size to 1, and returning the 3 taken brings it to 4,
    // above the capacity of 3.
    auto taken = small.popItems(3);
    EXPECT_TRUE(small.addItem(makeTx(key.get())));
    // Items given back after a refused block are not lost to the bound.
    small.returnItems(taken);
    EXPECT_EQ(small.size(), 4u);
}

TEST_F(PoolTest, PeersKeepToTheirShareAndQuotaAndTheRestStaysTheNodes) {
    // Eight places: peers together six, one peer three.
    Pool<Transaction> pool(key.get(), 8);
    // Worked through the steps: peer 1 fills its quota of 3; peer 2, passed false, is not held to
    // a quota but still counts toward the peers' 6; peers 3 and 4 then find that cap full; own
    // items take the remaining 2 of the 8 places.
    pool.setPeerLimits(6, 3);
    using Source = Pool<Transaction>::Source;
    using Admission = Pool<Transaction>::Admission;
    const struct {
        const char* what;
        Source source;
        Admission admission;
    } steps[] = {
        {"peer 1", Source::peer(1), Admission::Held},
        {"peer 1", Source::peer(1), Admission::Held},
        {"peer 1", Source::peer(1), Admission::Held},
        {"peer 1 past its quota", Source::peer(1), Admission::Full},
        {"peer 2, under no quota", Source::peer(2, false), Admission::Held},
        {"peer 2, under no quota", Source::peer(2, false), Admission::Held},
        {"peer 2, under no quota", Source::peer(2, false), Admission::Held},
        {"peer 3 past the peers' share", Source::peer(3), Admission::Full},
        {"peer 4 past the peers' share", Source::peer(4), Admission::Full},
        {"own", Source::own(), Admission::Held},
        {"own", Source::own(), Admission::Held},
        {"own past the capacity", Source::own(), Admission::Full},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(pool.admit(makeTx(key.get()), step.source), step.admission);
    }
    EXPECT_EQ(pool.size(), 8u);
    EXPECT_EQ(pool.fromPeers(), 6u);
    EXPECT_EQ(pool.fromPeer(1), 3u);
    // Proposals take the node's two first, then peer 1's first: a place in
    // peer 1's quota is free again, the peers' share still full for others.
    pool.popItems(3);
    // popItems(3) took both own items and one of peer 1's, leaving peer 1 with 2 and peers with 5,
    // so peer 1 fits again while peer 4 hits the full cap of 6.
    EXPECT_EQ(pool.admit(makeTx(key.get()), Source::peer(1)), Admission::Held);
    EXPECT_EQ(pool.fromPeer(1), 3u);
    EXPECT_EQ(pool.admit(makeTx(key.get()), Source::peer(4)), Admission::Full);
    pool.popItems(8);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.fromPeers(), 0u);
}

TEST_F(PoolTest, ItemsLeaveInTheOrderTheyArrivedTheNodesOwnFirst) {
    Pool<Transaction> pool(key.get(), 64);
    using Source = Pool<Transaction>::Source;
    Transactions own, peers;
    for (int i = 0; i < 20; ++i) {
        auto tx = makeTx(key.get());
        // i % 3 == 0 makes 7 own items; the other 13 alternate between peers 0 and 1. Expected
        // order: all own items in arrival order, then all peer items in arrival order, whichever
        // peer sent them.
        const bool fromPeer = i % 3 != 0;
        ASSERT_EQ(
            pool.admit(tx, fromPeer ? Source::peer(static_cast<uint64_t>(i % 2)) : Source::own()),
            Pool<Transaction>::Admission::Held);
        (fromPeer ? peers : own).push_back(tx);
    }
    Transactions expected = own;
    expected.insert(expected.end(), peers.begin(), peers.end());
    auto first = pool.popItems(5);
    // Given back (their block was not stored): first again, in their order.
    pool.returnItems(first);
    const auto taken = pool.popALlItems();
    EXPECT_EQ(taken, expected);
}

TEST_F(PoolTest, ConcurrentAddsAndPopsLoseNothing) {
    Pool<Transaction> pool(key.get(), 1000);
    std::vector<Transactions> batches(4);
    for (auto& batch : batches) {
        for (int i = 0; i < 50; ++i) batch.push_back(makeTx(key.get()));
    }
    std::atomic<bool> done{false};
    std::atomic<std::size_t> popped{0};
    // The drainer pops while the adders run, so adds and pops race on the pool.
    std::thread drainer([&] {
        while (!done) popped += pool.popItems(7).size();
    });
    std::vector<std::thread> adders;
    for (auto& batch : batches) {
        adders.emplace_back([&pool, &batch] {
            for (const auto& tx : batch) EXPECT_TRUE(pool.addItem(tx));
        });
    }
    for (auto& t : adders) t.join();
    done = true;
    drainer.join();
    // Four batches of 50 give 200: every item was either popped or is still held.
    EXPECT_EQ(popped + pool.size(), 200u);
}

}  // namespace
}  // namespace dev::core::test
