// A running node against a peer with a key of its own: its votes are not
// taken, its blocks cost little and start no sync round, its lies about how
// far its chain reaches steer nothing, and a session that keeps sending what
// no honest node sends is closed. Honest traffic never counts against a peer.

#include "test/support/hostile_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node_fixture.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;
using dev::test::HostilePeer;
using Packets = std::vector<HostilePeer::Packet>;
using dev::test::eventually;

Ledger& ledgerOf(const std::shared_ptr<Client>& node) {
    return *node->blockchain->getLedger();
}

std::size_t count(const Packets& packets, int type) {
    std::size_t found = 0;
    for (const auto& packet : packets) found += packet.type == type ? 1 : 0;
    return found;
}

std::size_t streamRequestsIn(const Packets& packets) {
    std::size_t found = 0;
    for (const auto& packet : packets) {
        if (packet.type != RequestSyncPacket) continue;
        const p2p::RequestSyncMsg request(reinterpret_cast<const uint8_t*>(packet.bytes.data()),
                                          static_cast<int32_t>(packet.bytes.size()));
        found += request.preRequest ? 0 : 1;
    }
    return found;
}

std::shared_ptr<Vote> voteNumbered(crypto::KeyFace* key, const std::string& number) {
    auto vote = std::make_shared<Vote>(key, "");
    vote->number = number;
    vote->seal(key);
    return vote;
}

// Votes reach a plain node (member 1 of a network whose one member is
// member 0) from peers, and the node's own vote loop is asked for a vote.
// The genesis lies an hour ahead: nothing seals, nothing drains the pool.
TEST(VoteSources, ThePoolTakesMembersVotesOnly) {
    TestNetwork network(2, 1, 1, 3600);
    auto node = network.start(1);
    Pool<Vote>* pool = node->blockchain->getVotePool();
    const auto outsider = dev::test::randomKey();
    struct Row {
        const char* name;
        std::shared_ptr<Vote> vote;
        bool pooled;
    };
    const Row rows[] = {
        {"member", voteNumbered(network.keys[0].get(), std::string(64, '9')), true},
        {"outsider", std::make_shared<Vote>(outsider.get(), ""), false},
        {"outsider with a low number", voteNumbered(outsider.get(), std::string(64, '0')), false},
    };
    for (const auto& row : rows)
        ASSERT_EQ(node->vote.push({nullptr, row.vote}), boost::fibers::channel_op_status::success);
    // The plain node in sync is asked for a vote of its own.
    ASSERT_EQ(node->syncStatus.load(), SyncStatus::Synced);
    ASSERT_EQ(node->newVote.push(true), boost::fibers::channel_op_status::success);
    // One loop takes the votes in order: once the last one is pooled, the
    // others were handled.
    const auto last = voteNumbered(network.keys[0].get(), std::string(64, '8'));
    ASSERT_EQ(node->vote.push({nullptr, last}), boost::fibers::channel_op_status::success);
    ASSERT_TRUE(eventually([&] { return pool->holdsSeal(*last); }, 10s));

    for (const auto& row : rows) EXPECT_EQ(pool->holdsSeal(*row.vote), row.pooled) << row.name;
    // The member's two votes and nothing of the node's own.
    EXPECT_EQ(pool->size(), 2u);
}

TEST(VoteSources, AMemberInSyncVotes) {
    TestNetwork network(1, 1, 1, 3600);
    auto node = network.start(0);
    ASSERT_EQ(node->newVote.push(true), boost::fibers::channel_op_status::success);
    EXPECT_TRUE(eventually([&] { return node->blockchain->getVotePool()->size() == 1; }, 10s));
}

