// Blocks and votes that anyone with a key of their own can make: they must
// cost little, leave the sync state and the rounds alone, and name no
// sealer, however well they are signed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "consensus/refused_blocks.h"
#include "test/consensus/node_fixture.h"
#include "test/support/counting_key.h"
#include "test/support/stepped_clock.h"
#include "utils/timestamp.h"

namespace dev::core::test {
namespace {

std::string number(char digit) {
    return std::string(64, digit);
}

// Members a and b seal the first round (slots 2 and 3); the node itself is a
// third key, one that counts its work. The genesis lies 30 one-second slots
// back on a clock that stands still, so the slot clock stands at 31.
class HostileBlocks : public ::testing::Test {
protected:
    HostileBlocks()
        : a(makeKey()),
          b(makeKey()),
          stranger(makeKey()),
          genesis(makeGenesis(a.get(), utils::nowSecondTimestamp() - 30,
                              {makeVote(a.get(), number('1')), makeVote(b.get(), number('2'))})) {
        auto key = std::make_unique<dev::test::CountingKey>(makeKey());
        counting = key.get();
        node = std::make_unique<ChainNode>(
            genesis, std::move(key),
            std::make_shared<SteppedClock>(genesis->header->getTimestamp() + 30,
                                           std::chrono::milliseconds(500)));
    }

    Blockchain& chain() { return *node->chain; }

    // A block of `count` transactions of the stranger's on the parent.
    std::shared_ptr<Block> heavy(const std::shared_ptr<Block>& parent, crypto::KeyFace* signer,
                                 uint64_t height, int count = 96) {
        BlockPlan s;
        s.height = height;
        for (int i = 0; i < count; ++i) s.transactions.push_back(makeTx(stranger.get()));
        return makeBlock(parent, signer, s);
    }
    // A block on a parent nobody holds.
    std::shared_ptr<Block> orphan(crypto::KeyFace* signer, uint64_t height) {
        const auto unknown = makeGenesis(a.get(), 1600000000, {}, "0x0bad");
        BlockPlan s;
        s.height = height;
        s.index = 5;
        return makeBlock(unknown, signer, s);
    }

    // What storing the block cost the node's key.
    struct Work {
        uint64_t verifications = 0;
        uint64_t hashes = 0;
    };
    Work store(const std::shared_ptr<Block>& block, BlockCheck* why) {
        const uint64_t v = counting->verifications, h = counting->hashes;
        EXPECT_FALSE(chain().storageNewBlock(block, true, why));
        return {counting->verifications - v, counting->hashes - h};
    }

