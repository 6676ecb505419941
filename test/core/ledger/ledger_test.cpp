/*
 * Tests the block ledger over in-memory stores: the keys it writes for heights, indexes and the
 * latest values, how it picks and moves its head among sibling branches, which blocks it refuses,
 * how it reopens a store or ends the process on a foreign or failing one, and how its transaction
 * index follows the head's chain. The fixture builds each ledger with open(), which can seed the
 * fresh store with a snapshot of another store so that a reopen is simulated. The store pointer
 * points into the factory the ledger owns, so it holds only until the next open(). Whole-store
 * snapshots are compared to show that a step wrote nothing, or wrote exactly the same pairs.
 */
#include "core/ledger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "db/db_factory.h"
#include "db/memory_db.h"
#include "test/core/ledger/chain_fixture.h"
#include "test/crypto/busy_key.h"
#include "utils/hex.h"

namespace dev::core::test {
namespace {

using Snapshot = std::map<std::string, std::string>;

// Copies every pair into an ordered map, so two snapshots compare equal exactly when the stores
// hold the same keys and values, whatever order forEach visits them in; the visitor returns true
// for each pair.
Snapshot snapshot(const db::DatabaseFace& store) {
    Snapshot pairs;
    store.forEach([&](std::string key, std::string value) {
        pairs.emplace(std::move(key), std::move(value));
        return true;
    });
    return pairs;
}

// The hash in the text form the ledger writes under its h and i keys, so lookups compare directly:
// h1 holds the genesis hash in this form.
std::string hashText(const std::shared_ptr<Block>& block) {
    return block->header->getHash().toString(false);
}

// A memory store that can be told to fail its commits.
class FailingStore : public db::DatabaseFace {
public:
    std::string lookup(const std::string& key) const override { return m_store.lookup(key); }
    bool exists(const std::string& key) const override { return m_store.exists(key); }
    void insert(const std::string& key, const std::string& value) override {
        m_store.insert(key, value);
    }
    void kill(const std::string& key) override { m_store.kill(key); }
    std::unique_ptr<db::WriteBatchFace> createWriteBatch() const override {
        return m_store.createWriteBatch();
    }
    // While failing is set, every commit throws a DatabaseError carrying IOError and the text
    // "disk on fire" before the batch reaches the memory store.
    void commit(std::unique_ptr<db::WriteBatchFace> batch) override {
        if (failing) {
            BOOST_THROW_EXCEPTION(db::DatabaseError()
                                  << db::tag_dbStatusCode(db::DatabaseStatus::IOError)
                                  << db::tag_dbStatusString("disk on fire"));
        }
        m_store.commit(std::move(batch));
    }
    void forEach(Visitor visitor) const override { m_store.forEach(std::move(visitor)); }

    // Public so that a test can turn failures on after the ledger has already committed genesis
    // through this store.
    bool failing = false;

private:
    db::MemoryDB m_store;
};

class LedgerTest : public ::testing::Test {
protected:
    // Every test shares this genesis, with a fixed time stamp and no votes, and next() signs its
    // blocks with the same key.
    LedgerTest() : key(makeKey()), genesis(makeGenesis(key.get(), 1700000000, {})) {}

    std::unique_ptr<db::DBFactory> memoryFactory(const std::shared_ptr<Block>& first) {
        // The chain's paths are keyed by the first block's hash, and create() runs before blocksDB
        // is used.
        auto factory = std::make_unique<db::DBFactory>(
            db::DatabaseKind::MemoryDB, db::DatabasePaths("", first->header->getHash()));
        factory->create();
        return factory;
    }

    // A ledger over a fresh store, or over a copy of the given pairs.
    void open(const std::shared_ptr<Block>& first, const Snapshot* pairs = nullptr) {
        // The old ledger goes first, with its factory and store, before store is pointed at the
        // new one.
        ledger.reset();
        auto factory = memoryFactory(first);
        if (pairs) {
            // The pairs go in before the Ledger is built, so its constructor finds them as an
            // existing store.
            for (const auto& [k, v] : *pairs) factory->blocksDB->insert(k, v);
        }
        store = factory->blocksDB.get();
        ledger = std::make_unique<Ledger>(first, std::move(factory));
    }