// One member seals alone in one-second slots; a hostile peer connects to it.
class HostilePeerAtASealer : public ::testing::Test {
protected:
    HostilePeerAtASealer() : network(1, 1, 1, 0) {
        node = network.start(0);
        EXPECT_TRUE(eventually([&] { return ledgerOf(node).ledgerHeight() >= 3; }, 30s));
        peer = std::make_unique<HostilePeer>(network.ports[0], freePort());
    }
    crypto::KeyFace* member() { return network.keys[0].get(); }
    uint64_t slot() { return node->blockchain->getSealEngine()->slot(); }
    // A block of the member on a parent nobody holds, in the slot now: the
    // node asks its peers for the chain below it.
    void startSyncRound() {
        ASSERT_TRUE(peer->sendBlock(peer->block(nullptr, slot(), 1000, member())));
        ASSERT_TRUE(peer->waitFor(
            [](const Packets& packets) { return count(packets, RequestSyncPacket) > 0; }, 10s));
    }
    // Stream requests (pre-requests are not) the node sent so far.
    std::size_t streamRequests() { return streamRequestsIn(peer->received(RequestSyncPacket)); }
    void answerSync(uint64_t ledgerIndex) {
        p2p::ResponseSyncMsg answer;
        answer.ledgerIndex = ledgerIndex;
        ASSERT_TRUE(peer->send(answer));
    }

    TestNetwork network;
    std::shared_ptr<Client> node;
    std::unique_ptr<HostilePeer> peer;
};

// Blocks of the peer's own key on parents nobody holds, ten a second: no
// sync round starts, the node goes on sealing, and the session is closed.
TEST_F(HostilePeerAtASealer, OrphanFloodStartsNoSyncAndEndsTheSession) {
    ASSERT_TRUE(peer->connected());
    bool syncing = false;
    for (int i = 0; i < 30 && !peer->closed(); ++i) {
        peer->sendBlock(peer->block(nullptr, slot(), 1000 + i));
        std::this_thread::sleep_for(100ms);
        syncing = syncing || node->syncStatus.load() == SyncStatus::Syncing;
    }
    EXPECT_TRUE(peer->waitClosed(10s));
    EXPECT_FALSE(syncing);
    const uint64_t height = ledgerOf(node).ledgerHeight();
    EXPECT_TRUE(eventually([&] { return ledgerOf(node).ledgerHeight() >= height + 2; }, 20s));
}

// Blocks the node holds already and the member's blocks of slots still to
// come are what an honest peer sends now and then: however many, the
// session stays, and the node goes on announcing its blocks on it.
TEST_F(HostilePeerAtASealer, HonestLateAndEarlyBlocksNeverCount) {
    ASSERT_TRUE(peer->connected());
    const auto head = ledgerOf(node).headBlock();
    ASSERT_TRUE(head);
    for (unsigned i = 0; i < 3 * Client::c_hostileBlocksBeforeClose; ++i) {
        ASSERT_TRUE(peer->sendBlock(head));
        ASSERT_TRUE(
            peer->sendBlock(peer->block(head, slot() + 100 + i, head->getIndex() + 1, member())));
    }
    const std::size_t announced = peer->received(BlockInvPacket).size();
    EXPECT_TRUE(peer->waitFor(
        [&](const Packets& packets) { return count(packets, BlockInvPacket) >= announced + 2; },
        20s));
    EXPECT_FALSE(peer->closed());
}

// The peer answers the node's sync probe with an index no slot clock allows:
// the node does not take it for a peer ahead and asks it for no stream.
TEST_F(HostilePeerAtASealer, ImpossibleSyncIndexIsIgnored) {
    ASSERT_TRUE(peer->connected());
    startSyncRound();
    answerSync(1000000000000ull);
    // A believed answer brings the stream request after one second.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(streamRequests(), 0u);
}

// The peer claims a chain a little ahead, then streams blocks of its own
// key: the node closes the session and the round ends without waiting for
// the stream to go quiet.
TEST_F(HostilePeerAtASealer, WrongStreamEndsTheSessionAndTheRound) {
    ASSERT_TRUE(peer->connected());
    startSyncRound();
    answerSync(ledgerOf(node).ledgerIndex() + 1);
    ASSERT_TRUE(
        peer->waitFor([&](const Packets& packets) { return streamRequestsIn(packets) > 0; }, 10s));
    for (int i = 0; i < 20 && !peer->closed(); ++i) {
        p2p::SyncBlockMsg message;
        message.block = peer->block(nullptr, slot(), 2000 + i);
        peer->send(message);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(peer->waitClosed(10s));
    EXPECT_TRUE(eventually([&] { return node->syncStatus.load() != SyncStatus::Syncing; }, 10s));
}

}  // namespace
}  // namespace dev::core::test
