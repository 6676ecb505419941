#include "utils/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/fiber/fiber.hpp>
#include <boost/fiber/operations.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "utils/bounded_channel.h"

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

// The push helper: true only when the channel took the value; a stopping
// caller, an absent channel and a closed one push nothing and never wait.
TEST(ChannelHelpers, PushUnlessStoppingTellsWhetherTaken) {
    struct Case {
        const char* name;
        bool absent;
        bool closed;
        bool stopping;
        bool taken;
    };
    const Case cases[] = {
        {"open", false, false, false, true},
        {"stopping", false, false, true, false},
        {"closed", false, true, false, false},
        {"absent", true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Move-only values go through as they are.
        BoundedChannel<std::unique_ptr<int>> channel;
        if (c.closed) channel.close();
        EXPECT_EQ(
            pushUnlessStopping(c.absent ? nullptr : &channel, std::make_unique<int>(5), c.stopping),
            c.taken);
        channel.close();
        std::unique_ptr<int> value;
        ASSERT_EQ(popUnlessStopping(&channel, value), c.taken);
        if (c.taken) {
            EXPECT_EQ(*value, 5);
        }
    }
    // A rendezvous push is true once the consumer on another thread has it.
    Channel<int> rendezvous;
    int seen = 0;
    std::thread consumer([&] { EXPECT_TRUE(popUnlessStopping(&rendezvous, seen)); });
    EXPECT_TRUE(pushUnlessStopping(&rendezvous, 9));
    consumer.join();
    EXPECT_EQ(seen, 9);
}

// The pop helper drives a loop that ends when the channel answers closed,
// or before any pop when the caller is stopping.
TEST(ChannelHelpers, PopUnlessStoppingEndsOnCloseOrStop) {
    Channel<int> channel;
    std::thread producer([&] {
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(pushUnlessStopping(&channel, i));
        channel.close();
    });
    std::vector<int> popped;
    int value = 0;
    while (popUnlessStopping(&channel, value)) popped.push_back(value);
    producer.join();
    EXPECT_EQ(popped, (std::vector<int>{1, 2, 3}));

    // Stopping: the queued value stays for a later pop, and an empty open
    // channel does not hold the caller.
    BoundedChannel<int> queue;
    ASSERT_TRUE(pushUnlessStopping(&queue, 4));
    EXPECT_FALSE(popUnlessStopping(&queue, value, true));
    EXPECT_TRUE(popUnlessStopping(&queue, value));
    EXPECT_EQ(value, 4);
    EXPECT_FALSE(popUnlessStopping(&queue, value, true));
    EXPECT_FALSE(popUnlessStopping(static_cast<Channel<int>*>(nullptr), value));
}

}  // namespace
}  // namespace dev::utils::test
