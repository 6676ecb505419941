#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/codec/codec.h"

namespace dev::p2p::test {

// An I/O context run by a thread of its own, as the host's I/O thread runs
// its context. Stopped and joined on destruction.
class IoThread {
public:
    IoThread() : m_guard(m_io.get_executor()), m_thread([this] { m_io.run(); }) {}
    ~IoThread() {
        m_guard.reset();
        m_io.stop();
        m_thread.join();
    }
    boost::asio::io_context& io() { return m_io; }
    // Runs fn on the I/O thread and waits for it.
    void run(std::function<void()> fn) {
        std::promise<void> done;
        boost::asio::post(m_io, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

// Two connected loopback sockets on the given context.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> socketPair(
    boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    return {std::move(client), std::move(server)};
}

// Pops a codec's frames on a thread of its own until the channel closes.
class FrameCollector {
public:
    explicit FrameCollector(Codec& codec)
        : m_thread([this, &codec] {
              Frame f;
              while (codec.frames.pop(f) == boost::fibers::channel_op_status::success) {
                  std::lock_guard<std::mutex> lock(m_mutex);
                  m_frames.emplace_back(reinterpret_cast<char*>(f.first.get()), f.second);
                  m_changed.notify_all();
              }
              std::lock_guard<std::mutex> lock(m_mutex);
              m_closed = true;
              m_changed.notify_all();
          }) {}
    ~FrameCollector() { m_thread.join(); }

    // Waits up to 5 s for n frames; returns what arrived.
    std::vector<std::string> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(5),
                           [&] { return m_frames.size() >= n || m_closed; });
        return m_frames;
    }
    // Waits up to `limit` for the channel to close.
    bool waitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_closed; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_frames;
    bool m_closed = false;
    std::thread m_thread;
};

}  // namespace dev::p2p::test
