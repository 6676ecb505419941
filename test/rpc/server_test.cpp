/*
 * Drives RpcServer over loopback sockets with the test HttpClient, checking status, body and
 * content type for each kind of request. It also covers the body cap, keep-alive, concurrency,
 * timeouts, the connection and answer-memory limits, 100-continue, transfer codings, startup
 * failures and shutdown. The fixture listens on port 0 and reads the chosen port back from
 * boundPort. A test that needs other limits calls start again, and the assignment to m_server
 * replaces the first server. Because the echo API answers oru_x with its namespace, method and
 * params, c_answer is the exact reply to c_request.
 */
#include "rpc/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/oru.h"
#include "test/rpc/echo_api.h"
#include "test/rpc/http_client.h"
#include "test/rpc/memory_chain.h"

namespace dev::rpc {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::httpRequest;
using test::jsonPost;

// The request used throughout; id 5 and params [1] come back unchanged in c_answer.
const std::string c_request = R"({"jsonrpc":"2.0","method":"oru_x","params":[1],"id":5})";
const std::string c_answer =
    "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"x\",\"params\":[1],"
    "\"space\":\"oru\"}}\n";

class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // Port 0 lets the system pick a free port. start_hv returns an empty string on success and a
    // reason otherwise, and a server that is not listening reports port 0.
    void start(HttpLimits limits) {
        m_server = std::make_unique<RpcServer>(test::makeEchoApi(), "127.0.0.1", 0, limits);
        ASSERT_EQ(m_server->start_hv(), "");
        ASSERT_NE(port(), 0);
    }
    uint16_t port() const { return m_server->boundPort(); }

    std::unique_ptr<RpcServer> m_server;
};

// One HTTP row: the full request text to send, the expected status, and the exact expected body.
struct HttpCase {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
};

// Each case uses a fresh connection. A JSON-RPC failure is still an HTTP 200. The content type
// must be exactly application/json, with no parameters and no change of case in the value, though
// the header name may be in any case. A path other than "/" gets 501, but only once method and
// type have passed.
TEST_F(RpcServerTest, AnswersEachRequestKind) {
    const std::string notAllowed = "method not allowed, only POST is supported";
    const std::string badType = "invalid content type, only application/json is supported";
    const HttpCase cases[] = {
        {"json-rpc", jsonPost(c_request), 200, c_answer},
        {"header name in other case",
         httpRequest("POST", "/", "content-TYPE: application/json\r\n", c_request), 200, c_answer},
        {"json-rpc error is still 200", jsonPost("not json"), 200,
         "{\"error\":{\"code\":\"-32700\",\"message\":\"Parse error\"},\"id\":0,"
         "\"jsonrpc\":\"2.0\"}\n"},
        {"GET", httpRequest("GET", "/", "", ""), 405, notAllowed},
        {"GET elsewhere with json type",
         httpRequest("GET", "/x", "Content-Type: application/json\r\n", ""), 405, notAllowed},
        {"PUT", httpRequest("PUT", "/", "Content-Type: application/json\r\n", c_request), 405,
         notAllowed},
        {"charset parameter",
         httpRequest("POST", "/", "Content-Type: application/json; charset=utf-8\r\n", c_request),
         415, badType},
        {"other case", httpRequest("POST", "/", "Content-Type: Application/JSON\r\n", c_request),
         415, badType},
        {"other type", httpRequest("POST", "/", "Content-Type: text/plain\r\n", c_request), 415,
         badType},
        {"no content type", httpRequest("POST", "/", "", c_request), 415, badType},
        {"other path", httpRequest("POST", "/rpc", "Content-Type: application/json\r\n", c_request),
         501, "Not Implemented"},
    };
    for (const auto& c : cases) {
        HttpClient client(port());
        client.send(c.request);
        auto reply = client.reply();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(reply->body, c.body) << c.name;
        // Even the plain-text refusals (405, 415, 501) are expected to carry the application/json
        // content type.
        EXPECT_EQ(reply->headers["content-type"], "application/json") << c.name;
    }
}

