/*
 * Tests the discovery table against real loopback UDP. The fixture runs two transports: the
 * table's own, and a peer whose port every test node is given, so each ping or findnode the table
 * sends arrives on the peer's receive channel and is never answered. Tests fill buckets with ids
 * sampled until they land in the wanted bucket. Then they check eviction and replacement order,
 * how members and boot nodes are kept, revalidation, findnode fan-out, closest-node ranking and
 * how wanted connections are spread. A fixed generator seed makes the ids the same on every run.
 */
#include "p2p/discovery/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2p/discovery/discovery_message.h"
#include "test/p2p/discovery/sm3_test_key.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using namespace std::chrono_literals;
using dev::test::LogCapture;
using testing_support::Sm3TestKey;

// Each of the 64 bytes takes the low 8 bits of one generator output, so a given seed always yields
// the same sequence of ids.
utils::bytes<64> randomId(std::mt19937& generator) {
    utils::bytes<64> id;
    for (std::size_t i = 0; i < 64; ++i) id.data()[i] = static_cast<uint8_t>(generator());
    return id;
}

// Both ports of the NodeInfo get the same value, so a test never has to know which of them the
// table sends to.
std::shared_ptr<Node> nodeAt(const utils::bytes<64>& id, uint16_t udpPort,
                             const std::string& ip = "127.0.0.1") {
    return std::make_shared<Node>(std::make_shared<NodeInfo>(id, ip, udpPort, udpPort));
}

// Turns nodes into ids so that EXPECT_EQ can compare order and content and print readable
// differences.
std::vector<utils::bytes<64>> ids(const std::vector<std::shared_ptr<Node>>& nodes) {
    std::vector<utils::bytes<64>> out;
    for (const auto& node : nodes) out.push_back(node->nodeInfo->id);
    return out;
}

// Lists, such as a bucket's entries and replacements, are copied into a vector and compared the
// same way.
std::vector<utils::bytes<64>> ids(const std::list<std::shared_ptr<Node>>& nodes) {
    return ids(std::vector<std::shared_ptr<Node>>(nodes.begin(), nodes.end()));
}

// A table on a running transport of its own, and a peer transport that
// plays every remote node, all on loopback ports chosen by the system.
class TableTest : public testing::Test {
protected:
    // Both transports must be listening and receiving before the table exists, and own takes the
    // local transport's system-chosen port. The table gets no boot nodes, so only nodes the tests
    // add are ever pinged.
    void SetUp() override {
        for (auto* udp : {&local, &peer}) {
            (*udp)->socket.start_listening();
            (*udp)->start_receiving();
        }
        own = NodeInfo(randomId(generator), "127.0.0.1", local->port(), local->port());
        table = std::make_unique<Table>(&own, std::vector<std::string>{}, local.get(), nullptr,
                                        &key, &stop);
        // With a zero interval, each doRevalidate call in these tests returns without waiting
        // after it pings.
        table->revalidateInterval = 0ms;
    }

    // The table is destroyed first, while the transport and the stop flag it points at still
    // exist.
    void TearDown() override { table.reset(); }

    // Ids whose bucket is the given one.
    std::vector<utils::bytes<64>> idsInBucket(int index, std::size_t count) {
        // Draws random ids until enough fall in the bucket, comparing bucket addresses. An index
        // that bucket(int) rejects gives nullptr and is never matched, so the loop would not end.
        std::vector<utils::bytes<64>> found;
        while (found.size() < count) {
            const auto id = randomId(generator);
            if (table->bucket(id) == table->bucket(index)) found.push_back(id);
        }
        return found;
    }

    // The next datagram the peer receives, read as a packet head.
    bool peerReceives(Message& head, std::chrono::milliseconds wait = 2000ms) {
        // The result is false on a timeout or a closed channel. A test can then tell "nothing was
        // sent" from a wrong packet.
        udp_package package;
        if (peer->receiveChannel.pop_wait_for(package, wait) !=
            boost::fibers::channel_op_status::success) {
            return false;
        }
        head = Message(package.data.get(), package.size);
        return true;
    }

    // A fixed seed, so the ids found for each bucket do not change between runs.
    std::mt19937 generator{7};
    Sm3TestKey key;
    std::atomic<bool> stop{false};
    // Port 0 lets the system pick a free loopback port for each transport.
    std::unique_ptr<UDP> local = std::make_unique<UDP>("127.0.0.1", 0);
    std::unique_ptr<UDP> peer = std::make_unique<UDP>("127.0.0.1", 0);
    NodeInfo own;
    std::unique_ptr<Table> table;
};

