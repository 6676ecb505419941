// The session packets that carry a chain object (declared in tcp_message.h).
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
    writeMessageHead(message, proto);
    proto.set_ttl(message.ttl);
}

}  // namespace

NewTransactionMsg::NewTransactionMsg(const uint8_t* data, int32_t size)
    : TCPMessage(data, size),
      transaction(std::make_shared<core::Transaction>(
          readRecord<NewTransactionMessageProto>(data, size).transaction())) {}

SerializedMessage NewTransactionMsg::serialized() const {
    NewTransactionMessageProto proto;
    writeTcpHead(*this, proto);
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
    header = std::make_shared<core::Blockheader>(proto.header());
    preRequest = proto.prerequest();
}

SerializedMessage RequestSyncMsg::serialized() const {
    RequestSyncMessageProto proto;
    writeTcpHead(*this, proto);
    if (header) proto.set_allocated_header(header->toProto(true).release());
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
