/*
 * Tests of the sealing engine on a node built by ChainNode: proposer checks against the current
 * round, how each new round picks and orders its sealers from the votes stored in earlier rounds,
 * the fork choice among the highest-index blocks, and the draining of pools into a sealed block. A
 * genesis time far in the future keeps the slot clock at 0, so each test calls startNewRound,
 * followChain and the propose and validate methods itself and reads the result through roundStarts
 * and sealers. LogCapture checks exact ERROR texts and the "getBlocksAtRound: " lines that show
 * which rounds a new round read.
 */
#include "consensus/seal_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "test/consensus/node_fixture.h"
#include "test/crypto/zero_signing_key.h"
#include "utils/timestamp.h"

namespace dev::core::test {
namespace {

// Vote numbers are 64 characters of one digit. All have the same length, so the string comparison
// the tests rely on orders them by that digit: '0' sorts below '1', and so on.
std::string number(char digit) {
    return std::string(64, digit);
}

// Reduces votes to their public keys in order, so sealer lists are compared by who seals and in
// which order, not by vote objects.
std::vector<utils::bytes<64>> keysOf(const std::vector<std::shared_ptr<Vote>>& votes) {
    std::vector<utils::bytes<64>> keys;
    for (const auto& vote : votes) keys.push_back(vote->publicKey);
    return keys;
}

// A genesis time far in the future keeps the slot at 0: these tests drive
// the round state by hand.
constexpr uint64_t c_farFuture = 4000000000;

// The four genesis votes make the first round's sealers keys 0 to 3 in that order. In the accepted
// rows, heights 2 to 5 are proposed by keys 0 to 3 in turn; the other rows change the height or
// the key and expect a refusal.
TEST(SealEngineProposer, ChecksHeightAndKeyAgainstTheRound) {
    auto keys = makeKeys(4);
    auto stranger = makeKey();
    Votes genesisVotes;
    for (auto& key : keys) genesisVotes.push_back(makeVote(key.get()));
    auto genesis = makeGenesis(keys[0].get(), c_farFuture, genesisVotes);
    // The node's own key has no genesis vote; the engine checks incoming blocks against the round
    // whatever key the node holds.
    ChainNode node(genesis, makeKey());

    struct Row {
        uint64_t height;
        int proposer;  // index into keys, -1 for a key that is no sealer
        BlockCheck code;
        const char* line;
    };
    const Row rows[] = {
        {1, 0, NotInRound, "Incoming block height 1 is not at this round"},
        {2, 0, BlockAccepted, nullptr},
        {3, 1, BlockAccepted, nullptr},
        {4, 2, BlockAccepted, nullptr},
        {5, 3, BlockAccepted, nullptr},
        {3, 0, WrongProposer, "Incoming block height 3 is proposed by an another proposer:"},
        {2, 3, WrongProposer, "Incoming block height 2 is proposed by an another proposer:"},
        {6, 0, WrongProposer, "Incoming block height 6 is proposed by an another proposer:"},
        {2, -1, WrongProposer, "Incoming block height 2 is proposed by a non-proposer:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.height);
        // A proposer of -1 signs with the stranger key, which has no genesis vote and so is no
        // sealer.
        crypto::KeyFace* signer = row.proposer < 0 ? stranger.get() : keys[row.proposer].get();
        auto block = makeBlock(genesis, signer, row.height);
        LogCapture log;
        // Every block is a child of genesis; only its height and its signer change from row to
        // row.
        EXPECT_EQ(node.engine()->validateNewBlockProposer(block), row.code);
        if (row.line) {
            std::string line = row.line;
            // A wrong-proposer line ends with the first five characters of the signer's hex public
            // key, so those are added to the expected text.
            if (row.code == WrongProposer)
                line += signer->getPublicKey().toString(false).substr(0, 5);
            // Exactly one ERROR line per refusal, so a check that logs twice fails here.
            EXPECT_EQ(log.count(google::GLOG_ERROR, line), 1u);
        } else {
            EXPECT_EQ(log.count(google::GLOG_ERROR), 0u);
        }
    }
    // A refusal leaves the round state as it was.
    EXPECT_EQ(node.engine()->roundStarts(), std::vector<uint64_t>{1});
    // Still the genesis vote order: a, b, c, d by key index.
    EXPECT_EQ(keysOf(node.engine()->sealers()), keysOf(genesisVotes));
}

// Genesis votes a '9' and b '1'. The first round takes them in genesis order (a, b), and with two
// sealers each round spans two slots, so rounds start at 1, 3, 5, and so on.
TEST(SealEngineRounds, LookBackGrowsWithTheRoundCount) {
    auto a = makeKey(), b = makeKey();
    auto voteA = makeVote(a.get(), number('9'));
    auto voteB = makeVote(b.get(), number('1'));
    auto genesis = makeGenesis(a.get(), c_farFuture, {voteA, voteB});
    ChainNode node(genesis, makeKey());
    SealEngine* engine = node.engine();

    // Heights 2 and 3 fall into the round that ends at 3: they carry the
    // votes of the sixth round, which turn the genesis order round.
    BlockPlan second;
    second.height = 2;
    second.votes = {makeVote(a.get(), number('5')), makeVote(a.get(), number('3'))};
    auto h2 = makeBlock(genesis, a.get(), second);
    BlockPlan third;
    third.height = 3;
    third.votes = {makeVote(b.get(), number('4'))};
    auto h3 = makeBlock(h2, b.get(), third);
    // Both blocks are stored before any round is started, so every round formed below can already
    // read them.
    ASSERT_TRUE(node.ledger()->storageNewBlock(h2));
    ASSERT_TRUE(node.ledger()->storageNewBlock(h3));

    // Before any startNewRound the sealers are still in genesis order, not sorted by number.
    EXPECT_EQ(keysOf(engine->sealers()),
              (std::vector<utils::bytes<64>>{a->getPublicKey(), b->getPublicKey()}));
    const std::vector<utils::bytes<64>> sorted{b->getPublicKey(), a->getPublicKey()};
    const std::vector<utils::bytes<64>> fromRound2{a->getPublicKey(), b->getPublicKey()};
    struct Step {
        std::vector<uint64_t> roundStarts;
        std::vector<utils::bytes<64>> sealers;
        std::vector<uint64_t> fetched;  // rounds read, in order
    };
    // Each row is one startNewRound. The first four read round 0 or 1, which hold only genesis, so
    // sealers sort b ('1') before a ('9'). From the fifth on they read round 2 (h2 and h3), where
    // a's smaller number is '3' and b's is '4', so a comes first. The sixth and seventh read round
    // 3, or 4 and 3, find nothing, and look further back until they reach round 2.
    const Step steps[] = {
        {{1, 3}, sorted, {0}},
        {{1, 3, 5}, sorted, {0}},
        {{1, 3, 5, 7}, sorted, {0}},
        {{1, 3, 5, 7, 9}, sorted, {1}},
        {{1, 3, 5, 7, 9, 11}, fromRound2, {2}},
        {{1, 3, 5, 7, 9, 11, 13}, fromRound2, {3, 2}},
        {{1, 3, 5, 7, 9, 11, 13, 15}, fromRound2, {4, 3, 2}},
    };
    // Each startNewRound sends one request on the new-vote channel, which the node's drain counts;
    // seven steps add seven.
    int votesBefore = node.votes;
    int step = 0;
    for (const auto& expected : steps) {
        SCOPED_TRACE(++step);
        LogCapture log;
        engine->startNewRound();
        EXPECT_EQ(engine->roundStarts(), expected.roundStarts);
        EXPECT_EQ(keysOf(engine->sealers()), expected.sealers);
        std::vector<std::string> fetched;
        for (const auto& line : log.lines()) {
            // 18 is the length of "getBlocksAtRound: ", so what is kept is the round number alone.
            if (line.rfind("getBlocksAtRound: ", 0) == 0) fetched.push_back(line.substr(18));
        }
        std::vector<std::string> want;
        for (uint64_t r : expected.fetched) {
            want.push_back(std::to_string(r));
            // A read of round 1 shows up as two log lines, so "1" is expected twice.
            if (r == 1) want.push_back("1");
        }
        EXPECT_EQ(fetched, want);
    }
    // The vote with the smaller number of voter a won.
    for (const auto& vote : engine->sealers()) {
        // Voter a has two votes in round 2, '5' and '3'; its sealer entry must carry '3'.
        if (vote->publicKey == a->getPublicKey()) {
            EXPECT_EQ(vote->number, number('3'));
        }
    }
    // Every round asks for a vote; the drain may still be taking the last one.
    for (int i = 0; i < 100 && node.votes < votesBefore + 7; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(node.votes, votesBefore + 7);

    // Round 2 lists its blocks newest first: h3, then h2.
    auto round2 = engine->getBlocksAtRound(2);
    ASSERT_EQ(round2.size(), 2u);
    EXPECT_EQ(round2[0]->header->getHash(), h3->header->getHash());
    EXPECT_EQ(round2[1]->header->getHash(), h2->header->getHash());
    // Rounds 0 and 1 both answer with the genesis block alone.
    for (uint64_t r : {0, 1}) {
        auto blocks = engine->getBlocksAtRound(r);
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0]->header->getHash(), genesis->header->getHash());
    }
    // Round 3 and far rounds hold no stored block and answer empty.
    EXPECT_TRUE(engine->getBlocksAtRound(3).empty());
    EXPECT_TRUE(engine->getBlocksAtRound(99).empty());
}

// Members a, b and c in that order of their genesis votes.
struct ThreeMembers {
    // The genesis votes are numbered 1, 2, 3, so ordering by number keeps a, b, c in the order
    // they were listed.
    ThreeMembers()
        : keys(makeKeys(3)),
          a(keys[0].get()),
          b(keys[1].get()),
          c(keys[2].get()),
          genesis(makeGenesis(
              a, c_farFuture,
              {makeVote(a, number('1')), makeVote(b, number('2')), makeVote(c, number('3'))})) {}
    std::vector<KeyPtr> keys;
    crypto::KeyFace* a;
    crypto::KeyFace* b;
    crypto::KeyFace* c;
    std::shared_ptr<Block> genesis;
};

// Three members; the chain's rounds of three slots start at 1, 4, 7, ... and
// round 5 is the first to read a round's blocks (round 0's, heights 2 to 4).
// Member c was cut off from this chain while rounds 0 to 2 were sealed, and
// its vote reached it in round 3 (height 13), numbered below every other.
// Rounds 5 to 7 read source rounds without c: it seals again in round 5, two
// rounds after its vote, with that vote's place, where the source rounds
// alone would keep it out until round 8. A source round that holds every
// member's vote is not topped up: round 5 then orders by it alone, as on a
// network without faults.
TEST(SealEngineRounds, MemberCutOffLongerThanTheLookBackReturnsTwoRoundsAfterItsVote) {
    // Two runs on one chain layout that differ only in whether c's blocks are in the source
    // rounds.
    ThreeMembers m;
    auto [a, b, c] = std::tie(m.a, m.b, m.c);
    const auto& genesis = m.genesis;
    struct Row {
        const char* name;
        bool cInSourceRounds;
        std::vector<crypto::KeyFace*> round5;  // in order
    };
    const Row rows[] = {
        {"cut off", false, {c, a, b}},
        {"every member voted", true, {a, b, c}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChainNode node(genesis, makeKey());
        SealEngine* engine = node.engine();
        std::shared_ptr<Block> parent = genesis;
        // Chains each new block on the previous one and stores it; an ASSERT inside returns only
        // from the lambda, but it still fails the test.
        const auto add = [&](uint64_t height, crypto::KeyFace* proposer, Votes votes) {
            BlockPlan plan;
            plan.height = height;
            plan.votes = std::move(votes);
            parent = makeBlock(parent, proposer, plan);
            ASSERT_TRUE(node.ledger()->storageNewBlock(parent));
        };
        // Each source round takes heights first to first + 2 (2–4, 5–7, 8–10) with a's vote '5'
        // and b's '6'. In the cut-off row c's height is left empty, so c has no vote in rounds 0
        // to 2.
        for (uint64_t round = 0; round < 3; ++round) {
            const uint64_t first = 2 + 3 * round;
            add(first, a, {makeVote(a, number('5'))});
            add(first + 1, b, {makeVote(b, number('6'))});
            if (row.cInSourceRounds) add(first + 2, c, {makeVote(c, number('7'))});
        }
        add(11, a, {makeVote(a, number('5'))});
        add(12, b, {makeVote(b, number('6'))});
        // Numbered '0', below every other vote, so once c is taken back it sorts first.
        const auto late = makeVote(c, number('0'));
        add(13, c, {late});

        // Five calls move the engine from round 0 to round 5; with three sealers each round spans
        // three slots, giving starts 1 to 16.
        for (int round = 1; round <= 5; ++round) engine->startNewRound();
        ASSERT_EQ(engine->roundStarts(), (std::vector<uint64_t>{1, 4, 7, 10, 13, 16}));
        std::vector<utils::bytes<64>> expected;
        for (auto* key : row.round5) expected.push_back(key->getPublicKey());
        EXPECT_EQ(keysOf(engine->sealers()), expected);
        if (!row.cInSourceRounds) {
            // The first sealer is the late vote itself, matched by hash, not a copy of an earlier
            // vote from c.
            EXPECT_EQ(engine->sealers().front()->hash, late->hash);
            // Rounds 6 and 7 read source rounds without c as well.
            for (int round = 6; round <= 7; ++round) {
                // Each further round reads a source round still without c, yet the order holds.
                engine->startNewRound();
                EXPECT_EQ(keysOf(engine->sealers()), expected) << round;
            }
        }
    }
}

// The vote that brings a cut-off member back is stored after the round that
// reads it was formed (its block came late): that round is formed again.
TEST(SealEngineRounds, LateVoteOfACutOffMemberFormsItsRoundAgain) {
    ThreeMembers m;
    auto [a, b, c] = std::tie(m.a, m.b, m.c);
    const auto& genesis = m.genesis;
    ChainNode node(genesis, makeKey());
    SealEngine* engine = node.engine();
    std::shared_ptr<Block> parent = genesis;
    // Heights 2, 5, 8 and 11 go to a with vote '5', the rest to b with vote '6'; c has no block,
    // so after five rounds it is out.
    for (uint64_t height = 2; height <= 12; ++height) {
        BlockPlan plan;
        plan.height = height;
        crypto::KeyFace* proposer = height % 3 == 2 ? a : b;
        plan.votes = {makeVote(proposer, number(proposer == a ? '5' : '6'))};
        parent = makeBlock(parent, proposer, plan);
        ASSERT_TRUE(node.ledger()->storageNewBlock(parent));
    }
    for (int round = 1; round <= 5; ++round) engine->startNewRound();
    ASSERT_EQ(keysOf(engine->sealers()),
              (std::vector<utils::bytes<64>>{a->getPublicKey(), b->getPublicKey()}));

    BlockPlan plan;
    plan.height = 13;
    plan.votes = {makeVote(c, number('0'))};
    Ledger::HeadMove move;
    // The HeadMove out-parameter records where the head changed; a nonzero changedFrom is what
    // followChain needs to re-form the affected round.
    ASSERT_TRUE(node.ledger()->storageNewBlock(makeBlock(parent, c, plan), &move));
    ASSERT_NE(move.changedFrom, 0u);
    // Re-forming the round picks up c's vote '0', which puts c ahead of a and b.
    engine->followChain(move);
    EXPECT_EQ(
        keysOf(engine->sealers()),
        (std::vector<utils::bytes<64>>{c->getPublicKey(), a->getPublicKey(), b->getPublicKey()}));
}

// With 40 genesis voters the first round has 40 slots, so the next round starts at 1 + 40 = 41 and
// keeps only the 32 smallest vote numbers.
TEST(SealEngineRounds, KeepsTheThirtyTwoSmallestNumbers) {
    auto keys = makeKeys(40);
    Votes votes;
    for (auto& key : keys) votes.push_back(makeVote(key.get()));
    auto genesis = makeGenesis(keys[0].get(), c_farFuture, votes);
    ChainNode node(genesis, makeKey());
    // The first round takes all genesis voters as they come.
    EXPECT_EQ(node.engine()->sealers().size(), 40u);

    node.engine()->startNewRound();
    Votes expected = votes;
    std::sort(expected.begin(), expected.end(),
              [](const auto& l, const auto& r) { return l->number < r->number; });
    // The test's own sort by number, cut to 32, is the order the engine must produce.
    expected.resize(32);
    EXPECT_EQ(keysOf(node.engine()->sealers()), keysOf(expected));
    EXPECT_EQ(node.engine()->roundStarts(), (std::vector<uint64_t>{1, 41}));
}

// With no votes anywhere, no round is formed: roundStarts stays at {1} and sealers stay empty.
TEST(SealEngineRounds, GenesisWithoutVotesFormsEmptyRounds) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), c_farFuture, {});
    ChainNode node(genesis, makeKey());
    for (int i = 0; i < 3; ++i) node.engine()->startNewRound();
    EXPECT_EQ(node.engine()->roundStarts(), std::vector<uint64_t>{1});
    EXPECT_TRUE(node.engine()->sealers().empty());
    // Each of the three startNewRound calls still asks for a vote, which the drain counts.
    for (int i = 0; i < 100 && node.votes < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(node.votes, 3);
}

// An empty list of candidates gives no parent.
TEST(SealEngineProposal, ForkChoiceDrawsAmongTheHighestIndex) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), c_farFuture, {});
    ChainNode node(genesis, makeKey());
    SealEngine* engine = node.engine();
    EXPECT_FALSE(engine->forkChoice({}));

    // Both blocks are children of genesis, so they share the highest index, whatever their
    // heights.
    auto left = makeBlock(genesis, key.get(), 2);
    auto right = makeBlock(genesis, key.get(), 3);
    ASSERT_TRUE(node.ledger()->storageNewBlock(left));
    ASSERT_TRUE(node.ledger()->storageNewBlock(right));
    std::set<std::string> chosen;
    // Sixty-four draws are expected to choose each of the two tied tips at least once.
    for (int i = 0; i < 64; ++i) {
        auto parent = engine->forkChoice(node.ledger()->getMaxIndexBlock());
        ASSERT_TRUE(parent);
        chosen.insert(parent->header->getHash().toString(false));
    }
    EXPECT_EQ(chosen.size(), 2u);

    // A child of left raises the highest index, so the tip is the only candidate from then on.
    auto tip = makeBlock(left, key.get(), 4);
    ASSERT_TRUE(node.ledger()->storageNewBlock(tip));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(engine->forkChoice({genesis})->header->getHash(), genesis->header->getHash());
        EXPECT_EQ(engine->forkChoice(node.ledger()->getMaxIndexBlock())->header->getHash(),
                  tip->header->getHash());
    }
}

