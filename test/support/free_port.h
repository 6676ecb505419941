#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem/operations.hpp>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace dev::test {

// Loopback ports for tests and benchmarks that start nodes, reserved for the
// rest of the process so that no other test process (ctest runs many at
// once) and no later call here is handed the same number, even while the
// test's node is stopped between runs. A port is reserved by a write lock on
// its byte in one file shared by every process; the kernel drops the locks
// when the process ends, however it ends. Thread-safe.
class PortReservations {
public:
    // The reservations of this process, on the file every process shares.
    static PortReservations& instance() {
        static PortReservations reservations(defaultLockFile());
        return reservations;
    }

    // Reservations on the bytes of `lockFile`; each object holds its own
    // locks, apart from every other object and process.
    explicit PortReservations(const boost::filesystem::path& lockFile) {
        // The file is shared by every user's tests on the machine: readable
        // and writable by all, so that a lock is always possible.
        m_fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (m_fd < 0) throw std::runtime_error("cannot open " + lockFile.string());
        fchmod(m_fd, 0666);  // fails harmlessly when another user made it
    }
    // Closing the descriptor drops every lock it holds, as the end of the
    // process does.
    ~PortReservations() { close(m_fd); }
    PortReservations(const PortReservations&) = delete;
    PortReservations& operator=(const PortReservations&) = delete;

    // Reserves `port` when no process holds it and it is free for TCP on
    // loopback and for UDP on every address (nodes bind both on one number).
    bool tryReserve(uint16_t port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (port == 0 || m_held.count(port) || !lockByte(port)) return false;
        if (!bindable(port)) {
            unlockByte(port);
            return false;
        }
        m_held.insert(port);
        return true;
    }

    // A port the kernel offers as free now, reserved.
    uint16_t reserve() {
        for (int attempt = 0; attempt < c_attempts; ++attempt) {
            const uint16_t port = kernelPort();
            if (tryReserve(port)) return port;
        }
        throw std::runtime_error("no free port to reserve");
    }

    // The first of `count` consecutive ports, all reserved.
    uint16_t reserveRun(int count) {
        for (int attempt = 0; attempt < c_attempts; ++attempt) {
            const uint16_t first = reserve();
            if (first > 65535 - count) {
                release(first);
                continue;
            }
            int got = 1;
            while (got < count && tryReserve(static_cast<uint16_t>(first + got))) ++got;
            if (got == count) return first;
            for (int i = 0; i < got; ++i) release(static_cast<uint16_t>(first + i));
        }
        throw std::runtime_error("no free port run to reserve");
    }

    // Gives a port back early (a run that could not be completed).
    void release(uint16_t port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_held.erase(port)) unlockByte(port);
    }

    // The file whose bytes stand for the ports.
    static boost::filesystem::path defaultLockFile() {
        return boost::filesystem::temp_directory_path() / "korvalith-test-ports.lock";
    }

private:
    static constexpr int c_attempts = 1000;

    // Open-file-description locks belong to this descriptor, not to the
    // process, so nothing else in the process that opens the file drops them.
    bool lockByte(uint16_t port) { return setLock(port, F_WRLCK); }
    void unlockByte(uint16_t port) { setLock(port, F_UNLCK); }
    bool setLock(uint16_t port, short type) {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = port;
        range.l_len = 1;
        return fcntl(m_fd, F_OFD_SETLK, &range) == 0;
    }

    static uint16_t kernelPort() {
        using namespace boost::asio;
        io_context io;
        ip::tcp::acceptor tcp(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
        return tcp.local_endpoint().port();
    }

    static bool bindable(uint16_t port) {
        using namespace boost::asio;
        io_context io;
        boost::system::error_code ec;
        ip::tcp::acceptor tcp(io);
        tcp.open(ip::tcp::v4(), ec);
        if (!ec) tcp.bind(ip::tcp::endpoint(ip::address_v4::loopback(), port), ec);
        ip::udp::socket udp(io);
        if (!ec) udp.open(ip::udp::v4(), ec);
        if (!ec) udp.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
        return !ec;
    }

    std::mutex m_mutex;
    std::set<uint16_t> m_held;
    int m_fd = -1;
};

// A loopback port free for both TCP and UDP, reserved for the process.
inline uint16_t freePort() {
    return PortReservations::instance().reserve();
}

// The first of `count` consecutive such ports.
inline uint16_t freePortRun(int count) {
    return PortReservations::instance().reserveRun(count);
}

}  // namespace dev::test
