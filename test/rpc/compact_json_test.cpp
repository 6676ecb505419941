/*
 * Checks that toCompactJson writes every JsonCpp value byte for byte as the library's own
 * StreamWriter does with indentation turned off. Strings, numbers and nested objects are chosen
 * for their escaping and formatting edge cases, then compared one value at a time.
 */
#include "rpc/compact_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace dev::rpc {
namespace {

// The reference form: with empty indentation the builder writes no spaces or newlines between
// tokens, so any difference in escaping, number form or member order shows up as a plain string
// mismatch.
std::string libraryCompact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

TEST(CompactJson, WritesWhatTheLibraryWrites) {
    Json::Value strings(Json::arrayValue);
    // The explicit length 10 on the last literal keeps its embedded NUL, which a plain C string
    // would cut off. The others cover quotes, backslash and slash, control bytes, multi-byte text
    // and bytes the literal itself marks as bad UTF-8.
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
    numbers.append(Json::Int64(std::numeric_limits<int64_t>::min()));
    numbers.append(Json::UInt64(std::numeric_limits<uint64_t>::max()));
    // Reals include a whole number, negative zero and a huge exponent, where the written form of a
    // double most easily differs.
    for (double real : {1.5, 2.0, 0.1, -0.0, 1e300, 123456789.125}) numbers.append(real);

    // Keys go in out of order and in mixed case, so the comparison also covers the order in which
    // object members are written.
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
    object["nested"]["deeper"]["list"].append(object["numbers"]);

    // Scalars, each container alone and the full object are all compared, so a mismatch shows at
    // the smallest value that causes it.
    for (const Json::Value& value :
         {Json::Value(), Json::Value(7), Json::Value("x"), strings, numbers, object}) {
        EXPECT_EQ(toCompactJson(value), libraryCompact(value));
    }
}

}  // namespace
}  // namespace dev::rpc