    KeyPtr a, b, stranger;
    std::shared_ptr<Block> genesis;
    dev::test::CountingKey* counting = nullptr;
    std::unique_ptr<ChainNode> node;
};

// What a refusal may cost: nothing, the header's signature alone, the
// header's hash and signature, or the items' seals as well.
enum class Cost { Nothing, Signature, Header, Items };

void expectCost(const char* send, Cost cost, uint64_t verifications, uint64_t hashes) {
    SCOPED_TRACE(send);
    switch (cost) {
        case Cost::Nothing:
            EXPECT_EQ(verifications, 0u);
            EXPECT_EQ(hashes, 0u);
            break;
        case Cost::Signature:
            EXPECT_EQ(verifications, 1u);
            EXPECT_EQ(hashes, 0u);
            break;
        case Cost::Header:
            EXPECT_EQ(verifications, 1u);
            EXPECT_EQ(hashes, 1u);
            break;
        case Cost::Items:
            EXPECT_GT(verifications, 1u);
            break;
    }
}

// Every one sent twice: refused, no sync round asked for, the ledger and the
// rounds as they were; the items are looked at only for a block that names
// the sealer of its slot and carries that sealer's signature, and a block
// refused for good costs nothing the second time.
TEST_F(HostileBlocks, RefusedInOrderOfCostAndOnceOnly) {
    struct Row {
        const char* name;
        std::function<std::shared_ptr<Block>()> make;
        BlockCheck code;
        Cost first;
        Cost second;
    };
    const std::vector<Row> rows = {
        {"an outsider's orphan", [&] { return orphan(stranger.get(), 2); }, NotMember,
         Cost::Nothing, Cost::Nothing},
        {"an outsider's heavy block on the genesis block",
         [&] { return heavy(genesis, stranger.get(), 2); }, NotMember, Cost::Nothing,
         Cost::Nothing},
        // Refused for now only: on another branch its own rounds may take it.
        {"a member's orphan in another sealer's slot", [&] { return orphan(b.get(), 2); },
         WrongProposer, Cost::Header, Cost::Header},
        {"a member's heavy block in another sealer's slot",
         [&] { return heavy(genesis, b.get(), 2); }, WrongProposer, Cost::Header, Cost::Nothing},
        {"a heavy block naming the sealer of its slot, signed by another key",
         [&] {
             auto block = heavy(genesis, stranger.get(), 2);
             block->setProposerPubKey(a->getPublicKey());
             block->header->setHash(block->calculateHash(stranger.get()));
             block->setSignature(block->calculateSignature(stranger.get()));
             return block;
         },
         BadHeaderSeal, Cost::Signature, Cost::Nothing},
        {"the sealer's heavy block with one forged item",
         [&] {
             BlockPlan s;
             s.height = 2;
             for (int i = 0; i < 96; ++i) s.transactions.push_back(makeTx(stranger.get()));
             s.transactions.back() = std::make_shared<Transaction>(*s.transactions.back());
             s.transactions.back()->data.data()[9] ^= 0x01;
             return makeBlock(genesis, a.get(), s);
         },
         BadItemSeal, Cost::Items, Cost::Nothing},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto block = row.make();
        BlockCheck why = BlockAccepted;
        const Work first = store(block, &why);
        EXPECT_EQ(why, row.code);
        expectCost("first", row.first, first.verifications, first.hashes);
        why = BlockAccepted;
        const Work second = store(block, &why);
        EXPECT_EQ(why, row.code);
        expectCost("second", row.second, second.verifications, second.hashes);

        EXPECT_TRUE(node->triggers().empty());
        EXPECT_EQ(node->ledger()->ledgerHeight(), 1u);
        EXPECT_EQ(node->engine()->roundStarts(), std::vector<uint64_t>{1});
    }
}

// Only a hash checked against the block's contents is remembered: a block
// that claims an honest block's hash does not get the honest one refused.
TEST_F(HostileBlocks, ClaimingAnHonestHashPoisonsNothing) {
    const auto honest = heavy(genesis, a.get(), 2, 8);
    auto forged = std::make_shared<Block>(*honest->header);
    forged->setTransactions({makeTx(stranger.get())});
    ASSERT_EQ(forged->header->getHash(), honest->header->getHash());

    BlockCheck why = BlockAccepted;
    store(forged, &why);
    EXPECT_EQ(why, BadHeaderSeal);
    EXPECT_TRUE(chain().storageNewBlock(honest, true, &why));
    EXPECT_EQ(why, BlockAccepted);
}

// A false signature on an honest block's hash is remembered for that
// signature only: the honest block, which carries its own, is taken.
TEST_F(HostileBlocks, FalseSignatureOnAnHonestHashPoisonsNothing) {
    const auto honest = heavy(genesis, a.get(), 2, 8);
    auto forged = std::make_shared<Block>(*honest);
    forged->header = std::make_shared<Blockheader>(*honest->header);
    forged->setSignature(stranger->sign(honest->header->getHash()));
    BlockCheck why = BlockAccepted;
    const Work first = store(forged, &why);
    EXPECT_EQ(why, BadHeaderSeal);
    expectCost("forged", Cost::Signature, first.verifications, first.hashes);
    const Work again = store(forged, &why);
    expectCost("forged again", Cost::Nothing, again.verifications, again.hashes);
    EXPECT_TRUE(chain().storageNewBlock(honest, true, &why));
    EXPECT_EQ(why, BlockAccepted);
}

// A stored block is dropped at the screen while it is alone at its height;
// once its proposer sealed a second block there, a copy goes on to its
// refusal, which builds the punishment.
TEST_F(HostileBlocks, StoredBlockOfAContestedHeightGoesOnToItsRefusal) {
    const auto first = makeBlock(genesis, a.get(), 2);
    ASSERT_TRUE(chain().storageNewBlock(first, true));
    EXPECT_EQ(chain().screenHeader(*first->header, true), AlreadyStored);
    const auto second = heavy(genesis, a.get(), 2, 1);
    ASSERT_TRUE(chain().storageNewBlock(second, true));
    for (const auto& block : {first, second}) {
        EXPECT_EQ(chain().screenHeader(*block->header, false), BlockAccepted);
        BlockCheck why = BlockAccepted;
        EXPECT_FALSE(chain().storageNewBlock(block, true, &why));
        EXPECT_EQ(why, AlreadyStored);
    }
}

// What the header alone shows before the body is read, at most one
// verification and no hash each: a stored block, an outsider's, a forged
// signature; a member's header that came with another body is refused
// again only from others than members, whose copy may be the real one.
TEST_F(HostileBlocks, HeaderScreenedBeforeTheBody) {
    const auto stored = makeBlock(genesis, a.get(), 2);
    ASSERT_TRUE(chain().storageNewBlock(stored, true));
    const auto honest = heavy(stored, b.get(), 3, 8);
    auto wrongBody = std::make_shared<Block>(*honest->header);
    wrongBody->setTransactions({makeTx(stranger.get())});
    auto forged = std::make_shared<Blockheader>(*honest->header);
    forged->setSignature(stranger->sign(honest->header->getHash()));
    const auto outsiders = heavy(stored, stranger.get(), 3, 8);

    struct Row {
        const char* what;
        std::shared_ptr<Blockheader> header;
        bool fromMember;
        BlockCheck code;
        uint64_t verifications;
    };
    const std::vector<Row> before = {
        {"a stored block", stored->header, false, AlreadyStored, 0},
        {"an outsider's block", outsiders->header, true, NotMember, 0},
        {"a forged signature", forged, true, BadHeaderSeal, 1},
        {"the forged signature again", forged, true, BadHeaderSeal, 0},
        {"a member's header", honest->header, false, BlockAccepted, 1},
    };
    auto check = [&](const std::vector<Row>& rows) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.what);
            const uint64_t v = counting->verifications, h = counting->hashes;
            EXPECT_EQ(chain().screenHeader(*row.header, row.fromMember), row.code);
            EXPECT_EQ(counting->verifications - v, row.verifications);
            EXPECT_EQ(counting->hashes - h, 0u);
        }
    };
    check(before);

    BlockCheck why = BlockAccepted;
    EXPECT_FALSE(chain().storageNewBlock(wrongBody, true, &why));
    EXPECT_EQ(why, BadHeaderSeal);
    check({
        {"the member's header from a stranger, after a wrong body", honest->header, false,
         BadHeaderSeal, 0},
        {"the member's header from a member", honest->header, true, BlockAccepted, 1},
    });
    EXPECT_TRUE(chain().storageNewBlock(honest, true, &why));
    check({{"the member's block once stored", honest->header, true, AlreadyStored, 0}});
}

