#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

namespace dev::p2p {

// The shared holder of one TCP connection: used first by the handshake, then
// by the session (and by the host while it connects). The connection is
// closed by close() or, at the latest, when the last owner lets go.
//
// Threads: the socket is touched only on the host's I/O thread.
class TCPSocket : public std::enable_shared_from_this<TCPSocket> {
public:
    // Takes an accepted socket, or a new one not yet connected.
    explicit TCPSocket(boost::asio::ip::tcp::socket socket) : m_socket(std::move(socket)) {}
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;
    ~TCPSocket() { close(); }

    // Shuts an open socket down both ways and closes it, ignoring errors;
    // pending operations complete with an error. Nothing when not open.
    void close() {
        if (!m_socket.is_open()) return;
        boost::system::error_code ignored;
        m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }

    boost::asio::ip::tcp::socket& socket() { return m_socket; }

    // When the connection began here: accepted, or about to be dialled. Two
    // connections of one pair cross when each began before the other was
    // established.
    const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();

private:
    boost::asio::ip::tcp::socket m_socket;
};

}  // namespace dev::p2p
