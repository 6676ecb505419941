/*
 * Exercises the Ledger over an in-memory block store: the keys it writes per height and per index,
 * the head it picks among stored blocks, the blocks and stores it refuses, how it stops and
 * resumes writing after a failed write, how it rebuilds damaged head keys, and its transaction
 * index. Each test opens a ledger through `open`, either on a fresh store, which receives the
 * genesis block, or on a copy of a `Snapshot` taken earlier, which stands for reopening the same
 * store. `FailingStore` replaces the factory's store where writes or reads of one key must fail.
 * Most checks compare whole snapshots before and after, so any stray write shows up.
 */
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "db/db_factory.h"
#include "db/memory_db.h"
#include "test/support/chain_fixture.h"
#include "test/support/failing_store.h"
#include "utils/hex.h"

namespace dev::core::test {
namespace {

using Snapshot = std::map<std::string, std::string>;

// Copies every pair into an ordered map, so two states of a store compare with one equality check
// whatever order `forEach` visits them in.
Snapshot snapshot(const db::DatabaseFace& store) {
    Snapshot pairs;
    store.forEach([&](std::string key, std::string value) {
        pairs.emplace(std::move(key), std::move(value));
        return true;
    });
    return pairs;
}

// The hash in the text form that the ledger's index values hold, so expected store values can be
// built by concatenating these.
std::string hashText(const std::shared_ptr<Block>& block) {
    return block->header->getHash().toString(false);
}

class LedgerTest : public ::testing::Test {
protected:
    // `key` is declared before `genesis`, so it is built first; `makeGenesis` signs with it.
    LedgerTest() : key(makeKey()), genesis(makeGenesis(key.get(), 1700000000, {})) {}

    // A MemoryDB factory whose paths carry the first block's hash; `create` makes `blocksDB`
    // before the caller fills or wraps it.
    std::unique_ptr<db::DBFactory> memoryFactory(const std::shared_ptr<Block>& first) {
        auto factory = std::make_unique<db::DBFactory>(
            db::DatabaseKind::MemoryDB, db::DatabasePaths("", first->header->getHash()));
        factory->create();
        return factory;
    }

    // A ledger over a fresh store, or over a copy of the given pairs.
    void open(const std::shared_ptr<Block>& first, const Snapshot* pairs = nullptr) {
        // The old ledger owns the previous factory and store, so it goes first; `store` is
        // reassigned below.
        ledger.reset();
        auto factory = memoryFactory(first);
        // The pairs are copied in before the Ledger exists, so its constructor sees them as an
        // already written store.
        if (pairs) {
            for (const auto& [k, v] : *pairs) factory->blocksDB->insert(k, v);
        }
        // Taken before the factory is moved into the ledger, after which `factory` is empty.
        store = factory->blocksDB.get();
        ledger = std::make_unique<Ledger>(first, std::move(factory));
    }

    // A block on `parent` at the given height, signed with the fixture key; it is not stored.
    std::shared_ptr<Block> next(const std::shared_ptr<Block>& parent, uint64_t height) {
        return makeBlock(parent, key.get(), height);
    }
    // A stored block on the parent holding the transactions.
    std::shared_ptr<Block> holding(const std::shared_ptr<Block>& parent, uint64_t height,
                                   Transactions transactions) {
        BlockPlan plan;
        plan.height = height;
        plan.transactions = std::move(transactions);
        auto block = makeBlock(parent, key.get(), plan);
        // EXPECT rather than ASSERT, since ASSERT cannot return from a function with a value.
        EXPECT_TRUE(ledger->storageNewBlock(block));
        return block;
    }

