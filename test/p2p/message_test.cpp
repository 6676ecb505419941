/*
 * Tests the message types' wire encoding: fixed protoc outputs, round trips of lists, numbers and
 * tokens, and damaged input. Each known answer is encoded, compared as lowercase hex, and then
 * read back through the base Message, so its type and sender must decode whatever subclass wrote
 * them. Damaged bytes are fed to four readers at once, and each reader must report the same type
 * without throwing. Only the fields read before the fault are checked.
 */
#include "p2p/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dev::p2p {
namespace {

// Writes two lowercase hex digits per byte for packet.second bytes, so a zero length gives the
// empty string that the empty known answers expect.
std::string toHex(const SerializedMessage& packet) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int32_t i = 0; i < packet.second; ++i) {
        // High nibble first, so the byte 0x08 becomes "08", matching how the expected strings are
        // written.
        out += digits[packet.first[i] >> 4];
        out += digits[packet.first[i] & 0x0f];
    }
    return out;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // Stepping while i + 1 < size drops an unpaired final digit; "0f" gives the single byte 0x0f.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Known answers from `protoc --encode=<record> proto/message.proto` over the
// text form in each comment.
struct KnownAnswer {
    const char* name;
    std::function<SerializedMessage()> encode;
    std::string hex;
    // The type and sender that the base Message must report after reading hex back. These can
    // differ from what the encoder was given, as in the out-of-range type cases.
    int32_t type;
    std::string from;
};

std::vector<KnownAnswer> knownAnswers() {
    return {
        // PingMessageProto: type: PingPacket from: "enode://a"
        {"Ping",
         [] {
             PingMsg m;
             m.from = "enode://a";
             return m.serialized();
         },
         "08011209656e6f64653a2f2f61", PingPacket, "enode://a"},
        // PongMessageProto: type: PongPacket from: "enode://b"
        {"Pong",
         [] {
             PongMsg m;
             m.from = "enode://b";
             return m.serialized();
         },
         "08021209656e6f64653a2f2f62", PongPacket, "enode://b"},
        // PingMessageProto: type: PingPacket from: "enode://a" token: "tk"
        {"Ping with its token",
         [] {
             PingMsg m;
             m.from = "enode://a";
             m.token = "tk";
             return m.serialized();
         },
         "08011209656e6f64653a2f2f611a02746b", PingPacket, "enode://a"},
        // PongMessageProto: type: PongPacket from: "enode://b" token: "tk"
        {"Pong echoing a token",
         [] {
             PongMsg m;
             m.from = "enode://b";
             m.token = "tk";
             return m.serialized();
         },
         "08021209656e6f64653a2f2f621a02746b", PongPacket, "enode://b"},
        // FindnodeMessageProto: type: FindnodePacket from: "x"
        {"Findnode",
         [] {
             FindnodeMsg m;
             m.from = "x";
             return m.serialized();
         },
         "0803120178", FindnodePacket, "x"},
        // NeighborsMessageProto: type: NeighborsPacket from: "me"
        //   neighbors: "n1" neighbors: "" neighbors: "n3"
        {"Neighbors",
         [] {
             NeighborsMsg m;
             m.from = "me";
             // The empty middle entry must still be written, so the count and order of neighbors
             // survive the round trip.
             m.neighbors = {"n1", "", "n3"};
             return m.serialized();
         },
         "080412026d651a026e311a001a026e33", NeighborsPacket, "me"},
        // NeighborsMessageProto: type: NeighborsPacket from: "me"
        {"EmptyNeighbors",
         [] {
             NeighborsMsg m;
             m.from = "me";
             // With no neighbors the list field is absent, so the expected bytes are the same
             // prefix as the non-empty case without its list entries.
             return m.serialized();
         },
         "080412026d65", NeighborsPacket, "me"},
        // TCPMessageProto: type: NewVotePacket from: "v" ttl: 1
        {"TCPMessage",
         [] {
             TCPMessage m;
             m.type = NewVotePacket;
             m.from = "v";
             m.ttl = 1;
             return m.serialized();
         },
         "08061201761801", NewVotePacket, "v"},
        // ResponseSyncMessageProto: type: ResponseSyncPacket from: "r" ledgerIndex: 300
        {"ResponseSync",
         [] {
             ResponseSyncMsg m;
             m.from = "r";
             m.ledgerIndex = 300;
             return m.serialized();
         },
         "080a12017218ac02", ResponseSyncPacket, "r"},
        // ResponseSyncMessageProto with every field at its default: no bytes.
        {"EmptyResponseSync",
         [] {
             ResponseSyncMsg m;
             // Clearing the type leaves every field at its default, so nothing is written and the
             // encoding is empty.
             m.type = UnknownPacket;
             return m.serialized();
         },
         "", UnknownPacket, ""},
        // MessageProto: from: "z" (a kind beyond 13 is not written)
        {"TypeTooLarge",
         [] {
             Message m;
             // A type above 13 is left out of the output, so only the sender is written and
             // reading it back gives UnknownPacket.
             m.type = 14;
             m.from = "z";
             return m.serialized();
         },
         "12017a", UnknownPacket, "z"},
        {"NegativeType",
         [] {
             PingMsg m;
             // A negative type is dropped the same way and yields the same bytes as a type of 14.
             m.type = -1;
             m.from = "z";
             return m.serialized();
         },
         "12017a", UnknownPacket, "z"},
        {"EmptyMessage", [] { return Message().serialized(); }, "", UnknownPacket, ""},
    };
}

