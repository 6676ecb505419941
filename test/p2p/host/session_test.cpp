#include "p2p/session.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "test/p2p/host/loopback.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using boost::asio::ip::tcp;

Session::Packet packetOf(const std::string& text) {
    std::shared_ptr<uint8_t[]> buf(new uint8_t[text.size() + 1]);
    std::memcpy(buf.get(), text.data(), text.size());
    return {buf, static_cast<int>(text.size())};
}

class SessionTest : public ::testing::Test {
protected:
    std::shared_ptr<Session> makeSession(tcp::socket socket) {
        auto s = std::make_shared<Session>(std::weak_ptr<Host>(),
                                           std::make_shared<TCPSocket>(std::move(socket)),
                                           NodeInfo(), true, 0);
        io.run([s] { s->do_read(); });
        return s;
    }
    test::IoThread io;
};

TEST_F(SessionTest, ExchangesFramesBothWays) {
    auto [a, b] = test::socketPair(io.io());
    auto left = makeSession(std::move(a));
    auto right = makeSession(std::move(b));
    test::FrameCollector atLeft(left->codec), atRight(right->codec);

    // A packet holding CR LF arrives in several reads and is delivered whole.
    const std::vector<std::string> toRight = {"hello", "a\r\nb\r\n", std::string(70000, 'x'), ""};
    for (auto& p : toRight) left->send(packetOf(p));
    right->send(packetOf("back"));

    auto got = atRight.waitFor(toRight.size());
    ASSERT_EQ(got.size(), toRight.size());
    for (size_t i = 0; i < toRight.size(); ++i) EXPECT_EQ(got[i], toRight[i] + "\r\n");
    EXPECT_EQ(atLeft.waitFor(1), std::vector<std::string>{"back\r\n"});

    // Ending one side closes both sides' frame channels.
    left->close();
    EXPECT_TRUE(atLeft.waitClosed());
    EXPECT_TRUE(atRight.waitClosed());
    EXPECT_TRUE(right->ended());
}

TEST_F(SessionTest, WritesHeaderPacketAndTrailer) {
    auto [a, raw] = test::socketPair(io.io());
    auto s = makeSession(std::move(a));
    test::FrameCollector frames(s->codec);
    s->send(packetOf("abc"));
    unsigned char wire[9] = {};
    boost::asio::read(raw, boost::asio::buffer(wire));
    const unsigned char expected[9] = {0x76, 0, 0, 5, 'a', 'b', 'c', '\r', '\n'};
    EXPECT_EQ(std::memcmp(wire, expected, 9), 0);

    // Too long for one frame: refused, nothing written.
    dev::test::LogCapture log;
    s->send({packetOf("x").first, int(TqTcpCodec::c_maxPacketLength + 1)});
    EXPECT_EQ(log.count("packet does not fit into one frame"), 1);
    s->send(packetOf("z"));
    unsigned char next[7] = {};
    boost::asio::read(raw, boost::asio::buffer(next));
    EXPECT_EQ(next[4], 'z');
    s->close();
    EXPECT_TRUE(frames.waitClosed());
}

// Relayed transactions queued before a block do not hold it back: the block
// goes out next, ahead of all the transactions still waiting.
TEST_F(SessionTest, BlocksGoOutAheadOfQueuedTransactions) {
    auto [a, raw] = test::socketPair(io.io());
    auto s = makeSession(std::move(a));
    test::FrameCollector frames(s->codec);
    constexpr int c_transactions = 64;
    const auto transaction = packetOf(std::string(256 * 1024, 't'));
    // Queued on the I/O thread in one go, so none is written before the block
    // is queued: the peer reads nothing until then.
    io.run([&] {
        for (int i = 0; i < c_transactions; ++i) s->send(transaction, Session::Lane::Transactions);
        s->send(packetOf("block"));
    });
    int position = -1;
    for (int i = 0; i <= c_transactions && position < 0; ++i) {
        unsigned char head[4] = {};
        boost::asio::read(raw, boost::asio::buffer(head));
        const size_t length = (size_t(head[1]) << 16) | (size_t(head[2]) << 8) | head[3];
        std::string body(length, '\0');
        boost::asio::read(raw, boost::asio::buffer(body));
        if (body == "block\r\n") position = i;
    }
    EXPECT_GE(position, 0);
    EXPECT_LT(position, c_transactions / 4);
    s->close();
    EXPECT_TRUE(frames.waitClosed());
}