TEST_F(RpcServerTest, CapsTheBodyAtOneMebibyte) {
    // Exactly at the cap is read (and is not JSON); one byte more is refused
    // from its header on, chunked or not.
    {
        HttpClient client(port());
        // 1024 * 1024 spaces is 1048576 bytes, exactly the cap. It is read in full and, being
        // whitespace only, is answered with a parse error at status 200.
        client.send(jsonPost(std::string(1024 * 1024, ' ')));
        auto reply = client.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 200u);
    }
    {
        HttpClient client(port());
        // A Content-Length of 1048577 is one byte over, so only the head is sent; the 413 must
        // come from the head alone, and the connection must then be closed.
        client.send(
            "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n\r\n");
        auto reply = client.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413u);
        EXPECT_TRUE(client.closedByServer(2s));
    }
    {
        HttpClient client(port());
        client.send(
            "POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
            "chunked\r\n\r\n");
        // Each chunk holds 65536 bytes, "10000" in hex. Seventeen of them make 1114112 bytes, so
        // the running total crosses 1048576 on the seventeenth. A send that throws means the
        // server has closed, and the loop stops there.
        const std::string chunk(64 * 1024, 'x');
        bool refused = false;
        for (int i = 0; i < 17 && !refused; ++i) {
            try {
                client.send("10000\r\n" + chunk + "\r\n");
            } catch (const std::exception&) {
                refused = true;  // the server has already closed
            }
        }
        // The 413 must still be readable after the server has closed the connection and a write
        // has failed.
        auto reply = client.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 413u);
    }
}

TEST_F(RpcServerTest, KeepsAConnectionAliveAcrossRequests) {
    HttpClient client(port());
    // Three request-and-reply rounds on one connection, each of which must come back whole.
    for (int i = 0; i < 3; ++i) {
        client.send(jsonPost(c_request));
        auto reply = client.reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body, c_answer);
    }
}

TEST_F(RpcServerTest, ServesTwoConnectionsAtOnce) {
    HttpClient first(port());
    HttpClient second(port());
    first.send(jsonPost(c_request));
    // Both requests go out before either reply is read, and the second is read first, so a server
    // that handled only one connection at a time would not satisfy the test.
    second.send(jsonPost(c_request));
    const auto secondReply = second.reply();
    const auto firstReply = first.reply();
    ASSERT_TRUE(firstReply);
    ASSERT_TRUE(secondReply);
    EXPECT_EQ(firstReply->body, c_answer);
    EXPECT_EQ(secondReply->body, c_answer);
}

TEST_F(RpcServerTest, SlowConnectionDoesNotBlockAnother) {
    const std::string whole = jsonPost(c_request);
    HttpClient slow(port());
    // Withholding the last 10 bytes leaves a complete head with a body that is not finished, so
    // this connection is held mid-request while the other is served.
    slow.send(whole.substr(0, whole.size() - 10));  // headers and part of the body

    HttpClient quick(port());
    quick.send(whole);
    const auto quickReply = quick.reply(2s);
    ASSERT_TRUE(quickReply);
    EXPECT_EQ(quickReply->body, c_answer);

    slow.send(whole.substr(whole.size() - 10));
    const auto slowReply = slow.reply(2s);
    ASSERT_TRUE(slowReply);
    EXPECT_EQ(slowReply->body, c_answer);
}

// With a 200 ms timeout, both a connection that never sends and one that stops after 20 bytes must
// be closed within 3 s, and the endpoint must keep accepting afterwards.
TEST_F(RpcServerTest, DropsIdleAndTricklingConnections) {
    HttpLimits limits;
    limits.timeout = 200ms;
    start(limits);

    HttpClient idle(port());
    EXPECT_TRUE(idle.closedByServer(3s));

    HttpClient trickling(port());
    const std::string whole = jsonPost(c_request);
    trickling.send(whole.substr(0, 20));
    EXPECT_TRUE(trickling.closedByServer(3s));

    // The endpoint still serves afterwards.
    HttpClient client(port());
    client.send(whole);
    ASSERT_TRUE(client.reply());
}

// Eight idle connections fill the cap, opened 10 ms apart so their ages differ. Because the last
// one has just been answered, the longest silence belongs to the first. A ninth client must still
// be answered, and the first connection is the one closed to make room.
TEST_F(RpcServerTest, AnswersANewClientWhileTheCapIsFullOfIdleConnections) {
    HttpLimits limits;
    limits.maxConnections = 8;
    start(limits);
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (std::size_t i = 0; i < limits.maxConnections; ++i) {
        idle.push_back(std::make_unique<HttpClient>(port()));
        std::this_thread::sleep_for(10ms);  // a distinct age for each
    }
    // One of them has been answered once and idles since: older still is
    // the silence of the first, which goes.
    idle.back()->send(jsonPost(c_request));
    ASSERT_TRUE(idle.back()->reply());

    HttpClient client(port());
    client.send(jsonPost(c_request));
    const auto reply = client.reply(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c_answer);
    EXPECT_TRUE(idle.front()->closedByServer(2s));
}

