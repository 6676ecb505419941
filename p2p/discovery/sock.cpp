/*
 * Wraps one IPv4 socket. The constructor only fills in the bind address; start_listening creates,
 * configures and binds the descriptor; shutdown and close end it. Any failure along the way closes
 * the descriptor before it throws BindError with the socket kind, address, port and reason, so a
 * caller that catches the error holds no open descriptor. After binding, addr holds the port
 * actually bound, which is what port() reports.
 */
#include "p2p/discovery/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "p2p/discovery/bind_error.h"

namespace dev::p2p {

namespace {

const std::string& typeName(int type) {
    // A type outside 0 to 2 falls back to entry 0, so the array is never read past its end.
    return type >= 0 && type < static_cast<int>(SOCKET_TYPES.size()) ? SOCKET_TYPES[type]
                                                                     : SOCKET_TYPES[0];
}

std::string errorText(int error) {
    // The system's message text for an errno value.
    return std::system_category().message(error);
}

std::string addressText(const sockaddr_in& addr) {
    // The buffer is zero-filled, so the text stays terminated even if inet_ntop fails.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

sock::sock(bool blocking, int type, const std::string& ip, uint16_t port)
    : blocking(blocking), type(type), addr{} {
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_addr gives the address already in network order; no descriptor exists until
    // start_listening.
    addr.sin_addr.s_addr = inet_addr(ip.c_str());
}

sock::~sock() {
    close();
}

void sock::start_listening() {
    fd = ::socket(AF_INET, type, 0);
    // Address reuse lets a listener come back over its old connections'
    // TIME_WAIT. On a datagram socket it would let another process bind the
    // same port and take the node's discovery traffic, so UDP goes without.
    const int reuse = 1;
    const auto refuse = [this](const std::string& reason) {
        // close runs before the throw, so the descriptor is released and fd goes back to -1
        // whichever step failed.
        close();
        throw BindError(typeName(type), addressText(addr), ntohs(addr.sin_port), reason);
    };
    if (fd < 0) refuse(errorText(errno));
    // The option is set before bind, which is where SO_REUSEADDR has to be in place to take
    // effect.
    if (type == SOCK_STREAM && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        refuse("Set SO_REUSEADDR failed: " + errorText(errno));
    if (!blocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        refuse(errorText(errno));
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // With port 0 the system picks the port, and reading it back keeps port() and the log line
    // accurate; if getsockname fails, addr keeps the requested port.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        addr.sin_port = bound.sin_port;
    }
    if (type == SOCK_DGRAM) {
        const timeval timeout{3, 0};
        // A blocked receive on the datagram socket returns after at most 3 seconds.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    if (type == SOCK_STREAM && listen(fd, 1024) != 0) refuse("listen failed: " + errorText(errno));
    LOG(INFO) << "Listening on " << typeName(type) << " port " << ntohs(addr.sin_port);
}

void sock::shutdown() {
    // The descriptor stays open, so close() is still needed afterwards.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void sock::close() {
    if (fd >= 0) ::close(fd);
    // Resetting fd makes a second close, including the one in the destructor, do nothing.
    fd = -1;
}

uint16_t sock::port() const {
    return ntohs(addr.sin_port);
}

}  // namespace dev::p2p