TEST_F(TableTest, BucketIndexOfDistance) {
    // Traced cases: every distance up to 240 shares bucket 0, and above that the index is distance
    // minus 240, so 241 gives 1, 250 gives 10 and 256 gives 16.
    const std::vector<std::pair<uint32_t, int>> cases = {{0, 0},    {1, 0},    {240, 0}, {241, 1},
                                                         {250, 10}, {255, 15}, {256, 16}};
    for (const auto& [distance, index] : cases) {
        EXPECT_EQ(Table::bucketIndexAtDistance(distance), index) << distance;
        EXPECT_EQ(table->bucketAtDistance(distance), &table->buckets[index]);
    }
    // Only indices 0 to 16 name a bucket; 17 and -1 give nullptr.
    EXPECT_EQ(table->bucket(16), &table->buckets[16]);
    EXPECT_EQ(table->bucket(17), nullptr);
    EXPECT_EQ(table->bucket(-1), nullptr);
    const auto id = randomId(generator);
    // An id's bucket is the one at the log distance between own id and it, measured with the
    // table's key.
    EXPECT_EQ(table->bucket(id),
              &table->buckets[Table::bucketIndexAtDistance(logDist(key, own.id, id))]);
}

TEST_F(TableTest, FullBucketFillsReplacementsNewestFirst) {
    // 28 ids: 16 to fill the bucket and 12 more that can only become replacements.
    const auto inBucket = idsInBucket(16, 16 + 12);
    Bucket& bucket = table->buckets[16];
    std::vector<std::shared_ptr<Node>> nodes;
    for (const auto& id : inBucket) nodes.push_back(nodeAt(id, peer->port()));
    for (const auto& node : nodes) table->addSeenNode(node, true);

    // The entries keep the order in which they were first seen.
    EXPECT_EQ(ids(bucket.entries),
              std::vector<utils::bytes<64>>(inBucket.begin(), inBucket.begin() + 16));
    // 12 candidates for 10 places: the two oldest are gone, newest first.
    std::vector<utils::bytes<64>> expected(inBucket.rbegin(), inBucket.rbegin() + 10);
    EXPECT_EQ(ids(bucket.replacements), expected);
    // inBucket[16] and [17] were the oldest two candidates and were pushed out; inBucket[27], the
    // newest, stands at the front.
    EXPECT_EQ(bucket.replacementsContainNode(inBucket[16]), -1);
    EXPECT_EQ(bucket.replacementsContainNode(inBucket[27]), 0);

    // A replacement seen again while the bucket is full stays where it is.
    table->addSeenNode(nodeAt(inBucket[20], peer->port()), true);
    EXPECT_EQ(ids(bucket.replacements), expected);

    // Once there is room, seeing it again moves it into the entries.
    bucket.deleteEntriesNode(nodes[0]);
    table->addSeenNode(nodeAt(inBucket[20], peer->port()), true);
    {
        // entriesContainNode is called under entriesMutex here, while replacementsContainNode is
        // called without it.
        std::lock_guard<std::mutex> lock(bucket.entriesMutex);
        EXPECT_EQ(bucket.entriesContainNode(inBucket[20]), 15);
    }
    EXPECT_EQ(bucket.replacementsContainNode(inBucket[20]), -1);
    EXPECT_EQ(bucket.replacements.size(), 9u);
    // The count stays 16: one entry removed, one promoted.
    EXPECT_EQ(table->nodeCount(), 16);
}

