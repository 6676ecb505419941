#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/discovery/bucket.h"
#include "p2p/discovery/endpoint_proofs.h"
#include "p2p/discovery/members.h"
#include "p2p/discovery/message_interface.h"
#include "p2p/discovery/node.h"
#include "p2p/discovery/node_info.h"
#include "p2p/discovery/udp.h"
#include "utils/channel.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::p2p {

// What the table reports to the host: a node entered a bucket's entries
// (added) or an entry was removed as dead (dropped).
struct NodeTableEvent {
    static constexpr int added = 0;
    static constexpr int dropped = 1;

    int kind = added;
    std::shared_ptr<Node> node;
};

// The Kademlia-style table of the nodes heard from over UDP: 17 buckets by
// log distance from the own id (distances up to 240 share bucket 0, 241 to
// 256 map to buckets 1 to 16), each with at most 16 entries and 10
// replacements. Boot nodes and members are kept: a newcomer never pushes one
// out, and one that finds its bucket full of others takes the place of the
// least recently seen of those.
//
// Threads: start_work starts three threads that belong to the table:
// revalidation (pings the least recently seen entry of every bucket and drops
// entries that stay silent), find-node (asks up to 16 entries for their
// neighbours) and idle (only paces itself). They push datagrams into the
// transport's sendChannel and events into `events`, and end when the stop
// flag is true at a test; their sleeps wake early when the table is destroyed.
// The destructor sets the stop flag, wakes and joins them: before destroying
// the table, keep the transport's send thread and the event consumer running
// (or close their channels), since a thread may wait in a push.
//
// Locks: each bucket's entriesMutex guards its entries, replacementsMutex its
// replacements (see Bucket). addSeenNode pushes its added event while it holds
// the bucket's entriesMutex; the revalidation pass releases it before it
// pushes or sleeps. All public methods may be called from any thread.
class Table {
public:
    using Interval = std::chrono::milliseconds;

    static constexpr int c_bucketCount = 17;
    static constexpr std::size_t c_maxResults = 16;

    // The pointers are borrowed and must outlive the table; events may be
    // null. With a non-zero own id, every boot-node URL becomes a node, in
    // order, except one with the own id (an unparsable URL stays, with a zero
    // id).
    Table(const NodeInfo* own, const std::vector<std::string>& bootNodeUrls, UDP* udp,
          utils::Channel<NodeTableEvent>* events, const crypto::KeyFace* key,
          std::atomic<bool>* stop);
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    // Starts the three threads (through loop) and writes "Started P2P
    // networking nodeID=" with the own id. Call once, after the transport runs.
    void start_work();
    void loop();

    // Records that a datagram came from node: a node already among its
    // bucket's entries moves to the back (keeping its stored record; with seen,
    // its live checks are cleared); a new node is appended while the bucket
    // has room (reporting an added event) and otherwise becomes a replacement,
    // unless it is kept and the bucket holds an entry that is not: that entry
    // becomes a replacement instead (reported as dropped). The own id is
    // never added.
    void addSeenNode(const std::shared_ptr<Node>& node, bool seen);
    // Whether a datagram from the node's address and UDP port may record it:
    // not while an entry of another id holds that endpoint (that one leaves
    // only when it fails its pings), unless the node is kept and that entry
    // is not, which then leaves. A replacement of another id at the endpoint
    // is unproven and gives way. So one endpoint holds at most one entry or
    // replacement. Call from the thread that records nodes, before
    // addSeenNode.
    bool claimEndpoint(const Node& node);
    // A boot node or a member: kept against newcomers.
    bool isKept(const utils::bytes<64>& id) const;
    // Sends a Ping to the endpoint with the token `proofs` gives it; false
    // when the transport's channel is closed.
    bool ping(const std::string& ip, uint16_t port);
    // Sends a Ping that carries `token` (a challenge of `proofs`).
    bool ping(const std::string& ip, uint16_t port, const EndpointProofs::Token& token);
    // The entry of that id proved its endpoint now, unless it had already.
    void noteProven(const utils::bytes<64>& id);

    // Up to 16 stored enode URLs of entries with no outstanding live check:
    // boot nodes, members and entries proven for c_longProven first, then
    // the others, each nearest to target first; ties keep bucket and entry
    // order. Newcomers never crowd out what has proven itself.
    std::vector<std::string> findClosestNodes(const utils::bytes<64>& target);
    static constexpr auto c_longProven = std::chrono::minutes(2);

    // One revalidation pass: pings the front entry of each non-empty bucket,
    // drops one that reached 4 unanswered pings, sleeping revalidateInterval
    // after each bucket; pings the boot nodes when every bucket is empty.
    void doRevalidate();
    // One find-node pass: a Findnode to NodeQueryList(), each noted in
    // `proofs`, so that their Neighbors are taken.
    void findNode();

    // Serialises the packet once and pushes one datagram per node, to its ip
    // and udpPort, in list order.
    void udpBroadcast(const MessageInterface& message,
                      const std::vector<std::shared_ptr<Node>>& nodes);
    // The first 16 entries over buckets 0 to 16, each front to back.
    std::vector<std::shared_ptr<Node>> NodeQueryList();

    // The bucket of a node id.
    Bucket* bucket(const utils::bytes<64>& id);
    // The bucket with that index; null outside 0 to 16.
    Bucket* bucket(int index);
    Bucket* bucketAtDistance(uint32_t distance);
    static int bucketIndexAtDistance(uint32_t distance);

    // How many of n outbound connections each bucket should get: round-robin
    // over the buckets, never more than a bucket holds.
    std::array<int, c_bucketCount> nodeCountBucketWanted(int n);

    // Every entry, bucket 0 first, each bucket front to back.
    std::vector<std::shared_ptr<Node>> allNodes();
    int nodeCount();
    // One entry chosen at random from each non-empty bucket, in bucket order.
    std::vector<std::shared_ptr<Node>> randomPickNodes();

    utils::Channel<NodeTableEvent>* events;
    Interval findNodeInterval = std::chrono::seconds(5);
    Interval idleInterval = std::chrono::seconds(15);
    Interval revalidateInterval = std::chrono::seconds(13);
    const NodeInfo* own;
    // The network's members, kept like boot nodes; may be null. Borrowed:
    // set before start_work and unchanged afterwards.
    const Members* members = nullptr;
    // The endpoints that answered this node's Pings (see EndpointProofs).
    EndpointProofs proofs;
    std::array<Bucket, c_bucketCount> buckets;
    std::vector<std::shared_ptr<Node>> bootNodes;
    UDP* udp;
    const crypto::KeyFace* key;
    std::atomic<bool>* stop;

private:
    // Sleeps for the interval or until the table is being destroyed; true
    // when the threads should end.
    bool pause(Interval interval);
    // Pushes a datagram of the packet to the node; false when the transport's
    // channel is closed.
    bool sendTo(const SerializedMessage& packet, const Node& node);
    // Pushes an event of that kind for the node unless stopping or no one
    // listens.
    void report(int kind, const std::shared_ptr<Node>& node);

    std::mutex m_sleepMutex;
    std::condition_variable m_wake;
    bool m_ending = false;  // guarded by m_sleepMutex
    std::thread m_revalidateThread;
    std::thread m_findNodeThread;
    std::thread m_idleThread;
};

}  // namespace dev::p2p
