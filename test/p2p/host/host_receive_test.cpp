// What a host does with what its sessions receive while a consumer of the
// node is busy: transactions that find their queue full are dropped, and
// blocks, sync packets and other sessions go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "test/p2p/host/host_fixture.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using test::eventually;
using test::TestNode;
using namespace std::chrono_literals;

std::unique_ptr<TestNode> startNode(int n) {
    auto node = std::make_unique<TestNode>(n, std::vector<std::string>{}, dev::test::freePort(),
                                           dev::test::freePort());
    node->host->start_network();
    return node;
}

// Dials `to` from `from`, waits until both hold the session and returns the
// dialling side's session, through which `from` sends to `to`.
std::shared_ptr<Session> link(TestNode& from, TestNode& to) {
    from.host->connect(std::make_shared<Node>(to.host->enode()));
    EXPECT_TRUE(eventually(
        [&] { return from.host->havePeerSession(to.id) && to.host->havePeerSession(from.id); }));
    auto session = from.host->peerSession(to.id);
    return session ? session->lock() : nullptr;
}

Session::Packet transactionPacket(int n) {
    NewTransactionMsg m;
    m.transaction = std::make_shared<core::Transaction>();
    m.transaction->data = utils::bytes<64>(std::to_string(n));
    return m.serialized();
}

Session::Packet blockPacket(uint64_t height, const utils::bytes<64>& proposer, size_t padding = 0) {
    core::Blockheader header(height, height, proposer);
    if (padding > 0) header.setExtraData(std::string(padding, 'e'));
    NewBlockMsg m;
    m.block = std::make_shared<core::Block>(header);
    return m.serialized();
}

template <typename M>
Session::Packet headerPacket(uint64_t height, const utils::bytes<64>& proposer) {
    M m;
    m.header = std::make_shared<core::Blockheader>(height, height, proposer);
    return m.serialized();
}

// The node's transaction loop is busy while a peer sends more transactions
// than the queue holds, then a block; a second peer sends a block too. Both
// blocks arrive at once, the excess transactions are dropped with a line,
// and the transactions queued reach the loop when it is free again.
TEST(HostReceive, BusyTransactionLoopHoldsBackTransactionsOnly) {
    auto a = startNode(1), b = startNode(2), c = startNode(3);
    const auto aToB = link(*a, *b);
    const auto cToB = link(*c, *b);
    ASSERT_TRUE(aToB && cToB);
    dev::test::LogCapture log;
    auto& atB = *b->collectors;
    atB.tx.hold();

    const size_t queued = b->tx.capacity();
    const size_t sent = queued + 100;
    for (size_t i = 0; i < sent; ++i) aToB->send(transactionPacket(static_cast<int>(i)));
    aToB->send(blockPacket(5, a->id));
    // Once the queue has filled up.
    std::this_thread::sleep_for(300ms);
    cToB->send(blockPacket(6, c->id));

    const auto blocks = atB.newBlock.waitFor(2, 10s);
    ASSERT_EQ(blocks.size(), 2u) << "a block waited behind the transaction queue";
    EXPECT_TRUE(log.waitFor("transaction queue full"));
    EXPECT_FALSE(aToB->ended());

    // The loop takes the one it was already waiting for, then a queue's worth.
    atB.tx.release();
    const size_t taken = queued + 1;
    const auto txs = atB.tx.waitFor(taken);
    ASSERT_EQ(txs.size(), taken);
    for (size_t i = 0; i < taken; ++i)
        ASSERT_EQ(txs[i].second->data, utils::bytes<64>(std::to_string(i))) << i;
    // With room again, the next one is taken.
    aToB->send(transactionPacket(static_cast<int>(sent)));
    EXPECT_EQ(atB.tx.waitFor(taken + 1).size(), taken + 1);
}