    std::shared_ptr<Block> next(const std::shared_ptr<Block>& parent, uint64_t height) {
        return makeBlock(parent, key.get(), height);
    }
    // A stored block on the parent holding the transactions.
    std::shared_ptr<Block> holding(const std::shared_ptr<Block>& parent, uint64_t height,
                                   Transactions transactions) {
        BlockSpec plan;
        plan.height = height;
        plan.transactions = std::move(transactions);
        auto block = makeBlock(parent, key.get(), plan);
        // A refused block fails the test without stopping it, and the block is still returned.
        EXPECT_TRUE(ledger->storageNewBlock(block));
        return block;
    }

    KeyPtr key;
    std::shared_ptr<Block> genesis;
    db::DatabaseFace* store = nullptr;
    std::unique_ptr<Ledger> ledger;
};

TEST_F(LedgerTest, EmptyStoreReceivesGenesisWithoutLogLine) {
    // The capture starts before open(), so a log line from the genesis write would be counted.
    LogCapture log;
    open(genesis);
    EXPECT_EQ(store->lookup("LatestHeight"), "1");
    EXPECT_EQ(store->lookup("LatestIndex"), "1");
    EXPECT_EQ(store->lookup("h1"), hashText(genesis));
    EXPECT_EQ(store->lookup("i1"), hashText(genesis));
    EXPECT_EQ(log.count(google::GLOG_INFO, "storage new block"), 0u);
    EXPECT_EQ(ledger->ledgerHeight(), 1u);
    EXPECT_EQ(ledger->ledgerIndex(), 1u);

    auto stored = ledger->getBlock(genesis->header->getHash());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->header->getHash(), genesis->header->getHash());
    EXPECT_EQ(stored->getVotes().size(), genesis->getVotes().size());
    ASSERT_EQ(ledger->getBlock(uint64_t{1}).size(), 1u);
    // An unknown hash gives an empty pointer, and an unstored height gives an empty list.
    EXPECT_FALSE(ledger->getBlock(utils::bytes<32>("ab")));
    EXPECT_TRUE(ledger->getBlock(uint64_t{2}).empty());
}

TEST_F(LedgerTest, KeysAreLowercaseHexWithoutPadding) {
    open(genesis);
    LogCapture log;
    std::shared_ptr<Block> parent = genesis;
    std::shared_ptr<Block> at26, at255;
    // Each block is one index above its parent, so index equals height; heights 26 and 255 are
    // 0x1a and 0xff, so the keys h1a, i1a and iff and the latest value "ff" show lowercase hex
    // with no leading zeros.
    for (uint64_t index = 2; index <= 255; ++index) {
        auto block = next(parent, index);
        ASSERT_TRUE(ledger->storageNewBlock(block));
        if (index == 26) at26 = block;
        parent = block;
    }
    at255 = parent;
    EXPECT_EQ(store->lookup("h1a"), hashText(at26));
    EXPECT_EQ(store->lookup("i1a"), hashText(at26));
    EXPECT_EQ(store->lookup("iff"), hashText(at255));
    EXPECT_EQ(store->lookup("LatestHeight"), "ff");
    EXPECT_EQ(store->lookup("LatestIndex"), "ff");
    EXPECT_EQ(ledger->ledgerHeight(), 255u);
    // Each stored block logs one line with its info; the exact line for the last block is counted
    // once.
    EXPECT_EQ(log.count(google::GLOG_INFO, " 🔗 storage new block" + at255->info()), 1u);

    auto read = ledger->getBlock(at255->header->getHash());
    ASSERT_TRUE(read);
    // Comparing the serialized forms shows that the block read back is complete, not just its
    // hash.
    EXPECT_EQ(read->toProto(true)->SerializeAsString(), at255->toProto(true)->SerializeAsString());
    auto header = ledger->getHeader(at26->header->getHash());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->toProto(true)->SerializeAsString(),
              at26->header->toProto(true)->SerializeAsString());
    EXPECT_FALSE(ledger->getHeader(utils::bytes<32>("ab")));
}

