// The compact writer shared by the chain objects and the RPC answers writes
// byte for byte what the JSON library's own compact writer writes.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <limits>
#include <string>

#include "chain/json_form.h"
#include "chain_fixture.h"

namespace dev::core::test {
namespace {

// Asks the library for its compact form: the builder's default indentation is replaced with an
// empty one, so the output is one line with no spaces after separators. It is the reference that
// compactJson is compared against byte for byte.
std::string libraryCompact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The inputs reach the corners of string escaping, number printing and key order that two writers
// could disagree on.
TEST(CompactJson, WritesWhatTheLibraryWrites) {
    Json::Value strings(Json::arrayValue);
    // The cases are the empty string, characters that need no escape, quote and backslash, control
    // characters and DEL, valid multi-byte UTF-8, and truncated or invalid UTF-8. The last one
    // uses an explicit length of 10 so the NUL stays inside the string rather than ending it.
    for (const std::string& text :
         {std::string(""), std::string("plain 0x12ab ~!"), std::string("quote \" back \\ slash /"),
          std::string("\b\f\n\r\t\x01\x1f\x7f"),
          std::string("\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"),
          std::string("bad \xff\xc3 utf-8 \xe2\x80"), std::string("nul\0inside", 10)}) {
        strings.append(Json::Value(text));
    }
    Json::Value numbers(Json::arrayValue);
    numbers.append(0);
    numbers.append(-1);
    // The int64 minimum and the uint64 maximum check that both writers print the full width
    // without going through a double.
    numbers.append(Json::Int64(std::numeric_limits<int64_t>::min()));
    numbers.append(Json::UInt64(std::numeric_limits<uint64_t>::max()));
    // These doubles cover a whole-valued real, a value with no exact binary form, negative zero, a
    // large exponent and a value with many significant digits.
    for (double real : {1.5, 2.0, 0.1, -0.0, 1e300, 123456789.125}) numbers.append(real);

    // Keys are inserted out of order and with mixed case. Both outputs must list them in the same
    // sorted order.
    Json::Value object(Json::objectValue);
    object["b"] = true;
    object["a"] = false;
    object["B"] = Json::Value();
    object["\xc3\xa9key"] = "x";
    object["key\"quoted"] = "y";
    object["empty object"] = Json::Value(Json::objectValue);
    object["empty array"] = Json::Value(Json::arrayValue);
    object["strings"] = strings;
    object["numbers"] = numbers;
    // Indexing missing keys creates each nested object on the way, and append turns the null at
    // "list" into an array. The copy of numbers is therefore three objects deep.
    object["nested"]["deeper"]["list"].append(object["numbers"]);

    for (const Json::Value& value :
         {Json::Value(), Json::Value(7), Json::Value("x"), strings, numbers, object}) {
        EXPECT_EQ(compactJson(value), libraryCompact(value));
    }
}

class CompactChainJsonTest : public ChainTest {};

// The chain objects' forms, empty and full, with every byte in a header's
// extra data, are the library's.
TEST_F(CompactChainJsonTest, ChainFormsAreWhatTheLibraryWrites) {
    // Holds every byte value from 0 to 255 once, so the header's extra data passes through the
    // writer's escaping of every byte.
    std::string anyBytes;
    for (int i = 0; i < 256; ++i) anyBytes += static_cast<char>(i);
    Blockheader header(7, 3, keyA->getPublicKey());
    header.setTimestamp(1700000000);
    header.setParentHash(filled<32>(9));
    header.setExtraData(anyBytes);

    Block full(header);
    full.setTransactions({sealedTransaction(keyA, 1), sealedTransaction(keyB, 2)});
    full.setVotes({std::make_shared<Vote>(keyA, "1"), std::make_shared<Vote>(keyB, "2")});
    full.setPunishes({sealedPunish(keyA, keyB)});

    // The headerless empty block and the items built from null JSON give the all-zero forms. The
    // header with extra data and the filled block give the full ones.
    for (const Json::Value& form :
         {Block(Blockheader(0, 0, utils::bytes<64>())).toJson(), header.toJson(), full.toJson(),
          Transaction{Json::Value()}.toJson(), Punish{Json::Value()}.toJson(),
          Vote{Json::Value()}.toJson()}) {
        EXPECT_EQ(compactJson(form), libraryCompact(form));
    }
    // toJsonString is the compact form followed by one newline.
    EXPECT_EQ(full.transactions[0]->toJsonString(),
              libraryCompact(full.transactions[0]->toJson()) + "\n");
}

}  // namespace
}  // namespace dev::core::test