TEST_F(SessionTest, PeerThatNeverSendsCrLfIsDropped) {
    auto [a, raw] = test::socketPair(io.io());
    auto s = makeSession(std::move(a));
    test::FrameCollector frames(s->codec);
    std::string noLineEnd(Session::c_maxReadBuffer + 1, 'q');
    boost::system::error_code ec;
    boost::asio::write(raw, boost::asio::buffer(noLineEnd), ec);
    EXPECT_TRUE(frames.waitClosed());
    EXPECT_TRUE(s->ended());
}

TEST_F(SessionTest, PeerThatStopsReadingIsDropped) {
    auto [a, raw] = test::socketPair(io.io());
    auto s = makeSession(std::move(a));
    test::FrameCollector frames(s->codec);
    // One shared megabyte queued over and over: the queue limit is reached
    // long before the socket buffers drain.
    auto mb = packetOf(std::string(1 << 20, 'm'));
    for (size_t i = 0; i <= Session::c_maxQueuedBytes / (1 << 20) + 8 && !s->ended(); ++i) {
        s->send(mb);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(frames.waitClosed());
    EXPECT_TRUE(s->ended());
}

// A large frame takes memory in the read buffer and the ring; once it has
// been cut and nothing waits, both give it back while the session goes on.
TEST_F(SessionTest, ALargeFramesMemoryGoesBackOnceItIsCut) {
    auto [a, b] = test::socketPair(io.io());
    auto left = makeSession(std::move(a));
    auto right = makeSession(std::move(b));
    test::FrameCollector atRight(right->codec);
    // Few line ends: the reads bring large pieces.
    left->send(packetOf(std::string(6 << 20, 'x')));
    ASSERT_EQ(atRight.waitFor(1).size(), 1u);
    left->send(packetOf("small"));
    ASSERT_EQ(atRight.waitFor(2).size(), 2u);
    size_t buffers = 0, ring = 0;
    io.run([&, s = right] {
        buffers = s->storageBytes() - s->codec.storageBytes();
        ring = s->codec.touchedBytes();
    });
    EXPECT_LE(buffers, Session::c_readBufferKept);
    EXPECT_LE(ring, TqTcpCodec::c_ringKept);
    left->close();
    EXPECT_TRUE(atRight.waitClosed());
}

TEST_F(SessionTest, BuffersGoBackWhenTheSessionEndsWhoeverHoldsIt) {
    constexpr auto c_deadline = std::chrono::milliseconds(300);
    // The start of a frame of 8 MB: 2 MB of it reach the ring, 100 kB more
    // wait in the read buffer for a line end.
    std::string held = std::string("\x76\x80\x00\x00", 4) + std::string(2 << 20, 'h');
    for (size_t at = 65536; at < held.size(); at += 65536) held.replace(at, 2, "\r\n");
    held += "\r\n" + std::string(100 * 1024, 'w');
    const struct {
        const char* what;
        bool peerCloses;
    } cases[] = {{"no frame by the deadline", false}, {"the peer goes", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto [a, raw] = test::socketPair(io.io());
        auto s = std::make_shared<Session>(
            std::weak_ptr<Host>(), std::make_shared<TCPSocket>(std::move(a)), NodeInfo(), false, 0);
        s->setFrameDeadline(tc.peerCloses ? std::chrono::milliseconds(60000) : c_deadline);
        io.run([s = s] { s->do_read(); });
        test::FrameCollector frames(s->codec);
        const auto start = std::chrono::steady_clock::now();
        boost::asio::write(raw, boost::asio::buffer(held));
        auto heldBytes = [&] {
            size_t n = 0;
            io.run([&] { n = s->heldBytes(); });
            return n;
        };
        ASSERT_TRUE(dev::test::eventually([&] { return heldBytes() >= held.size(); }));
        if (tc.peerCloses) raw.close();
        EXPECT_TRUE(frames.waitClosed());
        if (!tc.peerCloses) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, c_deadline);
        }
        EXPECT_TRUE(s->ended());
        // `s` still holds the session, as an item in a queue of the node would.
        size_t storage = 1;
        EXPECT_TRUE(dev::test::eventually([&] {
            io.run([&] { storage = s->storageBytes(); });
            return storage == 0;
        }));
        s->close();  // lets the collector end, whatever happened above
    }
}

TEST_F(SessionTest, PeerClosingEndsTheSession) {
    auto [a, raw] = test::socketPair(io.io());
    auto s = makeSession(std::move(a));
    test::FrameCollector frames(s->codec);
    raw.close();
    EXPECT_TRUE(frames.waitClosed());  // the read sees the peer go
    s->send(packetOf("late"));         // dropped silently
    EXPECT_TRUE(s->ended());
}

}  // namespace
}  // namespace dev::p2p
