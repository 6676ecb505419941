#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// The packet kinds are the schema's own MessageType names.
#include "message.pb.h"

namespace dev::p2p {

// One encoded packet: exactly the encoded bytes, released as an array by the
// last holder, and their count. Immutable once returned, so a broadcast
// shares one buffer among all destinations.
using SerializedMessage = std::pair<std::shared_ptr<uint8_t[]>, int32_t>;

// Root of the packet family: anything that encodes itself for the wire. The
// parameter type of every send operation.
class MessageInterface {
public:
    virtual ~MessageInterface() = default;
    // Encodes the packet afresh; the object is not changed.
    virtual SerializedMessage serialized() const = 0;
};

// Common head of every packet: its kind (a MessageType value) and its sender's
// enode URL. Reading any packet's bytes as Message gives its kind and sender.
// A kind outside PingPacket to GetBlockPacket (1 to 13), read or written,
// becomes UnknownPacket (0), which every dispatcher drops.
//
// Packet objects are built, used and dropped by one thread; nothing locks.
// Intentionally copyable.
class Message : public MessageInterface {
public:
    Message() = default;
    // Reads the head of an encoded packet. Bytes that do not parse leave what
    // was read before the fault and defaults for the rest; never throws.
    Message(const uint8_t* data, int32_t size);

    // Writes type and from as MessageProto.
    SerializedMessage serialized() const override;

    int32_t type = UnknownPacket;
    std::string from;

protected:
    explicit Message(int32_t type) : type(type) {}
};

// type when it names a packet kind (PingPacket to GetBlockPacket), else
// UnknownPacket.
int32_t knownMessageType(int32_t type);

// Encodes a protobuf message into a buffer of exactly its size.
SerializedMessage serializeProto(const google::protobuf::MessageLite& proto);

// Fills the common head (type, clamped to a known kind, and from) of any
// packet record.
template <typename Proto>
void writeMessageHead(const Message& message, Proto& proto) {
    proto.set_type(static_cast<decltype(proto.type())>(knownMessageType(message.type)));
    proto.set_from(message.from);
}

// Parses at most size bytes into proto; false when the bytes do not parse (the
// fields read before the fault stay). A null pointer or a size of 0 or less
// parses as no bytes.
bool parseProto(google::protobuf::MessageLite& proto, const uint8_t* data, int32_t size);

}  // namespace dev::p2p
