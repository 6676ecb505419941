#include "p2p/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "test/p2p/host/loopback.h"
#include "test/support/eventually.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using boost::asio::ip::tcp;

utils::bytes<64> idOf(char digit) {
    return utils::bytes<64>(std::string(128, digit));
}

// Records what a handshake tells its host.
class StandInHost : public HandshakeHost {
public:
    explicit StandInHost(char digit, uint16_t port = 30310)
        : self(idOf(digit), "127.0.0.1", port, port) {}
    std::string enode() const override { return self.enode; }
    utils::bytes<64> ownId() const override { return self.id; }
    std::mutex& handshakesMutex() override { return mutex; }
    void startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>&,
                          bool originated) override {
        std::lock_guard<std::mutex> lock(m_record);
        started.push_back({remote, originated});
    }
    void onHandshakeCompleted(const utils::bytes<64>& id) override {
        std::lock_guard<std::mutex> lock(m_record);
        completed.push_back(id);
    }
    size_t completedCount() {
        std::lock_guard<std::mutex> lock(m_record);
        return completed.size();
    }
    bool waitCompleted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return dev::test::eventually([&] { return completedCount() >= n; }, limit,
                                     std::chrono::milliseconds(5));
    }

    NodeInfo self;
    std::mutex mutex;
    std::mutex m_record;
    std::vector<std::pair<NodeInfo, bool>> started;
    std::vector<utils::bytes<64>> completed;
};

class HandshakeTest : public ::testing::Test {
protected:
    void start(std::shared_ptr<StandInHost> host, tcp::socket socket,
               std::shared_ptr<NodeInfo> remote = nullptr) {
        auto sock = std::make_shared<TCPSocket>(std::move(socket));
        io.run([&] {
            auto hs = std::make_shared<Handshake>(host, sock, remote);
            hs->transition({});
        });
    }
    // Reads from a raw peer until it closes (bounded by a short receive wait).
    static bool closedByOtherSide(tcp::socket& raw) {
        char buf[64];
        boost::system::error_code ec;
        for (int i = 0; i < 10; ++i) {
            raw.read_some(boost::asio::buffer(buf), ec);
            if (ec) return true;
        }
        return false;
    }
    test::IoThread io;
};

TEST_F(HandshakeTest, SucceedsBothWays) {
    auto initiator = std::make_shared<StandInHost>('a', 30311);
    auto responder = std::make_shared<StandInHost>('b', 30312);
    auto [a, b] = test::socketPair(io.io());
    start(responder, std::move(b));
    start(initiator, std::move(a), std::make_shared<NodeInfo>(responder->self));
    ASSERT_TRUE(initiator->waitCompleted(1));
    ASSERT_TRUE(responder->waitCompleted(1));
    ASSERT_EQ(initiator->started.size(), 1u);
    ASSERT_EQ(responder->started.size(), 1u);
    EXPECT_TRUE(initiator->started[0].second);
    EXPECT_EQ(initiator->started[0].first.id, responder->self.id);
    EXPECT_FALSE(responder->started[0].second);
    EXPECT_EQ(responder->started[0].first.enode, initiator->self.enode);
    EXPECT_EQ(responder->started[0].first.udpPort, 30311);
    EXPECT_EQ(initiator->completed[0], responder->self.id);
    EXPECT_EQ(responder->completed[0], initiator->self.id);
}

TEST_F(HandshakeTest, ResponderRefusesBadAuth) {
    const StandInHost other('c');
    StandInHost self('d');
    const struct {
        const char* name;
        std::string auth;
    } cases[] = {
        {"not a URL", "hello"},
        {"URL and CR LF", other.self.enode + "\r\n"},
        {"zero id", NodeInfo(utils::bytes<64>(), "127.0.0.1", 30313, 30313).enode},
        {"this node's own id", self.self.enode},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto host = std::make_shared<StandInHost>('d');
        auto [raw, b] = test::socketPair(io.io());
        start(host, std::move(b));
        boost::asio::write(raw, boost::asio::buffer(tc.auth));
        ASSERT_TRUE(host->waitCompleted(1));
        EXPECT_TRUE(host->started.empty());
        EXPECT_TRUE(closedByOtherSide(raw));
    }
}

TEST_F(HandshakeTest, InitiatorChecksTheAck) {
    const struct {
        const char* name;
        std::string ack;
        bool accepted;
    } cases[] = {
        {"ACK and zero", std::string("ACK!\0", 5), true},
        {"ACK and any fifth byte", "ACK!x", true},
        {"four bytes", "ACK!", false},
        {"ACK with a frame behind it", std::string("ACK!\0\x76\0\0\2\r\n", 11), false},
        {"wrong text", "NAK!x", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto host = std::make_shared<StandInHost>('e');
        const StandInHost peer('f');
        auto [a, raw] = test::socketPair(io.io());
        start(host, std::move(a), std::make_shared<NodeInfo>(peer.self));
        std::string auth(host->self.enode.size(), '\0');
        boost::asio::read(raw, boost::asio::buffer(auth));
        EXPECT_EQ(auth, host->self.enode);
        boost::asio::write(raw, boost::asio::buffer(tc.ack));
        ASSERT_TRUE(host->waitCompleted(1));
        EXPECT_EQ(host->started.size(), tc.accepted ? 1u : 0u);
        EXPECT_EQ(host->completed[0], peer.self.id);
    }
}

TEST_F(HandshakeTest, SilentPeerTimesOut) {
    dev::test::LogCapture log;
    auto host = std::make_shared<StandInHost>('1');
    auto [raw, b] = test::socketPair(io.io());
    const auto begin = std::chrono::steady_clock::now();
    start(host, std::move(b));
    ASSERT_TRUE(host->waitCompleted(2));
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::milliseconds(1700));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_TRUE(log.waitFor("Handshake failed, reason: TCP Error, error: "));
    EXPECT_EQ(log.count("Handshake failed, reason: Timeout, error: "), 1);
    EXPECT_EQ(host->completed[0], utils::bytes<64>());
    EXPECT_TRUE(host->started.empty());
    EXPECT_TRUE(closedByOtherSide(raw));
}

}  // namespace
}  // namespace dev::p2p
