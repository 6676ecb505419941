/*
 * Tests the hex-text helpers and the fixed-size byte type bytes<N>. bytes<N> reads hex text
 * right-aligned into N bytes, prints exactly 2N lowercase digits, orders through BytesLess by
 * unsigned byte value, and hashes through h256_hash as its unprefixed text. The free functions
 * change case, strip one 0x prefix, and convert 64-bit numbers to and from hex: hexToUint64 reads
 * leniently, readHexUint64 strictly, and the timestamp reader throws on bad input. The digit
 * helpers map single values and characters both ways.
 */
#include "utils/hex.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "utils/bytes.h"

namespace dev::utils {
namespace {

// With two more digits this makes 64, the printed width of 32 bytes.
const std::string zeros62(62, '0');

TEST(BytesTest, ParsesTextIntoRightAlignedBytes) {
    struct Case {
        std::string text;
        // toString(false) gives 2N digits without the 0x prefix.
        std::string hex;  // expected toString(false)
    };
    const Case cases[] = {
        {"", std::string(64, '0')},
        {"0x", std::string(64, '0')},
        {"0x12", zeros62 + "12"},
        {"0X12", zeros62 + "12"},
        {"abc", std::string(60, '0') + "0abc"},
        {"ABCDEF", std::string(58, '0') + "abcdef"},
        {"0xABCDEF", std::string(58, '0') + "abcdef"},
        {std::string(64, '1') + "f", std::string(64, '1')},  // 65th digit dropped
        {"zz", std::string(64, '0')},
        {"1g", zeros62 + "01"},  // a bad pair keeps its valid leading part
        {"g1", std::string(64, '0')},
        {"-1", zeros62 + "ff"},      // strtol takes the sign
        {"0x0x12", zeros62 + "12"},  // only one prefix is removed; "0x" reads as 0
    };
    for (const Case& c : cases) {
        // Short text fills from the right: "abc" becomes the low digits "0abc" with leading zeros.
        EXPECT_EQ(bytes<32>(c.text).toString(false), c.hex) << "text: " << c.text;
    }
}

// Bytes run big-endian from the text: "80FF..." puts 0x80 in data()[0] and the final "0b" in
// data()[63]; printing lowercases, and both the plain and prefixed forms parse back to the same
// value.
TEST(BytesTest, PrintsFixedWidthLowercaseAndRoundTrips) {
    EXPECT_EQ(bytes<32>().toString(true), "0x" + std::string(64, '0'));
    const std::string text = "80FF" + std::string(120, '0') + "0A0b";
    const bytes<64> value(text);
    const std::string printed = value.toString(false);
    EXPECT_EQ(printed, toLowerCase(text));
    EXPECT_EQ(value.data()[0], 0x80);
    EXPECT_EQ(value.data()[63], 0x0b);
    EXPECT_EQ(bytes<64>(printed), value);
    EXPECT_EQ(bytes<64>(value.toString(true)), value);
    EXPECT_NE(bytes<64>(), value);
    static_assert(sizeof(bytes<32>) == 32 && sizeof(bytes<64>) == 64,
                  "no storage beyond the bytes");
}

// BytesLess compares bytes as unsigned, so 0x7f sorts below 0x80, and the first differing byte
// decides, as with high before highLater.
TEST(BytesTest, OrdersByUnsignedBytesAndHashesHexText) {
    const bytes<32> low("7f" + zeros62);
    const bytes<32> high("80" + zeros62);
    const bytes<32> highLater("80" + std::string(61, '0') + "1");
    EXPECT_TRUE(BytesLess()(low, high));
    EXPECT_FALSE(BytesLess()(high, low));
    EXPECT_FALSE(BytesLess()(high, high));
    EXPECT_TRUE(BytesLess()(high, highLater));

    std::map<bytes<32>, int, BytesLess> ordered{{highLater, 3}, {low, 1}, {high, 2}};
    int expected = 1;
    // Map order is ascending under BytesLess, so the values come out 1, 2, 3.
    for (const auto& entry : ordered) EXPECT_EQ(entry.second, expected++);

    // The hash is that of the lowercase text without prefix.
    EXPECT_EQ(h256_hash()(high), std::hash<std::string>()(high.toString(false)));
}

TEST(HexTextTest, PrefixAndCase) {
    const std::pair<std::string, std::string> lower[] = {
        {"", ""}, {"AbC-Z09", "abc-z09"}, {"\xC4\x80Q", "\xC4\x80q"}};
    // Only ASCII letters change; bytes above ASCII pass through unchanged.
    for (const auto& [in, out] : lower) EXPECT_EQ(toLowerCase(in), out);

    const std::pair<std::string, std::string> prefix[] = {
        {"", ""},     {"0x", ""},   {"0X1F", "1f"}, {"0x0x1", "0x1"},
        {"x0", "x0"}, {"1F", "1f"}, {"0", "0"}};
    // One leading 0x or 0X is removed and the rest lowercased; an x not at the start is left.
    for (const auto& [in, out] : prefix) EXPECT_EQ(removeHexPrefix(in), out) << in;
}

TEST(HexTextTest, Uint64Conversions) {
    const struct {
        uint64_t value;
        bool prefix;
        std::string text;
    } toHex[] = {
        {0, false, "0"},
        {0, true, "0x0"},
        {255, true, "0xff"},
        {4096, false, "1000"},
        {std::numeric_limits<uint64_t>::max(), false, "ffffffffffffffff"},
    };
    // No leading zeros: zero prints as a single 0.
    for (const auto& c : toHex) EXPECT_EQ(uint64ToHex(c.value, c.prefix), c.text);

    const uint64_t max = std::numeric_limits<uint64_t>::max();
    const std::pair<std::string, uint64_t> fromHex[] = {
        {"", 0},
        {"ff", 255},
        {"0x10", 16},
        {"0X10", 16},
        {"12zz", 18},
        {"  a", 10},
        {"zz", 0},
        {"-1", 0},
        {" +5", 0},
        {"ffffffffffffffff", max},
        {"1ffffffffffffffff", max},
        {std::string("1\0"
                     "2",
                     3),
         1},
    };
    for (const auto& [text, value] : fromHex) EXPECT_EQ(hexToUint64(text), value) << text;
}

// A stored number reads only when it is all digits: what hexToUint64 would
// read as 0 or as a prefix is refused, and the target keeps its value.
TEST(HexTextTest, StoredNumbersReadWholeOrNotAtAll) {
    const std::pair<std::string, uint64_t> good[] = {
        {"0", 0}, {"1", 1}, {"1a", 26}, {"FF", 255}, {"ffffffffffffffff", UINT64_MAX}};
    for (const auto& [text, expected] : good) {
        // 7 differs from every expected value here, so a success that wrote nothing would show.
        uint64_t value = 7;
        EXPECT_TRUE(readHexUint64(text, value)) << text;
        EXPECT_EQ(value, expected) << text;
    }
    // Each is refused for a different reason: empty, no digits, trailing junk, blanks, a prefix, a
    // sign, 17 digits overflowing 64 bits, an embedded NUL.
    const std::string bad[] = {"",
                               "zz",
                               "12zz",
                               " 1",
                               "1 ",
                               "0x10",
                               "-1",
                               "+1",
                               "1ffffffffffffffff",
                               std::string("1\0", 2)};
    for (const auto& text : bad) {
        uint64_t value = 7;
        EXPECT_FALSE(readHexUint64(text, value)) << text;
        EXPECT_EQ(value, 7u) << text;
    }
}

TEST(HexTextTest, TimestampText) {
    // An optional prefix is removed, empty gives 0 and the valid leading part is read: 0x5f5e100
    // is 100000000.
    const std::pair<std::string, uint64_t> good[] = {
        {"", 0}, {"0x", 0}, {"0x12", 18}, {"0X12", 18}, {"5f5e100", 100000000}, {"12zz", 18}};
    for (const auto& [text, value] : good)
        EXPECT_EQ(secondTimestampHexStrToUint64(text), value) << text;

    // Unlike hexToUint64, text with no leading digit throws, and 17 digits throw out_of_range
    // instead of saturating.
    EXPECT_THROW(secondTimestampHexStrToUint64("xyz"), std::invalid_argument);
    EXPECT_THROW(secondTimestampHexStrToUint64("0xzz"), std::invalid_argument);
    EXPECT_THROW(secondTimestampHexStrToUint64(std::string(17, 'f')), std::out_of_range);

    // Read just before, so the result lies within one second of it.
    const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
    const uint64_t now = nowSecondTimestamp();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 1);
}

TEST(HexTextTest, Digits) {
    const std::string all = "0123456789abcdef";
    // Values 0 to 15 map to lowercase digits and back.
    for (unsigned int v = 0; v < 16; ++v) {
        EXPECT_EQ(toHexDigit(v), all[v]);
        EXPECT_EQ(fromHexChar(static_cast<unsigned char>(all[v])), v);
    }
    // Values from 16 up give NUL.
    EXPECT_EQ(toHexDigit(16), '\0');
    EXPECT_EQ(toHexDigit(0xffffffffu), '\0');
    // Only lowercase digits are read; uppercase and other characters give 0.
    for (unsigned char c : std::string("AFgz/:` \xff")) EXPECT_EQ(fromHexChar(c), 0u) << c;
}

}  // namespace
}  // namespace dev::utils
