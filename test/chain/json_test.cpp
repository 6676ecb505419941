// JSON forms of the chain objects: compact, ascending keys, empty lists as
// null; JSON constructors that read missing or mistyped members as zero.

#include <json/reader.h>

#include <stdexcept>

#include "chain/json_form.h"
#include "chain_fixture.h"

namespace dev::core::test {
namespace {

// Hex text with the "0x" prefix for a zero 32-byte hash. kZero64 is the same for 64-byte keys and
// signatures.
std::string const kZero32 = "0x" + std::string(64, '0');
std::string const kZero64 = "0x" + std::string(128, '0');

// A parse error is recorded as a test failure together with the input text. The value is still
// returned, so the caller carries on with whatever was read.
Json::Value parse(std::string const& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

class ChainJsonTest : public ChainTest {};

TEST_F(ChainJsonTest, EmptyItemsPrintZerosAndNull) {
    Transaction const tx{Json::Value()};
    // Transaction data is written as 128 hex digits without the "0x" prefix, unlike hash,
    // publicKey and signature. The time stamp is the string "0", not a number.
    EXPECT_EQ(tx.toJsonString(), "{\"data\":\"" + std::string(128, '0') + "\",\"hash\":\"" +
                                     kZero32 + "\",\"publicKey\":\"" + kZero64 +
                                     "\",\"signature\":\"" + kZero64 + "\",\"timestamp\":\"0\"}\n");

    Punish const punish{Json::Value(Json::objectValue)};
    // An empty evidence list prints as null. The height is a plain number, while the time stamp is
    // a string.
    EXPECT_EQ(punish.toJsonString(),
              "{\"evidence\":null,\"hash\":\"" + kZero32 + "\",\"height\":0,\"publicKey\":\"" +
                  kZero64 + "\",\"signature\":\"" + kZero64 + "\",\"suspectPublicKey\":\"" +
                  kZero64 + "\",\"timestamp\":\"0\"}\n");

    Vote const vote{Json::Value()};
    // Vote number and proof print as empty strings when empty, not as zero hex.
    EXPECT_EQ(vote.toJsonString(), "{\"hash\":\"" + kZero32 + "\",\"number\":\"\",\"proof\":\"\"," +
                                       "\"publicKey\":\"" + kZero64 + "\",\"signature\":\"" +
                                       kZero64 + "\",\"timestamp\":\"0\"}\n");
}

TEST_F(ChainJsonTest, FullItemsPrintAndReadBack) {
    // The four arguments make two evidence pairs: (hash 0xab, signature 0xcd) and (hash 1,
    // signature 2).
    Punish punish(filled<32>(0xab), filled<64>(0xcd), filled<32>(1), filled<64>(2));
    punish.timestamp = 1700000000;
    punish.setHeight(12).setSuspectPublicKey(filled<64>(0xee));
    punish.seal(keyA);
    Json::Value const json = punish.toJson();
    // Item time stamps print as lowercase hex without a prefix: 1700000000 is 0x6553f100.
    EXPECT_EQ(json["timestamp"].asString(), "6553f100");
    EXPECT_EQ(json["height"].asUInt64(), 12u);
    ASSERT_EQ(json["evidence"].size(), 2u);
    // Each evidence pair prints as a two-element array of prefixed hex: the hash first, then the
    // signature.
    EXPECT_EQ(json["evidence"][0][0].asString(), filled<32>(0xab).toString(true));
    EXPECT_EQ(json["evidence"][0][1].asString(), filled<64>(0xcd).toString(true));
    EXPECT_EQ(json["publicKey"].asString(), keyA->getPublicKey().toString(true));
    Punish const back(parse(punish.toJsonString()));
    // Reading the printed text back must give the same full record, byte for byte.
    EXPECT_EQ(back.toProtoString(true), punish.toProtoString(true));
    // The seal made with keyA still verifies after the JSON round trip, even when keyB is passed.
    EXPECT_TRUE(back.verifySeal(keyB));

    auto const tx = sealedTransaction(keyA, 0x5a);
    std::string data;
    for (int i = 0; i < 64; ++i) data += "5a";
    // 64 bytes of 0x5a give 128 hex digits, again without the "0x" prefix.
    EXPECT_EQ(tx->toJson()["data"].asString(), data);
    EXPECT_EQ(Transaction(parse(tx->toJsonString())).toProtoString(true), tx->toProtoString(true));

    Vote const vote(keyA, "1");
    std::string const text = vote.toJsonString();
    // The text is compact: it has no spaces and ends in exactly one newline, which is also its
    // only newline.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(Vote(parse(text)).toProtoString(true), vote.toProtoString(true));
}

// Each member of odd has the wrong type or a malformed value. The constructors must read what they
// can and leave the rest zero, not throw.
TEST_F(ChainJsonTest, ConstructorsTolerateMissingAndMistypedMembers) {
    Json::Value odd(Json::objectValue);
    odd["publicKey"] = 7;
    odd["hash"] = Json::Value(Json::arrayValue);
    odd["data"] = true;
    // The height is given as a string, so it is read as 0, not 12.
    odd["height"] = "12";
    odd["number"] = "0x0XAbC";
    odd["evidence"] = Json::Value(Json::arrayValue);
    odd["evidence"].append("not a pair");
    odd["evidence"].append(Json::Value(Json::arrayValue));
    // The second evidence entry holds only a key, with no signature.
    odd["evidence"][1].append("0x05");

    Transaction const tx(odd);
    EXPECT_EQ(tx.publicKey, utils::bytes<64>());
    EXPECT_EQ(tx.data, utils::bytes<64>());
    Punish const punish(odd);
    EXPECT_EQ(punish.getHeight(), 0u);
    ASSERT_EQ(punish.getEvidence().size(), 2u);
    // The evidence entry that is not an array still takes a slot in the list, as an empty pair.
    EXPECT_EQ(punish.getEvidence()[0], Evidence());
    // The JSON hex "0x05" fills a 32-byte hash from the right, so the 5 lands in the last byte. A
    // raw proto field fills from the left instead.
    EXPECT_EQ(punish.getEvidence()[1].first.data()[31], 5);
    EXPECT_EQ(Vote(odd).number, "abc");  // a doubled prefix goes too

    // Arrays, strings and numbers at the top level are read as if the object were empty.
    for (Json::Value const& notObject :
         {Json::Value(Json::arrayValue), Json::Value("text"), Json::Value(3)}) {
        EXPECT_EQ(Punish(notObject).toProtoString(true), Punish(Json::Value()).toProtoString(true));
        EXPECT_EQ(Blockheader(notObject).getHeight(), 0u);
    }

    Json::Value badTime(Json::objectValue);
    badTime["timestamp"] = "xyz";
    // A time stamp that is not hex raises invalid_argument instead of becoming zero, unlike the
    // other mistyped members.
    EXPECT_THROW(Transaction{badTime}, std::invalid_argument);
    // 17 hex digits are more than the 16 that a uint64 holds, so the value is out of range.
    badTime["timestamp"] = "0x" + std::string(17, 'f');
    EXPECT_THROW(Vote{badTime}, std::out_of_range);
}

TEST_F(ChainJsonTest, HeaderAndBlockForms) {
    Blockheader header(3, 2, utils::bytes<64>());
    header.setTimestamp(1700000000);
    // Header keys are sorted like the items' keys. Height, index and time stamp are plain JSON
    // numbers, and empty extra data is an empty string.
    EXPECT_EQ(compactJson(header.toJson()),
              "{\"extraData\":\"\",\"hash\":\"" + kZero32 + "\",\"height\":3,\"index\":2," +
                  "\"parentHash\":\"" + kZero32 + "\",\"proposerPubKey\":\"" + kZero64 +
                  "\",\"signature\":\"" + kZero64 + "\",\"timestamp\":1700000000}");

    // An odd-length hex value, so the round trip below also covers a half byte.
    header.setExtraData("0xabc");
    header.setParentHash(filled<32>(9));
    Blockheader const back(parse(compactJson(header.toJson())));
    EXPECT_EQ(back.toProto(true)->SerializeAsString(), header.toProto(true)->SerializeAsString());

    std::string anyBytes;
    for (int i = 0; i < 256; ++i) anyBytes += static_cast<char>(i);
    Blockheader odd = header;
    odd.setExtraData(anyBytes);
    std::string const line = compactJson(odd.toJson());
    // All 256 bytes, newline included, are escaped, so the form stays on one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);  // escaped, still one line

    Block block(header);
    // A block's item lists print as null while they are empty.
    EXPECT_EQ(compactJson(block.toJson()), "{\"header\":" + compactJson(header.toJson()) +
                                               ",\"punishes\":null,\"transactions\":null,"
                                               "\"votes\":null}");
    auto const tx = sealedTransaction(keyA, 1);
    // The same shared transaction may appear twice, and each entry prints in full.
    block.setTransactions({tx, tx});
    Json::Value const json = block.toJson();
    ASSERT_EQ(json["transactions"].size(), 2u);
    EXPECT_EQ(json["transactions"][1], tx->toJson());
}

TEST_F(ChainJsonTest, SummaryLine) {
    Block block(Blockheader(12, 10, utils::bytes<64>()));
    // The hash is cut to its first 8 hex digits plus an ellipsis and wrapped in terminal colour
    // codes. An all-zero hash gives #00000000.
    EXPECT_EQ(block.info(),
              " height: 12, index: 10, votes count: 0, transaction count: 0, punish count: 0, "
              "hash: \x1b[36m#00000000\xe2\x80\xa6\x1b[0m");
    block.setVotes({std::make_shared<Vote>(keyA, "1")});
    block.setTransactions({sealedTransaction(keyA, 1), sealedTransaction(keyA, 2)});
    EXPECT_NE(block.info().find("votes count: 1, transaction count: 2,"), std::string::npos);
    block.header->setHash(utils::bytes<32>("1a2b3c4d" + std::string(56, 'f')));
    // After the hash is set, the short form shows its first four bytes.
    EXPECT_NE(block.info().find("#1a2b3c4d\xe2\x80\xa6"), std::string::npos);
}

}  // namespace
}  // namespace dev::core::test
