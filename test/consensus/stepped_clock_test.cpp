#include "test/support/stepped_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

// A slot ticker (absolute deadlines a second apart) and a 100 ms tick (each
// deadline from the time it wakes at), as the sealing engine runs them.
TEST(SteppedClock, StepWakesEachDeadlineInTurnAndReturnsOnceAllWaitAgain) {
    const SlotClock::TimePoint start(std::chrono::seconds(1000));
    SteppedClock clock(start);
    std::atomic<bool> stopped{false};
    const auto isStopped = [&] { return stopped.load(); };
    std::mutex mutex;
    std::vector<std::string> woken;
    const auto note = [&](const char* who) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
        std::lock_guard<std::mutex> lock(mutex);
        woken.push_back(who + std::to_string(ms.count()));
    };

    std::thread slot([&] {
        for (auto deadline = start + 1s; clock.waitUntil(deadline, isStopped); deadline += 1s)
            note("slot@");
    });
    ASSERT_TRUE(clock.awaitWaiters(1));
    std::thread tick([&] {
        while (clock.waitUntil(clock.now() + 100ms, isStopped)) note("tick@");
    });
    ASSERT_TRUE(clock.awaitWaiters(2));

    ASSERT_TRUE(clock.step(1050ms));
    EXPECT_EQ(clock.now(), start + 1050ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::vector<std::string> want{"tick@100", "tick@200",  "tick@300", "tick@400",
                                            "tick@500", "tick@600",  "tick@700", "tick@800",
                                            "tick@900", "slot@1000", "tick@1000"};
        EXPECT_EQ(woken, want);
    }

    // A deadline already passed ends the wait at once; stopping ends it with
    // false, however far off the deadline is.
    EXPECT_TRUE(clock.waitUntil(start, isStopped));
    stopped = true;
    clock.wake();
    slot.join();
    tick.join();
    EXPECT_FALSE(clock.waitUntil(start + 1h, isStopped));
    EXPECT_TRUE(clock.step(1h));
}

}  // namespace
}  // namespace dev::core::test
