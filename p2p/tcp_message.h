#pragma once

#include <cstdint>
#include <memory>

#include "p2p/discovery/message_interface.h"

namespace dev::core {
class Transaction;
class Vote;
class Punish;
class Block;
class Blockheader;
}  // namespace dev::core

namespace dev::p2p {

// Packets of TCP sessions, one per frame. TCPMessage adds a hop count to the
// common head; it is set by the sender and carried unchanged, and only the
// kinds whose wire record has the field carry it (not ResponseSync, BlockInv,
// GetBlock). Reading a session packet as TCPMessage gives its kind, sender and
// hop count (0 for BlockInv and GetBlock, whose field 3 is no number).
//
// The chain object of a payload packet is shared with whoever handed it in
// and never changed by the packet. Encoding writes it in its full form (hash
// and signature); reading always builds one, from an empty record when the
// packet carries none. A packet to be encoded without its chain object leaves
// the field out.
//
// Built, used and dropped by one thread or fiber; nothing locks. Copies share
// their chain object. Intentionally copyable.
class TCPMessage : public Message {
public:
    TCPMessage() = default;
    // Reads the head as Message does, then the hop count.
    TCPMessage(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    uint32_t ttl = 0;

protected:
    explicit TCPMessage(int32_t type) : Message(type) {}
};

class NewTransactionMsg : public TCPMessage {
public:
    NewTransactionMsg() : TCPMessage(NewTransactionPacket) {}
    NewTransactionMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::shared_ptr<core::Transaction> transaction;
};

class NewVoteMsg : public TCPMessage {
public:
    NewVoteMsg() : TCPMessage(NewVotePacket) {}
    NewVoteMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::shared_ptr<core::Vote> vote;
};

class NewBlockMsg : public TCPMessage {
public:
    NewBlockMsg() : TCPMessage(NewBlockPacket) {}
    NewBlockMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;
    // The header of the block that the packet's bytes carry, read without
    // the rest of the block (its items are skipped over, not read), as the
    // whole packet would give it. Empty when the bytes do not read.
    static std::shared_ptr<core::Blockheader> headerOf(const uint8_t* data, int32_t size);

    std::shared_ptr<core::Block> block;

protected:
    explicit NewBlockMsg(int32_t type) : TCPMessage(type) {}
};

class NewPunishMsg : public TCPMessage {
public:
    NewPunishMsg() : TCPMessage(NewPunishPacket) {}
    NewPunishMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::shared_ptr<core::Punish> punish;
};

// Asks peers for the blocks after a header. preRequest defaults to true for
// a packet being built; a packet read without the field gives false.
class RequestSyncMsg : public TCPMessage {
public:
    RequestSyncMsg() : TCPMessage(RequestSyncPacket) {}
    RequestSyncMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::shared_ptr<core::Blockheader> header;
    bool preRequest = true;
};

// Answers a sync request with the sender's ledger index; carries no hop count.
class ResponseSyncMsg : public TCPMessage {
public:
    ResponseSyncMsg() : TCPMessage(ResponseSyncPacket) {}
    ResponseSyncMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    uint64_t ledgerIndex = 0;
};

// A block sent during synchronisation: the NewBlock layout (block in field 4)
// with its own kind.
class SyncBlockMsg : public NewBlockMsg {
public:
    SyncBlockMsg() : NewBlockMsg(SyncBlockPacket) {}
    SyncBlockMsg(const uint8_t* data, int32_t size) : NewBlockMsg(data, size) {}
};

// Announces a block by its header; carries no hop count.
class BlockInvMsg : public TCPMessage {
public:
    BlockInvMsg() : TCPMessage(BlockInvPacket) {}
    BlockInvMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::shared_ptr<core::Blockheader> header;
};

// Asks for a block by its header; carries no hop count.
class GetBlockMsg : public TCPMessage {
public:
    GetBlockMsg() : TCPMessage(GetBlockPacket) {}
    GetBlockMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::shared_ptr<core::Blockheader> header;
};

}  // namespace dev::p2p