    KeyPtr key;
    std::shared_ptr<Block> genesis;
    // A raw view of the current store for direct lookups; reassigned by each `open`.
    db::DatabaseFace* store = nullptr;
    std::unique_ptr<Ledger> ledger;
};

// The genesis block is written at height 1 and index 1 when the store is empty, but without the
// INFO message later blocks log. An unknown hash gives an empty pointer, an unknown height an
// empty list.
TEST_F(LedgerTest, EmptyStoreReceivesGenesisWithoutLogLine) {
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
    EXPECT_FALSE(ledger->getBlock(utils::bytes<32>("ab")));
    EXPECT_TRUE(ledger->getBlock(uint64_t{2}).empty());
}

// Blocks 2 to 255 go on one chain, so height equals index: 26 is written as "1a" and 255 as "ff",
// lowercase and unpadded. The capture starts after `open`, and exactly one message names block
// 255's info.
TEST_F(LedgerTest, KeysAreLowercaseHexWithoutPadding) {
    open(genesis);
    LogCapture log;
    std::shared_ptr<Block> parent = genesis;
    std::shared_ptr<Block> at26, at255;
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
    EXPECT_EQ(log.count(google::GLOG_INFO, " 🔗 storage new block" + at255->info()), 1u);

    auto read = ledger->getBlock(at255->header->getHash());
    ASSERT_TRUE(read);
    // Serialized protos are compared so the block read back matches the stored one field for
    // field.
    EXPECT_EQ(read->toProto(true)->SerializeAsString(), at255->toProto(true)->SerializeAsString());
    auto header = ledger->getHeader(at26->header->getHash());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->toProto(true)->SerializeAsString(),
              at26->header->toProto(true)->SerializeAsString());
    EXPECT_FALSE(ledger->getHeader(utils::bytes<32>("ab")));
}

// Storing a stored block again, the genesis block included, still reports success but changes no
// key, and height 2 still lists one block.
TEST_F(LedgerTest, StoringTwiceKeepsOneCopy) {
    open(genesis);
    auto block = next(genesis, 2);
    ASSERT_TRUE(ledger->storageNewBlock(block));
    const Snapshot before = snapshot(*store);
    EXPECT_TRUE(ledger->storageNewBlock(block));
    EXPECT_TRUE(ledger->storageNewBlock(genesis));
    EXPECT_EQ(snapshot(*store), before);
    EXPECT_EQ(ledger->getBlock(uint64_t{2}).size(), 1u);
}

// All three are children of genesis, so all sit at index 2; `first` and `second` share height 3.
// `h3` holds their hashes in storage order, `i2` all three.
TEST_F(LedgerTest, TwoBlocksAtOneHeightKeepStorageOrder) {
    open(genesis);
    auto other = makeKey();
    auto first = next(genesis, 3);
    auto second = makeBlock(genesis, other.get(), 3);
    auto lower = next(genesis, 2);
    ASSERT_TRUE(ledger->storageNewBlock(first));
    ASSERT_TRUE(ledger->storageNewBlock(second));
    ASSERT_TRUE(ledger->storageNewBlock(lower));

    EXPECT_EQ(store->lookup("h3"), hashText(first) + hashText(second));
    EXPECT_EQ(store->lookup("i2"), hashText(first) + hashText(second) + hashText(lower));
    auto atHeight = ledger->getBlock(uint64_t{3});
    ASSERT_EQ(atHeight.size(), 2u);
    EXPECT_EQ(atHeight[0]->header->getHash(), first->header->getHash());
    EXPECT_EQ(atHeight[1]->header->getHash(), second->header->getHash());
    // Two blocks share the greatest height 3, three the greatest index 2.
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
    // Indexes and heights: `a` 2 and 2, `rival` 2 and 3, `onA` 3 and 4, `late` 2 and 5, so `late`
    // has the greatest height but not the greatest index.
    open(genesis);
    auto other = makeKey();
    auto a = next(genesis, 2);
    auto rival = makeBlock(genesis, other.get(), 3);
    auto onA = next(a, 4);
    auto late = makeBlock(genesis, other.get(), 5);
    // Compares hash texts so a mismatch prints readably.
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
    // In the third row the head goes from `rival` back to `a`'s chain: `joined` lists `onA` then
    // `a`, newest first, and `left` lists `rival`.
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
        // A move is reported exactly when some block joined; the last row, whose block does not
        // become head, joins none.
        EXPECT_EQ(move.moved, !row.joined.empty());
        EXPECT_TRUE(move.complete);
        EXPECT_EQ(hashes(move.joined), row.joined);
        EXPECT_EQ(hashes(move.left), row.left);
    }
    // Losing blocks stay stored and findable by hash.
    for (const auto& row : rows) EXPECT_TRUE(ledger->blockExist(row.block->header->getHash()));

    // Reopened, the ledger finds the same head.
    const Snapshot pairs = snapshot(*store);
    // Only the snapshot carries over, so the head is found again from the stored keys.
    open(genesis, &pairs);
    EXPECT_EQ(ledger->headHash(), onA->header->getHash());
    EXPECT_EQ(ledger->ledgerHeight(), 4u);
}