TEST_F(TableTest, BootNodesAndMembersAreKeptAgainstNewcomers) {
    // Sixteen strangers fill bucket 16; then a member, a boot node, more.
    const auto inBucket = idsInBucket(16, 16 + 2 + 17);
    const utils::bytes<64>& member = inBucket[16];
    const utils::bytes<64>& boot = inBucket[17];
    const std::vector<utils::bytes<64>> moreMembers(inBucket.begin() + 18, inBucket.end());
    std::vector<utils::bytes<64>> memberIds = moreMembers;
    memberIds.push_back(member);
    const Members members(memberIds);
    // A separate table, so that it can take a boot url and a member set without touching the
    // fixture's table.
    Table kept(&own, {NodeInfo(boot, "127.0.0.1", 30310, 30310).enode}, local.get(), nullptr, &key,
               &stop);
    kept.members = &members;
    Bucket& bucket = kept.buckets[16];
    // The bucket is filled with strangers only, in index order, so inBucket[0] is the least
    // recently seen.
    for (int i = 0; i < 16; ++i) kept.addSeenNode(nodeAt(inBucket[i], peer->port()), true);
    ASSERT_EQ(bucket.entries.size(), 16u);

    // Each takes the place of the least recently seen stranger, which waits
    // among the replacements.
    kept.addSeenNode(nodeAt(member, peer->port()), true);
    kept.addSeenNode(nodeAt(boot, 30310), true);
    std::vector<utils::bytes<64>> expected(inBucket.begin() + 2, inBucket.begin() + 16);
    expected.push_back(member);
    expected.push_back(boot);
    EXPECT_EQ(ids(bucket.entries), expected);
    EXPECT_EQ(ids(bucket.replacements), (std::vector<utils::bytes<64>>{inBucket[1], inBucket[0]}));

    // A stranger seen again, or a new one, never pushes them out.
    kept.addSeenNode(nodeAt(inBucket[0], peer->port()), true);
    EXPECT_EQ(ids(bucket.entries), expected);

    // Once the bucket holds kept nodes only, one more kept node waits too.
    for (const auto& id : moreMembers) kept.addSeenNode(nodeAt(id, peer->port()), true);
    EXPECT_EQ(bucket.entries.size(), 16u);
    for (const auto& entry : bucket.entries) EXPECT_TRUE(kept.isKept(entry->nodeInfo->id));
    EXPECT_NE(bucket.replacementsContainNode(moreMembers.back()), -1);
    {
        std::lock_guard<std::mutex> lock(bucket.entriesMutex);
        EXPECT_NE(bucket.entriesContainNode(member), -1);
        EXPECT_NE(bucket.entriesContainNode(boot), -1);
    }
}

TEST_F(TableTest, AKeptNodeTakesItsEndpointFromAStranger) {
    // found[0] and found[1] are members, found[2] and found[3] strangers, and all four are in
    // bucket 16, so clearing that bucket empties the table.
    const auto found = idsInBucket(16, 4);
    const Members members({found[0], found[1]});
    table->members = &members;
    const struct {
        const char* name;
        utils::bytes<64> holder, claimant;
        bool claimed;
    } cases[] = {
        {"stranger after stranger", found[2], found[3], false},
        {"member after stranger", found[2], found[0], true},
        {"stranger after member", found[0], found[2], false},
        {"member after member", found[0], found[1], false},
    };
    // Each case takes a fresh port, so no endpoint left from an earlier case can be claimed.
    uint16_t port = 41000;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Clears the previous case's nodes before the holder is added.
        for (auto& node : table->allNodes()) table->bucket(16)->deleteEntriesNode(node);
        ++port;
        table->addSeenNode(nodeAt(tc.holder, port), true);
        const auto claimant = nodeAt(tc.claimant, port);
        // Only a member facing a stranger wins. Afterwards the table lists the claimant alone, so
        // the stranger no longer holds the endpoint; in every other case the holder stays.
        EXPECT_EQ(table->claimEndpoint(*claimant), tc.claimed);
        if (tc.claimed) table->addSeenNode(claimant, true);
        EXPECT_EQ(ids(table->allNodes()),
                  std::vector<utils::bytes<64>>{tc.claimed ? tc.claimant : tc.holder});
    }
}

TEST_F(TableTest, NodeSeenAgainMovesBackAndKeepsItsRecord) {
    const auto inBucket = idsInBucket(16, 3);
    for (const auto& id : inBucket) table->addSeenNode(nodeAt(id, peer->port()), true);
    Bucket& bucket = table->buckets[16];
    // The front entry is inBucket[0], the first one added.
    bucket.entries.front()->setLiveChecks(2);

    // The same id from another address.
    table->addSeenNode(nodeAt(inBucket[0], 9999, "10.1.2.3"), true);
    EXPECT_EQ(ids(bucket.entries),
              (std::vector<utils::bytes<64>>{inBucket[1], inBucket[2], inBucket[0]}));
    EXPECT_EQ(bucket.entries.back()->nodeInfo->ip, "127.0.0.1");
    EXPECT_EQ(bucket.entries.back()->nodeInfo->udpPort, peer->port());
    EXPECT_EQ(bucket.entries.back()->liveChecks, 0);

    // Not seen: moves, but keeps its live checks.
    bucket.entries.front()->setLiveChecks(1);
    table->addSeenNode(nodeAt(inBucket[1], peer->port()), false);
    EXPECT_EQ(bucket.entries.back()->nodeInfo->id, inBucket[1]);
    EXPECT_EQ(bucket.entries.back()->liveChecks, 1);
}

