#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>

#include "utils/hex.h"

namespace dev::rpc::test {

// One HTTP answer as read off the wire (header names in lower case).
struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// A bare client for one loopback connection; every wait is bounded.
class HttpClient {
public:
    // A receive buffer of `receiveBuffer` bytes (0: the system's) keeps an
    // unread answer in the server rather than in this socket.
    explicit HttpClient(uint16_t port, int receiveBuffer = 0) : m_socket(m_io), m_timer(m_io) {
        m_socket.open(boost::asio::ip::tcp::v4());
        if (receiveBuffer > 0)
            m_socket.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
        m_socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }

    void send(const std::string& raw) { boost::asio::write(m_socket, boost::asio::buffer(raw)); }

    // The next answer (with a Content-Length body, or none at all), or nothing
    // when none came whole within the limit.
    std::optional<HttpReply> reply(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        if (!readUntil("\r\n\r\n", deadline)) return std::nullopt;
        HttpReply answer;
        std::istream in(&m_buffer);
        std::string line;
        std::getline(in, line);
        if (line.size() < 12) return std::nullopt;
        answer.status = std::stoul(line.substr(9, 3));
        while (std::getline(in, line) && line != "\r") {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            if (!value.empty() && value.back() == '\r') value.pop_back();
            answer.headers[utils::toLowerCase(line.substr(0, colon))] = value;
        }
        // An interim answer (100 Continue) has no body.
        const auto field = answer.headers.find("content-length");
        const std::size_t length = field == answer.headers.end() ? 0 : std::stoul(field->second);
        if (!readAtLeast(length, deadline)) return std::nullopt;
        answer.body.resize(length);
        in.read(answer.body.data(), static_cast<std::streamsize>(length));
        return answer;
    }

    // True when the server closes the connection within the limit.
    bool closedByServer(std::chrono::milliseconds limit) {
        m_buffer.consume(m_buffer.size());
        boost::system::error_code result = boost::asio::error::timed_out;
        run(limit, [&](auto done) {
            m_socket.async_read_some(m_buffer.prepare(1),
                                     [&, done](boost::system::error_code ec, std::size_t) {
                                         result = ec;
                                         done();
                                     });
        });
        return result == boost::asio::error::eof || result == boost::asio::error::connection_reset;
    }

private:
    // Starts one operation and runs the context until it finishes or the
    // limit passes (then the socket is cancelled).
    template <typename Start>
    void run(std::chrono::steady_clock::duration limit, Start start) {
        m_io.restart();
        m_timer.expires_after(limit);
        m_timer.async_wait([this](boost::system::error_code ec) {
            if (!ec) m_socket.cancel();
        });
        start([this] { m_timer.cancel(); });
        m_io.run();
    }

    bool readUntil(const std::string& delimiter, std::chrono::steady_clock::time_point deadline) {
        bool ok = false;
        run(deadline - std::chrono::steady_clock::now(), [&](auto done) {
            boost::asio::async_read_until(m_socket, m_buffer, delimiter,
                                          [&, done](boost::system::error_code ec, std::size_t) {
                                              ok = !ec;
                                              done();
                                          });
        });
        return ok;
    }

    bool readAtLeast(std::size_t size, std::chrono::steady_clock::time_point deadline) {
        if (m_buffer.size() >= size) return true;
        bool ok = false;
        run(deadline - std::chrono::steady_clock::now(), [&](auto done) {
            boost::asio::async_read(m_socket, m_buffer,
                                    boost::asio::transfer_exactly(size - m_buffer.size()),
                                    [&, done](boost::system::error_code ec, std::size_t) {
                                        ok = !ec;
                                        done();
                                    });
        });
        return ok;
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::streambuf m_buffer;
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