// The parent sits at height 5 and index 2. Each row changes one thing its name gives: height,
// index or time stamp. Every refused block must leave the store and the latest values untouched.
TEST_F(LedgerTest, RefusesBlocksThatDoNotFollowTheirParent) {
    open(genesis);
    auto parent = next(genesis, 5);
    ASSERT_TRUE(ledger->storageNewBlock(parent));
    const uint64_t t = parent->header->getTimestamp();
    // Another chain's genesis, never stored, so a block on it has no stored parent.
    auto stranger = makeGenesis(key.get(), 1600000000, {}, "0x01");

    struct Row {
        const char* name;
        std::shared_ptr<Block> parent;
        BlockPlan plan;
    };
    const Row rows[] = {
        {"parent not stored", stranger, {6, 0, 0, {}, {}, {}}},
        {"height below parent", parent, {4, 0, 0, {}, {}, {}}},
        {"index skips one", parent, {6, 4, 0, {}, {}, {}}},
        {"index repeats parent", parent, {6, 2, 0, {}, {}, {}}},
        {"same time stamp as parent", parent, {6, 0, t, {}, {}, {}}},
        {"earlier time stamp than parent", parent, {6, 0, t - 1, {}, {}, {}}},
    };
    // One snapshot serves every row, so a refused row that wrote anything would fail the later
    // rows as well.
    const Snapshot before = snapshot(*store);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(ledger->storageNewBlock(makeBlock(row.parent, key.get(), row.plan)));
        EXPECT_EQ(snapshot(*store), before);
        EXPECT_EQ(ledger->ledgerHeight(), 5u);
        EXPECT_EQ(ledger->ledgerIndex(), 2u);
    }
    // The ledger itself lets a block share its parent's height.
    EXPECT_TRUE(ledger->storageNewBlock(next(parent, 5)));
}

// The store already holds this chain, so opening it writes nothing; the block at height 4 is index
// 2.
TEST_F(LedgerTest, ReopeningAStoreOfTheSameChainWritesNothing) {
    open(genesis);
    auto block = next(genesis, 4);
    ASSERT_TRUE(ledger->storageNewBlock(block));
    const Snapshot pairs = snapshot(*store);

    open(genesis, &pairs);
    EXPECT_EQ(snapshot(*store), pairs);
    EXPECT_EQ(ledger->ledgerHeight(), 4u);
    EXPECT_EQ(ledger->ledgerIndex(), 2u);
    EXPECT_TRUE(ledger->blockExist(block->header->getHash()));
}

// The other genesis differs in time stamp and so in hash; a store filled from the first chain must
// be refused with the message checked below.
TEST_F(LedgerTest, StoreOfAnotherChainIsRefused) {
    open(genesis);
    const Snapshot pairs = snapshot(*store);
    auto other = makeGenesis(key.get(), 1700000001, {});
    try {
        open(other, &pairs);
        ADD_FAILURE() << "a store of another chain was opened";
    } catch (const db::DatabaseError& e) {
        EXPECT_NE(db::errorLine(e).find("The database is already used by another chain"),
                  std::string::npos)
            << db::errorLine(e);
    }
    // Also when its head's keys are gone: the index lists name its genesis.
    Snapshot headless = pairs;
    // Without the head's keys the refusal still holds, as the comment below says.
    headless.erase("LatestHeight");
    headless.erase("LatestIndex");
    EXPECT_THROW(open(other, &headless), db::DatabaseError);
}

