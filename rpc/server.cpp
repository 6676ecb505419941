#include "rpc/server.h"

#include <glog/logging.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <thread>
#include <utility>

#include "rpc/connection_roster.h"

namespace dev::rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The longest listen address taken, as other endpoints of this node family
// keep it in a 64-byte field.
constexpr std::size_t c_maxAddressLength = 63;

}  // namespace

// The I/O context, acceptor and worker thread of one server. The worker is
// started by listen() and ends when the destructor stops the context.
class RpcServer::Worker {
public:
    Worker(JsonHandler handler, HttpLimits limits)
        : m_handler(std::move(handler)),
          m_limits(limits),
          m_roster(limits.maxConnections, limits.answerMemory),
          m_acceptor(m_io),
          m_retry(m_io) {}

    ~Worker() {
        m_io.stop();
        if (m_thread.joinable()) m_thread.join();
    }

    // Opens the listening socket; on failure returns the reason and leaves
    // the worker idle.
    std::string listen(const std::string& address, uint16_t port) {
        if (address.size() > c_maxAddressLength) return "listen address longer than 63 characters";
        boost::system::error_code ec;
        tcp::endpoint endpoint;
        const auto literal = asio::ip::make_address(address, ec);
        if (!ec) {
            endpoint = tcp::endpoint(literal, port);
        } else {
            tcp::resolver resolver(m_io);
            const auto found = resolver.resolve(address, std::to_string(port), ec);
            if (ec || found.empty()) return "cannot resolve \"" + address + "\": " + ec.message();
            endpoint = found.begin()->endpoint();
        }
        m_acceptor.open(endpoint.protocol(), ec);
        if (!ec) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) m_acceptor.bind(endpoint, ec);
        if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            boost::system::error_code ignored;
            m_acceptor.close(ignored);
            return ec.message();
        }
        m_loopback = endpoint.address().is_loopback();
        m_boundPort = m_acceptor.local_endpoint(ec).port();
        accept();
        m_thread = std::thread([this] { run(); });
        return {};
    }

    bool loopback() const { return m_loopback; }
    uint16_t boundPort() const { return m_boundPort; }

private:
    void run() {
        // A failing handler must not end the endpoint; stop() ends run().
        while (!m_io.stopped()) {
            try {
                m_io.run();
            } catch (const std::exception& e) {
                LOG(ERROR) << "RPC server: " << e.what();
            }
        }
    }

    void accept() {
        m_acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors, say: try again shortly instead of spinning.
                m_retry.expires_after(std::chrono::milliseconds(100));
                m_retry.async_wait([this](boost::system::error_code waited) {
                    if (!waited) accept();
                });
                return;
            }
            if (!m_roster.makeRoom()) {
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                // Answers are single small writes: send them at once.
                boost::system::error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);
                std::make_shared<HttpConnection>(std::move(socket), m_handler, m_limits, m_roster)
                    ->start();
            }
            accept();
        });
    }

    // Connections refer to these three until the I/O context has released
    // them, so they are declared (and live) before it.
    JsonHandler m_handler;
    HttpLimits m_limits;
    ConnectionRoster m_roster;  // touched on the worker only
    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_retry;
    bool m_loopback = true;
    std::atomic<uint16_t> m_boundPort{0};
    std::thread m_thread;  // runs m_io; joined by the destructor
};

RpcServer::RpcServer(std::unique_ptr<RpcApi> api, std::string address, uint16_t port,
                     HttpLimits limits)
    : m_address(std::move(address)), m_port(port), m_api(std::move(api)) {
    RpcApi* target = m_api.get();
    m_worker = std::make_unique<Worker>(
        [target](const std::string& body) { return target->answerText(body); }, limits);
}

RpcServer::~RpcServer() {
    // Stop and join the worker before the dispatcher it calls goes away.
    m_worker.reset();
}

std::string RpcServer::start_hv() const {
    std::string failure = m_worker->listen(m_address, m_port);
    if (!failure.empty()) return failure;
    LOG(INFO) << "RPC server listening on http://" << m_address << ":" << m_port;
    if (!m_worker->loopback()) {
        LOG(WARNING) << "RPC server listens on " << m_address
                     << ", which is not a loopback address: any client that reaches it can "
                        "make this node sign transactions";
    }
    return {};
}

uint16_t RpcServer::boundPort() const {
    return m_worker->boundPort();
}

}  // namespace dev::rpc
