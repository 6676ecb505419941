/*
 * Checks that chain packets of the peer protocol encode byte for byte as protoc encodes the same
 * record from text, and that reading those bytes and encoding again returns them unchanged. Each
 * PayloadCase pairs code that fills a message with the record name and text given to protoc, plus
 * a reader that re-encodes. Further tests feed the readers no bytes, a payload in the wrong field,
 * cut-off bytes and garbage, expecting objects rather than throws or nulls, and check that
 * NewBlockMsg::headerOf gives the header a full parse gives.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "p2p/message.h"
#include "test/p2p/protoc_encode.h"

namespace dev::p2p {
namespace {

using testing_support::protocEncode;
using testing_support::repeatedByte;

// SerializedMessage pairs owned bytes with their length; copying them into a string lets packets
// be compared with ==.
std::string asText(const SerializedMessage& packet) {
    return std::string(reinterpret_cast<const char*>(packet.first.get()),
                       static_cast<std::size_t>(packet.second));
}

// Adapts a string to the pointer-and-length form the message readers take.
const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}
// Narrowed to int32_t, the length type of the readers.
int32_t sizeOf(const std::string& s) {
    return static_cast<int32_t>(s.size());
}

// Sub-records in text form, each with every field at its full width.
const std::string kTransaction = "timestamp: 1700000000 publicKey: " + repeatedByte(0x11, 64) +
                                 " hash: " + repeatedByte(0x22, 32) +
                                 " signature: " + repeatedByte(0x33, 64) +
                                 " data: " + repeatedByte(0x44, 64);
// Each byte field gets its own repeated byte value, so a field written into a wrong slot changes
// the bytes; number and proof are 64 characters of text.
const std::string kVote = "timestamp: 1700000001 publicKey: " + repeatedByte(0x12, 64) +
                          " hash: " + repeatedByte(0x23, 32) +
                          " signature: " + repeatedByte(0x34, 64) + " number: \"" +
                          std::string(64, 'a') + "\" proof: \"" + std::string(64, '7') + "\"";
// Carries one evidence entry, a 32-byte key with a 64-byte value.
const std::string kPunish =
    "timestamp: 1700000002 publicKey: " + repeatedByte(0x13, 64) +
    " hash: " + repeatedByte(0x24, 32) + " signature: " + repeatedByte(0x35, 64) +
    " height: 9 suspectPublicKey: " + repeatedByte(0x46, 64) +
    " evidence { key: " + repeatedByte(0x57, 32) + " value: " + repeatedByte(0x68, 64) + " }";
// Height 3 is what HeaderIsReadAheadOfTheBody expects back from every layout.
const std::string kHeader =
    "height: 3 index: 4 proposerPubKey: " + repeatedByte(0x14, 64) +
    " parentHash: " + repeatedByte(0x25, 32) + " hash: " + repeatedByte(0x36, 32) +
    " signature: " + repeatedByte(0x47, 64) + " extraData: \"extra\" timestamp: 1700000003";
// Holds one record of each kind, so a block exercises every nested list.
const std::string kBlock = "header { " + kHeader + " } votes { " + kVote + " } transactions { " +
                           kTransaction + " } punishes { " + kPunish + " }";

// A failed encoding is recorded as a failure naming the record, and the object is then built from
// empty bytes so the case still runs.
template <typename Object>
std::shared_ptr<Object> fromText(const std::string& record, const std::string& text) {
    const auto bytes = protocEncode(record, text);
    EXPECT_TRUE(bytes.has_value()) << record;
    return std::make_shared<Object>(bytes.value_or(""));
}

// encode builds the packet in code; record and text give protoc's expected bytes; type is what the
// generic Message reader must find.
struct PayloadCase {
    const char* name;
    std::function<SerializedMessage()> encode;
    std::string record;  // the message.proto record protoc encodes
    std::string text;
    std::function<std::string(const std::string&)> readBack;  // re-encodes what was read
    int32_t type;
};

std::vector<PayloadCase> payloadCases() {
    const auto block = [] { return fromText<core::Block>("BlockProto", kBlock); };
    // A header is built from a parsed BlockheaderProto rather than from bytes, so protoc's bytes
    // are parsed into the record first.
    const auto header = [] {
        auto bytes = protocEncode("BlockheaderProto", kHeader).value_or("");
        BlockheaderProto record;
        record.ParseFromString(bytes);
        return std::make_shared<core::Blockheader>(record);
    };
    return {
        {"NewTransaction",
         [] {
             NewTransactionMsg m;
             m.from = "me";
             m.transaction = fromText<core::Transaction>("TransactionProto", kTransaction);
             return m.serialized();
         },
         "NewTransactionMessageProto",
         "type: NewTransactionPacket from: \"me\" transaction { " + kTransaction + " }",
         [](const std::string& s) {
             return asText(NewTransactionMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         NewTransactionPacket},
        {"NewVote",
         [] {
             NewVoteMsg m;
             m.from = "me";
             m.ttl = 1;
             m.vote = fromText<core::Vote>("VoteProto", kVote);
             return m.serialized();
         },
         "NewVoteMessageProto", "type: NewVotePacket from: \"me\" ttl: 1 vote { " + kVote + " }",
         [](const std::string& s) {
             return asText(NewVoteMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         NewVotePacket},
        {"NewPunish",
         [] {
             NewPunishMsg m;
             m.from = "me";
             m.punish = fromText<core::Punish>("PunishProto", kPunish);
             return m.serialized();
         },
         "NewPunishMessageProto", "type: NewPunishPacket from: \"me\" punish { " + kPunish + " }",
         [](const std::string& s) {
             return asText(NewPunishMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         NewPunishPacket},
        {"NewBlock",
         [block] {
             NewBlockMsg m;
             m.from = "me";
             m.block = block();
             return m.serialized();
         },
         "NewBlockMessageProto", "type: NewBlockPacket from: \"me\" block { " + kBlock + " }",
         [](const std::string& s) {
             return asText(NewBlockMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         NewBlockPacket},
        {"SyncBlock",
         [block] {
             // The sync block is expected in the NewBlockMessageProto layout, not in
             // SyncBlockMessageProto's, which the reader does not take.
             SyncBlockMsg m;
             m.from = "me";
             m.block = block();
             return m.serialized();
         },
         "NewBlockMessageProto", "type: SyncBlockPacket from: \"me\" block { " + kBlock + " }",
         [](const std::string& s) {
             return asText(SyncBlockMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         SyncBlockPacket},
        {"RequestSync",
         [header] {
             // preRequest stays at its default, true, so the expected text carries it.
             RequestSyncMsg m;
             m.from = "me";
             m.header = header();
             return m.serialized();
         },
         "RequestSyncMessageProto",
         "type: RequestSyncPacket from: \"me\" header { " + kHeader + " } preRequest: true",
         [](const std::string& s) {
             return asText(RequestSyncMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         RequestSyncPacket},
        {"RequestSyncNotPre",
         [header] {
             RequestSyncMsg m;
             m.from = "me";
             m.header = header();
             // With false the field is absent from the expected text, and the encoding must match
             // that.
             m.preRequest = false;
             return m.serialized();
         },
         "RequestSyncMessageProto",
         "type: RequestSyncPacket from: \"me\" header { " + kHeader + " }",
         [](const std::string& s) {
             return asText(RequestSyncMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         RequestSyncPacket},
        {"BlockInv",
         [header] {
             // The ttl set here is not in the expected text, so the encoder must leave it out for
             // this record.
             BlockInvMsg m;
             m.from = "me";
             m.ttl = 5;  // the record has no hop count
             m.header = header();
             return m.serialized();
         },
         "BlockInvProto", "type: BlockInvPacket from: \"me\" header { " + kHeader + " }",
         [](const std::string& s) {
             return asText(BlockInvMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         BlockInvPacket},
        {"GetBlock",
         [header] {
             GetBlockMsg m;
             m.from = "me";
             m.header = header();
             return m.serialized();
         },
         "GetBlockProto", "type: GetBlockPacket from: \"me\" header { " + kHeader + " }",
         [](const std::string& s) {
             return asText(GetBlockMsg(bytesOf(s), sizeOf(s)).serialized());
         },
         GetBlockPacket},
    };
}

// For each case the code's bytes equal protoc's, a read and re-encode returns them unchanged,
// Message reads the type and TCPMessage the sender; SCOPED_TRACE names a failing case.
TEST(ChainPacketTest, MatchesProtocAndReadsBack) {
    for (const PayloadCase& c : payloadCases()) {
        SCOPED_TRACE(c.name);
        const auto expected = protocEncode(c.record, c.text);
        ASSERT_TRUE(expected.has_value());
        const std::string encoded = asText(c.encode());
        EXPECT_EQ(encoded, *expected);
        EXPECT_EQ(c.readBack(encoded), encoded);
        EXPECT_EQ(Message(bytesOf(encoded), sizeOf(encoded)).type, c.type);
        EXPECT_EQ(TCPMessage(bytesOf(encoded), sizeOf(encoded)).from, "me");
    }
}

TEST(ChainPacketTest, MissingOrMisplacedPayloadGivesAnEmptyObject) {
    // Encodings of objects built from empty records, the form an absent payload must read as.
    const auto emptyBlock = core::Block(BlockProto()).toProto(true)->SerializeAsString();
    const auto emptyHeader =
        core::Blockheader(BlockheaderProto()).toProto(true)->SerializeAsString();

    // No payload at all: every reader still holds an object.
    const std::string head = asText(Message().serialized());
    // The pointer is at a whole packet head, but length 0 means nothing is read.
    EXPECT_EQ(NewBlockMsg(bytesOf(head), 0).block->toProto(true)->SerializeAsString(), emptyBlock);
    EXPECT_NE(NewTransactionMsg(nullptr, 0).transaction, nullptr);
    EXPECT_NE(NewVoteMsg(nullptr, 0).vote, nullptr);
    EXPECT_NE(NewPunishMsg(nullptr, 0).punish, nullptr);
    EXPECT_EQ(GetBlockMsg(nullptr, 0).header->toProto(true)->SerializeAsString(), emptyHeader);
    // Read from no bytes, preRequest is false, while a message built in code starts with it true.
    const RequestSyncMsg request(nullptr, 0);
    EXPECT_FALSE(request.preRequest);
    EXPECT_NE(request.header, nullptr);
    EXPECT_TRUE(RequestSyncMsg().preRequest);

    // The declared sync-block layout (block in field 3) is not what is read.
    const auto misplaced = protocEncode(
        "SyncBlockMessageProto", "type: SyncBlockPacket from: \"me\" block { " + kBlock + " }");
    ASSERT_TRUE(misplaced.has_value());
    // The type still reads, but the block sits in a field the reader does not take and comes back
    // empty.
    const SyncBlockMsg sync(bytesOf(*misplaced), sizeOf(*misplaced));
    EXPECT_EQ(sync.type, SyncBlockPacket);
    EXPECT_EQ(sync.block->toProto(true)->SerializeAsString(), emptyBlock);

    // A block announcement read as a session packet has no hop count.
    const auto inv = protocEncode("BlockInvProto",
                                  "type: BlockInvPacket from: \"me\" header { " + kHeader + " }");
    ASSERT_TRUE(inv.has_value());
    // BlockInvMsg reads a ttl of 0 from bytes without one, and TCPMessage still finds the packet
    // type.
    EXPECT_EQ(BlockInvMsg(bytesOf(*inv), sizeOf(*inv)).ttl, 0u);
    EXPECT_EQ(TCPMessage(bytesOf(*inv), sizeOf(*inv)).type, BlockInvPacket);
}

TEST(ChainPacketTest, TruncatedAndGarbageBytesNeverThrow) {
    const auto bytes = protocEncode("NewBlockMessageProto",
                                    "type: NewBlockPacket from: \"me\" block { " + kBlock + " }");
    ASSERT_TRUE(bytes.has_value());
    // Cuts at 0, 37, 74 and on below the full size; only cut 0 falls below 2, with no bytes at
    // all.
    for (std::size_t cut = 0; cut < bytes->size(); cut += 37) {
        const std::string part = bytes->substr(0, cut);
        const NewBlockMsg block(bytesOf(part), sizeOf(part));
        EXPECT_NE(block.block, nullptr);
        if (cut >= 2) {
            EXPECT_EQ(block.type, NewBlockPacket);  // the head came before the cut
        }
        EXPECT_NE(SyncBlockMsg(bytesOf(part), sizeOf(part)).block, nullptr);
        EXPECT_NE(RequestSyncMsg(bytesOf(part), sizeOf(part)).header, nullptr);
        EXPECT_NE(NewPunishMsg(bytesOf(part), sizeOf(part)).punish, nullptr);
    }
    // 300 bytes of 0xff do not read as a packet: the type stays 0 and the transaction is still an
    // object.
    const std::string garbage(300, '\xff');
    EXPECT_EQ(NewVoteMsg(bytesOf(garbage), sizeOf(garbage)).type, 0);
    EXPECT_NE(NewTransactionMsg(bytesOf(garbage), sizeOf(garbage)).transaction, nullptr);
}

// The header read ahead of the body is the one the whole packet gives: with
// the block's fields in any order, the header split over two records (a
// parser merges them), and the block itself twice.
TEST(ChainPacketTest, HeaderIsReadAheadOfTheBody) {
    // Each part repeats the packet fields, so concatenated parts still carry type, sender and ttl.
    const std::string packet = "type: NewBlockPacket from: \"me\" ttl: 2 ";
    auto encode = [&](const std::vector<std::string>& parts) {
        // Records one after another read as one record, merged.
        std::string bytes;
        // A part protoc cannot encode adds a "?" byte in place of its encoding.
        for (const auto& part : parts)
            bytes += protocEncode("NewBlockMessageProto", packet + part).value_or("?");
        return bytes;
    };
    // Layout 1 puts the header after the lists; layouts 2 and 3 give the header twice with the
    // full one last, so merging takes height 3 over 9 or 7 and "extra" over "other"; layout 3 also
    // has a part holding only the packet fields.
    const std::vector<std::string> layouts = {
        encode({"block { " + kBlock + " }"}),
        encode({"block { transactions { " + kTransaction + " } votes { " + kVote +
                " } header { " + kHeader + " } }"}),
        encode({"block { header { height: 9 extraData: \"other\" } votes { " + kVote + " } }",
                "block { header { " + kHeader + " } transactions { " + kTransaction + " } }"}),
        encode({"block { header { height: 7 } }", "", "block { header { " + kHeader + " } }"}),
    };
    for (const auto& bytes : layouts) {
        // Index of the layout, from its address within the vector.
        SCOPED_TRACE(&bytes - layouts.data());
        // Unlike the constructors, headerOf gives null when the bytes do not read.
        const auto header = NewBlockMsg::headerOf(bytesOf(bytes), sizeOf(bytes));
        ASSERT_NE(header, nullptr);
        const NewBlockMsg whole(bytesOf(bytes), sizeOf(bytes));
        EXPECT_EQ(header->toProto(true)->SerializeAsString(),
                  whole.block->header->toProto(true)->SerializeAsString());
        // 3 is kHeader's height, so the earlier 9 and 7 were overridden by the later record.
        EXPECT_EQ(header->getHeight(), 3u);
    }
    // Bytes cut short or not a packet read as nothing.
    const std::string cut = layouts[0].substr(0, layouts[0].size() / 2);
    // Half of layout 0 cuts into the block, so no header comes back.
    EXPECT_EQ(NewBlockMsg::headerOf(bytesOf(cut), sizeOf(cut)), nullptr);
    const std::string garbage(300, '\xff');
    EXPECT_EQ(NewBlockMsg::headerOf(bytesOf(garbage), sizeOf(garbage)), nullptr);
}

}  // namespace
}  // namespace dev::p2p
