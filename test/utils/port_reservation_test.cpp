#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>

#include "test/support/free_port.h"
#include "test/support/temp_dir.h"

namespace dev::test {
namespace {

constexpr int c_run = 3;

// A port another process holds is refused here, each port of its run, until
// that process ends and the kernel drops its locks.
TEST(PortReservation, HeldByAnotherProcessUntilItEnds) {
    TempDir dir;
    const auto file = dir.path() / "ports.lock";
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toParent[0]);
        close(toChild[1]);
        PortReservations theirs(file);
        const uint16_t first = theirs.reserveRun(c_run);
        char done;
        // Holds the run until the parent closes its end.
        if (write(toParent[1], &first, sizeof first) == sizeof first)
            (void)read(toChild[0], &done, 1);
        _exit(0);
    }
    close(toParent[1]);
    close(toChild[0]);
    uint16_t first = 0;
    ASSERT_EQ(read(toParent[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));

    PortReservations mine(file);
    for (int i = 0; i < c_run; ++i)
        EXPECT_FALSE(mine.tryReserve(static_cast<uint16_t>(first + i))) << first + i;

    close(toChild[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(mine.tryReserve(first));
    close(toParent[0]);
}

// A reserved port is refused to every later reservation, in this process
// too, while the test itself binds it for TCP and UDP as a node does.
TEST(PortReservation, RefusedToOthersAndBindableByTheTest) {
    TempDir dir;
    PortReservations mine(dir.path() / "ports.lock"), other(dir.path() / "ports.lock");
    const uint16_t port = mine.reserve();
    EXPECT_FALSE(mine.tryReserve(port));
    EXPECT_FALSE(other.tryReserve(port));
    EXPECT_NE(other.reserve(), port);

    using namespace boost::asio;
    io_context io;
    boost::system::error_code ec;
    ip::tcp::acceptor tcp(io);
    tcp.open(ip::tcp::v4(), ec);
    tcp.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    tcp.bind(ip::tcp::endpoint(ip::address_v4::loopback(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
    ip::udp::socket udp(io);
    udp.open(ip::udp::v4(), ec);
    udp.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace dev::test
