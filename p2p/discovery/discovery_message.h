#pragma once

#include <string>
#include <vector>

#include "p2p/discovery/message_interface.h"

namespace dev::p2p {

// The four packets of the UDP discovery protocol, one per datagram. Ping and
// Pong carry a token besides the common head: the Pong echoes the token of
// the Ping it answers (see PingMessageProto). Findnode carries only the head
// (it names no target: the receiver answers with the nodes nearest the
// sender) and is read back as Message.

class PingMsg : public Message {
public:
    PingMsg() : Message(PingPacket) {}
    // Reads the head as Message does, then the token.
    PingMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::string token;
};

class PongMsg : public Message {
public:
    PongMsg() : Message(PongPacket) {}
    PongMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::string token;
};

class FindnodeMsg : public Message {
public:
    FindnodeMsg() : Message(FindnodePacket) {}
    SerializedMessage serialized() const override;
};

// The answer to a Findnode: enode URLs of known nodes, in order.
class NeighborsMsg : public Message {
public:
    NeighborsMsg() : Message(NeighborsPacket) {}
    // Reads the head as Message does, then the list.
    NeighborsMsg(const uint8_t* data, int32_t size);
    SerializedMessage serialized() const override;

    std::vector<std::string> neighbors;
};

}  // namespace dev::p2p