TEST_F(TableTest, OwnIdIsNeverAddedNorABootNode) {
    // A copy of own info, so the id matches own exactly, and the table stays empty.
    table->addSeenNode(std::make_shared<Node>(std::make_shared<NodeInfo>(own)), true);
    EXPECT_EQ(table->nodeCount(), 0);

    const NodeInfo other(randomId(generator), "127.0.0.1", 30310, 30310);
    // Three urls, each with a different outcome: own enode, a valid other node, and text that does
    // not parse.
    const std::vector<std::string> urls = {own.enode, other.enode, "not a url"};
    Table withBootNodes(&own, urls, local.get(), nullptr, &key, &stop);
    // Own enode is skipped. The unparsable url still yields a second entry whose id equals a
    // default-constructed one.
    ASSERT_EQ(withBootNodes.bootNodes.size(), 2u);
    EXPECT_EQ(withBootNodes.bootNodes[0]->nodeInfo->id, other.id);
    EXPECT_EQ(withBootNodes.bootNodes[1]->nodeInfo->id, utils::bytes<64>());

    // When own info is default, the table keeps no boot nodes at all. This table is given a stop
    // flag of its own.
    const NodeInfo nobody;
    std::atomic<bool> otherStop{false};
    Table anonymous(&nobody, urls, local.get(), nullptr, &key, &otherStop);
    EXPECT_TRUE(anonymous.bootNodes.empty());
}

TEST_F(TableTest, AddedAndDroppedEventsReachTheHost) {
    utils::Channel<NodeTableEvent> events;
    std::vector<int> kinds;
    // The drain thread collects event kinds until the channel is closed. Closing and then joining
    // it before the check makes sure every event was taken.
    std::thread drain([&] {
        NodeTableEvent event;
        while (events.pop(event) == boost::fibers::channel_op_status::success) {
            kinds.push_back(event.kind);
        }
    });
    table->events = &events;
    const auto node = nodeAt(idsInBucket(16, 1)[0], peer->port());
    table->addSeenNode(node, true);
    // A second sighting of a node already in the table sends no event.
    table->addSeenNode(node, true);  // already there: no event
    // The peer never answers, so after four passes the node is dropped and the dropped event
    // follows the added one.
    for (int pass = 0; pass < 4; ++pass) table->doRevalidate();
    events.close();
    drain.join();
    EXPECT_EQ(kinds, (std::vector<int>{NodeTableEvent::added, NodeTableEvent::dropped}));
}

TEST_F(TableTest, RevalidationDropsASilentNodeAndKeepsOneThatAnswers) {
    LogCapture log;
    const auto silent = nodeAt(idsInBucket(16, 1)[0], peer->port());
    const auto answering = nodeAt(idsInBucket(15, 1)[0], peer->port());
    table->addSeenNode(silent, true);
    table->addSeenNode(answering, true);
    for (int pass = 0; pass < 4; ++pass) {
        // Seeing the answering node again before the third pass resets its live checks to 0. The 2
        // it ends with therefore come from passes 2 and 3, while the silent node, never reset, is
        // removed.
        if (pass == 2) table->addSeenNode(nodeAt(answering->nodeInfo->id, peer->port()), true);
        table->doRevalidate();
        // Each pass sends two pings to the peer's port, both carrying the local table's own enode.
        for (int ping = 0; ping < 2; ++ping) {
            Message head;
            ASSERT_TRUE(peerReceives(head));
            EXPECT_EQ(head.type, PingPacket);
            EXPECT_EQ(head.from, own.enode);
        }
    }
    EXPECT_EQ(ids(table->allNodes()), std::vector<utils::bytes<64>>{answering->nodeInfo->id});
    EXPECT_EQ(answering->liveChecks, 2);
    // The removal is logged with the local port as a prefix and the node's info string, whose
    // format the next check fixes.
    EXPECT_TRUE(log.contains(google::GLOG_INFO, std::to_string(local->port()) +
                                                    " Removed dead node, info: " + silent->info()));
    EXPECT_EQ(silent->info(), "address: 127.0.0.1:" + std::to_string(peer->port()) +
                                  ", nodeID: " + silent->nodeInfo->id.toString(false));
}

