/*
 * A blocking HTTP/1.1 JSON-RPC client over one loopback TCP socket. `call` writes a POST and reads
 * into `m_buffer` until the header ends, then checks for status 200. It reads the Content-Length
 * case-insensitively, keeps reading until that many body bytes are buffered, and returns them. Any
 * bytes past that body stay buffered for the next call, so calls on one connection must run one at
 * a time. `request` wraps a method and raw params in a JSON-RPC 2.0 envelope with id 1; `resultOf`
 * parses an answer and returns its "result".
 */
#pragma once

// A blocking JSON-RPC client for benchmarks that drive a running network on
// loopback.

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace dev::bench {

// One blocking keep-alive HTTP/1.1 connection to a loopback port; every read
// and write gives up after the timeout.
class Connection {
public:
    Connection(uint16_t port, std::chrono::seconds timeout) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        // Whole seconds, no microseconds; once a single recv or send waits this long it fails, and
        // `readSome` or `writeAll` throws with its errno.
        timeval limit{static_cast<time_t>(timeout.count()), 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Sends each small request at once instead of letting it wait behind an unacknowledged
        // segment.
        int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // errno is taken before `close`, which could overwrite it.
            const std::string why = std::strerror(errno);
            ::close(m_fd);
            throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + why);
        }
    }
    ~Connection() { ::close(m_fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The body of the answer to one JSON-RPC request; throws on any failure
    // or an HTTP status other than 200.
    std::string call(const std::string& body) {
        std::string request =
            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n";
        request += body;
        writeAll(request);

        std::size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) readSome();
        const std::string head = m_buffer.substr(0, end);
        // Drops the head and its 4-byte blank line; what follows is the start of the body.
        m_buffer.erase(0, end + 4);
        // Only an exact "HTTP/1.1 200" prefix passes, so an HTTP/1.0 status line also throws.
        if (head.compare(0, 12, "HTTP/1.1 200") != 0)
            throw std::runtime_error("answer " + head.substr(0, head.find('\r')));
        const std::size_t length = contentLength(head);
        while (m_buffer.size() < length) readSome();
        std::string answer = m_buffer.substr(0, length);
        m_buffer.erase(0, length);
        return answer;
    }

private:
    static std::size_t contentLength(const std::string& head) {
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // The leading "\r\n" makes the name match only at the start of a header line; 17 is that
        // prefix's length. For example, "Content-Length: 103" yields 103, because `stoul` skips
        // the space.
        const std::size_t at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) throw std::runtime_error("answer without Content-Length");
        return std::stoul(lower.substr(at + 17));
    }

    void writeAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            // With MSG_NOSIGNAL, a peer that has closed gives an EPIPE error instead of a SIGPIPE
            // that ends the process.
            const ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            sent += static_cast<std::size_t>(n);
        }
    }

    void readSome() {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n == 0) throw std::runtime_error("connection closed by the node");
        if (n < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }

    int m_fd = -1;
    std::string m_buffer;
};

inline std::string request(const std::string& method, const std::string& params) {
    // `params` is spliced in unquoted, so it must already be JSON text, such as "[2]".
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})";
}

inline Json::Value resultOf(const std::string& body) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) ||
        !root.isObject() || root.isMember("error")) {
        throw std::runtime_error("unexpected answer: " + body.substr(0, 200));
    }
    // An answer with no "result" member gives a null value.
    return root["result"];
}

}  // namespace dev::bench
