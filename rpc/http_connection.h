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

namespace dev::rpc {

// Bounds on what one client may make the endpoint hold or wait for.
struct HttpLimits {
    std::size_t bodyLimit = 1024 * 1024;  // larger bodies answer 413
    // A request must arrive whole (and an answer be taken) within this time
    // of the previous step, so idle and trickling connections are dropped.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    std::size_t maxConnections = 256;  // further connections are closed at once
};

// Answers the body of a POST to "/" with the text of the answer.
using JsonHandler = std::function<std::string(const std::string&)>;

// Builds the HTTP answer to one request: every answer carries
// "Content-Type: application/json"; anything but POST answers 405, a content
// type other than exactly "application/json" 415, a POST to a path other than
// "/" 501, and a POST to "/" 200 with the handler's text.
boost::beast::http::response<boost::beast::http::string_body> answerHttp(
    const boost::beast::http::request<boost::beast::http::string_body>& request,
    const JsonHandler& handler);

// One client connection: reads requests one after the other (keep-alive),
// answers each through answerHttp, and closes on error, timeout, an
// over-limit body or when the client asks for it.
//
// Threads: lives on the server's I/O thread only; all its completions run
// there. The pending operation holds the connection alive.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, const JsonHandler& handler,
                   const HttpLimits& limits, std::function<void()> onClose);
    ~HttpConnection();

    void start();

private:
    void readRequest();
    void onRead(boost::beast::error_code ec);
    void sendAnswer(bool keepAlive);
    void onWrite(boost::beast::error_code ec, bool keepAlive);
    void sendRefusal(boost::beast::http::status status, const std::string& text);
    void close();

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    boost::beast::http::response<boost::beast::http::string_body> m_answer;
    const JsonHandler& m_handler;
    const HttpLimits& m_limits;
    std::function<void()> m_onClose;
};

}  // namespace dev::rpc
