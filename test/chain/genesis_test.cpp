// The genesis block: the same for every node given the same parameters.

#include "chain/genesis.h"

#include "chain_fixture.h"

namespace dev::core::test {
namespace {

// Builds genesis blocks from fixed parameters and checks the hash and shape of the block. It also
// checks which inputs change the hash (the time stamp, the extra data and the parent hash) and
// which do not (the key and the votes). Every case starts from config, so the parameters differ
// from the base only where a case changes them.
class ChainGenesisTest : public ChainTest {
protected:
    // The test network's parameters with a fixed time stamp.
    static Genesis config(crypto::KeyFace* key) {
        Genesis genesis;
        genesis.key = key;
        genesis.meta.slotSeconds = 4;
        genesis.meta.timestamp = 1700000000;
        // "0x" followed by 64 zeros, so the extra data is a zero hex string of 32 bytes.
        genesis.meta.extraData = "0x" + std::string(64, '0');
        genesis.meta.votes = {std::make_shared<Vote>(keyA, "1"), std::make_shared<Vote>(keyB, "1")};
        return genesis;
    }
};

TEST_F(ChainGenesisTest, KnownHashAndShape) {
    Genesis const genesis = config(keyA);
    auto const block = genesis.toGenesisBlock();
    // SM3 of test/data/chain/genesis_hashing.bin.
    EXPECT_EQ(block->header->getHash().toString(false),
              "0d67643088d09ff06b6aea345817db50d777786c2bbcbf56c707ff712b551ce8");
    // The genesis block's height and index are both 1, not 0.
    EXPECT_EQ(block->getHeight(), 1u);
    EXPECT_EQ(block->getIndex(), 1u);
    EXPECT_EQ(block->header->getTimestamp(), 1700000000u);
    EXPECT_EQ(block->getVotes(), genesis.meta.votes);
    EXPECT_TRUE(block->getTransactions().empty());
    // No signature is made for the genesis block, so verification fails even with the key it was
    // configured with.
    EXPECT_FALSE(block->verifySeal(keyA));  // never sealed

    Json::Value const json = block->toJson();
    // 128 hex zeros, the width of a 64-byte key or signature. The genesis proposer key and
    // signature are left all zero.
    std::string const zero64 = "0x" + std::string(128, '0');
    EXPECT_EQ(json["header"]["height"].asUInt64(), 1u);
    EXPECT_EQ(json["header"]["proposerPubKey"].asString(), zero64);
    EXPECT_EQ(json["header"]["signature"].asString(), zero64);
    ASSERT_EQ(json["votes"].size(), 2u);
    EXPECT_EQ(json["votes"][1], genesis.meta.votes[1]->toJson());
}

TEST_F(ChainGenesisTest, HashIgnoresKeyAndVotesButNotTheParameters) {
    // The reference hash, taken with keyA and two votes.
    auto const base = config(keyA).toGenesisBlock()->header->getHash();

    Genesis otherKey = config(keyB);
    // Both the key and the vote list differ from the base here, yet the hash must stay the same.
    otherKey.meta.votes.clear();
    EXPECT_EQ(otherKey.toGenesisBlock()->header->getHash(), base);

    struct Case {
        char const* name;
        void (*change)(Genesis&);
    };
    Case const cases[] = {
        {"time stamp", [](Genesis& g) { g.meta.timestamp += 1; }},
        {"extra data", [](Genesis& g) { g.meta.extraData += "0"; }},
        {"parent hash", [](Genesis& g) { g.meta.parentHash.data()[31] = 1; }},
    };
    for (Case const& c : cases) {
        Genesis changed = config(keyA);
        c.change(changed);
        // The case name goes into the failure message, so a failure shows which parameter failed
        // to change the hash.
        EXPECT_NE(changed.toGenesisBlock()->header->getHash(), base) << c.name;
    }
}

TEST_F(ChainGenesisTest, BlockKeepsItsOwnCopyOfTheVoteList) {
    Genesis genesis = config(keyA);
    auto const block = genesis.toGenesisBlock();
    // Clearing the parameters' list after the block is built must not empty the block's votes. The
    // block holds a separate vector of the same vote pointers.
    genesis.meta.votes.clear();
    EXPECT_EQ(block->getVotes().size(), 2u);
}

}  // namespace
}  // namespace dev::core::test
