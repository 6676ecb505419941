#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>

namespace dev::test {

// A loopback port free for both TCP and UDP at the time of the call, for
// tests and benchmarks that start nodes beside a running test network.
inline uint16_t freePort() {
    using namespace boost::asio;
    io_context io;
    for (;;) {
        ip::tcp::acceptor tcp(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        const uint16_t port = tcp.local_endpoint().port();
        boost::system::error_code ec;
        ip::udp::socket udp(io);
        udp.open(ip::udp::v4(), ec);
        if (!ec) udp.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
        if (!ec) return port;
    }
}

}  // namespace dev::test
