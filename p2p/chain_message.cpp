// The session packets that carry a chain object (declared in tcp_message.h).
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "message.pb.h"
#include "p2p/tcp_message.h"

namespace dev::p2p {

namespace {

// Reads the packet's own record from the same bytes the head was read from.
template <typename Proto>
Proto readRecord(const uint8_t* data, int32_t size) {
    Proto proto;
    parseProto(proto, data, size);
    return proto;
}

template <typename Proto>
void writeTcpHead(const TCPMessage& message, Proto& proto) {
    // The common head plus ttl; BlockInvMsg and GetBlockMsg call writeMessageHead directly, so
    // their packets carry no ttl.
    writeMessageHead(message, proto);
    proto.set_ttl(message.ttl);
}

}  // namespace

// When the packet has no transaction field, transaction() returns protobuf's default record, and
// the Transaction constructor receives that.
NewTransactionMsg::NewTransactionMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      transaction(std::make_shared<core::Transaction>(
          readRecord<NewTransactionMessageProto>(data, size).transaction())) {}

SerializedMessage NewTransactionMsg::serialized() const {
    NewTransactionMessageProto proto;
    writeTcpHead(*this, proto);
    // The record from toProto(true) is released into the packet proto, which then owns and frees
    // it; a null transaction leaves the field unset.
    if (transaction) proto.set_allocated_transaction(transaction->toProto(true).release());
    return serializeProto(proto);
}

NewVoteMsg::NewVoteMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      vote(std::make_shared<core::Vote>(readRecord<NewVoteMessageProto>(data, size).vote())) {}

SerializedMessage NewVoteMsg::serialized() const {
    NewVoteMessageProto proto;
    writeTcpHead(*this, proto);
    if (vote) proto.set_allocated_vote(vote->toProto(true).release());
    return serializeProto(proto);
}

NewBlockMsg::NewBlockMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      block(std::make_shared<core::Block>(readRecord<NewBlockMessageProto>(data, size).block())) {}

namespace {

// Where the header lies: the block in field 4 of the packet (every packet
// that carries a block), the header in field 1 of the block.
constexpr uint32_t c_blockField = 4;
constexpr uint32_t c_headerField = 1;

using google::protobuf::internal::WireFormatLite;

// Reads one length-delimited field's contents with `read` inside its limit.
template <typename Read>
bool readNested(google::protobuf::io::CodedInputStream& in, Read read) {
    // PushLimit bounds the nested read to the field's length. ok also requires that `read` stopped
    // exactly at that limit, so extra bytes inside the field fail it. PopLimit restores the outer
    // limit whether or not the read succeeded.
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) return false;
    const auto limit = in.PushLimit(static_cast<int>(length));
    const bool ok = read() && in.BytesUntilLimit() == 0;
    in.PopLimit(limit);
    return ok;
}

// Skips every field but `field` of the message being read, and merges each
// occurrence of `field` (length-delimited) with `merge`, as a parser does.
template <typename Merge>
bool mergeField(google::protobuf::io::CodedInputStream& in, uint32_t field, Merge merge) {
    // ReadTag returns 0 both at the end of the current limit and on a malformed tag;
    // ConsumedEntireMessage is true only in the first case.
    for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
        if (static_cast<uint32_t>(WireFormatLite::GetTagFieldNumber(tag)) == field &&
            WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            // Every occurrence merges into the same target, so repeated fields combine as protobuf
            // merging does.
            if (!readNested(in, merge)) return false;
        } else if (!WireFormatLite::SkipField(&in, tag)) {
            return false;
        }
    }
    return in.ConsumedEntireMessage();
}

}  // namespace

std::shared_ptr<core::Blockheader> NewBlockMsg::headerOf(const uint8_t* data, int32_t size) {
    // Reads only the header out of a block packet, without building the block. The outer pass
    // skips every packet field but 4, the inner pass skips every block field but 1, and the header
    // bytes merge straight into `header`. A packet without a block field still gives a default
    // header, not null; any malformed bytes on the way give null.
    if (data == nullptr || size < 0) return nullptr;
    google::protobuf::io::CodedInputStream in(data, size);
    BlockheaderProto header;
    const bool read = mergeField(in, c_blockField, [&] {
        // The inner mergeField reads the same stream inside the limit the outer readNested pushed,
        // so its ReadTag returns 0 at the end of the block.
        return mergeField(in, c_headerField, [&] { return header.MergeFromCodedStream(&in); });
    });
    if (!read) return nullptr;
    return std::make_shared<core::Blockheader>(header);
}

SerializedMessage NewBlockMsg::serialized() const {
    NewBlockMessageProto proto;
    writeTcpHead(*this, proto);
    if (block) proto.set_allocated_block(block->toProto(true).release());
    return serializeProto(proto);
}

NewPunishMsg::NewPunishMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      punish(
          std::make_shared<core::Punish>(readRecord<NewPunishMessageProto>(data, size).punish())) {}

SerializedMessage NewPunishMsg::serialized() const {
    NewPunishMessageProto proto;
    writeTcpHead(*this, proto);
    if (punish) proto.set_allocated_punish(punish->toProto(true).release());
    return serializeProto(proto);
}

RequestSyncMsg::RequestSyncMsg(const uint8_t* data, int32_t size) : TCPMessage(data, size) {
    const auto proto = readRecord<RequestSyncMessageProto>(data, size);
    // header is always made, from the default record when the packet has none.
    header = std::make_shared<core::Blockheader>(proto.header());
    preRequest = proto.prerequest();
}

SerializedMessage RequestSyncMsg::serialized() const {
    RequestSyncMessageProto proto;
    writeTcpHead(*this, proto);
    if (header) proto.set_allocated_header(header->toProto(true).release());
    // preRequest is always written, unlike the optional objects.
    proto.set_prerequest(preRequest);
    return serializeProto(proto);
}

BlockInvMsg::BlockInvMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      header(std::make_shared<core::Blockheader>(readRecord<BlockInvProto>(data, size).header())) {}

SerializedMessage BlockInvMsg::serialized() const {
    BlockInvProto proto;
    writeMessageHead(*this, proto);
    if (header) proto.set_allocated_header(header->toProto(true).release());
    return serializeProto(proto);
}

GetBlockMsg::GetBlockMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      header(std::make_shared<core::Blockheader>(readRecord<GetBlockProto>(data, size).header())) {}

SerializedMessage GetBlockMsg::serialized() const {
    GetBlockProto proto;
    writeMessageHead(*this, proto);
    if (header) proto.set_allocated_header(header->toProto(true).release());
    return serializeProto(proto);
}

}  // namespace dev::p2p
