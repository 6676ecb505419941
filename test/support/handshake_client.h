#pragma once

// The initiator's side of the node's handshake over a connected blocking
// socket, for peers that tests and benchmarks drive by hand (see
// p2p/handshake.h for the messages). Such a peer trusts the node it dialled:
// it reads the responder's HELLO without checking it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/key_face.h"
#include "p2p/discovery/node_info.h"
#include "p2p/handshake.h"
#include "p2p/handshake_proof.h"

namespace dev::test {

// Reads exactly n bytes, waiting at most `limit` in all; false when they did
// not all come.
inline bool readExactly(int fd, uint8_t* out, size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t k = ::recv(fd, out + got, n - got, MSG_DONTWAIT);
        if (k == 0) return false;
        if (k > 0) got += static_cast<size_t>(k);
    }
    return true;
}

// Writes all n bytes to a blocking socket; false once a write failed.
inline bool writeAll(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// What came of a handshake begun by hand.
struct Initiated {
    bool acked = false;          // the node sent its ACK
    bool answered = false;       // it sent its HELLO (it took the AUTH)
    utils::bytes<64> responder;  // the id its HELLO named
};

// Sends the AUTH of `url` (whose id is the claim), reads the HELLO, answers
// its challenge signed with `signer` (the claim's own key, or another key to
// make a false claim) and reads the ACK. With `proveClaim` false it stops
// after the HELLO, holding the connection without ever proving anything.
inline Initiated initiateHandshake(int fd, const std::string& url, const crypto::KeyFace& signer,
                                   bool proveClaim = true,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Initiated result;
    sockaddr_in dialled{};
    socklen_t length = sizeof dialled;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&dialled), &length) != 0) return result;
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &dialled.sin_addr, address, sizeof address);
    p2p::HandshakeTranscript transcript;
    transcript.initiator = p2p::NodeInfo(url).id;
    transcript.initiatorUrl = url;
    transcript.responderEndpoint =
        std::string(address) + ":" + std::to_string(ntohs(dialled.sin_port));

    const auto challenge = p2p::freshChallenge();
    if (!challenge) return result;
    std::vector<uint8_t> auth{static_cast<uint8_t>(url.size() >> 8),
                              static_cast<uint8_t>(url.size() & 0xff)};
    auth.insert(auth.end(), url.begin(), url.end());
    auth.insert(auth.end(), challenge->data(), challenge->data() + challenge->size());
    if (!writeAll(fd, auth.data(), auth.size())) return result;

    uint8_t hello[p2p::Handshake::c_helloSize];
    if (!readExactly(fd, hello, sizeof hello, limit)) return result;
    result.answered = true;
    std::memcpy(result.responder.data(), hello, 64);
    if (!proveClaim) return result;
    transcript.responder = result.responder;
    p2p::Challenge theirs;
    std::memcpy(theirs.data(), hello + 64, 32);
    const auto proof =
        p2p::proveHandshake(signer, p2p::HandshakeRole::Initiator, theirs, transcript);
    if (!writeAll(fd, proof.data(), proof.size())) return result;

    uint8_t ack[p2p::Handshake::c_ackSize];
    result.acked = readExactly(fd, ack, sizeof ack, limit) && std::memcmp(ack, "ACK!", 4) == 0;
    return result;
}

}  // namespace dev::test
