// Sealing and verification of items and blocks: every broken field fails at
// the step that checks it.

#include <functional>

#include "chain_fixture.h"

namespace dev::core::test {
namespace {

class ChainSealTest : public ChainTest {};

TEST_F(ChainSealTest, SealedItemsVerifyWithAnyKey) {
    // The item is sealed with keyA. The test expects it to verify whether keyA or keyB is passed.
    auto tx = sealedTransaction(keyA, 5);
    EXPECT_EQ(tx->publicKey, keyA->getPublicKey());
    EXPECT_TRUE(tx->verifySeal(keyA));
    EXPECT_TRUE(tx->verifySeal(keyB));

    auto const vote = std::make_shared<Vote>(keyB, "1");
    EXPECT_EQ(vote->publicKey, keyB->getPublicKey());
    // The vote number is built as 64 lowercase hex digits and differs from the proof.
    EXPECT_EQ(vote->number.size(), 64u);
    EXPECT_EQ(vote->number.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(vote->number, vote->proof);
    EXPECT_TRUE(vote->verifySeal(keyA));

    EXPECT_TRUE(sealedPunish(keyA, keyB)->verifySeal(keyB));

    // Same content, same hash; the signature may differ but verifies.
    auto const first = tx->hash;
    auto const time = tx->timestamp;
    tx->seal(keyA);
    EXPECT_EQ(tx->hash, first);
    EXPECT_EQ(tx->timestamp, time);
    EXPECT_TRUE(tx->verifySeal(keyA));
}

TEST_F(ChainSealTest, EachBrokenItemFieldFailsAtItsStep) {
    struct Case {
        char const* name;
        std::function<std::shared_ptr<BlockbodyMeta>()> make;
        std::function<void(BlockbodyMeta&)> breakIt;
        // Only a change to the signature leaves the hash sound, because the hash is computed from
        // the hashing form, which leaves the signature out.
        bool hashHolds;  // verifyHash after the change
    };
    auto tx = [] { return sealedTransaction(keyA, 5); };
    auto vote = [] { return std::make_shared<Vote>(keyA, "x"); };
    auto punish = [] { return sealedPunish(keyA, keyB); };
    Case const cases[] = {
        {"tx data", tx, [](BlockbodyMeta& m) { static_cast<Transaction&>(m).data.data()[63] ^= 1; },
         false},
        {"tx time", tx, [](BlockbodyMeta& m) { m.timestamp += 1; }, false},
        {"tx key", tx, [](BlockbodyMeta& m) { m.publicKey = keyB->getPublicKey(); }, false},
        {"tx hash", tx, [](BlockbodyMeta& m) { m.hash.data()[0] ^= 1; }, false},
        {"tx signature", tx, [](BlockbodyMeta& m) { m.signature.data()[10] ^= 1; }, true},
        {"vote number", vote, [](BlockbodyMeta& m) { static_cast<Vote&>(m).number[0] ^= 1; },
         false},
        {"vote proof", vote, [](BlockbodyMeta& m) { static_cast<Vote&>(m).proof += "0"; }, false},
        {"vote signature", vote, [](BlockbodyMeta& m) { m.signature = utils::bytes<64>(); }, true},
        {"punish height", punish, [](BlockbodyMeta& m) { static_cast<Punish&>(m).setHeight(10); },
         false},
        {"punish suspect", punish,
         [](BlockbodyMeta& m) { static_cast<Punish&>(m).setSuspectPublicKey(utils::bytes<64>()); },
         false},
        {"punish evidence", punish,
         [](BlockbodyMeta& m) {
             auto& p = static_cast<Punish&>(m);
             EvidenceList list = p.getEvidence();
             list.pop_back();
             p.setEvidence(list);
         },
         false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = c.make();
        // Each item must verify before it is broken, so a failure afterwards comes from the change
        // alone.
        ASSERT_TRUE(item->verifySeal(keyB));
        c.breakIt(*item);
        EXPECT_EQ(item->verifyHash(keyB), c.hashHolds);
        EXPECT_FALSE(item->verifySeal(keyB));
    }
}

TEST_F(ChainSealTest, UpperCaseVoteNumberIsHeldLowerAndNoLongerVerifies) {
    Vote sent(keyA, "1");
    // Upper-case hex is assigned straight to the field and sealed, so the hash covers the
    // upper-case text.
    sent.number = "ABCDEF" + std::string(58, '0');
    sent.seal(keyA);
    ASSERT_TRUE(sent.verifySeal(keyA));
    // Reading the record back lowercases the number. Its hash then no longer matches the one that
    // was sealed.
    Vote const received(*sent.toProto(true));
    EXPECT_EQ(received.number, "abcdef" + std::string(58, '0'));
    EXPECT_FALSE(received.verifySeal(keyA));
}

// A block with one of each item, all sealed by A, the block sealed by `sealer`.
std::shared_ptr<Block> fullBlock(crypto::KeyFace* proposer, crypto::KeyFace* sealer,
                                 std::function<void(Block&)> const& beforeSeal = {}) {
    // Height 4, index 3, with the parent hash and extra data set so the header has content to
    // cover.
    Blockheader header(4, 3, proposer->getPublicKey());
    header.setParentHash(filled<32>(8));
    header.setExtraData("extra");
    auto block = std::make_shared<Block>(header);
    block->setVotes({std::make_shared<Vote>(proposer, "1"), std::make_shared<Vote>(sealer, "2")});
    block->setPunishes({sealedPunish(proposer, sealer)});
    block->setTransactions({sealedTransaction(proposer, 1), sealedTransaction(sealer, 2)});
    // Runs before sealing, so a broken item gets sealed into a block hash that still matches.
    if (beforeSeal) beforeSeal(*block);
    block->seal(sealer);
    return block;
}

TEST_F(ChainSealTest, EachBrokenBlockPartFailsAtItsStep) {
    struct Case {
        char const* name;
        std::function<std::shared_ptr<Block>()> make;
        // Expected results of the five steps: block hash, header signature,
        // votes, punishments, transactions.
        bool steps[5];
    };
    Case const cases[] = {
        {"sound", [] { return fullBlock(keyA, keyA); }, {true, true, true, true, true}},
        {"vote signed anew after seal",
         [] {
             // The new signature is sound, but the block hash covered the old.
             auto b = fullBlock(keyA, keyA);
             // The new seal on this vote changes the bytes the block hash covered.
             b->getVotes()[1]->seal(keyA);
             return b;
         },
         {false, true, true, true, true}},
        {"header field after seal",
         [] {
             auto b = fullBlock(keyA, keyA);
             // The header hash was computed before this change, while the signature step is
             // expected to still pass.
             b->header->setExtraData("other");
             return b;
         },
         {false, true, true, true, true}},
        {"sealed by another key",
         [] { return fullBlock(keyA, keyB); },
         {true, false, true, true, true}},
        {"signature zero",
         [] {
             auto b = fullBlock(keyA, keyA);
             b->setSignature(utils::bytes<64>());
             return b;
         },
         {true, false, true, true, true}},
        {"broken vote sealed in",
         [] { return fullBlock(keyA, keyA, [](Block& b) { b.getVotes()[0]->number[5] ^= 1; }); },
         {true, true, false, true, true}},
        {"broken punishment sealed in",
         [] { return fullBlock(keyA, keyA, [](Block& b) { b.getPunishes()[0]->setHeight(1); }); },
         {true, true, true, false, true}},
        {"broken transaction sealed in",
         [] {
             return fullBlock(keyA, keyA,
                              [](Block& b) { b.getTransactions()[1]->signature.data()[3] ^= 1; });
         },
         {true, true, true, true, false}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const block = c.make();
        EXPECT_EQ(block->verifyHash(keyB), c.steps[0]);
        EXPECT_EQ(block->verifySignature(keyB), c.steps[1]);
        EXPECT_EQ(block->verifyVotesSeal(keyB), c.steps[2]);
        EXPECT_EQ(block->verifyPunishesSeal(keyB), c.steps[3]);
        EXPECT_EQ(block->verifyTransactionsSeal(keyB), c.steps[4]);
        // verifySeal passes only when all five steps pass.
        bool const all = c.steps[0] && c.steps[1] && c.steps[2] && c.steps[3] && c.steps[4];
        EXPECT_EQ(block->verifySeal(keyB), all);
    }
}

TEST_F(ChainSealTest, ManyItemsVerifyInParallelWithTheSameAnswer) {
    Blockheader header(2, 2, keyA->getPublicKey());
    Block block(header);
    Transactions list;
    // 96 transactions, with odd i sealed by keyA and even i by keyB.
    for (int i = 0; i < 96; ++i) list.push_back(sealedTransaction(i % 2 ? keyA : keyB, i));
    block.setTransactions(list);
    block.seal(keyA);
    EXPECT_TRUE(block.verifySeal(keyB));

    // One bad signature anywhere fails the block, first, middle or last.
    for (std::size_t bad : {std::size_t(0), list.size() / 2, list.size() - 1}) {
        // A fresh block from the same header for each case, so the original list and block are
        // untouched.
        Block copy(*block.header);
        Transactions broken = list;
        // The transaction is copied before its signature is changed, so the shared item in list
        // stays sound.
        auto item = std::make_shared<Transaction>(*list[bad]);
        item->signature.data()[1] ^= 1;
        broken[bad] = item;
        copy.setTransactions(broken);
        // Sealed after the change, so the block hash holds and only the transaction step fails.
        copy.seal(keyA);
        EXPECT_TRUE(copy.verifyHash(keyB));
        EXPECT_FALSE(copy.verifySeal(keyB)) << bad;
    }
}

TEST_F(ChainSealTest, BlockHashCoversItemOrder) {
    Block block(Blockheader(2, 2, keyA->getPublicKey()));
    auto const a = sealedTransaction(keyA, 1);
    auto const b = sealedTransaction(keyA, 2);
    block.setTransactions({a, b});
    // Swapping two transactions must change the block hash.
    auto const forward = block.calculateHash(keyA);
    block.setTransactions({b, a});
    EXPECT_NE(block.calculateHash(keyA), forward);
}

TEST_F(ChainSealTest, PunishmentEvidenceChecksTheSuspectsSignatures) {
    utils::bytes<32> const hashA = filled<32>(0xa1);
    utils::bytes<32> const hashB = filled<32>(0xb2);
    // Two different hashes, each signed by keyB, make up the evidence.
    Punish punish(hashA, keyB->sign(hashA), hashB, keyB->sign(hashB));
    punish.setSuspectPublicKey(keyB->getPublicKey());
    // With keyB named as suspect, both evidence signatures verify.
    EXPECT_TRUE(punish.verifyEvidenceSeal(keyA));
    punish.setSuspectPublicKey(keyA->getPublicKey());
    // With keyA named as suspect, the same signatures no longer match.
    EXPECT_FALSE(punish.verifyEvidenceSeal(keyA));

    // An empty evidence list passes the evidence check.
    punish.setEvidence({});
    EXPECT_TRUE(punish.verifyEvidenceSeal(keyA));
}

TEST_F(ChainSealTest, OrderingOfItemsAndVotes) {
    Transaction early;
    early.publicKey = filled<64>(0x80);
    early.timestamp = 10;
    Transaction late = early;
    late.timestamp = 11;
    EXPECT_TRUE(early < late);
    EXPECT_FALSE(late < early);
    Transaction lowKey = late;
    lowKey.publicKey = filled<64>(0x7f);
    lowKey.timestamp = 99;
    // The public key 0x7f.. sorts before 0x80.., even though the time stamp of 99 is later. Time
    // stamps decide only between equal keys.
    EXPECT_TRUE(lowKey < early);  // the key decides, whatever the time stamps

    early.hash = filled<32>(3);
    late.hash = filled<32>(3);
    // Equality compares hashes, so two transactions with different time stamps but the same hash
    // are equal.
    EXPECT_TRUE(early == late);

    auto vote = [](std::string number) {
        auto v = std::make_shared<Vote>(VoteProto());
        v->number = number;
        return v;
    };
    EXPECT_TRUE(Vote::compareLess(vote("0a"), vote("0b")));
    // A number that is a prefix of another sorts first.
    EXPECT_TRUE(Vote::compareLess(vote("ab"), vote("abc")));
    EXPECT_FALSE(Vote::compareLess(vote("abc"), vote("abc")));
    // '7' is 0x37 and sorts before 0x80. With signed chars, 0x80 would be negative and sort first.
    EXPECT_TRUE(Vote::compareLess(vote("7f"), vote("\x80")));  // bytes compare unsigned
}

}  // namespace
}  // namespace dev::core::test
