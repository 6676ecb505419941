#include "utils/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace dev::utils::test {
namespace {

using boost::fibers::channel_op_status;
using namespace std::chrono_literals;

// A producer waits in push while its consumer is busy; the channel closes;
// the consumer comes back to pop. The producer is told closed, and the pop
// must answer closed too, not hand out what the producer's push held.
TEST(Channel, PopAfterCloseReleasedAWaitingProducer) {
    Channel<std::shared_ptr<int>> channel;
    channel_op_status pushed = channel_op_status::success;
    std::thread producer([&] { pushed = channel.push(std::make_shared<int>(42)); });
    std::this_thread::sleep_for(100ms);
    channel.close();
    producer.join();
    EXPECT_EQ(pushed, channel_op_status::closed);
    std::shared_ptr<int> value;
    EXPECT_EQ(channel.pop(value), channel_op_status::closed);
    EXPECT_EQ(value, nullptr);
}

// Rendezvous: each push returns success only once the consumer took that
// value, in order, across threads.
TEST(Channel, PushReturnsOnceTakenInOrder) {
    Channel<int> channel;
    constexpr int c_count = 200;
    std::atomic<int> acknowledged{0};
    std::thread producer([&] {
        for (int i = 0; i < c_count; ++i) {
            ASSERT_EQ(channel.push(i), channel_op_status::success);
            acknowledged = i + 1;
        }
    });
    for (int i = 0; i < c_count; ++i) {
        int value = -1;
        ASSERT_EQ(channel.pop(value), channel_op_status::success);
        EXPECT_EQ(value, i);
        EXPECT_LE(acknowledged.load(), i + 1);
    }
    producer.join();
    // A consumer waiting on an empty channel ends on the close.
    channel_op_status popped = channel_op_status::success;
    std::thread consumer([&] {
        int value = 0;
        popped = channel.pop(value);
    });
    std::this_thread::sleep_for(50ms);
    channel.close();
    consumer.join();
    EXPECT_EQ(popped, channel_op_status::closed);
    EXPECT_EQ(channel.push(1), channel_op_status::closed);
}

// A push that succeeded is never lost: when the consumer already waits on
// another thread, the push returns before that thread runs, and a close that
// follows at once must still let the pop hand the value out.
TEST(Channel, GivenValueSurvivesAnImmediateClose) {
    for (int round = 0; round < 20; ++round) {
        Channel<std::shared_ptr<int>> channel;
        std::shared_ptr<int> value;
        channel_op_status popped = channel_op_status::closed;
        std::thread consumer([&] { popped = channel.pop(value); });
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(channel.push(std::make_shared<int>(round)), channel_op_status::success);
        channel.close();
        consumer.join();
        EXPECT_EQ(popped, channel_op_status::success);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(*value, round);
    }
}

// Between fibers of one thread the push waits until the consumer fiber ran:
// a producer that is the thread's main fiber would otherwise go on without
// ever letting it run.
TEST(Channel, SameThreadPushWaitsForTheConsumerFiber) {
    Channel<int> channel;
    int seen = -1;
    boost::fibers::fiber consumer([&] {
        int value = 0;
        if (channel.pop(value) == channel_op_status::success) seen = value;
    });
    boost::this_fiber::yield();  // the consumer now waits in pop
    ASSERT_EQ(channel.push(7), channel_op_status::success);
    EXPECT_EQ(seen, 7);
    consumer.join();
}

}  // namespace
}  // namespace dev::utils::test