// A refused write stops the ledger's writes without touching what it holds:
// one ERROR line with the store and the cause, every later block refused
// without another, and writes taken up again once the store takes them.
TEST_F(LedgerTest, RefusedWriteStopsWritesUntilTheStoreTakesThemAgain) {
    // `full` makes the wrapped store refuse writes; `refused` counts refused writes and `reopens`
    // counts reopen attempts.
    open(genesis);
    FailingStore* failing = FailingStore::around(*ledger);
    auto second = next(genesis, 2);
    auto third = next(second, 3);
    failing->full = true;

    LogCapture log;
    EXPECT_FALSE(ledger->storageNewBlock(second));
    EXPECT_FALSE(ledger->writable());
    EXPECT_EQ(ledger->ledgerHeight(), 1u);
    EXPECT_EQ(ledger->headHash(), genesis->header->getHash());
    EXPECT_EQ(log.count(google::GLOG_ERROR,
                        "Error writing to blockchain database: "
                        "/data/node2/blocks"),
              1u);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "No space left on device"), 1u);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "tries again every 5 s"), 1u);
    // Nothing more reaches the store, and nothing more is said.
    const int refused = failing->refused;
    EXPECT_FALSE(ledger->storageNewBlock(second));
    EXPECT_EQ(failing->refused, refused);
    EXPECT_EQ(log.count(google::GLOG_ERROR), 1u);
    // Reads go on.
    EXPECT_TRUE(ledger->getBlock(genesis->header->getHash()));

    // Two calls to `retryWrites` give two counted reopens: each call tries one, whether or not the
    // store takes writes.
    EXPECT_FALSE(ledger->retryWrites());  // still full: not reopened
    EXPECT_FALSE(ledger->writable());
    failing->full = false;
    EXPECT_TRUE(ledger->retryWrites());
    EXPECT_TRUE(ledger->writable());
    EXPECT_EQ(failing->reopens, 2);
    EXPECT_EQ(log.count(google::GLOG_INFO, "takes writes again"), 1u);

    // `store` still points at the inner store, so its keys show the resumed writes directly.
    ASSERT_TRUE(ledger->storageNewBlock(second));
    ASSERT_TRUE(ledger->storageNewBlock(third));
    EXPECT_EQ(ledger->ledgerHeight(), 3u);
    EXPECT_EQ(store->lookup("h2"), hashText(second));
    EXPECT_EQ(store->lookup("LatestIndex"), "3");
}

// A new store that cannot take the genesis block: the ledger cannot start,
// and its error says why on one line.
TEST_F(LedgerTest, GenesisThatCannotBeWrittenStopsTheStart) {
    // The factory is built by hand so the failing store is in place before the Ledger's
    // constructor writes the genesis block.
    auto factory = memoryFactory(genesis);
    auto failing = std::make_unique<FailingStore>(std::move(factory->blocksDB));
    failing->full = true;
    factory->blocksDB = std::move(failing);
    try {
        Ledger refused(genesis, std::move(factory));
        ADD_FAILURE() << "a ledger without its genesis block";
    } catch (const db::DatabaseError& e) {
        const std::string line = db::errorLine(e);
        EXPECT_NE(line.find("the genesis block cannot be written"), std::string::npos) << line;
        EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    }
}

// A store whose genesis block cannot be read would leave the sealing engine
// without its first round: the ledger refuses it and says to repair it.
TEST_F(LedgerTest, UnreadableGenesisStopsTheStart) {
    // Each key the genesis block is read through is made unreadable in turn: its block record ("H"
    // plus its hash) and the height-1 list. Both cases must refuse with a message saying to
    // repair.
    open(genesis);
    ASSERT_TRUE(ledger->storageNewBlock(next(genesis, 2)));
    const Snapshot pairs = snapshot(*store);
    for (const std::string& key : {"H" + hashText(genesis), std::string("h1")}) {
        // Each pass builds a new factory, since the previous one was moved into the refused
        // ledger.
        ledger.reset();
        auto factory = memoryFactory(genesis);
        for (const auto& [k, v] : pairs) factory->blocksDB->insert(k, v);
        auto failing = std::make_unique<FailingStore>(std::move(factory->blocksDB));
        failing->unreadable = key;
        factory->blocksDB = std::move(failing);
        try {
            Ledger refused(genesis, std::move(factory));
            ADD_FAILURE() << key << ": opened";
        } catch (const db::DatabaseError& e) {
            const std::string line = db::errorLine(e);
            EXPECT_NE(line.find("the genesis block cannot be read"), std::string::npos) << line;
            EXPECT_NE(line.find("repair"), std::string::npos) << line;
        }
    }
}

// The head's keys are derived data: whatever became of them, the ledger
// opens at the head of its lists, says so once, and writes them again.
struct HeadDamage {
    // Shown as the case name in gtest output and in the instantiated test names.
    const char* name;
    // Changes the copied pairs before the ledger reopens them.
    std::function<void(Snapshot&)> damage;
    std::string unreadable;  // a key whose reads fail
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const HeadDamage& damage, std::ostream* out) {
    *out << damage.name;
}

class LedgerHeadDamage : public LedgerTest, public ::testing::WithParamInterface<HeadDamage> {};