// The transaction limit of 4 takes four of the six transactions and leaves two in the pool; both
// votes and the one punish are taken whole.
TEST(SealEngineProposal, DrainsPoolsIntoASealedBlock) {
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), c_farFuture, {makeVote(key.get())});
    ChainNode node(genesis, makeKey(), /*blockTxLimit=*/4);
    Blockchain& chain = *node.chain;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(chain.getTxPool()->addItem(makeTx(key.get())));
    ASSERT_TRUE(chain.getVotePool()->addItem(makeVote(key.get())));
    ASSERT_TRUE(chain.getVotePool()->addItem(makeVote(key.get())));
    ASSERT_TRUE(chain.getPunishPool()->addItem(makePunish(key.get())));
    // The port is the prefix of the proposal's INFO line checked below.
    chain.setPort(30999);

    LogCapture log;
    const uint64_t before = utils::nowSecondTimestamp();
    auto block = node.engine()->proposeNewBlock(7);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->getHeight(), 7u);
    // Index 2 because the parent is genesis at index 1, even though the block's height is 7.
    EXPECT_EQ(block->getIndex(), 2u);
    EXPECT_EQ(block->header->getParentHash(), genesis->header->getHash());
    EXPECT_EQ(block->getProposerPubKey(), node.key->getPublicKey());
    EXPECT_GE(block->header->getTimestamp(), before);
    EXPECT_EQ(block->header->getExtraData().size(), 64u);
    EXPECT_EQ(block->header->getExtraData().find_first_not_of("0123456789abcdef"),
              std::string::npos);
    EXPECT_EQ(block->getTransactions().size(), 4u);
    EXPECT_EQ(block->getVotes().size(), 2u);
    EXPECT_EQ(block->getPunishes().size(), 1u);
    EXPECT_TRUE(block->verifySeal(key.get()));
    EXPECT_EQ(chain.getTxPool()->size(), 2u);
    EXPECT_EQ(chain.getVotePool()->size(), 0u);
    EXPECT_EQ(chain.getPunishPool()->size(), 0u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "30999 🔨 proposed new block," + block->info()), 1u);

    // Empties the two transactions left, so the next proposal draws nothing from any pool yet is
    // still sealed.
    chain.getTxPool()->popItems(10);
    auto empty = node.engine()->proposeNewBlock(8);
    EXPECT_TRUE(empty->getTransactions().empty());
    EXPECT_TRUE(empty->getVotes().empty());
    EXPECT_TRUE(empty->verifySeal(key.get()));
}

// A key that cannot sign proposes nothing: an ERROR line, and the drained
// items go back to their pools.
TEST(SealEngineProposal, ZeroSignatureIsNotProposed) {
    // The chain and the items are made with a working key; only the node's own key is the
    // zero-signing one.
    auto key = makeKey();
    auto genesis = makeGenesis(key.get(), c_farFuture, {makeVote(key.get())});
    ChainNode node(genesis, std::make_unique<crypto::test::ZeroSigningKey>());
    Blockchain& chain = *node.chain;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(chain.getTxPool()->addItem(makeTx(key.get())));
    ASSERT_TRUE(chain.getVotePool()->addItem(makeVote(key.get())));

    LogCapture log;
    // The proposal fails after drawing from the pools; the checks below show the three
    // transactions and the vote back in them.
    EXPECT_FALSE(node.engine()->proposeNewBlock(7));
    EXPECT_GE(log.count(google::GLOG_ERROR, "not proposed"), 1u);
    EXPECT_EQ(log.count(google::GLOG_INFO, "proposed new block"), 0u);
    EXPECT_EQ(chain.getTxPool()->size(), 3u);
    EXPECT_EQ(chain.getVotePool()->size(), 1u);
}

}  // namespace
}  // namespace dev::core::test
