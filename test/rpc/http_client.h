#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dev::rpc::test {

// A bare client for one loopback connection; every wait is bounded.
class HttpClient {
public:
    using Reply = boost::beast::http::response<boost::beast::http::string_body>;

    explicit HttpClient(uint16_t port) : m_stream(m_io) {
        m_stream.socket().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    void send(const std::string& raw) {
        boost::asio::write(m_stream.socket(), boost::asio::buffer(raw));
    }

    // The next answer, or nothing when none came whole within the limit.
    std::optional<Reply> reply(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        Reply answer;
        boost::beast::error_code failure = boost::asio::error::timed_out;
        m_stream.expires_after(limit);
        boost::beast::http::async_read(
            m_stream, m_buffer, answer,
            [&](boost::beast::error_code ec, std::size_t) { failure = ec; });
        m_io.restart();
        m_io.run();
        if (failure) return std::nullopt;
        return answer;
    }

    // True when the server closes the connection within the limit.
    bool closedByServer(std::chrono::milliseconds limit) {
        char byte;
        boost::beast::error_code result = boost::asio::error::timed_out;
        m_stream.expires_after(limit);
        m_stream.async_read_some(boost::asio::buffer(&byte, 1),
                                 [&](boost::beast::error_code ec, std::size_t) { result = ec; });
        m_io.restart();
        m_io.run();
        return result == boost::asio::error::eof || result == boost::asio::error::connection_reset;
    }

private:
    boost::asio::io_context m_io;
    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
};

// A full HTTP/1.1 request text.
inline std::string httpRequest(const std::string& method, const std::string& target,
                               const std::string& contentTypeLine, const std::string& body) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + contentTypeLine +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string jsonPost(const std::string& body) {
    return httpRequest("POST", "/", "Content-Type: application/json\r\n", body);
}

}  // namespace dev::rpc::test