// The node's block loop is busy while peers send more blocks than an inbox
// may hold: each sending session stops reading once its inbox, or all of
// them together, pass their bound, the other sessions go on, and when the
// loop is free again every block arrives, each peer's in the order sent.
TEST(HostReceive, BusyBlockLoopHoldsBackTheReadingOfItsSessionsOnly) {
    constexpr size_t padding = 512 * 1024;
    const size_t packetCost = padding + 4096 + Host::c_inboxPacketCost;
    struct Case {
        const char* what;
        size_t peers;
        size_t blocksEach;
        size_t bound;
    };
    const size_t perSession = Host::c_maxInboxBytes, all = Host::c_maxInboxBytesAll;
    const std::vector<Case> cases{
        {"one session", 1, 2 * perSession / padding, perSession + packetCost},
        {"all sessions", 5, 3 * perSession / padding / 2, all + 5 * packetCost},
    };
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = startNode(n++), other = startNode(n++);
        const auto otherToB = link(*other, *b);
        std::vector<std::unique_ptr<TestNode>> peers;
        std::vector<std::shared_ptr<Session>> toB;
        for (size_t i = 0; i < c.peers; ++i) {
            peers.push_back(startNode(n++));
            toB.push_back(link(*peers.back(), *b));
            ASSERT_TRUE(toB.back());
        }
        auto& atB = *b->collectors;
        atB.newBlock.hold();
        for (size_t i = 0; i < c.blocksEach; ++i)
            for (size_t p = 0; p < c.peers; ++p)
                toB[p]->send(blockPacket(i, peers[p]->id, padding));

        ASSERT_TRUE(
            eventually([&] { return b->host->inboxBytes() > std::min(c.bound, all) / 2; }, 10s));
        // Time for whatever was still on its way.
        std::this_thread::sleep_for(500ms);
        EXPECT_LE(b->host->inboxBytes(), c.bound);
        // Another session still moves.
        otherToB->send(transactionPacket(7));
        EXPECT_EQ(atB.tx.waitFor(1).size(), 1u);

        atB.newBlock.release();
        const size_t total = c.peers * c.blocksEach;
        const auto blocks = atB.newBlock.waitFor(total, 30s);
        ASSERT_EQ(blocks.size(), total);
        std::map<Session*, uint64_t> next;
        for (const auto& [session, block] : blocks)
            EXPECT_EQ(block->getHeight(), next[session.get()]++) << "out of order";
        for (const auto& session : toB) EXPECT_FALSE(session->ended());
        EXPECT_TRUE(eventually([&] { return b->host->inboxBytes() == 0; }));
    }
}

// Host a dials host b, whose block loop is busy from then on.
class BusyBlockLoop : public ::testing::Test {
protected:
    void SetUp() override {
        a = startNode(40);
        b = startNode(41);
        aToB = link(*a, *b);
        ASSERT_TRUE(aToB);
        b->collectors->newBlock.hold();
    }

    std::unique_ptr<TestNode> a, b;
    std::shared_ptr<Session> aToB;
};

// A session closed while its reading is held leaves the host once what it
// brought has been handed on.
TEST_F(BusyBlockLoop, SessionClosedWhileHeldLeavesOnceItsInboxDrains) {
    constexpr size_t padding = 512 * 1024;
    const size_t blocks = 2 * Host::c_maxInboxBytes / padding;
    for (size_t i = 0; i < blocks; ++i) aToB->send(blockPacket(i, a->id, padding));
    ASSERT_TRUE(eventually([&] { return b->host->inboxBytes() > Host::c_maxInboxBytes; }));
    const auto bToA = b->host->peerSession(a->id)->lock();
    ASSERT_TRUE(bToA);
    bToA->close();

    b->collectors->newBlock.release();
    EXPECT_TRUE(eventually([&] { return !b->host->havePeerSession(a->id); }, 10s));
    EXPECT_TRUE(eventually([&] { return b->host->inboxBytes() == 0; }));
}

// A session ends while its packets wait for a busy block loop: the blocks
// and votes it brought are still handed on, its requests are not.
TEST_F(BusyBlockLoop, EndedSessionsRequestsAreNotHandedOn) {
    aToB->send(blockPacket(0, a->id));  // taken by the loop as it is held
    // Fill the strangers' lane of the block queue; the last one waits.
    const uint64_t waiting = BlockQueue::c_otherBlocks + 1;
    for (uint64_t i = 1; i <= waiting; ++i) aToB->send(blockPacket(i, a->id));
    aToB->send(headerPacket<GetBlockMsg>(1, a->id));
    aToB->send(headerPacket<BlockInvMsg>(1, a->id));
    RequestSyncMsg request;
    request.header = std::make_shared<core::Blockheader>(1, 1, a->id);
    aToB->send(request.serialized());
    NewVoteMsg vote;
    vote.vote = std::make_shared<core::Vote>(std::string());
    aToB->send(vote.serialized());
    aToB->send(blockPacket(waiting + 1, a->id));
    // A transaction is not queued behind them: once it is in, all is.
    auto& atB = *b->collectors;
    aToB->send(transactionPacket(1));
    ASSERT_EQ(atB.tx.waitFor(1).size(), 1u);
    aToB->close();
    ASSERT_TRUE(eventually([&] { return !b->host->havePeerSession(a->id); }));

    atB.newBlock.release();
    EXPECT_EQ(atB.newBlock.waitFor(waiting + 2).size(), waiting + 2);
    EXPECT_EQ(atB.vote.waitFor(1).size(), 1u);
    EXPECT_TRUE(atB.getBlock.waitFor(1, 300ms).empty());
    EXPECT_TRUE(atB.blockInv.waitFor(1, 10ms).empty());
    EXPECT_TRUE(atB.requestSyncs.waitFor(1, 10ms).empty());
}

}  // namespace
}  // namespace dev::p2p

