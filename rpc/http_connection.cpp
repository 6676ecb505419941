#include "rpc/http_connection.h"

#include <glog/logging.h>

#include <boost/asio/dispatch.hpp>
#include <exception>
#include <utility>

namespace dev::rpc {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

const char* const c_jsonType = "application/json";

http::response<http::string_body> makeAnswer(unsigned version, http::status status,
                                             std::string body) {
    http::response<http::string_body> answer{status, version};
    answer.set(http::field::content_type, c_jsonType);
    answer.body() = std::move(body);
    return answer;
}

// The path without its query part.
beast::string_view pathOf(beast::string_view target) {
    const auto query = target.find('?');
    return query == beast::string_view::npos ? target : target.substr(0, query);
}

}  // namespace

http::response<http::string_body> answerHttp(const http::request<http::string_body>& request,
                                             const JsonHandler& handler) {
    const unsigned version = request.version();
    if (request.method() != http::verb::post) {
        return makeAnswer(version, http::status::method_not_allowed,
                          "method not allowed, only POST is supported");
    }
    // Byte for byte: no parameters, no other case, no blanks.
    if (request[http::field::content_type] != c_jsonType) {
        return makeAnswer(version, http::status::unsupported_media_type,
                          "invalid content type, only application/json is supported");
    }
    if (pathOf(request.target()) != "/") {
        return makeAnswer(version, http::status::not_implemented, "Not Implemented");
    }
    try {
        return makeAnswer(version, http::status::ok, handler(request.body()));
    } catch (const std::exception& e) {
        LOG(ERROR) << "JSON-RPC handler failed: " << e.what();
        return makeAnswer(version, http::status::internal_server_error, "Internal Server Error");
    }
}

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, const JsonHandler& handler,
                               const HttpLimits& limits, std::function<void()> onClose)
    : m_stream(std::move(socket)),
      m_handler(handler),
      m_limits(limits),
      m_onClose(std::move(onClose)) {}

HttpConnection::~HttpConnection() {
    if (m_onClose) m_onClose();
}

void HttpConnection::start() {
    readRequest();
}

void HttpConnection::readRequest() {
    m_parser.emplace();
    m_parser->body_limit(m_limits.bodyLimit);
    m_stream.expires_after(m_limits.timeout);
    http::async_read(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
}

void HttpConnection::onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
        sendRefusal(http::status::payload_too_large, "request body too large");
        return;
    }
    if (ec == http::error::header_limit) {
        sendRefusal(http::status::request_header_fields_too_large, "request header too large");
        return;
    }
    if (ec && &ec.category() == &http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A malformed request: say so, then drop the connection.
        sendRefusal(http::status::bad_request, "bad request");
        return;
    }
    if (ec) {
        // The client went away, timed out or the server is stopping.
        close();
        return;
    }
    const auto& request = m_parser->get();
    m_answer = answerHttp(request, m_handler);
    m_answer.keep_alive(request.keep_alive());
    m_answer.prepare_payload();
    sendAnswer(m_answer.keep_alive());
}

void HttpConnection::sendRefusal(http::status status, const std::string& text) {
    m_answer = makeAnswer(11, status, text);
    m_answer.keep_alive(false);
    m_answer.prepare_payload();
    sendAnswer(false);
}

void HttpConnection::sendAnswer(bool keepAlive) {
    m_stream.expires_after(m_limits.timeout);
    http::async_write(m_stream, m_answer,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
                          self->onWrite(ec, keepAlive);
                      });
}

void HttpConnection::onWrite(beast::error_code ec, bool keepAlive) {
    if (ec || !keepAlive) {
        close();
        return;
    }
    m_answer = {};
    readRequest();
}

void HttpConnection::close() {
    beast::error_code ignored;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_stream.socket().close(ignored);
}

}  // namespace dev::rpc