// A block refused only because its parent is missing is taken once the
// parent is stored; the sealer of its slot named it, so a sync round was
// asked for.
TEST_F(HostileBlocks, OrphanOfTheRightSealerIsTakenWithItsParent) {
    const auto parent = makeBlock(genesis, a.get(), 2);
    const auto child = makeBlock(parent, b.get(), 3);
    BlockCheck why = BlockAccepted;
    EXPECT_FALSE(chain().storageNewBlock(child, true, &why));
    EXPECT_EQ(why, ParentMissing);
    ASSERT_TRUE(eventually([&] { return node->triggers().size() == 1; }));
    EXPECT_EQ(node->triggers().front(), 2u);

    EXPECT_TRUE(chain().storageNewBlock(parent, true));
    EXPECT_TRUE(chain().storageNewBlock(child, true, &why));
    EXPECT_EQ(why, BlockAccepted);
}

// The sealer's heavy block whose items a sync stream's forwarding checked
// ahead: its store checks the header alone. A copy with one item changed is
// not the block checked, and its hash shows it.
TEST_F(HostileBlocks, ItemsCheckedAheadAreNotCheckedAgain) {
    const auto first = heavy(genesis, a.get(), 2);
    chain().checkSealsAhead(first);
    const uint64_t v = counting->verifications, h = counting->hashes;
    EXPECT_TRUE(chain().storageNewBlock(first, true));
    expectCost("stored", Cost::Header, counting->verifications - v, counting->hashes - h);

    const auto second = heavy(first, b.get(), 3);
    chain().checkSealsAhead(second);
    auto altered = std::make_shared<Block>(*second);
    auto items = second->getTransactions();
    items.back() = makeTx(stranger.get());
    altered->setTransactions(items);
    BlockCheck why = BlockAccepted;
    EXPECT_FALSE(chain().storageNewBlock(altered, true, &why));
    EXPECT_EQ(why, BadHeaderSeal);
    EXPECT_TRUE(chain().storageNewBlock(second, true));
}

