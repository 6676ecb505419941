/*
 * Serves JSON-RPC over HTTP on one socket as a chain of asynchronous steps: wait for bytes, read
 * the head, maybe send 100 Continue, read the body, answer, write, then wait again, linger or
 * close. Each completion handler holds a shared_ptr to the connection, keeping it alive while a
 * step is pending. Every step records its stage and start time through enter(), which the roster
 * ranks by, and sets its own deadline on the stream. An answer's text is counted by the roster
 * from send until writing ends or the connection closes.
 */
#include "rpc/http_connection.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <exception>
#include <utility>

#include "rpc/connection_roster.h"

namespace dev::rpc {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

const char* const c_jsonType = "application/json";
// sizeof counts the terminating NUL, so the write subtracts one.
const char c_continue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What a client may still send after a refusal is read for this long in
// all, and until it pauses this long.
constexpr std::chrono::seconds c_lingerTime{5};
constexpr std::chrono::milliseconds c_lingerPause{500};
// Bytes read at once while waiting for a request or discarding.
constexpr std::size_t c_readSize = 4096;

// The body is a list of shared strings; a fixed answer is one piece.
HttpAnswer makeAnswer(unsigned version, http::status status, const std::string& body) {
    HttpAnswer answer{status, version};
    answer.set(http::field::content_type, c_jsonType);
    answer.body().push_back(std::make_shared<const std::string>(body));
    return answer;
}

// The path without its query part.
beast::string_view pathOf(beast::string_view target) {
    const auto query = target.find('?');
    return query == beast::string_view::npos ? target : target.substr(0, query);
}

// Expect is honoured only for HTTP/1.1 and later; version 11 is 1.1.
bool expectsContinue(const http::header<true, http::fields>& head) {
    return head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue");
}

}  // namespace

std::optional<HttpAnswer> refusalOf(const http::header<true, http::fields>& head) {
    const unsigned version = head.version();
    if (head.method() != http::verb::post) {
        return makeAnswer(version, http::status::method_not_allowed,
                          "method not allowed, only POST is supported");
    }
    // Byte for byte: no parameters, no other case, no blanks.
    if (head[http::field::content_type] != c_jsonType) {
        return makeAnswer(version, http::status::unsupported_media_type,
                          "invalid content type, only application/json is supported");
    }
    // The query is dropped first, so "/?x=1" passes and "/api" does not.
    if (pathOf(head.target()) != "/") {
        return makeAnswer(version, http::status::not_implemented, "Not Implemented");
    }
    return std::nullopt;
}

HttpAnswer answerHttp(const http::request<http::string_body>& request, const JsonHandler& handler) {
    if (auto refusal = refusalOf(request)) return std::move(*refusal);
    try {
        HttpAnswer answer{http::status::ok, request.version()};
        answer.set(http::field::content_type, c_jsonType);
        answer.body() = handler(request.body());
        return answer;
    } catch (const std::exception& e) {
        LOG(ERROR) << "JSON-RPC handler failed: " << e.what();
        return makeAnswer(request.version(), http::status::internal_server_error,
                          "Internal Server Error");
    }
}

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket, const JsonHandler& handler,
                               const HttpLimits& limits, ConnectionRoster& roster)
    : m_stream(std::move(socket)),
      m_handler(handler),
      m_limits(limits),
      m_roster(roster),
      m_since(Clock::now()) {
    m_roster.enter(this);
}

HttpConnection::~HttpConnection() {
    // Releasing before leaving keeps the roster's byte count right when the connection dies
    // mid-write.
    releaseAnswer();
    m_roster.leave(this);
}

void HttpConnection::start() {
    waitForRequest();
}

void HttpConnection::drop() {
    // Closing the stream cancels pending operations, whose handlers then see an error.
    close();
}

void HttpConnection::enter(Stage stage) {
    m_stage = stage;
    m_since = Clock::now();
}

void HttpConnection::waitForRequest() {
    enter(Stage::Waiting);
    // A fresh parser per request, so no state carries over from the last one.
    m_parser.emplace();
    m_parser->body_limit(m_limits.bodyLimit);
    // Bytes left after the previous request are parsed first, with no idle wait.
    if (m_buffer.size() > 0) {
        readHead();  // the next request has begun already
        return;
    }
    m_buffer.shrink_to_fit();  // an idle connection keeps no room for a large body
    m_stream.expires_after(std::min(m_limits.idleTimeout, m_limits.timeout));
    m_stream.async_read_some(m_buffer.prepare(c_readSize),
                             [self = shared_from_this()](beast::error_code ec, std::size_t read) {
                                 // Whatever arrived is committed even with an error, keeping the
                                 // buffer's size equal to the bytes read.
                                 self->m_buffer.commit(read);
                                 if (ec) {
                                     // Gone, idle too long, given way or the server is stopping.
                                     self->close();
                                     return;
                                 }
                                 self->readHead();
                             });
}

void HttpConnection::readHead() {
    enter(Stage::Reading);
    // The whole head must arrive within this deadline.
    m_stream.expires_after(m_limits.timeout);
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
}

