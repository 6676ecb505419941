/*
 * Reads and writes TCPMessage and ResponseSyncMsg as protobuf records. Each constructor lets its
 * base read the bytes first, then parses them again for its own field. Each serialized() writes
 * the common head, then its own field.
 */
#include "p2p/tcp_message.h"

#include "message.pb.h"

namespace dev::p2p {

TCPMessage::TCPMessage(const uint8_t* data, int32_t size) : Message(data, size) {
    TCPMessageProto proto;
    parseProto(proto, data, size);
    ttl = proto.ttl();
}

SerializedMessage TCPMessage::serialized() const {
    TCPMessageProto proto;
    writeMessageHead(*this, proto);
    proto.set_ttl(ttl);
    return serializeProto(proto);
}

ResponseSyncMsg::ResponseSyncMsg(const uint8_t* data, int32_t size) : TCPMessage(data, size) {
    ResponseSyncMessageProto proto;
    parseProto(proto, data, size);
    ledgerIndex = proto.ledgerindex();
}

SerializedMessage ResponseSyncMsg::serialized() const {
    ResponseSyncMessageProto proto;
    writeMessageHead(*this, proto);
    // No hop count is set here, so this kind carries no ttl.
    proto.set_ledgerindex(ledgerIndex);
    return serializeProto(proto);
}

}  // namespace dev::p2p