// Heights 2, 3, 5, 6 on one chain give indexes 2 to 5, so the head is index 5 and height 6. After
// damage, both keys must be rewritten to those values and exactly one WARNING given.
TEST_P(LedgerHeadDamage, IsRebuiltFromTheIndexLists) {
    open(genesis);
    // Heights 2, 3, 5, 6 at indexes 2 to 5: heights and indexes differ.
    std::shared_ptr<Block> top = genesis;
    for (uint64_t height : {2, 3, 5, 6}) {
        top = next(top, height);
        ASSERT_TRUE(ledger->storageNewBlock(top));
    }
    Snapshot pairs = snapshot(*store);
    GetParam().damage(pairs);

    LogCapture log;
    ledger.reset();
    auto factory = memoryFactory(genesis);
    for (const auto& [k, v] : pairs) factory->blocksDB->insert(k, v);
    // Set to the inner store before wrapping, so the final lookups bypass the unreadable key.
    store = factory->blocksDB.get();
    auto failing = std::make_unique<FailingStore>(std::move(factory->blocksDB));
    failing->unreadable = GetParam().unreadable;
    factory->blocksDB = std::move(failing);
    ledger = std::make_unique<Ledger>(genesis, std::move(factory));

    EXPECT_EQ(ledger->ledgerIndex(), 5u);
    EXPECT_EQ(ledger->ledgerHeight(), 6u);
    EXPECT_EQ(ledger->headHash(), top->header->getHash());
    EXPECT_EQ(log.count(google::GLOG_WARNING, "rebuilt from the index lists"), 1u);
    EXPECT_EQ(store->lookup("LatestIndex"), "5");
    EXPECT_EQ(store->lookup("LatestHeight"), "6");
    // The next block gets index 6, showing the rebuilt counters are used for new writes.
    ASSERT_TRUE(ledger->storageNewBlock(next(top, 7)));
    EXPECT_EQ(ledger->ledgerIndex(), 6u);
}

// Damage kinds: not hex ("zz", "6z"), missing, greater than any stored index ("ff"), smaller than
// the head's index ("2"), and failing reads.
INSTANTIATE_TEST_SUITE_P(
    Ledger, LedgerHeadDamage,
    ::testing::Values(
        HeadDamage{"IndexNotANumber", [](Snapshot& pairs) { pairs["LatestIndex"] = "zz"; }, ""},
        HeadDamage{"HeightNotANumber", [](Snapshot& pairs) { pairs["LatestHeight"] = "6z"; }, ""},
        HeadDamage{"IndexMissing", [](Snapshot& pairs) { pairs.erase("LatestIndex"); }, ""},
        HeadDamage{"BothMissing",
                   [](Snapshot& pairs) {
                       pairs.erase("LatestIndex");
                       pairs.erase("LatestHeight");
                   },
                   ""},
        HeadDamage{"IndexPastTheChain", [](Snapshot& pairs) { pairs["LatestIndex"] = "ff"; }, ""},
        HeadDamage{"IndexBelowTheChain", [](Snapshot& pairs) { pairs["LatestIndex"] = "2"; }, ""},
        HeadDamage{"IndexUnreadable", [](Snapshot&) {}, "LatestIndex"}),
    [](const auto& info) { return std::string(info.param.name); });

// The transaction index beside the ledger's keys.

std::vector<utils::bytes<32>> hashesOf(const Transactions& transactions) {
    // Compares transactions by hash only, keeping list order.
    std::vector<utils::bytes<32>> hashes;
    for (const auto& t : transactions) hashes.push_back(t->hash);
    return hashes;
}

