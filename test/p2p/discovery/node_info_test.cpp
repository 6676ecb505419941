/*
 * Tests how NodeInfo reads and writes enode URLs, and the logDist distance between node ids. Each
 * URL case is parsed. An invalid one must leave the default record, and a valid one its fields
 * plus a normal form that parses back to the same record. The writer omits ?discport only when
 * both ports are 30303. logDist is checked against a bit-by-bit reference over the hashed ids, and
 * against fixed digests.
 */
#include "p2p/discovery/node_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/p2p/discovery/sm3_test_key.h"

namespace dev::p2p {
namespace {

const std::string kId =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
// The URL of the default record: an all-zero id, an empty address and port 30303.
const std::string kZeroUrl = "enode://" + std::string(128, '0') + "@:30303";

struct UrlCase {
    std::string url;
    bool valid;
    std::string ip;
    uint16_t tcpPort;
    uint16_t udpPort;
    std::string normalised;  // empty: same as url
};

class EnodeUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(EnodeUrlTest, ParsesAndNormalises) {
    const UrlCase& c = GetParam();
    NodeInfo info(c.url);
    if (!c.valid) {
        // Invalid cases leave the default record, so their own ip and port fields are never read.
        EXPECT_EQ(info.id, utils::bytes<64>());
        EXPECT_EQ(info.ip, "");
        EXPECT_EQ(info.tcpPort, 30303);
        EXPECT_EQ(info.udpPort, 30303);
        EXPECT_EQ(info.enode, kZeroUrl);
        return;
    }
    EXPECT_EQ(info.id.toString(false), kId);
    EXPECT_EQ(info.ip, c.ip);
    EXPECT_EQ(info.tcpPort, c.tcpPort);
    EXPECT_EQ(info.udpPort, c.udpPort);
    EXPECT_EQ(info.enode, c.normalised.empty() ? c.url : c.normalised);
    // What is written parses back to the same record.
    NodeInfo again(info.enode);
    EXPECT_EQ(again.id, info.id);
    EXPECT_EQ(again.tcpPort, info.tcpPort);
    EXPECT_EQ(again.udpPort, info.udpPort);
    EXPECT_EQ(again.enode, info.enode);
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 0x7f. Upper-case hex
    // ids are rejected.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

const std::string kBase = "enode://" + kId + "@127.0.0.1";

INSTANTIATE_TEST_SUITE_P(
    Urls, EnodeUrlTest,
    testing::Values(
        UrlCase{kBase + ":30303", true, "127.0.0.1", 30303, 30303, ""},
        UrlCase{kBase, true, "127.0.0.1", 30303, 30303, kBase + ":30303"},
        UrlCase{kBase + ":30305", true, "127.0.0.1", 30305, 30305, kBase + ":30305?discport=30305"},
        UrlCase{kBase + ":30303?discport=30305", true, "127.0.0.1", 30303, 30305, ""},
        UrlCase{kBase + ":30304?discport=30303", true, "127.0.0.1", 30304, 30303, ""},
        UrlCase{kBase + ":30303?discport=30303", true, "127.0.0.1", 30303, 30303, kBase + ":30303"},
        UrlCase{kBase + ":65535?discport=10", true, "127.0.0.1", 65535, 10, ""},
        UrlCase{"enode://" + kId + "@999.999.999.999:30303", true, "999.999.999.999", 30303, 30303,
                ""},
        // Invalid: upper-case hex, wrong id lengths, an address without its
        // dots, one-digit port, discport without a port, trailing text, ports
        // beyond 16 bits, other schemes.
        UrlCase{"enode://" + upper(kId) + "@127.0.0.1:30303", false, "", 0, 0, ""},
        UrlCase{"enode://" + kId.substr(1) + "@127.0.0.1:30303", false, "", 0, 0, ""},
        UrlCase{"enode://" + kId + "0@127.0.0.1:30303", false, "", 0, 0, ""},
        UrlCase{"enode://" + kId + "@1a2b3c4:30303", false, "", 0, 0, ""},
        UrlCase{"enode://" + kId + "@1634411:30303", false, "", 0, 0, ""},
        UrlCase{kBase + ":3", false, "", 0, 0, ""}, UrlCase{kBase + ":303030", false, "", 0, 0, ""},
        UrlCase{kBase + "?discport=30305", false, "", 0, 0, ""},
        UrlCase{kBase + ":30303\n", false, "", 0, 0, ""},
        UrlCase{kBase + ":30303 ", false, "", 0, 0, ""},
        UrlCase{kBase + ":65536", false, "", 0, 0, ""},
        UrlCase{kBase + ":99999", false, "", 0, 0, ""},
        UrlCase{kBase + ":30303?discport=65536", false, "", 0, 0, ""},
        UrlCase{"xenode://" + kId + "@127.0.0.1:30303", false, "", 0, 0, ""},
        UrlCase{"", false, "", 0, 0, ""},
        UrlCase{kBase + ":30303" + std::string(100000, '1'), false, "", 0, 0, ""},
        UrlCase{std::string("enode://\0\x01\x7f", 11), false, "", 0, 0, ""}));

TEST(EnodeWriterTest, DiscportWhenUdpPortIsNotTheDefaultOrNotTheTcpPort) {
    const utils::bytes<64> id(kId);
    const std::string base = "enode://" + kId + "@10.0.0.1:";
    EXPECT_EQ(NodeInfo::calculateEnodeID(id, "10.0.0.1", 30303, 30303), base + "30303");
    EXPECT_EQ(NodeInfo::calculateEnodeID(id, "10.0.0.1", 30304, 30304),
              base + "30304?discport=30304");
    EXPECT_EQ(NodeInfo::calculateEnodeID(id, "10.0.0.1", 30303, 30305),
              base + "30303?discport=30305");
    // A node with UDP port 30303 behind another TCP port must say so, or a
    // reader would take its TCP port for its UDP port.
    EXPECT_EQ(NodeInfo::calculateEnodeID(id, "10.0.0.1", 30304, 30303),
              base + "30304?discport=30303");

    NodeInfo built(id, "10.0.0.1", 40000, 40001);
    EXPECT_EQ(built.enode, base + "40000?discport=40001");
    // A default-built NodeInfo writes the same all-zero URL that an invalid parse leaves.
    EXPECT_EQ(NodeInfo().enode, kZeroUrl);
}

// Bit length of the XOR of two digests, bit by bit from the last bit.
uint32_t bitLengthOfXor(const utils::bytes<32>& a, const utils::bytes<32>& b) {
    uint32_t length = 0;
    for (uint32_t bit = 0; bit < 256; ++bit) {
        // Eight bit indices per byte, counting bytes back from the end.
        const std::size_t byte = 31 - bit / 8;
        if (((a.data()[byte] ^ b.data()[byte]) >> (bit % 8)) & 1) length = bit + 1;
    }
    return length;
}

TEST(LogDistTest, BitLengthOfTheXorOfTheDigests) {
    const testing_support::Sm3TestKey key;
    std::vector<utils::bytes<64>> ids;
    // Forty distinct ids: id i sets byte i to i*37+1 and byte 63 to i. Their distances are
    // compared through the key's digests, not the raw ids.
    for (int i = 0; i < 40; ++i) {
        utils::bytes<64> id;
        id.data()[i % 64] = static_cast<uint8_t>(i * 37 + 1);
        id.data()[63] = static_cast<uint8_t>(i);
        ids.push_back(id);
    }
    for (const auto& a : ids) {
        EXPECT_EQ(logDist(key, a, a), 0u);
        for (const auto& b : ids) {
            const uint32_t d = logDist(key, a, b);
            EXPECT_EQ(d, bitLengthOfXor(key.hash(a.data(), 64), key.hash(b.data(), 64)));
            EXPECT_EQ(d, logDist(key, b, a));
            // logDist also takes hex strings, with or without a 0x prefix, and gives the same
            // distance as for the bytes.
            EXPECT_EQ(d, logDist(key, a.toString(false), "0x" + b.toString(false)));
        }
    }
}

TEST(LogDistTest, DigestDistanceEnds) {
    utils::bytes<32> zero;
    utils::bytes<32> last;
    last.data()[31] = 1;
    utils::bytes<32> first;
    first.data()[0] = 0x80;
    utils::bytes<32> middle;
    middle.data()[5] = 0x10;
    EXPECT_EQ(logDistOfDigests(zero, zero), 0u);
    EXPECT_EQ(logDistOfDigests(zero, last), 1u);
    EXPECT_EQ(logDistOfDigests(first, zero), 256u);
    // 0x10 in byte 5 is bit 4 of that byte, bit index (31 - 5) * 8 + 4 = 212. The length is 213 =
    // 256 - 43.
    EXPECT_EQ(logDistOfDigests(middle, zero), 256u - (8 * 5 + 3));
}

}  // namespace
}  // namespace dev::p2p
