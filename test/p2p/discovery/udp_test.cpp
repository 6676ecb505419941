/*
 * Tests the UDP transport on loopback. A package pushed on a transport's sendChannel is sent to
 * the package's ip and port, and each datagram received appears on receiveChannel with its
 * sender's address. Datagrams are held to 10240 bytes: larger ones are refused when sending and
 * cut when received. Empty datagrams are dropped, and an address that cannot be converted is
 * reported on stdout and in the error log. Most tests use two transports on system-chosen ports.
 * sendRaw uses a socket of its own, so it can send what the transport itself would not.
 */
#include "p2p/discovery/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using namespace std::chrono_literals;
using dev::test::LogCapture;

udp_package packageOf(const std::vector<uint8_t>& bytes, uint16_t port,
                      const std::string& ip = "127.0.0.1") {
    udp_package package;
    package.data.reset(new uint8_t[bytes.size()]);
    if (!bytes.empty()) std::memcpy(package.data.get(), bytes.data(), bytes.size());
    package.size = static_cast<int>(bytes.size());
    package.ip = ip;
    package.port = port;
    return package;
}

std::vector<uint8_t> pattern(std::size_t size) {
    std::vector<uint8_t> bytes(size);
    // Bytes vary with their position, so a cut or shifted payload fails the comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

bool popWithin(UDP& udp, udp_package& out, std::chrono::milliseconds wait = 2000ms) {
    return udp.receiveChannel.pop_wait_for(out, wait) == boost::fibers::channel_op_status::success;
}

// Sends raw bytes from a socket of the test's own, bypassing the transport's
// limits; answers the port it sent from.
uint16_t sendRaw(const std::vector<uint8_t>& bytes, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()));
    // The system gives the socket a port at sendto, and getsockname reads that port back before
    // the socket is closed.
    sockaddr_in from{};
    socklen_t length = sizeof from;
    getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length);
    ::close(fd);
    return ntohs(from.sin_port);
}

class UdpPairTest : public testing::Test {
protected:
    void SetUp() override {
        for (auto* udp : {&a, &b}) {
            *udp = std::make_unique<UDP>("127.0.0.1", 0);
            (*udp)->socket.start_listening();
            // A port still 0 after start_listening means binding failed; the assertion ends SetUp
            // and the test fails.
            ASSERT_NE((*udp)->port(), 0);
            (*udp)->start_receiving();
        }
    }

    LogCapture log;
    std::unique_ptr<UDP> a;
    std::unique_ptr<UDP> b;
};

TEST_F(UdpPairTest, DatagramsUpToTheLimitTravelWithTheirSender) {
    EXPECT_TRUE(
        log.contains(google::GLOG_INFO, "Listening on UDP port " + std::to_string(b->port())));
    // 10240 is the largest size that still travels whole.
    for (std::size_t size : {std::size_t{1}, std::size_t{300}, std::size_t{10240}}) {
        SCOPED_TRACE(size);
        const auto bytes = pattern(size);
        a->sendChannel.push(packageOf(bytes, b->port()));
        udp_package got;
        ASSERT_TRUE(popWithin(*b, got));
        ASSERT_EQ(got.size, static_cast<int>(size));
        EXPECT_EQ(std::vector<uint8_t>(got.data.get(), got.data.get() + got.size), bytes);
        EXPECT_EQ(got.ip, "127.0.0.1");
        // The sender's port is a's listening port, so replies can be sent back to it.
        EXPECT_EQ(got.port, a->port());
    }
}

TEST_F(UdpPairTest, OversizeIsRefusedOnSendingAndCutOnReceipt) {
    // The 5-byte package is pushed after the oversized one, so receiving it first shows the 10241
    // bytes were dropped rather than delayed.
    a->sendChannel.push(packageOf(pattern(10241), b->port()));
    a->sendChannel.push(packageOf(pattern(5), b->port()));
    udp_package got;
    ASSERT_TRUE(popWithin(*b, got));
    EXPECT_EQ(got.size, 5);  // the 10241 bytes never left
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, "Package Too Large, size: 10241"));

    const auto longer = pattern(12000);
    const uint16_t from = sendRaw(longer, b->port());
    ASSERT_TRUE(popWithin(*b, got));
    // 12000 bytes sent raw arrive as their first 10240 bytes, still credited to the raw socket's
    // port.
    ASSERT_EQ(got.size, 10240);
    EXPECT_EQ(std::vector<uint8_t>(got.data.get(), got.data.get() + got.size),
              std::vector<uint8_t>(longer.begin(), longer.begin() + 10240));
    EXPECT_EQ(got.port, from);
}

TEST_F(UdpPairTest, EmptyDatagramsAreDroppedAndReceivingGoesOn) {
    // Both empty datagrams are dropped, so the first thing received is the single byte 42.
    sendRaw({}, b->port());
    a->sendChannel.push(packageOf({}, b->port()));
    a->sendChannel.push(packageOf({42}, b->port()));
    udp_package got;
    ASSERT_TRUE(popWithin(*b, got));
    EXPECT_EQ(got.size, 1);
    EXPECT_EQ(got.data[0], 42);
    // An empty datagram that was sent is no failure.
    EXPECT_FALSE(log.contains(google::GLOG_ERROR, "udp fd: "));
}

TEST_F(UdpPairTest, UnconvertibleAddressFailsWithBothLines) {
    testing::internal::CaptureStdout();
    a->sendChannel.push(packageOf({1, 2, 3}, 4000, "no.such.address"));
    // The next push returns only after the send thread took it, so the
    // failed send is over by then.
    a->sendChannel.push(packageOf({9}, b->port()));
    udp_package got;
    ASSERT_TRUE(popWithin(*b, got));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Unreadable address: FFFFFFFF\n"), std::string::npos);
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, ",发送失败，错误原因："));
    EXPECT_TRUE(log.contains(google::GLOG_ERROR, ", addr: no.such.address:4000"));
}

TEST(UdpLifecycleTest, ManyTransportsStartAndStopPromptly) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        UDP udp("127.0.0.1", 0);
        udp.socket.start_listening();
        udp.start_receiving();
        if (i % 2 == 0) {
            // The receive thread is left waiting in its push: destruction
            // must still end it.
            sendRaw({1}, udp.port());
            std::this_thread::sleep_for(10ms);
        }
    }
    UDP neverOpened("127.0.0.1", 0);
    // A transport that never started listening keeps fd at -1.
    EXPECT_EQ(neverOpened.socket.fd, -1);
    // Far below the receive time-out each teardown would otherwise wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace dev::p2p
