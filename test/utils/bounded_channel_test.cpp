#include "utils/bounded_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace dev::utils {
namespace {

using boost::fibers::channel_op_status;
using namespace std::chrono_literals;

// Pushes need no consumer while there is room; a push to a full queue waits
// until half of it was taken; values come out in the order they went in.
TEST(BoundedChannel, WaitsOnlyWhenFullAndKeepsTheOrder) {
    BoundedChannel<int> channel(4);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(channel.push(i), channel_op_status::success);

    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        EXPECT_EQ(channel.push(4), channel_op_status::success);
        pushed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load());
    int value = -1;
    ASSERT_EQ(channel.pop(value), channel_op_status::success);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load()) << "woken before half of the queue was taken";
    ASSERT_EQ(channel.pop(value), channel_op_status::success);
    producer.join();
    EXPECT_TRUE(pushed.load());

    std::vector<int> rest;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(channel.pop(value), channel_op_status::success);
        rest.push_back(value);
    }
    EXPECT_EQ(rest, (std::vector<int>{2, 3, 4}));
}

// Closing wakes a producer waiting on a full queue and a consumer waiting on
// an empty one; both answer closed.
TEST(BoundedChannel, CloseReleasesBothSides) {
    BoundedChannel<int> full(1);
    ASSERT_EQ(full.push(1), channel_op_status::success);
    std::thread producer([&] { EXPECT_EQ(full.push(2), channel_op_status::closed); });
    BoundedChannel<int> empty(1);
    std::thread consumer([&] {
        int value = 0;
        EXPECT_EQ(empty.pop(value), channel_op_status::closed);
    });
    std::this_thread::sleep_for(50ms);
    full.close();
    empty.close();
    producer.join();
    consumer.join();
    EXPECT_EQ(full.push(3), channel_op_status::closed);
}

// try_push never waits: a full queue answers full and leaves the value with
// the caller, a closed one answers closed.
TEST(BoundedChannel, TryPushNeverWaits) {
    BoundedChannel<std::unique_ptr<int>> channel(2);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(channel.try_push(std::make_unique<int>(i)), channel_op_status::success);
    auto third = std::make_unique<int>(2);
    EXPECT_EQ(channel.try_push(std::move(third)), channel_op_status::full);
    ASSERT_TRUE(third);
    std::unique_ptr<int> value;
    ASSERT_EQ(channel.pop(value), channel_op_status::success);
    EXPECT_EQ(*value, 0);
    EXPECT_EQ(channel.try_push(std::move(third)), channel_op_status::success);
    channel.close();
    EXPECT_EQ(channel.try_push(std::make_unique<int>(3)), channel_op_status::closed);
    // What was queued before the close still comes out, in order.
    ASSERT_EQ(channel.pop(value), channel_op_status::success);
    EXPECT_EQ(*value, 1);
    ASSERT_EQ(channel.pop(value), channel_op_status::success);
    EXPECT_EQ(*value, 2);
    EXPECT_EQ(channel.pop(value), channel_op_status::closed);
}

// discard lets go of what was queued at once, not when the channel goes.
TEST(BoundedChannel, DiscardLetsGoOfQueuedValues) {
    BoundedChannel<std::shared_ptr<int>> channel(4);
    auto held = std::make_shared<int>(7);
    ASSERT_EQ(channel.push(held), channel_op_status::success);
    ASSERT_EQ(channel.push(held), channel_op_status::success);
    EXPECT_EQ(held.use_count(), 3);
    channel.close();
    channel.discard();
    EXPECT_EQ(held.use_count(), 1);
    std::shared_ptr<int> value;
    EXPECT_EQ(channel.pop(value), channel_op_status::closed);
}

}  // namespace
}  // namespace dev::utils