TEST_F(LedgerTest, StoringTwiceKeepsOneCopy) {
    open(genesis);
    auto block = next(genesis, 2);
    ASSERT_TRUE(ledger->storageNewBlock(block));
    const Snapshot before = snapshot(*store);
    // Storing a block already held returns true but changes no pair, genesis included.
    EXPECT_TRUE(ledger->storageNewBlock(block));
    EXPECT_TRUE(ledger->storageNewBlock(genesis));
    EXPECT_EQ(snapshot(*store), before);
    EXPECT_EQ(ledger->getBlock(uint64_t{2}).size(), 1u);
}

TEST_F(LedgerTest, TwoBlocksAtOneHeightKeepStorageOrder) {
    open(genesis);
    auto other = makeKey();
    // first and second differ only in signer and both sit on genesis, so they share height 3 and
    // index 2; lower also has index 2, at height 2.
    auto first = next(genesis, 3);
    auto second = makeBlock(genesis, other.get(), 3);
    auto lower = next(genesis, 2);
    ASSERT_TRUE(ledger->storageNewBlock(first));
    ASSERT_TRUE(ledger->storageNewBlock(second));
    ASSERT_TRUE(ledger->storageNewBlock(lower));

    // Keys shared by several blocks concatenate their hashes in storage order: h3 lists two blocks
    // and i2 lists three.
    EXPECT_EQ(store->lookup("h3"), hashText(first) + hashText(second));
    EXPECT_EQ(store->lookup("i2"), hashText(first) + hashText(second) + hashText(lower));
    auto atHeight = ledger->getBlock(uint64_t{3});
    ASSERT_EQ(atHeight.size(), 2u);
    EXPECT_EQ(atHeight[0]->header->getHash(), first->header->getHash());
    EXPECT_EQ(atHeight[1]->header->getHash(), second->header->getHash());
    // getHighestBlocks returns the blocks at the greatest height, and getMaxIndexBlock those at
    // the greatest index.
    EXPECT_EQ(ledger->getHighestBlocks().size(), 2u);
    EXPECT_EQ(ledger->getMaxIndexBlock().size(), 3u);
    // A lower height stored later does not lower the latest values.
    EXPECT_EQ(ledger->ledgerHeight(), 3u);
    EXPECT_EQ(store->lookup("LatestHeight"), "3");
    EXPECT_EQ(ledger->ledgerIndex(), 2u);
}

