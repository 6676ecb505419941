/*
 * Moves datagrams between one UDP socket and two channels on two threads of its own. The receive
 * thread copies each datagram, with its sender's address and port, into receiveChannel. The send
 * thread pops the packages that send pushes and writes each one to its destination. The destructor
 * sets the closing flag, closes both channels so that blocked pushes and pops return, and shuts
 * the socket down to wake recvfrom. It joins both threads and only then closes the descriptor, so
 * neither thread can use a closed descriptor.
 */
#include "p2p/discovery/udp.h"

#include <arpa/inet.h>
#include <glog/logging.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

namespace dev::p2p {

UDP::UDP(const std::string& ip, uint16_t port) : socket(true, SOCK_DGRAM, ip, port) {}

UDP::~UDP() {
    // Set first, so a receive thread woken by the shutdown below sees it and stops before pushing.
    m_closing = true;
    sendChannel.close();
    receiveChannel.close();
    socket.shutdown();
    if (m_sendThread.joinable()) m_sendThread.join();
    if (m_receiveThread.joinable()) m_receiveThread.join();
    socket.close();
}

// The send thread starts before the receive thread; a call whose thread already runs does nothing.
void UDP::start_receiving() {
    send_data_loop();
    receive_data_loop();
}

void UDP::send_data_loop() {
    // Assigning to a joinable std::thread terminates the program, so a second call must leave the
    // running thread alone.
    if (!m_sendThread.joinable()) m_sendThread = std::thread([this] { sendLoop(); });
}

void UDP::receive_data_loop() {
    if (!m_receiveThread.joinable()) m_receiveThread = std::thread([this] { receiveLoop(); });
}

void UDP::receiveLoop() {
    // Reused for every datagram; each one is then copied once at its size.
    std::vector<uint8_t> buffer(c_maxDatagramSize);
    while (!m_closing) {
        std::fill(buffer.begin(), buffer.end(), 0);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = recvfrom(socket.fd, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&from), &length);
        // Checked as soon as recvfrom returns, because during destruction the shutdown is what
        // wakes it.
        if (m_closing) break;
        if (received < 0) {
            // A closed descriptor or an interrupted call ends the loop; any other error only
            // retries.
            if (errno == EINTR || errno == EBADF) break;
            continue;  // time-out or a passing error: receive again
        }
        if (received == 0) continue;  // an empty datagram carries no packet

        // Copied at its received size, so a 300-byte datagram takes 300 bytes rather than 10240.
        udp_package package;
        package.data.reset(new uint8_t[received]);
        std::memcpy(package.data.get(), buffer.data(), static_cast<std::size_t>(received));
        package.size = static_cast<int>(received);
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        package.ip = ip;
        package.port = ntohs(from.sin_port);
        // Waits for the datagram handler; a closed channel drops the package.
        receiveChannel.push(std::move(package));
    }
}

bool UDP::send(const SerializedMessage& packet, const std::string& ip, uint16_t port) {
    udp_package package;
    package.data = packet.first;
    package.size = packet.second;
    package.ip = ip;
    package.port = port;
    // Blocks until the send thread pops the package; fails once sendChannel is closed.
    return sendChannel.push(std::move(package)) == boost::fibers::channel_op_status::success;
}

void UDP::sendLoop() {
    udp_package package;
    // pop stops succeeding once sendChannel is closed, which ends the thread.
    while (sendChannel.pop(package) == boost::fibers::channel_op_status::success) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(package.port);
        to.sin_addr.s_addr = inet_addr(package.ip.c_str());
        if (package.size > c_maxDatagramSize) {
            LOG(ERROR) << "Package Too Large, size: " << package.size;
            continue;
        }
        // A negative size, or bytes announced without data, is dropped without a log; size 0 with
        // no data passes this check.
        if (package.size < 0 || (package.size > 0 && !package.data)) continue;
        const ssize_t sent =
            sendto(socket.fd, package.data.get(), static_cast<std::size_t>(package.size), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // A failed send is logged, and the loop goes on with the next package.
        if (sent >= 0) continue;
        const int error = errno;
        LOG(ERROR) << "udp fd: " << socket.fd << ",发送失败，错误原因："
                   << std::system_category().message(error) << ", addr: " << package.ip << ":"
                   << package.port;
        std::printf("Unreadable address: %X\n", to.sin_addr.s_addr);
        std::fflush(stdout);
    }
}

}  // namespace dev::p2p
