// The queue of received blocks: members' first, each lane bounded on its
// own, a hostile session's blocks dropped where they wait.
#include "p2p/block_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "test/p2p/host/loopback.h"

namespace dev::p2p {
namespace {

using namespace std::chrono_literals;

class BlockQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<Session> session(bool member) {
        auto s = std::make_shared<Session>(
            std::weak_ptr<Host>(),
            std::make_shared<TCPSocket>(boost::asio::ip::tcp::socket(io.io())), NodeInfo(), false,
            0);
        s->setMember(member);
        return s;
    }
    static BlockQueue::value_type item(const std::shared_ptr<Session>& from, uint64_t height) {
        return {from, std::make_shared<core::Block>(core::Blockheader(height, height, {}))};
    }
    uint64_t popHeight() {
        BlockQueue::value_type got;
        EXPECT_EQ(queue.pop(got), boost::fibers::channel_op_status::success);
        return got.second ? got.second->getHeight() : 0;
    }

    test::IoThread io;
    BlockQueue queue;
};

// Strangers' blocks queued first wait while a member's block and one of no
// session (the node's own) go ahead; each lane keeps its order.
TEST_F(BlockQueueTest, MembersBlocksGoFirst) {
    const auto stranger = session(false), member = session(true);
    ASSERT_EQ(queue.push(item(stranger, 1)), boost::fibers::channel_op_status::success);
    ASSERT_EQ(queue.push(item(stranger, 2)), boost::fibers::channel_op_status::success);
    ASSERT_EQ(queue.push(item(member, 3)), boost::fibers::channel_op_status::success);
    ASSERT_EQ(queue.push(item(nullptr, 4)), boost::fibers::channel_op_status::success);
    const std::vector<uint64_t> order{popHeight(), popHeight(), popHeight(), popHeight()};
    EXPECT_EQ(order, (std::vector<uint64_t>{3, 4, 1, 2}));
}

// A full strangers' lane holds back the strangers only: a member's push
// still goes through, and the waiting stranger goes on once a block of its
// lane has been taken.
TEST_F(BlockQueueTest, EachLaneIsBoundedOnItsOwn) {
    const auto stranger = session(false), member = session(true);
    for (std::size_t i = 0; i < BlockQueue::c_otherBlocks; ++i)
        ASSERT_EQ(queue.push(item(stranger, 10 + i)), boost::fibers::channel_op_status::success);
    std::atomic<bool> pushed{false};
    std::thread waiting([&] {
        queue.push(item(stranger, 99));
        pushed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(pushed.load());
    for (std::size_t i = 0; i < BlockQueue::c_memberBlocks; ++i)
        ASSERT_EQ(queue.push(item(member, 100 + i)), boost::fibers::channel_op_status::success);
    EXPECT_EQ(queue.size(BlockQueue::Lane::Members), BlockQueue::c_memberBlocks);
    EXPECT_FALSE(pushed.load());

    for (std::size_t i = 0; i < BlockQueue::c_memberBlocks; ++i) EXPECT_EQ(popHeight(), 100 + i);
    EXPECT_FALSE(pushed.load()) << "taking a member's block made room for a stranger";
    EXPECT_EQ(popHeight(), 10u);
    waiting.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(queue.size(BlockQueue::Lane::Others), BlockQueue::c_otherBlocks);
}

// A session closed as hostile has what it queued dropped; another
// session's blocks and one closed plainly (a peer that restarted) stay.
TEST_F(BlockQueueTest, HostileSessionsBlocksAreDropped) {
    const auto hostile = session(true), ended = session(false), member = session(true);
    queue.push(item(hostile, 1));
    queue.push(item(ended, 2));
    queue.push(item(hostile, 3));
    queue.push(item(member, 4));
    hostile->closeAsHostile();
    ended->close();
    EXPECT_TRUE(hostile->hostile());
    EXPECT_FALSE(ended->hostile());
    EXPECT_EQ(popHeight(), 4u);
    EXPECT_EQ(popHeight(), 2u);
    EXPECT_EQ(queue.size(BlockQueue::Lane::Members), 0u);
}

// Closing wakes a producer waiting for room and a consumer waiting for a
// block; neither is given anything after.
TEST_F(BlockQueueTest, CloseReleasesWaiters) {
    const auto stranger = session(false);
    for (std::size_t i = 0; i < BlockQueue::c_otherBlocks; ++i) queue.push(item(stranger, i));
    std::thread producer([&] {
        EXPECT_EQ(queue.push(item(stranger, 9)), boost::fibers::channel_op_status::closed);
        EXPECT_FALSE(queue.waitForRoom(BlockQueue::Lane::Others));
    });
    BlockQueue empty;
    std::thread consumer([&] {
        BlockQueue::value_type got;
        EXPECT_EQ(empty.pop(got), boost::fibers::channel_op_status::closed);
    });
    std::this_thread::sleep_for(100ms);
    queue.close();
    empty.close();
    producer.join();
    consumer.join();
    BlockQueue::value_type got;
    EXPECT_EQ(queue.pop(got), boost::fibers::channel_op_status::closed);
}

}  // namespace
}  // namespace dev::p2p
