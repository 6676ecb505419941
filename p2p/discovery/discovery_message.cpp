/*
 * Turns discovery packets into protobuf bytes and back. To serialize, each packet writes the
 * common head into its own proto type and passes the result through serializeProto. To read, the
 * Message constructor parses the datagram for the head. PingMsg, PongMsg and NeighborsMsg then
 * parse the same bytes a second time with their own proto type to get their extra fields.
 */
#include "p2p/discovery/discovery_message.h"

#include <google/protobuf/message_lite.h>

#include "message.pb.h"
#include "p2p/discovery/message_interface.h"

namespace dev::p2p {

namespace {

template <typename Proto>
SerializedMessage serializeHead(const Message& message) {
    Proto proto;
    writeMessageHead(message, proto);
    return serializeProto(proto);
}

template <typename Proto, typename Packet>
SerializedMessage serializeWithToken(const Packet& message) {
    Proto proto;
    writeMessageHead(message, proto);
    proto.set_token(message.token);
    return serializeProto(proto);
}

template <typename Proto>
std::string tokenOf(const uint8_t* data, int32_t size) {
    Proto proto;
    parseProto(proto, data, size);
    return proto.token();
}

}  // namespace

int32_t knownMessageType(int32_t type) {
    // Any type at or below UnknownPacket, or above MessageType_MAX, becomes UnknownPacket.
    return type > UnknownPacket && type <= MessageType_MAX ? type : UnknownPacket;
}

SerializedMessage serializeProto(const google::protobuf::MessageLite& proto) {
    const std::size_t size = proto.ByteSizeLong();
    std::shared_ptr<uint8_t[]> data(new uint8_t[size]);
    // The write uses the sizes cached by the ByteSizeLong call above, so the two calls must stay
    // in this order and act on an unchanged proto.
    proto.SerializeWithCachedSizesToArray(data.get());
    return {std::move(data), static_cast<int32_t>(size)};
}

bool parseProto(google::protobuf::MessageLite& proto, const uint8_t* data, int32_t size) {
    // A null pointer or a non-positive size parses empty input, which leaves every field at its
    // default.
    if (data == nullptr || size <= 0) return proto.ParseFromArray("", 0);
    return proto.ParseFromArray(data, size);
}

Message::Message(const uint8_t* data, int32_t size) {
    MessageProto proto;
    parseProto(proto, data, size);
    type = knownMessageType(proto.type());
    from = proto.from();
}

SerializedMessage Message::serialized() const {
    return serializeHead<MessageProto>(*this);
}

PingMsg::PingMsg(const uint8_t* data, int32_t size)
    : Message(data, size), token(tokenOf<PingMessageProto>(data, size)) {}

SerializedMessage PingMsg::serialized() const {
    return serializeWithToken<PingMessageProto>(*this);
}

PongMsg::PongMsg(const uint8_t* data, int32_t size)
    : Message(data, size), token(tokenOf<PongMessageProto>(data, size)) {}

SerializedMessage PongMsg::serialized() const {
    return serializeWithToken<PongMessageProto>(*this);
}

SerializedMessage FindnodeMsg::serialized() const {
    return serializeHead<FindnodeMessageProto>(*this);
}

NeighborsMsg::NeighborsMsg(const uint8_t* data, int32_t size) : Message(data, size) {
    NeighborsMessageProto proto;
    parseProto(proto, data, size);
    // Copies the URLs in the order the packet lists them.
    neighbors.assign(proto.neighbors().begin(), proto.neighbors().end());
}

SerializedMessage NeighborsMsg::serialized() const {
    NeighborsMessageProto proto;
    writeMessageHead(*this, proto);
    for (const std::string& url : neighbors) proto.add_neighbors(url);
    return serializeProto(proto);
}

}  // namespace dev::p2p