TEST_F(TableTest, EmptyTablePingsItsBootNodesAtOnce) {
    const NodeInfo first(randomId(generator), "127.0.0.1", peer->port(), peer->port());
    // The second boot node differs from the first only in its third argument, and both pings still
    // reach the peer, so the ping follows the last port given.
    const NodeInfo second(randomId(generator), "127.0.0.1", 30310, peer->port());
    Table withBootNodes(&own, {first.enode, second.enode}, local.get(), nullptr, &key, &stop);
    // With a 10s interval, returning in under 5s shows that a table with no nodes pings its boot
    // nodes without waiting first.
    withBootNodes.revalidateInterval = 10s;  // no bucket to sleep after
    const auto start = std::chrono::steady_clock::now();
    withBootNodes.doRevalidate();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    for (int ping = 0; ping < 2; ++ping) {
        Message head;
        ASSERT_TRUE(peerReceives(head));
        EXPECT_EQ(head.type, PingPacket);
    }
    // Without boot nodes nothing is sent.
    table->doRevalidate();
    Message head;
    EXPECT_FALSE(peerReceives(head, 200ms));
}

TEST_F(TableTest, FindNodeAsksTheFirstSixteenEntries) {
    // 20 nodes: 12 in bucket 16 and 8 in bucket 15.
    for (const auto& id : idsInBucket(16, 12)) table->addSeenNode(nodeAt(id, peer->port()), true);
    for (const auto& id : idsInBucket(15, 8)) table->addSeenNode(nodeAt(id, peer->port()), true);
    // The query list is the first 16 of allNodes. allNodes starts with bucket 15's first entry, so
    // it walks the buckets from the lower index up, and the query takes all 8 nodes of bucket 15
    // and 8 of bucket 16.
    const auto query = table->NodeQueryList();
    ASSERT_EQ(query.size(), 16u);
    const auto all = table->allNodes();
    EXPECT_EQ(ids(query), ids(std::vector<std::shared_ptr<Node>>(all.begin(), all.begin() + 16)));
    EXPECT_EQ(all.front()->nodeInfo->id, table->buckets[15].entries.front()->nodeInfo->id);

    // Exactly one findnode per query node: 16 arrive and no seventeenth follows within 200ms.
    table->findNode();
    for (int i = 0; i < 16; ++i) {
        Message head;
        ASSERT_TRUE(peerReceives(head));
        EXPECT_EQ(head.type, FindnodePacket);
        EXPECT_EQ(head.from, own.enode);
    }
    Message head;
    EXPECT_FALSE(peerReceives(head, 200ms));
}

