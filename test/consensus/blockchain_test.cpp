#include "consensus/blockchain.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>

#include "test/consensus/node_fixture.h"
#include "test/support/stepped_clock.h"
#include "test/support/temp_dir.h"
#include "utils/timestamp.h"

namespace dev::core::test {
namespace {

bool holds(const Block& block, const Transaction& transaction) {
    for (const auto& t : block.getTransactions())
        if (t->hash == transaction.hash) return true;
    return false;
}

// A block of the key on the parent holding the transactions.
std::shared_ptr<Block> holding(const std::shared_ptr<Block>& parent, uint64_t height,
                               Transactions transactions, crypto::KeyFace* key) {
    BlockPlan plan;
    plan.height = height;
    plan.transactions = std::move(transactions);
    return makeBlock(parent, key, plan);
}

// Sealers a then b from the genesis votes; the node itself is a third key.
// The genesis lies 30 one-second slots back on a clock that stands still, so
// the slot clock stands at 31.
class BlockchainTest : public ::testing::Test {
protected:
    BlockchainTest()
        : a(makeKey()),
          b(makeKey()),
          stranger(makeKey()),
          genesis(makeGenesis(a.get(), utils::nowSecondTimestamp() - 30,
                              {makeVote(a.get()), makeVote(b.get())})),
          node(genesis, makeKey(),
               std::make_shared<SteppedClock>(genesis->header->getTimestamp() + 30,
                                              std::chrono::milliseconds(500))) {
        node.chain->setPort(30901);
    }

    Blockchain& chain() { return *node.chain; }
    Pool<Transaction>& pool() { return *node.chain->getTxPool(); }
    // The sealer at a position of the current round.
    crypto::KeyFace* sealer(std::size_t position) {
        return node.engine()->sealers().at(position)->publicKey == a->getPublicKey() ? a.get()
                                                                                     : b.get();
    }
    std::size_t pooled() {
        return chain().getTxPool()->size() + chain().getVotePool()->size() +
               chain().getPunishPool()->size();
    }