// The head follows the greatest index, and of two at one index the later
// slot; a block that loses stays stored, and each store says which blocks
// joined and left the head's chain.
TEST_F(LedgerTest, HeadFollowsTheChainThatGoesOn) {
    open(genesis);
    // As height/index: a is 2/2 and rival 3/2, both on genesis; onA is 4/3 on a; late is 5/2 on
    // genesis.
    auto other = makeKey();
    auto a = next(genesis, 2);
    auto rival = makeBlock(genesis, other.get(), 3);
    auto onA = next(a, 4);
    auto late = makeBlock(genesis, other.get(), 5);
    auto hashes = [](const Ledger::Blocks& blocks) {
        std::vector<std::string> texts;
        for (const auto& block : blocks) texts.push_back(hashText(block));
        return texts;
    };
    using Texts = std::vector<std::string>;
    struct Row {
        const char* name;
        std::shared_ptr<Block> block;
        std::shared_ptr<Block> head;
        Texts joined;
        Texts left;
    };
    // Rows are stored in order: rival ties a at index 2 and wins by its later height; onA reaches
    // index 3, so the head moves back to a's branch and joined runs from the new head down to the
    // fork; late's index 2 is below the head's 3, so nothing moves.
    const Row rows[] = {
        {"extends the head", a, a, {hashText(a)}, {}},
        {"same index, later slot", rival, rival, {hashText(rival)}, {hashText(a)}},
        {"greater index on the rival's sibling",
         onA,
         onA,
         {hashText(onA), hashText(a)},
         {hashText(rival)}},
        {"lower index, later slot", late, onA, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Ledger::HeadMove move;
        ASSERT_TRUE(ledger->storageNewBlock(row.block, &move));
        EXPECT_EQ(ledger->headHash(), row.head->header->getHash());
        EXPECT_EQ(ledger->ledgerHeight(), row.head->getHeight());
        EXPECT_EQ(ledger->ledgerIndex(), row.head->getIndex());
        EXPECT_EQ(store->lookup("LatestHeight"), utils::uint64ToHex(row.head->getHeight(), false));
        // moved is true exactly when some block joined the head's chain.
        EXPECT_EQ(move.moved, !row.joined.empty());
        EXPECT_TRUE(move.complete);
        EXPECT_EQ(hashes(move.joined), row.joined);
        EXPECT_EQ(hashes(move.left), row.left);
    }
    // Blocks that lost the head, such as a while rival led and late, stay stored.
    for (const auto& row : rows) EXPECT_TRUE(ledger->blockExist(row.block->header->getHash()));

    // Reopened, the ledger finds the same head.
    const Snapshot pairs = snapshot(*store);
    // The head is worked out again from the stored pairs alone.
    open(genesis, &pairs);
    EXPECT_EQ(ledger->headHash(), onA->header->getHash());
    EXPECT_EQ(ledger->ledgerHeight(), 4u);
}

TEST_F(LedgerTest, RefusesBlocksThatDoNotFollowTheirParent) {
    open(genesis);
    // The parent has height 5 on genesis, so its index is 2.
    auto parent = next(genesis, 5);
    ASSERT_TRUE(ledger->storageNewBlock(parent));
    const uint64_t t = parent->header->getTimestamp();
    // The extra argument makes this genesis differ from the fixture's, so no stored block is its
    // parent.
    auto stranger = makeGenesis(key.get(), 1600000000, {}, "0x01");

    struct Row {
        const char* name;
        std::shared_ptr<Block> parent;
        BlockSpec plan;
    };
    // Each row moves one field of a valid child away from what is accepted: the height, the index
    // (only 3, the parent's 2 plus one, is accepted), or the time stamp.
    const Row rows[] = {
        {"parent not stored", stranger, {6, 0, 0, {}, {}, {}}},
        {"height below parent", parent, {4, 0, 0, {}, {}, {}}},
        {"index skips one", parent, {6, 4, 0, {}, {}, {}}},
        {"index repeats parent", parent, {6, 2, 0, {}, {}, {}}},
        {"same time stamp as parent", parent, {6, 0, t, {}, {}, {}}},
        {"earlier time stamp than parent", parent, {6, 0, t - 1, {}, {}, {}}},
    };
    const Snapshot before = snapshot(*store);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(ledger->storageNewBlock(makeBlock(row.parent, key.get(), row.plan)));
        // A refused block leaves every pair, and both latest values, as they were.
        EXPECT_EQ(snapshot(*store), before);
        EXPECT_EQ(ledger->ledgerHeight(), 5u);
        EXPECT_EQ(ledger->ledgerIndex(), 2u);
    }
    // The ledger itself lets a block share its parent's height.
    EXPECT_TRUE(ledger->storageNewBlock(next(parent, 5)));
}

TEST_F(LedgerTest, ReopeningAStoreOfTheSameChainWritesNothing) {
    open(genesis);
    auto block = next(genesis, 4);
    ASSERT_TRUE(ledger->storageNewBlock(block));
    const Snapshot pairs = snapshot(*store);

    // Reopening on the same pairs, the ledger finds its own genesis and writes no pair.
    open(genesis, &pairs);
    EXPECT_EQ(snapshot(*store), pairs);
    EXPECT_EQ(ledger->ledgerHeight(), 4u);
    EXPECT_EQ(ledger->ledgerIndex(), 2u);
    EXPECT_TRUE(ledger->blockExist(block->header->getHash()));
}