// A member's fresh block on a parent the node lacks, which the node's rounds
// give to another sealer, says that those rounds may have been formed on
// another chain than the network's (cut off or stopped for longer than the
// rounds look back): it is refused, but asks the peers, once a round and
// never for a slot already past, and an outsider's never.
TEST(ForeignRounds, AFreshBlockOfAMemberAsksThePeersOnceARound) {
    auto a = makeKey(), b = makeKey(), stranger = makeKey();
    constexpr uint64_t c_genesisTime = 1700000000;
    auto genesis = makeGenesis(a.get(), c_genesisTime,
                               {makeVote(a.get(), number('1')), makeVote(b.get(), number('2'))});
    // Mid-slot 3: the first round gives slot 2 to a, slot 3 to b.
    auto clock = std::make_shared<SteppedClock>(c_genesisTime + 2, std::chrono::milliseconds(500));
    ChainNode node(genesis, makeKey(), clock);
    ASSERT_TRUE(clock->awaitWaiters(1));
    const auto unknown = makeGenesis(a.get(), 1600000000, {}, "0x0bad");
    uint64_t index = 10;
    const auto orphan = [&](crypto::KeyFace* key, uint64_t height) {
        BlockPlan s;
        s.height = height;
        s.index = ++index;
        return makeBlock(unknown, key, s);
    };
    struct Step {
        const char* name;
        std::function<void()> before;
        crypto::KeyFace* proposer;
        uint64_t height;
        BlockCheck code;
        std::size_t triggers;  // asked for so far
    };
    const std::vector<Step> steps = {
        {"a member in another's slot, now", [] {}, a.get(), 3, WrongProposer, 1},
        {"the same in that round again", [] {}, a.get(), 3, WrongProposer, 1},
        {"an outsider", [] {}, stranger.get(), 3, NotMember, 1},
        {"a member in another's slot long past, a round later",
         [&] { ASSERT_TRUE(clock->step(std::chrono::seconds(2))); }, b.get(), 2, WrongProposer, 1},
        // Slots 4 and 5 to a then b.
        {"a member in another's slot of the next round, now",
         [&] { node.engine()->startNewRound(); }, a.get(), 5, WrongProposer, 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        BlockCheck why = BlockAccepted;
        EXPECT_FALSE(node.chain->storageNewBlock(orphan(step.proposer, step.height), true, &why));
        EXPECT_EQ(why, step.code);
        // The drain takes the triggers in order: a count reached is final
        // once a later step reaches its own.
        EXPECT_TRUE(eventually([&] { return node.triggers().size() >= step.triggers; }));
        EXPECT_EQ(node.triggers().size(), step.triggers);
    }
}

TEST(RefusedBlocks, KeepsTheMostRecentlyUsed) {
    RefusedBlocks refused(3);
    const auto hash = [](uint8_t n) {
        utils::bytes<32> h;
        h.data()[0] = n;
        return h;
    };
    refused.remember(hash(1), BadItemSeal);
    refused.remember(hash(2), BadHeaderSeal);
    refused.remember(hash(3), WrongProposer);
    EXPECT_EQ(refused.find(hash(1)), BadItemSeal);  // used again: kept
    refused.remember(hash(4), WrongIndex);          // the least recent goes
    EXPECT_EQ(refused.size(), 3u);
    EXPECT_FALSE(refused.find(hash(2)));
    EXPECT_EQ(refused.find(hash(1)), BadItemSeal);
    EXPECT_EQ(refused.find(hash(3)), WrongProposer);
    EXPECT_EQ(refused.find(hash(4)), WrongIndex);
    refused.remember(hash(3), BadHeaderSeal);
    EXPECT_EQ(refused.find(hash(3)), BadHeaderSeal);
    EXPECT_EQ(refused.size(), 3u);
}

// Where a vote comes from decides whether it counts: a member's vote goes
// into a proposal and names a sealer five rounds on; an outsider's, however
// low its number, goes into no proposal and names nobody, and the round
// reads the genesis voters instead.
TEST(VoteSources, OnlyMembersVotesAreProposedAndCounted) {
    auto a = makeKey(), b = makeKey(), stranger = makeKey();
    // A far-future genesis keeps the slot at 0: the rounds are formed by hand.
    auto genesis = makeGenesis(a.get(), 4000000000,
                               {makeVote(a.get(), number('5')), makeVote(b.get(), number('6'))});
    struct Row {
        const char* name;
        std::shared_ptr<Vote> vote;
        bool counts;
    };
    const Row rows[] = {
        {"member", makeVote(b.get(), number('0')), true},
        {"outsider", makeVote(stranger.get()), false},
        {"outsider with a low number", makeVote(stranger.get(), number('0')), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ChainNode node(genesis, makeKey());
        ASSERT_TRUE(node.chain->getVotePool()->addItem(row.vote));
        const auto proposal = node.engine()->proposeNewBlock(2);
        ASSERT_TRUE(proposal);
        EXPECT_EQ(proposal->getVotes().size(), row.counts ? 1u : 0u);

        // Round 5 reads the votes of round 0's blocks, heights 2 and 3.
        BlockPlan second;
        second.height = 2;
        second.votes = {row.vote};
        auto h2 = makeBlock(genesis, a.get(), second);
        ASSERT_TRUE(node.ledger()->storageNewBlock(h2));
        ASSERT_TRUE(node.ledger()->storageNewBlock(makeBlock(h2, b.get(), 3)));
        for (int i = 0; i < 5; ++i) node.engine()->startNewRound();
        std::vector<utils::bytes<64>> sealers;
        for (const auto& vote : node.engine()->sealers()) sealers.push_back(vote->publicKey);
        const std::vector<utils::bytes<64>> expected =
            row.counts ? std::vector<utils::bytes<64>>{b->getPublicKey()}
                       : std::vector<utils::bytes<64>>{a->getPublicKey(), b->getPublicKey()};
        EXPECT_EQ(sealers, expected);
    }
}

}  // namespace
}  // namespace dev::core::test
