#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "p2p/discovery/node_info.h"
#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::p2p {

// One entry of the discovery table, shared by pointer between the table, the
// datagram handler and the host.
//
// Threads: liveChecks, lastConnectAttempt and provenSince are atomic (the
// revalidation thread counts pings, the datagram handler clears them and
// marks proofs, the host's I/O thread stamps connect attempts and its
// connect loop reads them). lastSeen is
// written only under the entriesMutex of the bucket that holds the node.
// nodeInfo is not changed once the node is shared.
class Node {
public:
    using Clock = std::chrono::system_clock;

    // Parses the URL into a new NodeInfo (an invalid URL gives the zero-id
    // record); no live checks; never dialled; seen now.
    explicit Node(const std::string& url);
    // A node for a record that is already parsed.
    explicit Node(std::shared_ptr<NodeInfo> info);

    // "address: " ip ":" udpPort ", nodeID: " and the id as 128 lowercase hex
    // digits.
    std::string info() const;

    // Adds 1 to liveChecks and answers the new value.
    int addLiveChecks() { return ++liveChecks; }
    void clearLiveChecks() { liveChecks = 0; }
    void setLiveChecks(int n) { liveChecks = n; }

    // A node's id: a copy of the key's 64-byte public key.
    static utils::bytes<64> calculateNodeID(const crypto::KeyFace& key);

    Clock::time_point lastSeen;
    // Revalidation pings sent since the node was last heard from.
    std::atomic<int> liveChecks{0};
    std::shared_ptr<NodeInfo> nodeInfo;
    // The epoch until a TCP connect attempt to the node completes.
    std::atomic<Clock::time_point> lastConnectAttempt{Clock::time_point()};
    // When a Pong of the node first echoed the token of this node's Ping
    // since it entered the table; the epoch until then.
    std::atomic<Clock::time_point> provenSince{Clock::time_point()};
};

}  // namespace dev::p2p