TEST_F(LedgerTest, StoreOfAnotherChainEndsTheProcess) {
    open(genesis);
    const Snapshot pairs = snapshot(*store);
    auto other = makeGenesis(key.get(), 1700000001, {});
    // In threadsafe style the death statement runs in a freshly started copy of the test binary
    // instead of a plain fork of this process.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Pairs written for the fixture genesis, opened with a genesis one second later, must end the
    // process with this message.
    EXPECT_DEATH(open(other, &pairs), "The database is already used by another chain");
}

TEST_F(LedgerTest, FailedCommitExitsWithTwoErrorLines) {
    // Built by hand instead of with open(), so that the FailingStore takes the place of blocksDB
    // before the ledger takes the factory.
    auto factory = memoryFactory(genesis);
    auto failing = std::make_unique<FailingStore>();
    FailingStore* raw = failing.get();
    factory->blocksDB = std::move(failing);
    ledger = std::make_unique<Ledger>(genesis, std::move(factory));
    // Turned on only after construction, so the genesis write made by the constructor commits.
    raw->failing = true;
    auto block = next(genesis, 2);
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child exits with 255 after two lines: first the error carrying the store's message, then
    // the bombing out line.
    EXPECT_EXIT(ledger->storageNewBlock(block), testing::ExitedWithCode(255),
                "Error writing to blockchain database: .*disk on fire(.|\n)*"
                "Fail writing to blockchain database. Bombing out.");
    // The same while the node's key makes nonces on a thread of its own.
    EXPECT_EXIT(
        {
            ::alarm(30);  // a hang ends the child, and so fails the test
            crypto::test::keepPoolBusy(*key);
            ledger->storageNewBlock(block);
        },
        testing::ExitedWithCode(255), "Bombing out.");
    // Death statements run in a child process, so this ledger never stored the block and stays at
    // height 1.
    EXPECT_EQ(ledger->ledgerHeight(), 1u);
}

// The transaction index beside the ledger's keys.

std::vector<utils::bytes<32>> hashesOf(const Transactions& transactions) {
    // The hashes keep the list's order, so comparisons also check order.
    std::vector<utils::bytes<32>> hashes;
    for (const auto& t : transactions) hashes.push_back(t->hash);
    return hashes;
}

// Two branches from the genesis block, each holding some of the same
// transactions; the head moves from one to the other and back.
TEST_F(LedgerTest, TransactionIndexSealedMeansHeldOnTheChainThatIsFollowed) {
    open(genesis);
    auto both = makeTx(key.get());
    auto onlyA = makeTx(key.get());
    auto onlyB = makeTx(key.get());
    auto nowhere = makeTx(key.get());
    const Transactions all{both, onlyA, onlyB, nowhere};

    // a2 has height 2 and b3 height 3, both at index 2, so b3 takes the head.
    auto a2 = holding(genesis, 2, {both, onlyA});
    // A sibling of a later slot at the same index becomes the head.
    auto b3 = holding(genesis, 3, {both, onlyB});
    ASSERT_EQ(ledger->headHash(), b3->header->getHash());
    const TransactionIndex& index = ledger->transactionIndex();
    // holderOnHeadChain gives the index of the head-chain block holding the transaction, or 0 if
    // none: both and onlyB are in b3 at index 2, and onlyA is only in a2, which is off the head's
    // chain.
    EXPECT_EQ(index.holderOnHeadChain(both->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(onlyA->hash), 0u);
    EXPECT_EQ(index.holderOnHeadChain(onlyB->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(nowhere->hash), 0u);
    // unsealedOnChainOf keeps, in the given order, the transactions that no block on the chain
    // ending at the header holds; the genesis chain holds none of them.
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *a2->header)), hashesOf({onlyB, nowhere}));
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *b3->header)), hashesOf({onlyA, nowhere}));
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *genesis->header)), hashesOf(all));

    // A child of a2 takes the head back to the first branch.
    auto a4 = holding(a2, 4, {nowhere});
    ASSERT_EQ(ledger->headHash(), a4->header->getHash());
    EXPECT_EQ(index.holderOnHeadChain(both->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(onlyA->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(onlyB->hash), 0u);
    // a4 has index 3 on a2: nowhere is now held at 3 and onlyA at 2, while onlyB went off the
    // head's chain with b3.
    EXPECT_EQ(index.holderOnHeadChain(nowhere->hash), 3u);
    // headChainAt gives the hash of the head chain's block at an index; index 4 is past the head.
    EXPECT_EQ(index.headChainAt(2), a2->header->getHash());
    EXPECT_EQ(index.headChainAt(3), a4->header->getHash());
    EXPECT_EQ(index.headChainAt(4), utils::bytes<32>());
    // b3's chain, off the head's now, still holds what b3 holds.
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *b3->header)), hashesOf({onlyA, nowhere}));
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *a4->header)), hashesOf({onlyB}));

    // Reopened, the store answers the same.
    const Snapshot pairs = snapshot(*store);
    open(genesis, &pairs);
    EXPECT_EQ(snapshot(*store), pairs);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(nowhere->hash), 3u);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(onlyB->hash), 0u);
}

