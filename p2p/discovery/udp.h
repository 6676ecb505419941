#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "p2p/discovery/message_interface.h"
#include "p2p/discovery/sock.h"
#include "utils/channel.h"

namespace dev::p2p {

// Largest datagram received or sent, in bytes.
constexpr int c_maxDatagramSize = 10240;

// One datagram: its shared bytes (one serialised packet shared by every
// destination), their count, and the sender's (received) or destination's
// (to send) dotted IPv4 address and port in host byte order.
struct udp_package {
    std::shared_ptr<uint8_t[]> data;
    int size = 0;
    std::string ip;
    uint16_t port = 0;
};

// The discovery socket and the two threads that move datagrams between it and
// the node, through two rendezvous channels:
// - receiveChannel: the receive thread pushes every received datagram (at most
//   10240 bytes, longer ones cut; empty ones dropped); one consumer, the
//   datagram handler, pops it.
// - sendChannel: any number of producers push datagrams to send; the send
//   thread pops them. A datagram over 10240 bytes is refused.
// A push blocks until the other side takes the element, so no datagram queues
// inside the node.
//
// Threads: start_receiving (or the two *_loop calls) starts them, once, from
// the owner's thread; both belong to this object. The send thread ends when
// sendChannel is closed; the receive thread ends when the socket is shut down
// or closed (EBADF), at an interrupted receive (EINTR), or when its push finds
// receiveChannel closed during destruction. The destructor closes sendChannel,
// then receiveChannel, wakes the receive thread by shutting the socket down,
// joins both threads and then closes the descriptor. Producers must not push
// into sendChannel after the transport is destroyed.
class UDP {
public:
    // A transport on a UDP sock (blocking, no descriptor yet) for the address
    // and port; port 0 lets the system choose one when it is opened.
    UDP(const std::string& ip, uint16_t port);
    ~UDP();
    UDP(const UDP&) = delete;
    UDP& operator=(const UDP&) = delete;

    // Starts the send thread, then the receive thread. Call once, after
    // socket.start_listening().
    void start_receiving();
    // Each starts one of the two threads.
    void send_data_loop();
    void receive_data_loop();

    // Queues one encoded packet as a datagram to the address and port; waits
    // for the send thread. False when sendChannel is closed.
    bool send(const SerializedMessage& packet, const std::string& ip, uint16_t port);

    // The bound port (host byte order).
    uint16_t port() const { return socket.port(); }

    sock socket;
    utils::Channel<udp_package> receiveChannel;
    utils::Channel<udp_package> sendChannel;

private:
    void receiveLoop();
    void sendLoop();

    std::atomic<bool> m_closing{false};
    std::thread m_receiveThread;
    std::thread m_sendThread;
};

}  // namespace dev::p2p