// idleTimeout applies to connections with no request in progress, both the answered one and the
// one that never sent. timeout applies to a request cut partway, so the unfinished connection must
// survive 1 s and still be answered once the rest arrives.
TEST_F(RpcServerTest, ClosesAnIdleConnectionSoonerThanAnUnfinishedRequest) {
    HttpLimits limits;
    limits.idleTimeout = 200ms;
    limits.timeout = 5s;
    start(limits);

    HttpClient answered(port());
    answered.send(jsonPost(c_request));
    ASSERT_TRUE(answered.reply());
    HttpClient silent(port());
    const std::string whole = jsonPost(c_request);
    HttpClient unfinished(port());
    unfinished.send(whole.substr(0, 20));

    EXPECT_TRUE(answered.closedByServer(2s));
    EXPECT_TRUE(silent.closedByServer(2s));
    EXPECT_FALSE(unfinished.closedByServer(1s));
    unfinished.send(whole.substr(20));
    const auto reply = unfinished.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c_answer);
}

TEST_F(RpcServerTest, DropsTheSlowestReaderPastTheAnswerMemory) {
    HttpLimits limits;
    // bodyLimit is raised to 8 MiB so the 6 MB bodies pass. Two echoed answers of over 6000000
    // bytes each exceed the 8388608 bytes of answerMemory together, but not alone.
    limits.answerMemory = 8 * 1024 * 1024;
    limits.bodyLimit = 8 * 1024 * 1024;
    start(limits);
    // Two distinct answers of 6 MB each, more than the system's socket
    // buffers take, neither read at first.
    const std::size_t size = 6 * 1000 * 1000;
    // Builds a request whose single param is a string of size fill characters; the echo carries
    // them back, so each answer is longer than size.
    const auto large = [size](char fill) {
        return jsonPost(R"({"jsonrpc":"2.0","method":"oru_x","params":[")" +
                        std::string(size, fill) + R"("],"id":5})");
    };
    HttpClient first(port(), 8 * 1024);
    first.send(large('a'));
    std::this_thread::sleep_for(300ms);  // its answer waits, stalled
    HttpClient second(port(), 8 * 1024);
    second.send(large('b'));
    std::this_thread::sleep_for(300ms);

    const auto secondReply = second.reply();
    ASSERT_TRUE(secondReply);
    EXPECT_GT(secondReply->body.size(), size);
    // The first connection, whose answer has waited the longest unread, is expected to be dropped,
    // so no full reply arrives within 2 s.
    EXPECT_FALSE(first.reply(2s));  // cut short
}

TEST_F(RpcServerTest, AnswersOneHundredContinueToAnAcceptableHead) {
    // The head declares the length of c_request and asks for 100-continue, and the body is held
    // back until the interim answer arrives.
    const std::string head =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nExpect: "
        "100-continue\r\nContent-Length: " +
        std::to_string(c_request.size()) + "\r\n\r\n";
    HttpClient client(port());
    client.send(head);
    // The interim 100 must be sent after the head alone, within 1 s.
    const auto interim = client.reply(1s);
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    client.send(c_request);
    const auto reply = client.reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, c_answer);
}

// Each head declares a body that is never sent. The refusal must still arrive within 1 s, with the
// same status that a full request of that kind gets.
TEST_F(RpcServerTest, RefusesAnUnacceptableHeadWithoutWaitingForItsBody) {
    const struct {
        const char* name;
        std::string head;
        unsigned status;
    } cases[] = {
        {"other content type",
         "POST / HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n", 415},
        {"not a POST", "PUT / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n",
         405},
        {"other path",
         "POST /x HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 10\r\n", 501},
        {"body too large",
         "POST / HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n", 413},
    };
    for (const auto& c : cases) {
        HttpClient client(port());
        // The Expect header is appended, followed by the blank line that ends the head.
        client.send(c.head + "Expect: 100-continue\r\n\r\n");
        const auto reply = client.reply(1s);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
    }
}

TEST_F(RpcServerTest, RefusesATransferCodingOtherThanChunkedLast) {
    // Each of these codings, including chunked when it is not the last coding, must be refused
    // with 400 and the connection closed.
    for (const std::string coding : {"gzip", "chunked, gzip", "identity"}) {
        HttpClient client(port());
        client.send("POST / HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: " +
                    coding + "\r\n\r\n" + c_request);
        const auto reply = client.reply(2s);
        ASSERT_TRUE(reply) << coding;
        EXPECT_EQ(reply->status, 400u) << coding;
        EXPECT_TRUE(client.closedByServer(2s)) << coding;
    }
}

