#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dev::p2p {

// A port the node cannot listen on. what() is one line for an operator:
//   Bind TCP port error: Address already in use. Address: 0.0.0.0:30303;
//   check that no other program, or another copy of this one, uses TCP port 30303
// and, for a port of a service beside the peer ports (`service` "JSON-RPC"):
//   Cannot listen for JSON-RPC on TCP port 8546: Address already in use.
//   Address: 127.0.0.1:8546; check that no other program, or another copy of
//   this one, uses TCP port 8546
class BindError : public std::runtime_error {
public:
    BindError(const std::string& protocol, const std::string& address, uint16_t port,
              const std::string& reason, const std::string& service = {})
        : std::runtime_error((service.empty() ? "Bind " + protocol + " port error: "
                                              : "Cannot listen for " + service + " on " + protocol +
                                                    " port " + std::to_string(port) + ": ") +
                             reason + ". Address: " + address + ":" + std::to_string(port) +
                             "; check that no other program, or another copy of this one, uses " +
                             protocol + " port " + std::to_string(port)),
          protocol(protocol),
          port(port) {}

    std::string protocol;  // "TCP" or "UDP"
    uint16_t port;
};

}  // namespace dev::p2p
