#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rpc/rpc_message.h"
#include "rpc/shared_body.h"

namespace dev::rpc {

class ConnectionRoster;

// Bounds on what one client may make the endpoint hold or wait for.
struct HttpLimits {
    std::size_t bodyLimit = 1024 * 1024;  // larger bodies answer 413
    // A request must arrive whole (and an answer be taken) within this time
    // of the previous step, so trickling connections are dropped.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // A connection that has sent nothing of a request, since it opened or
    // since its last answer, is closed after this time (or `timeout`, when
    // shorter).
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(5)};
    // At the cap, a new connection is admitted by closing an idle one (see
    // ConnectionRoster).
    std::size_t maxConnections = 256;
    // Answer text waiting to be written, over all connections, each shared
    // piece counted once; past it the slowest readers are dropped.
    std::size_t answerMemory = 64 * 1024 * 1024;
};

// Answers the body of a POST to "/" with the text of the answer.
using JsonHandler = std::function<AnswerText(const std::string&)>;

using HttpAnswer = boost::beast::http::response<SharedBody>;

// The refusal a request head earns before its body is looked at: every
// answer carries "Content-Type: application/json"; anything but POST
// answers 405, a content type other than exactly "application/json" 415, a
// path other than "/" 501. Nothing for an acceptable head.
std::optional<HttpAnswer> refusalOf(
    const boost::beast::http::header<true, boost::beast::http::fields>& head);

// Builds the HTTP answer to one request: the refusal of its head, or 200
// with the handler's text for a POST to "/".
HttpAnswer answerHttp(const boost::beast::http::request<boost::beast::http::string_body>& request,
                      const JsonHandler& handler);

// One client connection: reads requests one after the other (keep-alive),
// answers each through answerHttp, and closes on error, timeout, an
// over-limit body or when the client asks for it. A head that asks for
// "100-continue" is answered 100 Continue when acceptable, and refused at
// once otherwise. After a refusal that closes, the connection stops sending
// and reads (and discards) what the client still sends for a short while,
// so that the client reads the refusal instead of a reset.
//
// Threads: lives on the server's I/O thread only; all its completions run
// there. The pending operation holds the connection alive.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    // What the connection is doing, for the roster's choices.
    enum class Stage {
        Waiting,    // for the first byte of a request; since: when it began waiting
        Reading,    // an unfinished request; since: its first byte
        Writing,    // an answer; since: the last byte the client took
        Lingering,  // reading what follows a refusal before closing
        Closed,
    };

    HttpConnection(boost::asio::ip::tcp::socket socket, const JsonHandler& handler,
                   const HttpLimits& limits, ConnectionRoster& roster);
    ~HttpConnection();

    void start();
    // Closes the connection at once (its pending operation then ends).
    void drop();

    Stage stage() const { return m_stage; }
    std::chrono::steady_clock::time_point since() const { return m_since; }

private:
    void enter(Stage stage);
    void waitForRequest();
    void readHead();
    void onHead(boost::beast::error_code ec);
    void readBody();
    void onRequest(boost::beast::error_code ec);
    void refuse(boost::beast::error_code ec);
    void send(HttpAnswer answer);
    void writeSome();
    void onWritten(boost::beast::error_code ec, std::size_t written);
    void linger();
    void drain();
    void releaseAnswer();
    void close();

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    HttpAnswer m_answer;
    std::optional<boost::beast::http::serializer<false, SharedBody>> m_serializer;
    bool m_holding = false;  // m_answer is counted by the roster
    const JsonHandler& m_handler;
    const HttpLimits& m_limits;
    ConnectionRoster& m_roster;
    Stage m_stage = Stage::Waiting;
    std::chrono::steady_clock::time_point m_since;
    std::chrono::steady_clock::time_point m_lingerEnd;
};

}  // namespace dev::rpc