// Two branches from the genesis block, each holding some of the same
// transactions; the head moves from one to the other and back.
TEST_F(LedgerTest, TransactionIndexSealedMeansHeldOnTheChainThatIsFollowed) {
    // `a2` is index 2 and height 2; `b3` is index 2 and height 3 and becomes head.
    // `holderOnHeadChain` gives the index of the head-chain block holding a transaction, 0 if
    // none: `both` gives 2 through `b3`, and `onlyA` gives 0 because `a2` left the head's chain.
    open(genesis);
    auto both = makeTx(key.get());
    auto onlyA = makeTx(key.get());
    auto onlyB = makeTx(key.get());
    auto nowhere = makeTx(key.get());
    const Transactions all{both, onlyA, onlyB, nowhere};

    auto a2 = holding(genesis, 2, {both, onlyA});
    // A sibling of a later slot at the same index becomes the head.
    auto b3 = holding(genesis, 3, {both, onlyB});
    ASSERT_EQ(ledger->headHash(), b3->header->getHash());
    const TransactionIndex& index = ledger->transactionIndex();
    EXPECT_EQ(index.holderOnHeadChain(both->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(onlyA->hash), 0u);
    EXPECT_EQ(index.holderOnHeadChain(onlyB->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(nowhere->hash), 0u);
    // `unsealedOnChainOf` keeps those of `all` that no block on the given header's chain holds, in
    // list order: `a2`'s chain lacks `onlyB` and `nowhere`.
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *a2->header)), hashesOf({onlyB, nowhere}));
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *b3->header)), hashesOf({onlyA, nowhere}));
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *genesis->header)), hashesOf(all));

    // A child of a2 takes the head back to the first branch.
    auto a4 = holding(a2, 4, {nowhere});
    ASSERT_EQ(ledger->headHash(), a4->header->getHash());
    EXPECT_EQ(index.holderOnHeadChain(both->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(onlyA->hash), 2u);
    EXPECT_EQ(index.holderOnHeadChain(onlyB->hash), 0u);
    EXPECT_EQ(index.holderOnHeadChain(nowhere->hash), 3u);
    EXPECT_EQ(index.headChainAt(2), a2->header->getHash());
    EXPECT_EQ(index.headChainAt(3), a4->header->getHash());
    // Past the head's index the answer is the all-zero hash.
    EXPECT_EQ(index.headChainAt(4), utils::bytes<32>());
    // b3's chain, off the head's now, still holds what b3 holds.
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *b3->header)), hashesOf({onlyA, nowhere}));
    // `a4`'s chain holds `both` and `onlyA` through `a2` and `nowhere` itself, leaving `onlyB`.
    EXPECT_EQ(hashesOf(index.unsealedOnChainOf(all, *a4->header)), hashesOf({onlyB}));

    // Reopened, the store answers the same.
    const Snapshot pairs = snapshot(*store);
    // The reopened ledger writes nothing and answers from the stored index alone.
    open(genesis, &pairs);
    EXPECT_EQ(snapshot(*store), pairs);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(nowhere->hash), 3u);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(onlyB->hash), 0u);
}

// A store written before the index existed (none of its keys) is indexed
// once when opened, with progress lines, into what the block batches write;
// opened again it is not indexed again.
TEST_F(LedgerTest, TransactionIndexStoreWithoutTheIndexIsIndexedOnce) {
    // The five stored blocks are genesis, `a2`, `side`, `a4` and `a5`; `side` ends off the head's
    // chain.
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
        // Index keys start with 't', plus the "TransactionIndex" mark; dropping both stands for a
        // store written before the index.
        const bool indexKey = k[0] == 't' || k == "TransactionIndex";
        if (!indexKey) old.emplace(k, v);
    }
    // Fails if the blocks wrote no index keys, which would make the comparison below empty.
    ASSERT_LT(old.size(), written.size());
    {
        LogCapture log;
        open(genesis, &old);
        EXPECT_EQ(log.count(google::GLOG_INFO, "Indexing the transactions of the stored blocks"),
                  1u);
        EXPECT_EQ(log.count(google::GLOG_INFO, "Indexed the transactions of 5 stored blocks"), 1u);
    }
    // Rebuilt keys equal what the block batches wrote: `x` held by `a2` at index 2, `y` by `a4` at
    // index 3, not by `side`.
    EXPECT_EQ(snapshot(*store), written);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(x->hash), 2u);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(y->hash), 3u);
    EXPECT_EQ(ledger->headHash(), a5->header->getHash());

    LogCapture log;
    const Snapshot indexed = snapshot(*store);
    // The mark is present now, so this open must not index again.
    open(genesis, &indexed);
    EXPECT_EQ(log.count(google::GLOG_INFO, "Indexing the transactions"), 0u);
    EXPECT_EQ(snapshot(*store), indexed);
}

// An indexing cut off half-way (no mark yet) starts again and lists no
// block twice.
TEST_F(LedgerTest, TransactionIndexIndexingCutOffHalfWayStartsAgain) {
    open(genesis);
    auto x = makeTx(key.get());
    // A block at height 3 on one at height 2, each holding one transaction.
    holding(holding(genesis, 2, {x}), 3, {makeTx(key.get())});
    const Snapshot written = snapshot(*store);
    Snapshot half = written;
    half.erase("TransactionIndex");
    open(genesis, &half);
    // Only the mark was dropped; a rerun that appended to the existing lists would make their
    // values differ from `written`.
    EXPECT_EQ(snapshot(*store), written);
    EXPECT_EQ(ledger->transactionIndex().holderOnHeadChain(x->hash), 2u);
}

}  // namespace
}  // namespace dev::core::test