TEST_F(TableTest, ClosestNodesAreLiveAndNearestFirst) {
    std::vector<std::shared_ptr<Node>> nodes;
    for (int index : {16, 15, 14}) {
        for (const auto& id : idsInBucket(index, 8)) {
            nodes.push_back(nodeAt(id, peer->port()));
            table->addSeenNode(nodes.back(), true);
        }
    }
    // Nodes 0, 5, 10, 15 and 20 get a failed live check, which leaves 19 nodes with none.
    for (std::size_t i = 0; i < nodes.size(); i += 5) nodes[i]->setLiveChecks(1);
    const auto target = randomId(generator);

    // Builds the expected answer the same way: only nodes with no failed checks, stably sorted by
    // log distance to the target so ties keep allNodes order, then cut to 16.
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (const auto& node : table->allNodes()) {
        if (node->liveChecks == 0) {
            expected.emplace_back(logDist(key, target, node->nodeInfo->id), node->nodeInfo->enode);
        }
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    expected.resize(16);
    std::vector<std::string> urls;
    for (const auto& e : expected) urls.push_back(e.second);
    EXPECT_EQ(table->findClosestNodes(target), urls);

    // Once every node has failed checks, no node qualifies and the list is empty.
    for (const auto& node : nodes) node->setLiveChecks(2);
    EXPECT_TRUE(table->findClosestNodes(target).empty());
}

TEST_F(TableTest, ClosestNodesListWhatHasProvenItselfBeforeNewcomers) {
    // Twenty newcomers, and in a bucket of their own a member, a boot node,
    // an entry proven long ago and one proven just now.
    std::vector<utils::bytes<64>> newcomers;
    // 20 newcomers spread over buckets 16, 15 and 14.
    for (auto [index, count] : {std::pair{16, 8}, {15, 8}, {14, 4}})
        for (const auto& id : idsInBucket(index, static_cast<std::size_t>(count)))
            newcomers.push_back(id);
    // Four nodes in bucket 13: the member, the boot node, one proven longer than c_longProven ago
    // and one proven just now.
    const auto others = idsInBucket(13, 4);
    const Members members({others[0]});
    Table ranked(&own, {NodeInfo(others[1], "127.0.0.1", 30311, 30311).enode}, local.get(), nullptr,
                 &key, &stop);
    ranked.members = &members;
    uint16_t port = 31000;
    for (const auto& id : newcomers) ranked.addSeenNode(nodeAt(id, port++), true);
    for (size_t i = 0; i < others.size(); ++i) {
        auto node = nodeAt(others[i], port++);
        // One second beyond c_longProven, so the check is not decided by how fast the test runs.
        if (i == 2) node->provenSince.store(Node::Clock::now() - Table::c_longProven - 1s);
        if (i == 3) node->provenSince.store(Node::Clock::now());
        ranked.addSeenNode(node, true);
    }
    ASSERT_EQ(ranked.nodeCount(), 24);
    for (int asker = 0; asker < 4; ++asker) {
        SCOPED_TRACE(asker);
        // Each asker uses a new random target, so the leaders are not explained by their distance
        // to one target.
        const auto listed = ranked.findClosestNodes(randomId(generator));
        ASSERT_EQ(listed.size(), Table::c_maxResults);
        // The three that proved themselves lead, whatever their distance;
        // the one proven just now is a newcomer still.
        std::set<utils::bytes<64>, utils::BytesLess> leading;
        // The first three urls, read back into ids, are compared as a set because the test does
        // not fix their order among themselves.
        for (size_t i = 0; i < 3; ++i) leading.insert(NodeInfo(listed[i]).id);
        EXPECT_EQ(leading,
                  (std::set<utils::bytes<64>, utils::BytesLess>{others[0], others[1], others[2]}));
    }
}

TEST_F(TableTest, WantedConnectionsSpreadRoundRobin) {
    std::array<int, 17> expected{};
    // An empty table wants nothing from any of the 17 buckets.
    EXPECT_EQ(table->nodeCountBucketWanted(11), expected);

    // With only 4 nodes in the table, the 11 wanted are not reached, and each bucket is asked for
    // all it holds.
    for (const auto& id : idsInBucket(16, 3)) table->addSeenNode(nodeAt(id, peer->port()), true);
    table->addSeenNode(nodeAt(idsInBucket(15, 1)[0], peer->port()), true);
    expected[16] = 3;
    expected[15] = 1;
    EXPECT_EQ(table->nodeCountBucketWanted(11), expected);

    // Now bucket 16 holds 16 nodes, bucket 15 holds 5 and bucket 14 holds 2.
    for (const auto& id : idsInBucket(16, 13)) table->addSeenNode(nodeAt(id, peer->port()), true);
    for (const auto& id : idsInBucket(15, 4)) table->addSeenNode(nodeAt(id, peer->port()), true);
    for (const auto& id : idsInBucket(14, 2)) table->addSeenNode(nodeAt(id, peer->port()), true);
    // Sweeps go from bucket 0 up: the fifth sweep's last count goes to 15.
    expected[16] = 4;
    expected[15] = 5;
    expected[14] = 2;
    EXPECT_EQ(table->nodeCountBucketWanted(11), expected);
    EXPECT_EQ(table->randomPickNodes().size(), 3u);
}

TEST(TableLifecycleTest, ThreadsEndPromptlyWhenTablesAreDestroyed) {
    Sm3TestKey key;
    std::mt19937 generator{11};
    const auto start = std::chrono::steady_clock::now();
    UDP udp("127.0.0.1", 0);
    udp.socket.start_listening();
    udp.start_receiving();
    // Each table is started and then destroyed after 20ms, well inside its default intervals. Five
    // of them finishing under 4s shows that destruction does not wait out those intervals.
    for (int i = 0; i < 5; ++i) {
        // A new stop flag for each table, declared before it so that it outlives it.
        std::atomic<bool> stop{false};
        const NodeInfo own(randomId(generator), "127.0.0.1", udp.port(), udp.port());
        const NodeInfo boot(randomId(generator), "127.0.0.1", 30310, udp.port());
        Table table(&own, {boot.enode}, &udp, nullptr, &key, &stop);
        table.start_work();
        table.addSeenNode(nodeAt(randomId(generator), udp.port()), true);
        std::this_thread::sleep_for(20ms);
        // Destroyed mid-sleep with the default intervals.
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace dev::p2p