namespace dev::p2p {
namespace {

// A session closed as hostile while its packets wait for the busy block
// loop: nothing it queued is handed on, not its blocks in the node's queue,
// not those and the vote still in its inbox.
TEST_F(BusyBlockLoop, HostileSessionsQueueIsDropped) {
    const uint64_t sent = BlockQueue::c_otherBlocks + 4;
    for (uint64_t i = 0; i < sent; ++i) aToB->send(blockPacket(i, a->id));
    NewVoteMsg vote;
    vote.vote = std::make_shared<core::Vote>(std::string());
    aToB->send(vote.serialized());
    auto& atB = *b->collectors;
    aToB->send(transactionPacket(1));
    ASSERT_EQ(atB.tx.waitFor(1).size(), 1u);
    const auto bToA = b->host->peerSession(a->id)->lock();
    ASSERT_TRUE(bToA);
    for (unsigned i = 1; i < Host::c_hostileBlocksBeforeClose; ++i)
        EXPECT_FALSE(b->host->strike(bToA));
    EXPECT_TRUE(b->host->strike(bToA));
    EXPECT_TRUE(bToA->hostile());

    atB.newBlock.release();
    // Only the block the loop was taking as it was held.
    EXPECT_EQ(atB.newBlock.waitFor(2, 1s).size(), 1u);
    EXPECT_TRUE(atB.vote.waitFor(1, 10ms).empty());
    EXPECT_TRUE(eventually([&] { return b->host->inboxBytes() == 0; }));
}

// Strangers' heavy blocks wait for the busy block loop; a member's block,
// sent after them, is the next one the loop takes.
TEST(HostReceive, MembersBlockGoesAheadOfStrangersHeavyBlocks) {
    auto member = startNode(50);
    auto b = std::make_unique<TestNode>(51, std::vector<std::string>{}, dev::test::freePort(),
                                        dev::test::freePort());
    b->host->setMembers(Members({member->id}));
    b->host->start_network();
    const auto memberToB = link(*member, *b);
    ASSERT_TRUE(memberToB);
    std::vector<std::unique_ptr<TestNode>> strangers;
    std::vector<std::shared_ptr<Session>> toB;
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(startNode(52 + i));
        toB.push_back(link(*strangers.back(), *b));
        ASSERT_TRUE(toB.back());
    }
    auto& atB = *b->collectors;
    atB.newBlock.hold();
    constexpr size_t heavy = 1024 * 1024;
    for (uint64_t i = 0; i < 3; ++i)
        for (auto& session : toB) session->send(blockPacket(i, session->remote.id, heavy));
    ASSERT_TRUE(eventually(
        [&] { return b->newBlock.size(BlockQueue::Lane::Others) == BlockQueue::c_otherBlocks; }));
    memberToB->send(blockPacket(1000, member->id));
    ASSERT_TRUE(eventually([&] { return b->newBlock.size(BlockQueue::Lane::Members) == 1; }));

    atB.newBlock.release();
    const auto blocks = atB.newBlock.waitFor(2);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].second->getHeight(), 1000u);
    EXPECT_TRUE(blocks[1].first->member());
    EXPECT_FALSE(blocks[0].first->member());
    // The strangers' blocks follow, none lost.
    EXPECT_EQ(atB.newBlock.waitFor(1 + 3 * toB.size(), 20s).size(), 1 + 3 * toB.size());
}

// The screen judges each block by its header before the body is read: what
// it drops never reaches the loop, and what proves its sender hostile
// closes the session at the host's count.
TEST(HostReceive, ScreenedBlocksStrikeTheirSession) {
    auto a = startNode(56);
    auto b = std::make_unique<TestNode>(57, std::vector<std::string>{}, dev::test::freePort(),
                                        dev::test::freePort());
    std::atomic<int> screened{0};
    b->host->setBlockScreen([&](const core::Blockheader& header, bool fromMember) {
        ++screened;
        EXPECT_FALSE(fromMember);
        if (header.getHeight() == 1) return Host::BlockVerdict::Take;
        if (header.getHeight() == 2) return Host::BlockVerdict::Drop;
        return Host::BlockVerdict::Hostile;
    });
    b->host->start_network();
    const auto aToB = link(*a, *b);
    ASSERT_TRUE(aToB);
    aToB->send(blockPacket(1, a->id, 64 * 1024));
    // Taken before the session is closed as hostile: after, it would be
    // dropped where it waits.
    ASSERT_EQ(b->collectors->newBlock.waitFor(1).size(), 1u);
    aToB->send(blockPacket(2, a->id));
    for (unsigned i = 0; i < Host::c_hostileBlocksBeforeClose + 2; ++i)
        aToB->send(blockPacket(3, a->id));
    aToB->send(blockPacket(1, a->id));
    EXPECT_TRUE(eventually([&] { return !b->host->havePeerSession(a->id); }, 10s));
    const auto blocks = b->collectors->newBlock.waitFor(2, 300ms);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].second->getHeight(), 1u);
    EXPECT_EQ(blocks[0].second->header->getExtraData().size(), 64u * 1024);
    EXPECT_EQ(screened.load(), 2 + static_cast<int>(Host::c_hostileBlocksBeforeClose));
}

}  // namespace
}  // namespace dev::p2p
