// Record bytes and hashes against vectors made outside this code: the .bin
// files under test/data/chain/ were encoded by `protoc --encode` from the
// .txtpb files beside them, and the digests are `openssl dgst -sm3` of the
// hashing forms.

#include <random>

#include "chain/blockheader.h"
#include "chain_fixture.h"
#include "db/db_exceptions.h"

namespace dev::core::test {
namespace {

// The fields written into the .txtpb files.
uint64_t const kTime = 1700000000;
// The vote number: 64 hex digits.
std::string const kNumber = "00ff0123456789abcdef0123456789abcdef0123456789abcdeffedcba987654";
std::string const kProof(64, 'f');

// Sets the four fields every item type has, with the values written into the text records.
template <typename Item>
void fillCommon(Item& item) {
    item.timestamp = kTime;
    item.publicKey = pattern<64>(1);
    item.hash = filled<32>(0x11);
    item.signature = filled<64>(0x22);
}

Transaction knownTransaction() {
    Transaction item;
    fillCommon(item);
    item.data = pattern<64>(0xff, -1);
    return item;
}

Vote knownVote() {
    // Starts from an empty record so every field is set by hand and nothing is computed or signed.
    Vote item{VoteProto()};
    fillCommon(item);
    item.number = kNumber;
    item.proof = kProof;
    return item;
}

Punish knownPunish() {
    Punish item(filled<32>(0x33), filled<64>(0x44), filled<32>(0x55), filled<64>(0x66));
    fillCommon(item);
    item.setHeight(42).setSuspectPublicKey(pattern<64>(0x41));
    return item;
}

Blockheader knownHeader() {
    Blockheader header(7, 5, pattern<64>(1));
    header.setParentHash(filled<32>(0x77));
    header.setHash(filled<32>(0x11));
    header.setSignature(filled<64>(0x22));
    // 12 bytes: NUL, 0xff and "any bytes\n". The explicit length keeps the NUL at the front in the
    // string.
    header.setExtraData(
        std::string("\0\xff"
                    "any bytes\n",
                    12));
    header.setTimestamp(1700000001);
    return header;
}

// Parses a digest written as 64 hex digits into a 32-byte value.
utils::bytes<32> digest(char const* hex) {
    return utils::bytes<32>(std::string(hex));
}

class ChainRecordTest : public ChainTest {};

// For each item type there are three checks: the full record, the hashing record, and
// calculateHash as the SM3 digest of the hashing record.
TEST_F(ChainRecordTest, ItemsWriteTheKnownRecordsAndHashes) {
    struct Case {
        char const* name;
        std::shared_ptr<BlockbodyMeta> item;
        char const* hashingDigest;
    };
    Case const cases[] = {
        {"transaction", std::make_shared<Transaction>(knownTransaction()),
         "d98bda024de22920b72a61bebd43f970e8b7af452e497f6a911e9a01e96282f2"},
        {"vote", std::make_shared<Vote>(knownVote()),
         "07e27ac157cd8ab5128479b6696625da034110bc80252a27d1088638bc07b661"},
        {"punish", std::make_shared<Punish>(knownPunish()),
         "ea5ca24dbc54d03d986f9cc64f230ad6b5466be5604362de04bf4ec8f54942c9"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const name = c.name;
        EXPECT_EQ(c.item->toProtoString(true), chainData(name + "_full.bin"));
        EXPECT_EQ(c.item->toProtoString(false), chainData(name + "_hashing.bin"));
        EXPECT_EQ(c.item->calculateHash(keyA), digest(c.hashingDigest));
    }
    // 238 = four 2-byte tag-and-length prefixes (8) + data 64 + hash 32 + key 64 + signature 64 +
    // the time stamp field (6: one tag byte and a five-byte varint for 1700000000).
    EXPECT_EQ(knownTransaction().toProtoString(true).size(), 238u);
    // 204 = time stamp 6 + key 66 + number 66 + proof 66. The hashing form leaves out hash and
    // signature.
    EXPECT_EQ(knownVote().toProtoString(false).size(), 204u);
}

TEST_F(ChainRecordTest, ItemsReadTheKnownRecordsBack) {
    Transaction const tx(chainData("transaction_full.bin"));
    EXPECT_EQ(tx.timestamp, kTime);
    EXPECT_EQ(tx.publicKey, pattern<64>(1));
    EXPECT_EQ(tx.hash, filled<32>(0x11));
    EXPECT_EQ(tx.signature, filled<64>(0x22));
    EXPECT_EQ(tx.data, pattern<64>(0xff, -1));

    Vote const vote(chainData("vote_full.bin"));
    EXPECT_EQ(vote.number, kNumber);
    EXPECT_EQ(vote.proof, kProof);
    // Re-encoding the parsed vote must give the file's bytes back unchanged.
    EXPECT_EQ(vote.toProtoString(true), chainData("vote_full.bin"));

    Punish const punish(chainData("punish_full.bin"));
    EXPECT_EQ(punish.getHeight(), 42u);
    EXPECT_EQ(punish.getSuspectPublicKey(), pattern<64>(0x41));
    EvidenceList const expected = {{filled<32>(0x33), filled<64>(0x44)},
                                   {filled<32>(0x55), filled<64>(0x66)}};
    // Evidence pairs come back in their record order.
    EXPECT_EQ(punish.getEvidence(), expected);
    EXPECT_EQ(punish.toProtoString(true), chainData("punish_full.bin"));
}

TEST_F(ChainRecordTest, HeaderAndBlockWriteTheKnownRecordsAndHash) {
    Blockheader const header = knownHeader();
    EXPECT_EQ(header.toProto(true)->SerializeAsString(), chainData("header_full.bin"));
    EXPECT_EQ(header.toProto(false)->SerializeAsString(), chainData("header_hashing.bin"));
    // A header read from its full record writes the same bytes again.
    Blockheader const back(chainData("header_full.bin"));
    EXPECT_EQ(back.toProto(true)->SerializeAsString(), chainData("header_full.bin"));

    Block block(header);
    block.setVotes({std::make_shared<Vote>(knownVote())});
    block.setTransactions({std::make_shared<Transaction>(knownTransaction())});
    block.setPunishes({std::make_shared<Punish>(knownPunish())});
    // The block's hashing record embeds the header's hashing form and the items' full forms.
    EXPECT_EQ(block.toProto(false)->SerializeAsString(), chainData("block_hashing.bin"));
    EXPECT_EQ(block.calculateHash(keyA),
              digest("d996218a01515d29ab82f6f325f4b1ea0740a1be2317a5547b3ce3129734560e"));
}

// An empty transaction still writes four fixed-width byte fields filled with zeros. Only the zero
// time stamp, a varint, is left out.
TEST_F(ChainRecordTest, ZeroValuesLeaveNoTraceButFixedWidthsStay) {
    Transaction tx{TransactionProto()};
    std::string const bytes = tx.toProtoString(true);
    // Each of the four fields costs one tag byte, one length byte and its full width: 8 + 64 + 32
    // + 64 + 64 = 232 bytes.
    ASSERT_EQ(bytes.size(), 4u * 2 + 64 + 32 + 64 + 64);
    // 0x12 is field 2 with the length-delimited wire type. Since field 1 is absent, the record
    // starts with field 2.
    EXPECT_EQ(bytes[0], '\x12');  // no time stamp field

    // A block record always carries its header field.
    Block const empty{BlockProto()};
    // 0x0a is field 1, length-delimited: the empty block's header is still written.
    EXPECT_EQ(empty.toProto(false)->SerializeAsString().substr(0, 1), "\x0a");
}

TEST_F(ChainRecordTest, ShortFieldsFillWhatTheyHaveAndLongOnesKeepTheirFirstBytes) {
    TransactionProto record;
    // A 3-byte key fills the first three bytes, and the other 61 stay zero.
    record.set_publickey("\x01\x02\x03");
    // 44 bytes are given, and only the first 32 are kept, so "tail" is dropped.
    record.set_hash(std::string(40, '\x09') + "tail");
    record.set_data("");
    Transaction const tx(record);
    utils::bytes<64> expectedKey;
    expectedKey.data()[0] = 1;
    expectedKey.data()[1] = 2;
    expectedKey.data()[2] = 3;
    EXPECT_EQ(tx.publicKey, expectedKey);
    EXPECT_EQ(tx.hash, filled<32>(9));
    EXPECT_EQ(tx.data, utils::bytes<64>());

    PunishProto punish;
    // The evidence key is a single byte, which lands at the front. The missing signature stays
    // zero.
    punish.add_evidence()->set_key("\x05");
    punish.set_proof("ignored");
    Punish const read(punish);
    ASSERT_EQ(read.getEvidence().size(), 1u);
    EXPECT_EQ(read.getEvidence()[0].first.data()[0], 5);
    EXPECT_EQ(read.getEvidence()[0].second, utils::bytes<64>());
    punish.clear_proof();
    // With or without the proof set, the read punishment writes the same record, so the proof
    // plays no part.
    EXPECT_EQ(Punish(punish).toProtoString(true), read.toProtoString(true));
}

TEST_F(ChainRecordTest, ArbitraryExtraDataSurvivesTheRoundTrip) {
    std::string extra;
    // 512 bytes: every byte value, twice.
    for (int i = 0; i < 512; ++i) extra += static_cast<char>(i % 256);
    Blockheader header(3, 2, keyA->getPublicKey());
    header.setExtraData(extra);
    Block block(header);
    block.setTransactions({sealedTransaction(keyA, 7)});
    block.seal(keyA);

    Block const back(block.toProto(true)->SerializeAsString());
    EXPECT_EQ(back.header->getExtraData(), extra);
    // The sealed block, extra data included, must re-encode to the same bytes and still verify.
    EXPECT_EQ(back.toProto(true)->SerializeAsString(), block.toProto(true)->SerializeAsString());
    EXPECT_TRUE(back.verifySeal(keyA));
}

// Only the header loses its hash and signature in the hashing form. Each item keeps its hash and
// signature, since the block's hash covers them whole.
TEST_F(ChainRecordTest, FullAndHashingFormsDifferOnlyInTheHeadersHashAndSignature) {
    Block block(knownHeader());
    block.setVotes({std::make_shared<Vote>(knownVote())});
    auto full = block.toProto(true);
    EXPECT_EQ(full->header().hash(), std::string(32, '\x11'));
    // The vote from knownVote keeps its set hash of 0x11 bytes in the full record.
    EXPECT_EQ(full->votes(0).hash(), std::string(32, '\x11'));  // items stay whole
    full->mutable_header()->clear_hash();
    full->mutable_header()->clear_signature();
    EXPECT_EQ(full->SerializeAsString(), block.toProto(false)->SerializeAsString());
}

TEST_F(ChainRecordTest, CopiesOfHeadersAndBlocksAreIndependent) {
    Blockheader original = knownHeader();
    Blockheader copy = original;
    copy.setExtraData("changed");
    // Changing the copy leaves the original's extra data as it was.
    EXPECT_EQ(original.getExtraData(), knownHeader().getExtraData());

    Block const block(original);
    original.setHeight(99);
    original.setExtraData("later");
    // Block took its own copy of the header, so changes made to original after construction don't
    // reach it.
    EXPECT_EQ(block.getHeight(), 7u);
    EXPECT_EQ(block.header->getExtraData(), knownHeader().getExtraData());
}

TEST_F(ChainRecordTest, TruncatedAndGarbageRecordsNeverCrash) {
    Blockheader header(3, 2, keyA->getPublicKey());
    Block block(header);
    block.setVotes({std::make_shared<Vote>(keyA, "1")});
    block.setTransactions({sealedTransaction(keyA, 7)});
    block.setPunishes({sealedPunish(keyA, keyB)});
    block.seal(keyA);
    std::string const bytes = block.toProto(true)->SerializeAsString();

    // Every proper prefix of a valid sealed record is tried, from 0 bytes up to one short of the
    // full length.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::string const prefix = bytes.substr(0, cut);
        // A block may reject a prefix with DatabaseError. If it parses, the seal must not verify.
        try {
            Block const partial(prefix);
            EXPECT_FALSE(partial.verifySeal(keyA)) << cut;
        } catch (db::DatabaseError const&) {
        }
        // Item and header constructors from bytes must return without throwing on any prefix.
        Transaction const tx(prefix);
        Vote const vote(prefix);
        Punish const punish(prefix);
        Blockheader const head(prefix);
        (void)tx;
        (void)vote;
        (void)punish;
        (void)head;
    }

    // The fixed seed makes the 200 garbage strings the same on every run.
    std::mt19937 engine(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 1 to 50 bytes, cycling with the round number.
        std::string garbage(1 + round % 50, '\0');
        for (char& c : garbage) c = static_cast<char>(byte(engine));
        try {
            Block const parsed(garbage);
            (void)parsed;
        } catch (db::DatabaseError const&) {
        }
        Transaction const tx(garbage);
        Punish const punish(garbage);
        (void)tx;
        (void)punish;
    }
}

TEST_F(ChainRecordTest, UnparsableStoredBlockRaisesCorruption) {
    // These are empty bytes, bytes that don't parse, and a header field that declares 5 bytes but
    // has only 1.
    for (std::string const& bytes :
         {std::string(), std::string("\xff\xff\xff", 3), std::string("\x0a\x05\x08", 3)}) {
        try {
            Block const block(bytes);
            ADD_FAILURE() << "no error for " << bytes.size() << " bytes";
        } catch (db::DatabaseError const& error) {
            // get_error_info returns null if no status was attached to the error.
            db::DatabaseStatus const* status = boost::get_error_info<db::tag_dbStatusCode>(error);
            ASSERT_NE(status, nullptr);
            // A stored block that can't be read is reported as Corruption.
            EXPECT_EQ(*status, db::DatabaseStatus::Corruption);
        }
    }
}

TEST_F(ChainRecordTest, UnparsableItemTextGivesTheEmptyRecord) {
    // The record declares a 5-byte field and ends there, so parsing fails. Unlike a block, the
    // transaction does not throw but keeps the empty record.
    Transaction const tx(std::string("\x0a\x05", 2));
    EXPECT_EQ(tx.timestamp, 0u);
    EXPECT_EQ(tx.toProtoString(true), Transaction(TransactionProto()).toProtoString(true));
}

}  // namespace
}  // namespace dev::core::test
