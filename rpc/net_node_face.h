#pragma once

#include <cstdint>
#include <string>

namespace dev::rpc {

// What the "net" methods read from a node: its listening ports and HTTP
// settings. Every method may be called from the HTTP worker at any time; one
// that finds the node gone throws, and the method object answers
// INTERNAL_ERROR.
class NetNodeFace {
public:
    virtual ~NetNodeFace() = default;
    virtual uint16_t tcpPort() const = 0;
    virtual uint16_t udpPort() const = 0;  // host byte order
    virtual bool httpEnabled() const = 0;
    virtual std::string httpAddress() const = 0;
    virtual uint16_t httpPort() const = 0;
};

}  // namespace dev::rpc