// A store written before the index existed (none of its keys) is indexed
// once when opened, with progress lines, into what the block batches write;
// opened again it is not indexed again.
TEST_F(LedgerTest, TransactionIndexStoreWithoutTheIndexIsIndexedOnce) {
    open(genesis);
    auto x = makeTx(key.get());
    auto y = makeTx(key.get());
    auto a2 = holding(genesis, 2, {x});
    auto side = holding(genesis, 3, {y, x});  // the head at index 2 for now
    auto a4 = holding(a2, 4, {y});            // the head at index 3, on a2
    auto a5 = holding(a4, 5, {});
    const Snapshot written = snapshot(*store);

    Snapshot old;
    for (const auto& [k, v] : written) {
        // The index's pairs are the keys beginning with t or c, plus the TransactionIndex mark;
        // the h, i and Latest keys stay.
        const bool indexKey = k[0] == 't' || k[0] == 'c' || k == "TransactionIndex";
        if (!indexKey) old.emplace(k, v);
    }
    // Shows that the filter dropped something, so indexing has work to do.
    ASSERT_LT(old.size(), written.size());
    {
        LogCapture log;
        open(genesis, &old);
        EXPECT_EQ(log.count(google::GLOG_INFO, "Indexing the transactions of the stored blocks"),
                  1u);
        // The five blocks are genesis, a2, side, a4 and a5, so side is indexed even though it is
        // off the head's chain.
        EXPECT_EQ(log.count(google::GLOG_INFO, "Indexed the transactions of 5 stored blocks"), 1u);
    }
    // The rebuilt store equals the one written block by block, pair for pair.
    EXPECT_EQ(snapshot(*store), written);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(x->hash), 2u);
    // y is held by side and by a4, but only a4, at index 3, is on the head's chain.
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(y->hash), 3u);
    EXPECT_EQ(ledger->headHash(), a5->header->getHash());

    LogCapture log;
    const Snapshot indexed = snapshot(*store);
    // With the mark present, opening again indexes nothing.
    open(genesis, &indexed);
    EXPECT_EQ(log.count(google::GLOG_INFO, "Indexing the transactions"), 0u);
    EXPECT_EQ(snapshot(*store), indexed);
}

// An indexing cut off half-way (no mark yet) starts again and lists no
// block twice.
TEST_F(LedgerTest, TransactionIndexIndexingCutOffHalfWayStartsAgain) {
    open(genesis);
    auto x = makeTx(key.get());
    holding(holding(genesis, 2, {x}), 3, {makeTx(key.get())});
    const Snapshot written = snapshot(*store);
    Snapshot half = written;
    // Dropping the mark and c3 leaves an indexing that stopped partway; the rebuild still ends
    // equal to written, so no value lists a block twice.
    half.erase("TransactionIndex");
    half.erase("c3");
    open(genesis, &half);
    EXPECT_EQ(snapshot(*store), written);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(x->hash), 2u);
}

}  // namespace
}  // namespace dev::core::test