void HttpConnection::onHead(beast::error_code ec) {
    if (ec) {
        refuse(ec);
        return;
    }
    const auto& head = m_parser->get();
    // A body in a coding other than chunked cannot be delimited: its bytes
    // would be read as further requests.
    if (head.count(http::field::transfer_encoding) != 0 && !m_parser->chunked()) {
        refuse(http::error::bad_transfer_encoding);
        return;
    }
    // With no Expect: 100-continue, or when the head alone ends the request, the body is read at
    // once.
    if (!expectsContinue(head) || m_parser->is_done()) {
        readBody();
        return;
    }
    if (auto refusal = refusalOf(head)) {
        // The client holds the body back and will not send it.
        refusal->keep_alive(false);
        // prepare_payload sets Content-Length from the body.
        refusal->prepare_payload();
        send(std::move(*refusal));
        return;
    }
    boost::asio::async_write(m_stream, boost::asio::buffer(c_continue, sizeof c_continue - 1),
                             [self = shared_from_this()](beast::error_code written, std::size_t) {
                                 if (written) {
                                     self->close();
                                     return;
                                 }
                                 // The deadline restarts after the interim response, so the body
                                 // gets the full timeout.
                                 self->m_stream.expires_after(self->m_limits.timeout);
                                 self->readBody();
                             });
}

void HttpConnection::readBody() {
    if (m_parser->is_done()) {
        // An empty error code means success.
        onRequest({});
        return;
    }
    http::async_read(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRequest(ec); });
}

void HttpConnection::onRequest(beast::error_code ec) {
    if (ec) {
        refuse(ec);
        return;
    }
    const auto& request = m_parser->get();
    HttpAnswer answer = answerHttp(request, m_handler);
    // The answer keeps the connection open only when the request asked for that.
    answer.keep_alive(request.keep_alive());
    answer.prepare_payload();
    m_parser.reset();  // the request body is no longer needed
    send(std::move(answer));
}

void HttpConnection::refuse(beast::error_code ec) {
    http::status status;
    std::string text;
    if (ec == http::error::body_limit) {
        status = http::status::payload_too_large;
        text = "request body too large";
    } else if (ec == http::error::header_limit) {
        status = http::status::request_header_fields_too_large;
        text = "request header too large";
    } else if (&ec.category() == &http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A malformed request: say so, then drop the connection.
        status = http::status::bad_request;
        text = "bad request";
    } else {
        // The client went away, timed out, gave way or the server is stopping.
        close();
        return;
    }
    // Fixed at 1.1, since the request's version may never have been parsed.
    HttpAnswer answer = makeAnswer(11, status, text);
    answer.keep_alive(false);
    answer.prepare_payload();
    send(std::move(answer));
}

void HttpConnection::send(HttpAnswer answer) {
    m_answer = std::move(answer);
    enter(Stage::Writing);
    // Marks that the roster counts this body, so it is released only once.
    m_holding = true;
    // Counted before writing starts; hold may drop other slow writers, never this one.
    m_roster.hold(this, m_answer.body());
    // The serializer refers to m_answer, which must stay unchanged while the serializer exists.
    m_serializer.emplace(m_answer);
    m_stream.expires_after(m_limits.timeout);
    writeSome();
}

void HttpConnection::writeSome() {
    http::async_write_some(m_stream, *m_serializer,
                           [self = shared_from_this()](beast::error_code ec, std::size_t written) {
                               self->onWritten(ec, written);
                           });
}

void HttpConnection::onWritten(beast::error_code ec, std::size_t written) {
    // Only bytes written refresh since, so a stalled writer ages in the roster's order.
    if (written > 0 && m_stage == Stage::Writing) m_since = Clock::now();
    if (!ec && !m_serializer->is_done()) {
        writeSome();
        return;
    }
    // Read before m_answer is cleared below.
    const bool keepAlive = m_answer.keep_alive();
    m_serializer.reset();
    releaseAnswer();
    m_answer = {};
    // A Closed stage here means the roster dropped the connection mid-write.
    if (ec || m_stage == Stage::Closed) {
        close();
    } else if (!keepAlive) {
        linger();
    } else {
        waitForRequest();
    }
}

void HttpConnection::linger() {
    enter(Stage::Lingering);
    m_parser.reset();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    beast::error_code ignored;
    // Only sending is shut down: the client sees the answer end while its remaining bytes are read
    // and thrown away, since closing with unread data can reset the connection before the answer
    // is read.
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_lingerEnd = Clock::now() + c_lingerTime;
    drain();
}

void HttpConnection::drain() {
    const auto left = m_lingerEnd - Clock::now();
    if (left <= Clock::duration::zero()) {
        close();
        return;
    }
    // Each read waits at most c_lingerPause: with 5 s in all and 500 ms per read, a client silent
    // for half a second ends it early.
    m_stream.expires_after(std::min<Clock::duration>(left, c_lingerPause));
    m_stream.async_read_some(m_buffer.prepare(c_readSize),
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 // Read into the unused space: nothing is kept.
                                 if (ec || self->m_stage != Stage::Lingering) {
                                     self->close();
                                     return;
                                 }
                                 self->drain();
                             });
}

void HttpConnection::releaseAnswer() {
    // Makes release idempotent across onWritten, close and the destructor.
    if (!m_holding) return;
    m_holding = false;
    m_roster.release(m_answer.body());
}

void HttpConnection::close() {
    if (m_stage == Stage::Closed) return;
    enter(Stage::Closed);
    // Releasing here lets the loop in ConnectionRoster::hold see the bytes fall after each drop.
    releaseAnswer();
    beast::error_code ignored;
    m_stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_stream.close();
}

}  // namespace dev::rpc
