/*
 * Tests the peer handshake over loopback socket pairs. A StandInHost records what a Handshake
 * reports to it: sessions started, completions, claims spent and addresses struck. The tests
 * either run two Handshakes against each other or drive one side by hand with raw AUTH, HELLO,
 * proof and ACK bytes. The fixture's start gives each Handshake its socket and starts it on the IO
 * thread. In these tests, passing a remote NodeInfo makes that side the initiator, and leaving it
 * null makes it the responder. Each test waits on the host's completion record before it reads the
 * other records.
 */
#include "p2p/handshake.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "crypto/key_face.h"
#include "test/p2p/host/loopback.h"
#include "test/support/eventually.h"
#include "test/support/handshake_client.h"
#include "test/support/keys.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using boost::asio::ip::tcp;

// Records what a handshake tells its host. Its id is its real key's.
class StandInHost : public HandshakeHost {
public:
    // The port serves as both the TCP and the UDP port of self. SucceedsBothWays relies on this
    // when it expects the responder to see 30311 as the initiator's udpPort.
    explicit StandInHost(uint16_t port = 30310)
        : key(dev::test::randomKey()), self(key->getPublicKey(), "127.0.0.1", port, port) {}
    std::string enode() const override { return self.enode; }
    utils::bytes<64> ownId() const override { return self.id; }
    const crypto::KeyFace& nodeKey() const override { return *key; }
    // This mutex is handed to the handshake and is kept apart from m_record. m_record guards only
    // the recording vectors, which the IO thread fills while the test thread reads them.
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
    // Each call spends one of claimsLeft. Once it reaches zero, the call returns false without
    // changing anything, and a test sets claimsLeft to 0 to make the responder refuse to answer.
    bool spendClaim(const std::string&) override {
        std::lock_guard<std::mutex> lock(m_record);
        if (claimsLeft == 0) return false;
        --claimsLeft;
        return true;
    }
    void strikeClaim(const std::string& address) override {
        std::lock_guard<std::mutex> lock(m_record);
        struck.push_back(address);
    }
    size_t completedCount() {
        std::lock_guard<std::mutex> lock(m_record);
        return completed.size();
    }
    // Polls completedCount every 5 ms until n completions are recorded or the limit passes, then
    // returns whether n was reached. Refused and timed-out handshakes record a completion too, so
    // every test can wait on this method.
    bool waitCompleted(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return dev::test::eventually([&] { return completedCount() >= n; }, limit,
                                     std::chrono::milliseconds(5));
    }

    std::unique_ptr<crypto::KeyFace> key;
    NodeInfo self;
    std::mutex mutex;
    std::mutex m_record;
    std::vector<std::pair<NodeInfo, bool>> started;
    std::vector<utils::bytes<64>> completed;
    std::vector<std::string> struck;
    int claimsLeft = 1000;
};

// The AUTH of a URL with a challenge of zeros.
std::string authOf(const std::string& url) {
    // The two-byte prefix is the URL length, high byte first. For example, a 300-byte URL gives
    // the bytes 0x01 and 0x2C, followed by the URL and then 32 zero bytes of challenge.
    std::string auth{static_cast<char>(url.size() >> 8), static_cast<char>(url.size() & 0xff)};
    return auth + url + std::string(32, '\0');
}

// Plays a responder by hand on `raw`: reads the initiator's AUTH and answers
// with a HELLO that names `named` and answers the challenge with `signer`
// for a responder of id `dialled`. Returns the AUTH's URL.
std::string answerAuth(tcp::socket& raw, const utils::bytes<64>& initiator,
                       const utils::bytes<64>& dialled, const utils::bytes<64>& named,
                       const crypto::KeyFace& signer) {
    uint8_t head[2];
    boost::asio::read(raw, boost::asio::buffer(head));
    // The body is the length read from the prefix plus the 32-byte challenge. For example, head
    // {0, 130} gives 162 bytes, and the URL is everything except the last 32.
    std::vector<uint8_t> rest((size_t{head[0]} << 8 | head[1]) + 32);
    boost::asio::read(raw, boost::asio::buffer(rest));
    const std::string url(rest.begin(), rest.end() - 32);
    Challenge theirs;
    std::memcpy(theirs.data(), rest.data() + url.size(), 32);
    const auto local = raw.local_endpoint();
    // The proof is tied to both ids, the URL and this socket's own address as "ip:port". A proof
    // made for another transcript would not match what the initiator checks.
    const HandshakeTranscript transcript{
        initiator, dialled, url, local.address().to_string() + ":" + std::to_string(local.port())};
    // The HELLO puts the named id in its first 64 bytes and is zero-padded to c_helloSize. The
    // proof goes at offset 96, so bytes 64 to 95 stay zero.
    std::vector<uint8_t> hello(named.data(), named.data() + 64);
    hello.resize(Handshake::c_helloSize);
    const auto proof = proveHandshake(signer, HandshakeRole::Responder, theirs, transcript);
    std::memcpy(hello.data() + 96, proof.data(), 64);
    boost::asio::write(raw, boost::asio::buffer(hello));
    return url;
}

