#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

namespace dev::p2p {

// Names of the socket kinds in log lines, indexed by sock::type.
inline const std::array<std::string, 3> SOCKET_TYPES = {"", "TCP", "UDP"};

// A plain IPv4 socket that is opened, configured and bound in one step. It
// owns its descriptor and closes it when destroyed; one that was never opened
// closes nothing. Not copyable.
//
// The descriptor may be used by several threads at once (one receiving, one
// sending); open, shut down and close from the owner's thread only.
class sock {
public:
    // type: 1 for TCP (a stream socket), 2 for UDP (a datagram socket).
    // ip: dotted IPv4 text to bind (0.0.0.0 for every local address).
    sock(bool blocking, int type, const std::string& ip, uint16_t port);
    ~sock();
    sock(const sock&) = delete;
    sock& operator=(const sock&) = delete;

    // Opens, configures and binds the socket: SO_REUSEADDR for TCP only (a
    // second bind of a UDP port fails), non-blocking mode when asked, bind, a
    // receive time-out of 3 seconds for UDP, listen with a backlog of 1024
    // for TCP. When bound to port 0, addr takes the
    // port the system chose. A failure closes the socket and throws
    // BindError (p2p/discovery/bind_error.h).
    void start_listening();

    // Shuts the socket down in both directions, which wakes a thread blocked
    // in a receive on it; the descriptor stays open until close().
    void shutdown();
    // Closes the descriptor, if one is open.
    void close();

    // The bound port in host byte order.
    uint16_t port() const;

    int fd = -1;
    bool blocking;
    int type;
    sockaddr_in addr;
};

}  // namespace dev::p2p