TEST(PacketEncodingTest, MatchesProtocAndReadsBackAsMessage) {
    for (const KnownAnswer& c : knownAnswers()) {
        SCOPED_TRACE(c.name);
        const SerializedMessage packet = c.encode();
        // Even an empty encoding must hand back a buffer, because the reader below is given
        // packet.first.get().
        ASSERT_NE(packet.first, nullptr);
        EXPECT_EQ(toHex(packet), c.hex);
        Message head(packet.first.get(), packet.second);
        EXPECT_EQ(head.type, c.type);
        EXPECT_EQ(head.from, c.from);
    }
}

TEST(PacketEncodingTest, ListsAndNumbersReadBack) {
    NeighborsMsg neighbors;
    neighbors.from = "me";
    // The entries are unsorted and one is blank, to show that order and empty strings are kept as
    // written.
    neighbors.neighbors = {"enode://c", "", "enode://a", "enode://b"};
    const SerializedMessage n = neighbors.serialized();
    NeighborsMsg neighborsBack(n.first.get(), n.second);
    EXPECT_EQ(neighborsBack.type, NeighborsPacket);
    EXPECT_EQ(neighborsBack.neighbors, neighbors.neighbors);

    ResponseSyncMsg response;
    // The largest 64-bit value takes the longest varint, so it checks that no high bits are lost.
    response.ledgerIndex = 0xffffffffffffffffULL;
    const SerializedMessage r = response.serialized();
    ResponseSyncMsg responseBack(r.first.get(), r.second);
    EXPECT_EQ(responseBack.type, ResponseSyncPacket);
    EXPECT_EQ(responseBack.ledgerIndex, response.ledgerIndex);

    // Tokens of zero length, plain text, and sixteen NUL bytes. The last must survive whole, so
    // the token's length cannot come from a terminator.
    for (const std::string& token : {std::string(), std::string("t0k3n"), std::string(16, '\0')}) {
        PingMsg ping;
        ping.token = token;
        const SerializedMessage pi = ping.serialized();
        EXPECT_EQ(PingMsg(pi.first.get(), pi.second).token, token);
        PongMsg pong;
        pong.token = token;
        const SerializedMessage po = pong.serialized();
        EXPECT_EQ(PongMsg(po.first.get(), po.second).token, token);
    }

    TCPMessage tcp;
    tcp.type = NewTransactionPacket;
    tcp.ttl = 7;
    const SerializedMessage t = tcp.serialized();
    EXPECT_EQ(TCPMessage(t.first.get(), t.second).ttl, 7u);
    // A discovery packet read as a session packet has no hop count.
    const SerializedMessage p = PingMsg().serialized();
    EXPECT_EQ(TCPMessage(p.first.get(), p.second).ttl, 0u);
}

// The field being read when the bytes fail is left unchecked: only what was
// read before the fault is promised.
struct BadBytes {
    const char* name;
    std::string hex;
    int32_t type;
    // Left empty when the bytes fail inside the sender field, so the sender is not checked.
    std::optional<std::string> from;
    // Left empty for a list cut short. Then only its first entry, read before the fault, is
    // required to be "n1".
    std::optional<std::vector<std::string>> neighbors;
};

TEST(PacketReadingTest, DamagedBytesKeepWhatWasReadAndNeverThrow) {
    const std::vector<BadBytes> cases = {
        {"KindBeyondThirteen", "081412017a", UnknownPacket, "z", std::vector<std::string>{}},
        {"NegativeKind", "08ffffffffffffffffff0112017a", UnknownPacket, "z",
         std::vector<std::string>{}},
        {"KindZero", "080012017a", UnknownPacket, "z", std::vector<std::string>{}},
        {"TruncatedSender", "0801120a656e", PingPacket, std::nullopt, std::vector<std::string>{}},
        {"TruncatedList", "080412026d651a026e311a05", NeighborsPacket, "me", std::nullopt},
        {"UnknownFieldSkipped", "0801f80101120178", PingPacket, "x", std::vector<std::string>{}},
        {"HugeLength", "080112ffffffff0f", PingPacket, std::nullopt, std::vector<std::string>{}},
        {"Garbage", "ffffffffffffffffffffff", UnknownPacket, "", std::vector<std::string>{}},
        {"BadWireType", "0f", UnknownPacket, "", std::vector<std::string>{}},
    };
    for (const BadBytes& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> bytes = fromHex(c.hex);
        const auto size = static_cast<int32_t>(bytes.size());
        // The same bytes go through Message, NeighborsMsg, TCPMessage and ResponseSyncMsg. Each
        // must reach the same type, so the readers share how the head is decoded.
        Message head(bytes.data(), size);
        EXPECT_EQ(head.type, c.type);
        if (c.from) {
            EXPECT_EQ(head.from, *c.from);
        }
        NeighborsMsg neighbors(bytes.data(), size);
        EXPECT_EQ(neighbors.type, c.type);
        if (c.neighbors) {
            EXPECT_EQ(neighbors.neighbors, *c.neighbors);
        } else {
            EXPECT_EQ(neighbors.neighbors.at(0), "n1");
        }
        TCPMessage tcp(bytes.data(), size);
        EXPECT_EQ(tcp.type, c.type);
        ResponseSyncMsg response(bytes.data(), size);
        EXPECT_EQ(response.type, c.type);
    }
    // No bytes at all, or a nonsense length.
    EXPECT_EQ(Message(nullptr, 0).type, UnknownPacket);
    const uint8_t one = 0x08;
    EXPECT_EQ(Message(&one, -5).type, UnknownPacket);
    // A null buffer with a positive length still gives no neighbors.
    EXPECT_EQ(NeighborsMsg(nullptr, 100).neighbors.size(), 0u);
}

}  // namespace
}  // namespace dev::p2p
