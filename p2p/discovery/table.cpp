/*
 * Keeps the discovery table. Nodes heard over UDP go into buckets chosen by the log distance of
 * their id from the own id. Three threads owned by the table revalidate entries with Pings, send
 * Findnodes and pace themselves, and entries that are added or dropped reach the consumer as
 * events. Every read or change of a bucket's entries takes that bucket's entriesMutex, one bucket
 * at a time. The stop flag and m_ending end the threads, and the destructor joins them.
 */
#include "p2p/discovery/table.h"

#include <glog/logging.h>

#include <algorithm>
#include <map>
#include <random>

#include "crypto/key_face.h"
#include "p2p/discovery/discovery_message.h"

namespace dev::p2p {

Table::Table(const NodeInfo* own, const std::vector<std::string>& bootNodeUrls, UDP* udp,
             utils::Channel<NodeTableEvent>* events, const crypto::KeyFace* key,
             std::atomic<bool>* stop)
    : events(events), own(own), udp(udp), key(key), stop(stop) {
    if (own->id == utils::bytes<64>()) return;
    for (const std::string& url : bootNodeUrls) {
        auto node = std::make_shared<Node>(url);
        // A boot node with the own id is left out, since doRevalidate would otherwise ping this
        // node itself.
        if (node->nodeInfo->id != own->id) bootNodes.push_back(std::move(node));
    }
}

Table::~Table() {
    *stop = true;
    {
        // m_ending is set under m_sleepMutex, so a thread that is between its predicate test and
        // its wait cannot miss the notify_all below.
        std::lock_guard<std::mutex> lock(m_sleepMutex);
        m_ending = true;
    }
    m_wake.notify_all();
    // Each thread finishes its current pass before its join returns, so the buckets and channels
    // it touches outlive it.
    for (std::thread* thread : {&m_revalidateThread, &m_findNodeThread, &m_idleThread}) {
        if (thread->joinable()) thread->join();
    }
}

void Table::start_work() {
    loop();
    LOG(INFO) << "Started P2P networking nodeID=" << own->id.toString(false);
}

void Table::loop() {
    // Only the revalidation thread is tested, because all three threads are started together here.
    if (m_revalidateThread.joinable()) return;  // already running
    // Each pass runs at once, then the thread sleeps; all three end when the
    // stop flag is true at a test or the table is being destroyed.
    m_revalidateThread = std::thread([this] {
        while (!*stop) {
            doRevalidate();
            if (pause(revalidateInterval)) break;
        }
    });
    m_findNodeThread = std::thread([this] {
        while (!*stop) {
            findNode();
            if (pause(findNodeInterval)) break;
        }
    });
    m_idleThread = std::thread([this] {
        while (!*stop) {
            if (pause(idleInterval)) break;
        }
    });
}

bool Table::pause(Interval interval) {
    std::unique_lock<std::mutex> lock(m_sleepMutex);
    // The predicate ignores spurious wakeups, and only m_ending cuts the wait short; a stop flag
    // set elsewhere is seen only once the full interval has passed.
    m_wake.wait_for(lock, interval, [this] { return m_ending; });
    return m_ending || *stop;
}

bool Table::sendTo(const SerializedMessage& packet, const Node& node) {
    return udp->send(packet, node.nodeInfo->ip, node.nodeInfo->udpPort);
}

void Table::addSeenNode(const std::shared_ptr<Node>& node, bool seen) {
    const utils::bytes<64>& id = node->nodeInfo->id;
    if (id == own->id) return;
    Bucket* target = bucket(id);
    std::lock_guard<std::mutex> lock(target->entriesMutex);
    // Entries are matched by id alone, so the stored address and ports stay and the incoming node
    // object is discarded.
    for (auto it = target->entries.begin(); it != target->entries.end(); ++it) {
        if ((*it)->nodeInfo->id != id) continue;
        if (seen) (*it)->clearLiveChecks();
        // Moving the entry to the back keeps entries ordered from least to most recently seen;
        // doRevalidate and the full-bucket search both rely on that by reading from the front.
        target->entries.splice(target->entries.end(), target->entries, it);
        return;
    }
    // Entries never exceed c_maxEntries: a full bucket either frees one slot below or sends the
    // newcomer to the replacements.
    if (target->entries.size() >= Bucket::c_maxEntries) {
        // A kept node takes the place of the least recently seen stranger.
        auto stranger = target->entries.end();
        // Only a kept newcomer looks for a victim, and searching from the front finds the least
        // recently seen entry that is not kept.
        if (isKept(id))
            stranger = std::find_if(target->entries.begin(), target->entries.end(),
                                    [this](const auto& e) { return !isKept(e->nodeInfo->id); });
        // A newcomer that is not kept, or a full bucket holding only kept entries, leaves the
        // newcomer among the replacements with no event.
        if (stranger == target->entries.end()) {
            target->addReplacement(node);
            return;
        }
        const std::shared_ptr<Node> displaced = *stranger;
        target->entries.erase(stranger);
        // The displaced stranger is not lost: it becomes a replacement, and the consumer is told
        // it was dropped.
        target->addReplacement(displaced);
        report(NodeTableEvent::dropped, displaced);
    }
    target->addEntries(node);
    report(NodeTableEvent::added, node);
}

void Table::report(int kind, const std::shared_ptr<Node>& node) {
    // Waits, the caller still holding the bucket, until the host takes it.
    if (!*stop && events != nullptr) events->push(NodeTableEvent{kind, node});
}

bool Table::isKept(const utils::bytes<64>& id) const {
    if (members != nullptr && members->contains(id)) return true;
    return std::any_of(bootNodes.begin(), bootNodes.end(),
                       [&](const auto& boot) { return boot->nodeInfo->id == id; });
}

bool Table::ping(const std::string& ip, uint16_t port) {
    // When proofs gives no token, nothing is sent and true is returned, so doRevalidate carries on
    // as if the transport were open.
    const auto token = proofs.pinged(ip, port, EndpointProofs::Clock::now());
    // An endpoint that can never be proven is not pinged.
    return !token || ping(ip, port, *token);
}

bool Table::ping(const std::string& ip, uint16_t port, const EndpointProofs::Token& token) {
    PingMsg message;
    message.from = own->enode;
    message.token = token;
    return udp->send(message.serialized(), ip, port);
}

void Table::noteProven(const utils::bytes<64>& id) {
    Bucket* target = bucket(id);
    std::lock_guard<std::mutex> lock(target->entriesMutex);
    for (const auto& entry : target->entries) {
        if (entry->nodeInfo->id != id) continue;
        // Only the first proof is stored, and later Pongs never move it, so the c_longProven age
        // used by findClosestNodes counts from that first proof.
        if (entry->provenSince.load() == Node::Clock::time_point())
            entry->provenSince.store(Node::Clock::now());
        // An id that is not among the entries, such as a replacement or an entry dropped
        // meanwhile, is ignored.
        return;
    }
}

bool Table::claimEndpoint(const Node& node) {
    const NodeInfo& info = *node.nodeInfo;
    // other matches a different id at the same IP and UDP port; the TCP port is not compared.
    auto other = [&](const std::shared_ptr<Node>& n) {
        return n->nodeInfo->id != info.id && n->nodeInfo->udpPort == info.udpPort &&
               n->nodeInfo->ip == info.ip;
    };
    // Computed once: whether the claimant may push aside holders that are not kept.
    const bool kept = isKept(info.id);
    for (Bucket& each : buckets) {
        std::lock_guard<std::mutex> lock(each.entriesMutex);
        for (auto it = each.entries.begin(); it != each.entries.end();) {
            if (!other(*it)) {
                ++it;
                continue;
            }
            // A refusal ends the scan at once, and a kept holder blocks even a kept claimant.
            if (!kept || isKept((*it)->nodeInfo->id)) return false;
            const std::shared_ptr<Node> displaced = *it;
            // erase returns the next iterator, so no entry is skipped when one is removed.
            it = each.entries.erase(it);
            report(NodeTableEvent::dropped, displaced);
        }
        // The replacements mutex is taken while entriesMutex is still held, so here the lock order
        // is entries first, then replacements.
        std::lock_guard<std::mutex> replacementsLock(each.replacementsMutex);
        // Replacements at the endpoint are removed whether or not their ids are kept, and no event
        // is sent for them.
        each.replacements.remove_if(other);
    }
    return true;
}

std::vector<std::string> Table::findClosestNodes(const utils::bytes<64>& target) {
    // (newcomer, distance) -> URLs: what has proven itself comes first.
    std::map<std::pair<bool, uint32_t>, std::vector<std::string>> ranked;
    const auto provenBefore = Node::Clock::now() - c_longProven;
    for (Bucket& each : buckets) {
        std::lock_guard<std::mutex> lock(each.entriesMutex);
        for (const auto& entry : each.entries) {
            // An entry with a Ping unanswered since it was last heard is skipped as possibly dead.
            if (entry->liveChecks >= 1) continue;
            const auto proven = entry->provenSince.load();
            const bool newcomer = !isKept(entry->nodeInfo->id) &&
                                  (proven == Node::Clock::time_point() || proven > provenBefore);
            // The distance is measured from target, not from the own id.
            ranked[{newcomer, logDist(*key, target, entry->nodeInfo->id)}].push_back(
                entry->nodeInfo->enode);
        }
    }
    std::vector<std::string> closest;
    for (auto& group : ranked) {
        // Whole groups are appended until 16 are reached, then the surplus is cut. For example,
        // groups of 10 and 9 give 19, which is trimmed to 16 and drops the last 3 of the second
        // group.
        if (closest.size() >= c_maxResults) break;
        closest.insert(closest.end(), group.second.begin(), group.second.end());
    }
    if (closest.size() > c_maxResults) closest.resize(c_maxResults);
    return closest;
}

void Table::doRevalidate() {
    // anyEntries records whether any bucket was non-empty, which decides whether the boot nodes
    // are pinged.
    bool anyEntries = false;
    for (int index = 0; index < c_bucketCount; ++index) {
        Bucket& each = buckets[index];
        std::shared_ptr<Node> oldest;
        {
            std::lock_guard<std::mutex> lock(each.entriesMutex);
            if (each.entries.empty()) continue;
            // The front is the least recently seen entry. The lock is released before pinging and
            // sleeping.
            oldest = each.entries.front();
        }
        anyEntries = true;
        // A false result means the send channel is closed, so the remaining buckets are not
        // visited.
        if (!ping(oldest->nodeInfo->ip, oldest->nodeInfo->udpPort))
            return;  // the transport is closing
        // The count rises with each ping and is cleared only when the node is heard with seen set.
        // The fourth ping in a row without that gives 4, and the node is removed.
        if (oldest->addLiveChecks() > 3) {
            LOG(INFO) << udp->port() << " Removed dead node, info: " << oldest->info();
            each.deleteEntriesNode(oldest);
            report(NodeTableEvent::dropped, oldest);
        }
        // The pause follows only non-empty buckets, so a pass over k such buckets takes about k
        // times revalidateInterval, and the thread's loop then pauses once more.
        if (pause(revalidateInterval)) return;
    }
    if (anyEntries) return;
    // With an empty table, every boot node is pinged within the same pass to seed it; a closed
    // transport stops the loop.
    for (const auto& boot : bootNodes)
        if (!ping(boot->nodeInfo->ip, boot->nodeInfo->udpPort)) return;
}

void Table::findNode() {
    FindnodeMsg findnode;
    findnode.from = own->enode;
    const auto nodes = NodeQueryList();
    const auto now = EndpointProofs::Clock::now();
    // Every target is noted with the same time before any datagram is queued, so an early reply
    // already finds its note.
    for (const auto& node : nodes) proofs.asked(node->nodeInfo->ip, node->nodeInfo->udpPort, now);
    udpBroadcast(findnode, nodes);
}

void Table::udpBroadcast(const MessageInterface& message,
                         const std::vector<std::shared_ptr<Node>>& nodes) {
    const SerializedMessage packet = message.serialized();
    for (const auto& node : nodes) {
        // Null nodes are skipped; the first refused send ends the broadcast, and later nodes get
        // nothing.
        if (node && !sendTo(packet, *node)) return;
    }
}

std::vector<std::shared_ptr<Node>> Table::NodeQueryList() {
    std::vector<std::shared_ptr<Node>> nodes;
    for (Bucket& each : buckets) {
        std::lock_guard<std::mutex> lock(each.entriesMutex);
        for (const auto& entry : each.entries) {
            // The size test comes before each push, so the result never exceeds 16, and
            // lower-index buckets fill it first.
            if (nodes.size() >= c_maxResults) return nodes;
            nodes.push_back(entry);
        }
    }
    return nodes;
}

Bucket* Table::bucket(const utils::bytes<64>& id) {
    // Both ids are hashed by logDist. For example, digests that first differ in their top bit give
    // distance 256 and bucket 16.
    return bucketAtDistance(logDist(*key, own->id, id));
}

Bucket* Table::bucket(int index) {
    // bucketIndexAtDistance yields 0 to 16 for any distance up to 256, so only a direct index can
    // be out of range.
    return index >= 0 && index < c_bucketCount ? &buckets[index] : nullptr;
}

Bucket* Table::bucketAtDistance(uint32_t distance) {
    return bucket(bucketIndexAtDistance(distance));
}

int Table::bucketIndexAtDistance(uint32_t distance) {
    // Example: distance 256 gives 16, 241 gives 1, and 240 or 0 give 0.
    return distance <= 240 ? 0 : static_cast<int>(distance) - 240;
}

std::array<int, Table::c_bucketCount> Table::nodeCountBucketWanted(int n) {
    std::array<int, c_bucketCount> wanted{};
    std::array<std::size_t, c_bucketCount> sizes{};
    // Sizes are copied under each lock in turn, and the assignment works from those copies, so
    // buckets may change meanwhile.
    for (int index = 0; index < c_bucketCount; ++index) {
        std::lock_guard<std::mutex> lock(buckets[index].entriesMutex);
        sizes[index] = buckets[index].entries.size();
    }
    int total = 0;
    // Each level gives one more slot to every bucket holding more than level entries. Example:
    // sizes 2, 0 and 1 with n of 4 give 1, 0, 1 at level 0 and 2, 0, 1 at level 1, then stop at
    // level 2 with a total of 3, which is below n.
    for (std::size_t level = 0; total < n; ++level) {
        bool assigned = false;
        for (int index = 0; index < c_bucketCount && total < n; ++index) {
            if (sizes[index] <= level) continue;
            ++wanted[index];
            ++total;
            assigned = true;
        }
        // A level that assigns nothing means every bucket is used up, so the sum may fall short of
        // n; an n of 0 or less returns all zeros.
        if (!assigned) break;
    }
    return wanted;
}

std::vector<std::shared_ptr<Node>> Table::allNodes() {
    std::vector<std::shared_ptr<Node>> nodes;
    // One bucket is locked at a time, so the result is not a single snapshot across buckets.
    for (Bucket& each : buckets) {
        std::lock_guard<std::mutex> lock(each.entriesMutex);
        nodes.insert(nodes.end(), each.entries.begin(), each.entries.end());
    }
    return nodes;
}

int Table::nodeCount() {
    int count = 0;
    for (Bucket& each : buckets) {
        std::lock_guard<std::mutex> lock(each.entriesMutex);
        count += static_cast<int>(each.entries.size());
    }
    return count;
}

std::vector<std::shared_ptr<Node>> Table::randomPickNodes() {
    // A fresh generator is seeded from random_device on each call.
    std::mt19937 generator{std::random_device{}()};
    std::vector<std::shared_ptr<Node>> picked;
    for (Bucket& each : buckets) {
        std::lock_guard<std::mutex> lock(each.entriesMutex);
        if (each.entries.empty()) continue;
        std::uniform_int_distribution<std::size_t> choose(0, each.entries.size() - 1);
        // std::next walks the list, so the cost grows with the bucket's size.
        picked.push_back(*std::next(each.entries.begin(), choose(generator)));
    }
    return picked;
}

}  // namespace dev::p2p