    KeyPtr a, b, stranger;
    std::shared_ptr<Block> genesis;
    ChainNode node;
};

TEST_F(BlockchainTest, RefusalsLeaveLedgerAndPoolsAlone) {
    auto pendingTx = makeTx(stranger.get());
    auto pendingVote = makeVote(stranger.get());
    ASSERT_TRUE(chain().getTxPool()->addItem(pendingTx));
    ASSERT_TRUE(chain().getVotePool()->addItem(pendingVote));
    const auto orphanParent = makeGenesis(a.get(), 1600000000, {}, "0xdead");
    const std::string parentPrefix = orphanParent->header->getHash().toString(false).substr(0, 5);
    const std::string bPrefix = b->getPublicKey().toString(false).substr(0, 5);
    const std::string strangerPrefix = stranger->getPublicKey().toString(false).substr(0, 5);

    auto plan = [&](uint64_t height) {
        BlockPlan s;
        s.height = height;
        s.transactions = {pendingTx};
        s.votes = {pendingVote};
        return s;
    };
    struct Row {
        const char* name;
        std::function<std::shared_ptr<Block>()> make;
        std::string line;  // empty: no ERROR line at all
        bool syncTriggered;
    };
    const std::vector<Row> rows = {
        {"already stored", [&] { return genesis; }, "", false},
        {"bad seal",
         [&] {
             auto block = makeBlock(genesis, a.get(), plan(2));
             block->header->setTimestamp(block->header->getTimestamp() + 1);
             return block;
         },
         "30901 区块Seal验证不通过, height: 2", false},
        {"item with a bad seal",
         [&] {
             auto bad = std::make_shared<Transaction>(*pendingTx);
             bad->data.data()[0] ^= 0xff;
             BlockPlan s = plan(2);
             s.transactions = {bad};
             return makeBlock(genesis, a.get(), s);
         },
         "30901 区块Seal验证不通过,", false},
        {"code 3: parent missing", [&] { return makeBlock(orphanParent, a.get(), plan(2)); },
         "30901 Incoimg block's parent is not exist, height: 2, parent hash: " + parentPrefix,
         true},
        {"code 7: height of the parent", [&] { return makeBlock(genesis, a.get(), plan(1)); },
         "Incoimg block height 1 is less than parent height 1", false},
        {"code 6: index skips one",
         [&] {
             BlockPlan s = plan(2);
             s.index = 3;
             return makeBlock(genesis, a.get(), s);
         },
         "Wrong incoimg block index 3 is wrong, want 2", false},
        {"code 5: another sealer's slot", [&] { return makeBlock(genesis, b.get(), plan(2)); },
         "Incoming block height 2 is proposed by an another proposer:" + bPrefix, false},
        {"code 5: not a sealer", [&] { return makeBlock(genesis, stranger.get(), plan(2)); },
         "Incoming block height 2 is proposed by a non-proposer:" + strangerPrefix, false},
        {"ledger: same time stamp as the parent",
         [&] {
             BlockPlan s = plan(2);
             s.timestamp = genesis->header->getTimestamp();
             return makeBlock(genesis, a.get(), s);
         },
         "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto block = row.make();
        for (bool verify : {true, false}) {
            if (!verify && std::string(row.name).find("seal") != std::string::npos) continue;
            LogCapture log;
            const std::size_t triggersBefore = node.triggers().size();
            EXPECT_FALSE(chain().storageNewBlock(block, verify));
            if (row.line.empty()) {
                EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
            } else {
                EXPECT_EQ(log.count(google::GLOG_ERROR, row.line), 1u) << row.line;
                EXPECT_EQ(log.count(google::GLOG_ERROR), 1u);
            }
            EXPECT_EQ(node.ledger()->ledgerHeight(), 1u);
            EXPECT_EQ(node.ledger()->ledgerIndex(), 1u);
            EXPECT_FALSE(node.ledger()->blockExist(block->header->getHash()) && block != genesis);
            // A refused own block gives back its items, which were held already.
            EXPECT_EQ(pooled(), 2u);
            if (row.syncTriggered) {
                for (int i = 0; i < 100 && node.triggers().size() == triggersBefore; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                ASSERT_EQ(node.triggers().size(), triggersBefore + 1);
                EXPECT_EQ(node.triggers().back(), 1u);
            } else {
                EXPECT_EQ(node.triggers().size(), triggersBefore);
            }
        }
    }
    EXPECT_EQ(node.engine()->roundStarts(), std::vector<uint64_t>{1});
}

// A block of a round the node already closed is checked against that round:
// taken from the sealer of its slot, refused from another.
TEST_F(BlockchainTest, BlockOfAClosedRoundIsCheckedAgainstItsRound) {
    auto h2 = makeBlock(genesis, a.get(), 2);
    ASSERT_TRUE(chain().storageNewBlock(h2, true));
    node.engine()->startNewRound();  // round starts 1, 3
    {
        LogCapture log;
        EXPECT_FALSE(chain().storageNewBlock(makeBlock(h2, a.get(), 3), true));
        EXPECT_EQ(log.count(google::GLOG_ERROR,
                            "Incoming block height 3 is proposed by an another proposer:"),
                  1u);
    }
    EXPECT_TRUE(chain().storageNewBlock(makeBlock(h2, b.get(), 3), true));
    EXPECT_EQ(node.ledger()->ledgerHeight(), 3u);
}

TEST_F(BlockchainTest, StoredPeerBlockTakesItsItemsOutOfThePools) {
    auto held = makeTx(stranger.get());
    auto unrelated = makeTx(stranger.get());
    auto vote = makeVote(stranger.get());
    auto punish = makePunish(stranger.get());
    ASSERT_TRUE(chain().getTxPool()->addItem(held));
    ASSERT_TRUE(chain().getTxPool()->addItem(unrelated));
    ASSERT_TRUE(chain().getVotePool()->addItem(vote));
    ASSERT_TRUE(chain().getPunishPool()->addItem(punish));

    BlockPlan s;
    s.height = 2;
    s.transactions = {held, makeTx(stranger.get())};  // the second was never pooled here
    s.votes = {vote};
    s.punishes = {punish};
    LogCapture log;
    EXPECT_TRUE(chain().storageNewBlock(makeBlock(genesis, a.get(), s), true));
    EXPECT_EQ(log.count(google::GLOG_INFO, "30901 🔗 storage new block"), 1u);
    EXPECT_EQ(chain().getTxPool()->size(), 1u);
    EXPECT_EQ(chain().getVotePool()->size(), 0u);
    EXPECT_EQ(chain().getPunishPool()->size(), 0u);
    EXPECT_EQ(node.ledger()->ledgerHeight(), 2u);
    // The same block again: refused without a line.
    EXPECT_FALSE(chain().storageNewBlock(node.ledger()->getBlock(uint64_t{2}).front(), true));
}

// A pooled transaction spares the block check only its signature, and only
// when the block carries that very transaction.
TEST_F(BlockchainTest, PooledTransactionsAreNotTakenOnTrustWhenAltered) {
    auto held = makeTx(stranger.get());
    ASSERT_TRUE(chain().getTxPool()->addItem(held));
    auto forgedSignature = std::make_shared<Transaction>(*held);
    forgedSignature->signature.data()[7] ^= 0x01;
    auto otherData = std::make_shared<Transaction>(*held);  // hash field of the pooled one
    otherData->data.data()[60] ^= 0x01;

    for (const auto& altered : {forgedSignature, otherData}) {
        BlockPlan s;
        s.height = 2;
        s.transactions = {altered};
        LogCapture log;
        EXPECT_FALSE(chain().storageNewBlock(makeBlock(genesis, a.get(), s), true));
        EXPECT_EQ(log.count(google::GLOG_ERROR, "区块Seal验证不通过"), 1u);
    }
    BlockPlan s;
    s.height = 2;
    s.transactions = {std::make_shared<Transaction>(*held)};
    EXPECT_TRUE(chain().storageNewBlock(makeBlock(genesis, a.get(), s), true));
    EXPECT_EQ(chain().getTxPool()->size(), 0u);
}

TEST_F(BlockchainTest, OwnBlocksKeepOrReturnPoolItems) {
    auto tx = makeTx(stranger.get());
    ASSERT_TRUE(chain().getTxPool()->addItem(tx));
    BlockPlan s;
    s.height = 2;
    s.transactions = {tx};
    // Stored without verification: nothing leaves the pools.
    EXPECT_TRUE(chain().storageNewBlock(makeBlock(genesis, a.get(), s), false));
    EXPECT_EQ(chain().getTxPool()->size(), 1u);

    // A proposal the blockchain refuses (height not above its parent) gives
    // its drained items back. The transaction its parent holds is not taken
    // again, and leaves the pool.
    auto waiting = makeTx(stranger.get());
    ASSERT_TRUE(chain().getTxPool()->addItem(waiting));
    ASSERT_TRUE(chain().getVotePool()->addItem(makeVote(b.get())));
    auto proposal = node.engine()->proposeNewBlock(2);
    ASSERT_EQ(proposal->getTransactions().size(), 1u);
    EXPECT_EQ(proposal->getTransactions().front()->hash, waiting->hash);
    ASSERT_EQ(proposal->getVotes().size(), 1u);
    EXPECT_EQ(pooled(), 0u);
    EXPECT_FALSE(chain().storageNewBlock(proposal, false));
    EXPECT_EQ(chain().getTxPool()->size(), 1u);
    EXPECT_TRUE(chain().getTxPool()->holdsSeal(*waiting));
    EXPECT_EQ(chain().getVotePool()->size(), 1u);
}

// An own block that loses to a peer's stays stored and gives back to the
// pools what the winner does not hold; its votes go to the relay as well,
// so that others seal them.
TEST(BlockchainFork, PoolsFollowTheHeadsChain) {
    auto self = makeKey();
    auto peer = makeKey();
    auto client = makeKey();
    // The node seals height 2, the peer height 3, in the first round.
    auto genesis = makeGenesis(peer.get(), utils::nowSecondTimestamp() - 30,
                               {makeVote(self.get()), makeVote(peer.get())});
    crypto::KeyFace* own = self.get();
    ChainNode node(genesis, std::move(self));
    Blockchain& chain = *node.chain;
    Votes relayed;
    chain.setVoteRelay([&](const Votes& back) { relayed = back; });
    auto onlyOwn = makeTx(client.get());
    auto both = makeTx(client.get());
    auto vote = makeVote(own);

    BlockPlan mine;
    mine.height = 2;
    mine.transactions = {onlyOwn, both};
    mine.votes = {vote};
    auto ownBlock = makeBlock(genesis, own, mine);
    ASSERT_TRUE(chain.storageNewBlock(ownBlock, false));
    EXPECT_EQ(chain.getTxPool()->size(), 0u);

    // The peer's block at the same index in a later slot wins.
    BlockPlan theirs;
    theirs.height = 3;
    theirs.transactions = {both};
    auto winner = makeBlock(genesis, peer.get(), theirs);
    ASSERT_TRUE(chain.storageNewBlock(winner, true));
    EXPECT_EQ(node.ledger()->headHash(), winner->header->getHash());
    EXPECT_TRUE(node.ledger()->blockExist(ownBlock->header->getHash()));
    EXPECT_TRUE(chain.getTxPool()->holdsSeal(*onlyOwn));
    EXPECT_FALSE(chain.getTxPool()->holdsSeal(*both));
    EXPECT_EQ(chain.getTxPool()->size(), 1u);
    EXPECT_EQ(chain.getVotePool()->size(), 1u);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed.front()->hash, vote->hash);
}

// While syncing, the round state follows the incoming blocks up to the slot
// clock, and the proposer check still applies.
TEST_F(BlockchainTest, SyncingNodeCatchesUpButChecksProposers) {
    // The ticker catches up with the genesis time right after it starts.
    for (int i = 0; i < 100 && node.engine()->slot() < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(node.engine()->slot(), 30u);
    node.sync = SyncStatus::Syncing;
    auto h2 = makeBlock(genesis, a.get(), 2);
    auto h3 = makeBlock(h2, b.get(), 3);
    ASSERT_TRUE(chain().storageNewBlock(h2, true));
    ASSERT_TRUE(chain().storageNewBlock(h3, true));
    EXPECT_EQ(node.engine()->roundStarts(), std::vector<uint64_t>{1});

    // Rounds of two slots start at 1, 3, 5, 7, 9: height 11 is the second
    // slot of the round after the one at 9, which the first sorted sealer
    // opens. Several rounds form for one block.
    const auto sorted = [&] {
        std::vector<crypto::KeyFace*> order{a.get(), b.get()};
        auto votes = genesis->getVotes();
        if (Vote::compareLess(votes[1], votes[0])) std::swap(order[0], order[1]);
        return order;
    }();
    {
        // Height 10 opens the round at 9: the first sorted sealer's slot.
        LogCapture log;
        auto wrong = makeBlock(h3, sorted[1], 10);
        EXPECT_FALSE(chain().storageNewBlock(wrong, true));
        EXPECT_EQ(log.count(google::GLOG_ERROR, "is proposed by an another proposer:"), 1u);
    }
    EXPECT_EQ(node.engine()->roundStarts(), (std::vector<uint64_t>{1, 3, 5, 7, 9}));
    auto h11 = makeBlock(h3, sorted[1], 11);
    EXPECT_TRUE(chain().storageNewBlock(h11, true));
    EXPECT_EQ(node.ledger()->ledgerHeight(), 11u);

    // A block past the slot clock is refused and forms no round.
    const uint64_t ahead = node.engine()->slot() + 5;
    LogCapture log;
    EXPECT_FALSE(chain().storageNewBlock(makeBlock(h11, sorted[0], ahead), true));
    EXPECT_EQ(log.count(google::GLOG_ERROR, "is ahead of slot"), 1u);
    EXPECT_EQ(node.engine()->roundStarts(), (std::vector<uint64_t>{1, 3, 5, 7, 9}));
}

// A node whose slot clock closed a round before that round's last block
// arrived takes the block from the right sealer only, in sync or syncing:
// every node alike, so that the head rule decides between it and its rival.
TEST_F(BlockchainTest, LastBlockOfARoundItClosedIsTakenInAnyState) {
    for (int i = 0; i < 100 && node.engine()->slot() < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(node.engine()->slot(), 30u);
    // The two sealers in the order of the current round.
    const auto order = [&] {
        std::vector<crypto::KeyFace*> keys{a.get(), b.get()};
        if (node.engine()->sealers().front()->publicKey != a->getPublicKey())
            std::swap(keys[0], keys[1]);
        return keys;
    };
    const auto sorted = order();

    auto h2 = makeBlock(genesis, sorted[0], 2);
    ASSERT_TRUE(chain().storageNewBlock(h2, true));
    node.engine()->startNewRound();  // the round of heights 2 and 3 closes
    ASSERT_EQ(node.engine()->roundStarts(), (std::vector<uint64_t>{1, 3}));
    const auto next = order();

    for (int state : {SyncStatus::Synced, SyncStatus::Syncing}) {
        SCOPED_TRACE(state);
        node.sync = state;
        for (auto [wrong, line] :
             {std::make_pair(sorted[0], "is proposed by an another proposer:"),
              std::make_pair(stranger.get(), "is proposed by a non-proposer:")}) {
            // A block of its own in each state: the same bytes again would
            // be refused as remembered, without a line.
            BlockPlan s;
            s.height = 3;
            s.timestamp = h2->header->getTimestamp() + 1 + static_cast<uint64_t>(state);
            LogCapture log;
            EXPECT_FALSE(chain().storageNewBlock(makeBlock(h2, wrong, s), true));
            EXPECT_EQ(log.count(google::GLOG_ERROR, std::string("Incoming block height 3 ") + line),
                      1u);
        }
    }
    auto h3 = makeBlock(h2, sorted[1], 3);
    EXPECT_TRUE(chain().storageNewBlock(h3, true));
    EXPECT_EQ(node.ledger()->ledgerHeight(), 3u);
    // The next round's blocks are checked against that round as before.
    EXPECT_TRUE(chain().storageNewBlock(makeBlock(h3, next[0], 4), true));
    EXPECT_FALSE(chain().storageNewBlock(makeBlock(h3, next[0], 5), true));
}

// A transaction is sealed at most once on a chain: a late relay of one a
// stored block holds is refused by the pool, and a proposal leaves out what
// the chain of its parent holds, whatever the pool still has.

// The fault of a burst faster than the chain seals: a peer relays a
// transaction that reaches this node only after the block that holds it.
TEST_F(BlockchainTest, LateRelayOfASealedTransactionIsNotSealedAgain) {
    auto late = makeTx(stranger.get());
    auto fresh = makeTx(stranger.get());
    ASSERT_TRUE(chain().storageNewBlock(holding(genesis, 2, {late}, sealer(0)), true));

    EXPECT_EQ(pool().admit(late), Pool<Transaction>::Admission::Sealed);
    EXPECT_FALSE(pool().addItem(late));
    EXPECT_EQ(pool().size(), 0u);

    // One that came in just before the block was stored, and a new one.
    pool().returnItems({late});
    ASSERT_TRUE(pool().addItem(fresh));
    auto proposal = node.engine()->proposeNewBlock(3);
    ASSERT_TRUE(proposal);
    EXPECT_FALSE(holds(*proposal, *late));
    EXPECT_TRUE(holds(*proposal, *fresh));
    // Sealed on the head's chain, it left the pool for good.
    EXPECT_EQ(pool().size(), 0u);
}

// A proposal on a parent off the head's chain leaves out what that parent's
// chain holds, which the pool keeps for the head's chain.
TEST_F(BlockchainTest, ProposalChecksTheChainOfItsOwnParent) {
    auto onSide = makeTx(stranger.get());
    auto onHead = makeTx(stranger.get());
    auto side = holding(genesis, 2, {onSide}, sealer(0));
    ASSERT_TRUE(chain().storageNewBlock(side, true));
    // A block at the same index in the next slot wins the head.
    auto head = holding(genesis, 3, {onHead}, sealer(1));
    ASSERT_TRUE(chain().storageNewBlock(head, true));
    ASSERT_EQ(node.ledger()->headHash(), head->header->getHash());

    pool().returnItems({onSide, onHead});
    // The side's chain lacks onHead, which another branch may hold too.
    auto onSideChain = node.engine()->proposeNewBlockFromParent(5, side);
    ASSERT_TRUE(onSideChain);
    ASSERT_EQ(onSideChain->getTransactions().size(), 1u);
    EXPECT_TRUE(holds(*onSideChain, *onHead));
    // onSide waits in the pool for the head's chain.
    EXPECT_EQ(pool().size(), 1u);
    EXPECT_TRUE(pool().holdsSeal(*onSide));

    auto onHeadChain = node.engine()->proposeNewBlockFromParent(5, head);
    ASSERT_TRUE(onHeadChain);
    ASSERT_EQ(onHeadChain->getTransactions().size(), 1u);
    EXPECT_TRUE(holds(*onHeadChain, *onSide));
}

// A block limit's worth of sealed transactions in the pool does not leave
// the proposal short: it goes on taking until the limit or the pool ends.
TEST_F(BlockchainTest, SealedTransactionsDoNotTakeAProposalsRoom) {
    const uint32_t limit = node.engine()->blockTxLimit();
    Transactions sealed;
    for (uint32_t i = 0; i < limit; ++i) sealed.push_back(makeTx(stranger.get()));
    ASSERT_TRUE(chain().storageNewBlock(holding(genesis, 2, sealed, sealer(0)), true));
    Transactions waiting;
    for (uint32_t i = 0; i < limit + 2; ++i) waiting.push_back(makeTx(stranger.get()));
    pool().returnItems(sealed);
    pool().returnItems(waiting);

    auto proposal = node.engine()->proposeNewBlock(3);
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->getTransactions().size(), limit);
    for (const auto& t : sealed) EXPECT_FALSE(holds(*proposal, *t));
    // The next one takes the last two; the sealed ones left as they came
    // out.
    auto next = node.engine()->proposeNewBlock(4);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->getTransactions().size(), 2u);
    for (const auto& t : sealed) EXPECT_FALSE(holds(*next, *t));
    EXPECT_EQ(pool().size(), 0u);
}

// No chain seals one transaction twice: a block holding one hash twice, or
// one that its parent's chain holds, is refused with a code of its own; a
// sibling branch may hold it, since only one of the two is ever the chain.
TEST_F(BlockchainTest, OneTransactionAtMostOnceOnAChain) {
    auto once = makeTx(stranger.get());
    auto other = makeTx(stranger.get());
    BlockCheck why = BlockAccepted;
    auto twice = holding(genesis, 2, {once, other, once}, sealer(0));
    EXPECT_FALSE(chain().storageNewBlock(twice, true, &why));
    EXPECT_EQ(why, RepeatedTransaction);
    // The same bytes are refused again, for the same reason.
    EXPECT_FALSE(chain().storageNewBlock(twice, true, &why));
    EXPECT_EQ(why, RepeatedTransaction);

    auto first = holding(genesis, 2, {once}, sealer(0));
    ASSERT_TRUE(chain().storageNewBlock(first, true, &why)) << why;
    auto again = holding(first, 3, {other, once}, sealer(1));
    EXPECT_FALSE(chain().storageNewBlock(again, true, &why));
    EXPECT_EQ(why, SealedTransaction);
    EXPECT_EQ(node.ledger()->ledgerIndex(), first->getIndex());

    // Beside the block that holds it, on the genesis block: another chain.
    auto sibling = holding(genesis, 3, {once}, sealer(1));
    EXPECT_TRUE(chain().storageNewBlock(sibling, true, &why)) << why;
}

// A branch that loses more than the journal's depth gives its transactions
// back on a node that proposed none of them: to its pool, to its journal
// (read back after a restart) and to the relay.
TEST(BlockchainFork, LosingBranchGivesItsTransactionsBackOnEveryNode) {
    dev::test::TempDir dir;
    auto a = makeKey();
    auto b = makeKey();
    auto client = makeKey();
    auto genesis = makeGenesis(a.get(), utils::nowSecondTimestamp() - 30,
                               {makeVote(a.get()), makeVote(b.get())});
    const auto clock = std::make_shared<SteppedClock>(genesis->header->getTimestamp() + 30,
                                                      std::chrono::milliseconds(500));
    KeyPtr nodeKey = makeKey();
    Transactions relayed;
    std::mutex relayMutex;
    Transactions back;
    {
        ChainNode node(genesis, std::move(nodeKey), clock, 16, 1, dir.path(),
                       db::DatabaseKind::LevelDB);
        node.chain->setTransactionRelay([&](const Transactions& given) {
            std::lock_guard<std::mutex> lock(relayMutex);
            relayed.insert(relayed.end(), given.begin(), given.end());
        });
        // The block at the height on the parent, by whichever sealer the
        // rounds name there.
        const auto store = [&](const std::shared_ptr<Block>& parent, uint64_t height,
                               const Transactions& transactions) {
            for (crypto::KeyFace* key : {a.get(), b.get()}) {
                auto block = holding(parent, height, transactions, key);
                BlockCheck why = BlockAccepted;
                if (node.chain->storageNewBlock(block, true, &why)) return block;
                if (why != WrongProposer && why != NotInRound) {
                    ADD_FAILURE() << "height " << height << " refused: " << why;
                    break;
                }
            }
            return std::shared_ptr<Block>();
        };
        // Side A: five blocks, heights 2 to 6, two transactions each.
        Transactions onA;
        std::shared_ptr<Block> tip = genesis;
        for (uint64_t height = 2; height <= 6; ++height) {
            Transactions held = {makeTx(client.get()), makeTx(client.get())};
            onA.insert(onA.end(), held.begin(), held.end());
            tip = store(tip, height, held);
            ASSERT_TRUE(tip);
        }
        ASSERT_EQ(node.ledger()->ledgerIndex(), 6u);
        EXPECT_EQ(node.chain->getTxPool()->size(), 0u);
        // Side B, on the genesis block: the same index in later slots wins.
        // It holds the first of A's transactions.
        tip = genesis;
        for (uint64_t height = 7; height <= 11; ++height) {
            tip = store(tip, height, height == 7 ? Transactions{onA.front()} : Transactions{});
            ASSERT_TRUE(tip);
        }
        ASSERT_EQ(node.ledger()->headHash(), tip->header->getHash());
        for (std::size_t i = 1; i < onA.size(); ++i) back.push_back(onA[i]);
        EXPECT_EQ(node.chain->getTxPool()->size(), back.size());
        for (const auto& t : back) EXPECT_TRUE(node.chain->getTxPool()->holdsSeal(*t));
        std::lock_guard<std::mutex> lock(relayMutex);
        std::set<utils::bytes<32>, utils::BytesLess> relayedHashes, backHashes;
        for (const auto& t : relayed) relayedHashes.insert(t->hash);
        for (const auto& t : back) backHashes.insert(t->hash);
        EXPECT_EQ(relayedHashes, backHashes);
    }
    // The journal kept them: a restart puts them back into the pool.
    ChainNode again(genesis, makeKey(), clock, 16, 1, dir.path(), db::DatabaseKind::LevelDB);
    std::set<utils::bytes<32>, utils::BytesLess> recovered, backHashes;
    for (const auto& t : again.chain->takeRecovered()) recovered.insert(t->hash);
    for (const auto& t : back) backHashes.insert(t->hash);
    EXPECT_EQ(recovered, backHashes);
}

}  // namespace
}  // namespace dev::core::test