TEST_F(RpcServerTest, ATooLargeBodyGetsA413ThatTheClientReads) {
    // As a simple client does: the whole body first, then the answer.
    HttpClient client(port());
    // A 4 MiB body is four times over the cap. The client writes it all before reading, so the
    // send must not fail: it must not be cut off by the server mid-write, and the 413 and close
    // come after.
    const std::string body(4 * 1024 * 1024, ' ');
    EXPECT_NO_THROW(client.send(jsonPost(body)));
    const auto reply = client.reply(2s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413u);
    EXPECT_TRUE(client.closedByServer(3s));
}

// A block answer of this many transactions takes a while to build.
constexpr int c_largeBlock = 2000;

// Measures how long building one large block answer takes on an endpoint of its own. It then has
// 40 clients request that block without reading, and expects a small request to be answered within
// twice that build time plus 300 ms.
TEST(RpcServer, ASlowReaderOfLargeAnswersDoesNotDelayAnotherClient) {
    auto chain = std::make_shared<test::MemoryChain>();
    chain->addBlock(1, 1, c_largeBlock);
    const std::string blockRequest =
        jsonPost(R"({"jsonrpc":"2.0","method":"oru_getBlocksByHeight","params":[1],"id":1})");

    // The time to build one large answer, on an endpoint of its own.
    RpcApi measured(std::make_unique<OruV1>(chain), std::make_unique<test::EchoNet>());
    const auto buildStart = std::chrono::steady_clock::now();
    const std::size_t answerSize =
        measured.answer(R"({"jsonrpc":"2.0","method":"oru_getBlocksByHeight","params":[1],"id":1})")
            .size();
    const auto build = std::chrono::steady_clock::now() - buildStart;
    // The answer must exceed 1000000 bytes, so each unread client leaves a large answer pending.
    ASSERT_GT(answerSize, 1000000u);

    RpcServer server(
        std::make_unique<RpcApi>(std::make_unique<OruV1>(chain), std::make_unique<test::EchoNet>()),
        "127.0.0.1", 0);
    ASSERT_EQ(server.start_hv(), "");
    std::vector<std::unique_ptr<HttpClient>> unread;
    for (int i = 0; i < 40; ++i) {
        unread.push_back(std::make_unique<HttpClient>(server.boundPort()));
        unread.back()->send(blockRequest);
    }
    HttpClient quick(server.boundPort());
    const auto start = std::chrono::steady_clock::now();
    quick.send(jsonPost(c_request));
    const auto reply = quick.reply(30s);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply);
    // One build, and some room for a busy machine.
    EXPECT_LT(waited, 2 * build + 300ms)
        << "waited " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
        << " ms, one build takes "
        << std::chrono::duration_cast<std::chrono::milliseconds>(build).count() << " ms";
}

// The reason comes back for the node to report; nothing is served.
TEST(RpcServer, SaysWhyWhenItCannotListen) {
    // This first server holds a port so the "port in use" case has a real conflict, and it must
    // keep serving afterwards.
    RpcServer first(test::makeEchoApi(), "127.0.0.1", 0);
    ASSERT_EQ(first.start_hv(), "");
    ASSERT_NE(first.boundPort(), 0);

    // 64 characters is one more than the 63 that the expected reason names.
    const std::string tooLong(64, '1');
    const struct {
        const char* name;
        std::string address;
        uint16_t port;
        const char* reason;
    } cases[] = {
        {"port in use", "127.0.0.1", first.boundPort(), "Address already in use"},
        {"address too long", tooLong, 0, "longer than 63 characters"},
        {"not an address of this host", "192.0.2.1", 0, "Cannot assign requested address"},
    };
    for (const auto& c : cases) {
        RpcServer server(test::makeEchoApi(), c.address, c.port);
        // The reason string returned by start_hv must contain the expected text, and boundPort
        // must stay 0 after a failed start.
        EXPECT_NE(server.start_hv().find(c.reason), std::string::npos) << c.name;
        EXPECT_EQ(server.boundPort(), 0) << c.name;
    }
    // The first endpoint is untouched.
    HttpClient client(first.boundPort());
    client.send(jsonPost(c_request));
    ASSERT_TRUE(client.reply());
}

TEST(RpcServer, StopsWithConnectionsOpen) {
    auto server = std::make_unique<RpcServer>(test::makeEchoApi(), "127.0.0.1", 0);
    ASSERT_EQ(server->start_hv(), "");
    HttpClient open(server->boundPort());
    // Only a request line is sent, so the connection is open mid-request. Destroying the server
    // must still close it within 2 s.
    open.send("POST / HTTP/1.1\r\n");
    server.reset();
    EXPECT_TRUE(open.closedByServer(2s));
}

}  // namespace
}  // namespace dev::rpc
