// Dials that get no answer: the host gives them up within its connect
// timeout, rather than have the kernel retry the SYN for minutes, so that the
// dials sent while a peer was cut off do not all complete at once when the
// path is back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "test/p2p/host/host_fixture.h"
#include "test/support/eventually.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using namespace std::chrono_literals;

// A listening socket that answers no SYN: its accept queue of one is full
// with a connection it never accepts, so the kernel drops every further SYN.
struct SilentListener {
    SilentListener() : port(dev::test::freePort()) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listener, 0) == 0;
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        bound =
            bound && ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentListener() {
        ::close(filler);
        ::close(listener);
    }
    uint16_t port;
    int listener = -1;
    int filler = -1;
    bool bound = false;
};

TEST(HostDial, UnansweredDialIsGivenUpWithinItsTimeout) {
    SilentListener silent;
    ASSERT_TRUE(silent.bound);
    test::TestNode node(1, {}, dev::test::freePort(), dev::test::freePort());
    node.host->start_network();
    dev::test::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    node.host->connect(std::make_shared<Node>(
        NodeInfo(test::testId(2), "127.0.0.1", silent.port, silent.port).enode));
    EXPECT_TRUE(
        dev::test::eventually([&] { return log.count("Connection failed to node") > 0; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
    EXPECT_FALSE(node.host->havePeerSession(test::testId(2)));
}

}  // namespace
}  // namespace dev::p2p