class HandshakeTest : public ::testing::Test {
protected:
    void start(std::shared_ptr<StandInHost> host, tcp::socket socket,
               std::shared_ptr<NodeInfo> remote = nullptr) {
        auto sock = std::make_shared<TCPSocket>(std::move(socket));
        // The Handshake is built and started inside the IO thread's run. Its transition is called
        // with a default-constructed argument.
        io.run([&] {
            auto hs = std::make_shared<Handshake>(host, sock, remote);
            hs->transition({});
        });
    }
    // Reads from a raw peer until it closes (bounded by a short receive wait).
    static bool closedByOtherSide(tcp::socket& raw) {
        // Makes up to ten reads and throws away what they return. Any error, including end of
        // stream, counts as closed. If all ten reads deliver data, the method returns false.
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

// Both handshakes share one socket pair, and only the initiator is given the other side's
// NodeInfo. The checks confirm the originated flags, the ids each side learns, and the responder's
// view of the initiator's enode and UDP port.
TEST_F(HandshakeTest, SucceedsBothWays) {
    auto initiator = std::make_shared<StandInHost>(30311);
    auto responder = std::make_shared<StandInHost>(30312);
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
    EXPECT_TRUE(responder->struck.empty());
}

TEST_F(HandshakeTest, ResponderRefusesBadAuthWithoutAnswering) {
    const StandInHost other;
    // The cases are rebuilt on each pass because the "own id" case needs the host of that pass.
    // The index c picks one of the six cases.
    for (int c = 0; c < 6; ++c) {
        auto host = std::make_shared<StandInHost>();
        const struct {
            const char* name;
            std::string auth;
        } cases[] = {
            {"not a URL", authOf("hello")},
            {"URL and CR LF", authOf(other.self.enode + "\r\n")},
            {"zero id", authOf(NodeInfo(utils::bytes<64>(), "127.0.0.1", 30313, 30313).enode)},
            {"this node's own id", authOf(host->self.enode)},
            {"empty URL", std::string(2, '\0') + std::string(32, '\0')},
            {"URL too long", authOf(other.self.enode + std::string(Handshake::c_maxUrl, '0'))},
        };
        const auto& tc = cases[c];
        SCOPED_TRACE(tc.name);
        auto [raw, b] = test::socketPair(io.io());
        start(host, std::move(b));
        boost::asio::write(raw, boost::asio::buffer(tc.auth));
        // A refused AUTH still ends the handshake with one recorded completion, but no session is
        // started.
        ASSERT_TRUE(host->waitCompleted(1));
        EXPECT_TRUE(host->started.empty());
        // No HELLO: nothing signed for a refused AUTH.
        char answer[1];
        boost::system::error_code ec;
        // A read that returns zero bytes together with an error means the responder closed without
        // sending a HELLO.
        EXPECT_EQ(raw.read_some(boost::asio::buffer(answer), ec), 0u);
        EXPECT_TRUE(ec);
    }
}

TEST_F(HandshakeTest, ResponderAcksOnlyAClaimItsKeyProves) {
    // A peer names an id; only the key of that id can answer the node's
    // challenge for it. A claim signed by any other key is closed before any
    // ACK and counts against the address it came from.
    const auto claimer = dev::test::randomKey();
    const auto stranger = dev::test::randomKey();
    const NodeInfo claimed(claimer->getPublicKey(), "127.0.0.1", 30320, 30320);
    const struct {
        const char* name;
        const crypto::KeyFace* signer;
        bool acked;
    } cases[] = {
        {"signed by the claimed id's key", claimer.get(), true},
        {"signed by another key", stranger.get(), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto host = std::make_shared<StandInHost>();
        auto [raw, b] = test::socketPair(io.io());
        start(host, std::move(b));
        const auto result =
            dev::test::initiateHandshake(raw.native_handle(), claimed.enode, *tc.signer);
        // In both cases the node answers with its HELLO. Only the ACK and what the host records
        // differ.
        EXPECT_TRUE(result.answered);
        EXPECT_EQ(result.responder, host->self.id);
        EXPECT_EQ(result.acked, tc.acked);
        ASSERT_TRUE(host->waitCompleted(1));
        EXPECT_EQ(host->started.size(), tc.acked ? 1u : 0u);
        EXPECT_EQ(host->struck.size(), tc.acked ? 0u : 1u);
        if (!tc.acked) {
            // The struck address is the peer's IP alone, without a port.
            EXPECT_EQ(host->struck[0], "127.0.0.1");
            EXPECT_TRUE(closedByOtherSide(raw));
        }
    }
}

TEST_F(HandshakeTest, AnAddressOutOfClaimsIsNotAnswered) {
    auto host = std::make_shared<StandInHost>();
    // With no claims left, spendClaim fails, so the AUTH goes unanswered even though its claim is
    // genuine. A completion is still recorded.
    host->claimsLeft = 0;
    const auto key = dev::test::randomKey();
    auto [raw, b] = test::socketPair(io.io());
    start(host, std::move(b));
    const NodeInfo claimed(key->getPublicKey(), "127.0.0.1", 30321, 30321);
    EXPECT_FALSE(dev::test::initiateHandshake(raw.native_handle(), claimed.enode, *key).answered);
    ASSERT_TRUE(host->waitCompleted(1));
    EXPECT_TRUE(host->started.empty());
}

TEST_F(HandshakeTest, InitiatorChecksTheResponder) {
    // The node dialled must answer the initiator's challenge with its own key.
    const auto impostor = dev::test::randomKey();
    const struct {
        const char* name;
        bool rightId;
        bool rightKey;
    } cases[] = {
        {"another id in the HELLO", false, true},
        {"the dialled id, signed by another key", true, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto host = std::make_shared<StandInHost>();
        const StandInHost dialled;
        auto [a, raw] = test::socketPair(io.io());
        start(host, std::move(a), std::make_shared<NodeInfo>(dialled.self));
        // In the first case the HELLO names the impostor and is signed by it: the proof is valid
        // for the named id, but that id is not the one dialled. In the second case the dialled id
        // is named, but the proof comes from the wrong key.
        const utils::bytes<64> named = tc.rightId ? dialled.self.id : impostor->getPublicKey();
        answerAuth(raw, host->self.id, dialled.self.id, named,
                   tc.rightKey ? *dialled.key : *impostor);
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
        // Read to its length: what follows is the session's.
        {"ACK with a frame behind it", std::string("ACK!\0\x76\0\0\2\r\n", 11), true},
        {"wrong text", "NAK!x", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto initiator = std::make_shared<StandInHost>(30311);
        auto responder = std::make_shared<StandInHost>(30312);
        auto [a, raw] = test::socketPair(io.io());
        start(initiator, std::move(a), std::make_shared<NodeInfo>(responder->self));
        // A real HELLO; the ACK is the case's.
        EXPECT_EQ(answerAuth(raw, initiator->self.id, responder->self.id, responder->self.id,
                             *responder->key),
                  initiator->self.enode);
        // After accepting the HELLO, the initiator sends its own proof. That proof is read and
        // thrown away here so that the case's ACK follows it on the stream.
        uint8_t theirProof[Handshake::c_proofSize];
        boost::asio::read(raw, boost::asio::buffer(theirProof));
        // The cases accept any five bytes that begin with "ACK!". Bytes after the fifth are left
        // for the session.
        boost::asio::write(raw, boost::asio::buffer(tc.ack));
        ASSERT_TRUE(initiator->waitCompleted(1));
        EXPECT_EQ(initiator->started.size(), tc.accepted ? 1u : 0u);
        // The responder's id is recorded as completed whether or not the ACK was accepted.
        EXPECT_EQ(initiator->completed[0], responder->self.id);
    }
}

TEST_F(HandshakeTest, SilentPeerTimesOut) {
    dev::test::LogCapture log;
    auto host = std::make_shared<StandInHost>();
    auto [raw, b] = test::socketPair(io.io());
    const auto begin = std::chrono::steady_clock::now();
    start(host, std::move(b));
    // A silent peer produces two completions. The log shows one Timeout failure and also a TCP
    // Error failure.
    ASSERT_TRUE(host->waitCompleted(2));
    const auto took = std::chrono::steady_clock::now() - begin;
    // These bounds bracket the handshake timeout: the host gives up after at least 1.7 s and
    // before 4 s.
    EXPECT_GE(took, std::chrono::milliseconds(1700));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_TRUE(log.waitFor("Handshake failed, reason: TCP Error, error: "));
    EXPECT_EQ(log.count("Handshake failed, reason: Timeout, error: "), 1);
    // The responder never learned who the peer was, so the completion carries the all-zero id.
    EXPECT_EQ(host->completed[0], utils::bytes<64>());
    EXPECT_TRUE(host->started.empty());
    EXPECT_TRUE(closedByOtherSide(raw));
}

}  // namespace
}  // namespace dev::p2p
