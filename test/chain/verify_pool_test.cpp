// The process's verification pool: the answer is exactly "every check
// holds", from any number of callers, before and after shutdown.

#include "chain/verify_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dev::core::test {
namespace {

TEST(ChainVerifyPoolTest, AnswerIsEveryCheckHolds) {
    VerifyPool pool(3);
    // With no checks the answer is true, and the always-false check is never called.
    EXPECT_TRUE(pool.allOf(0, [](std::size_t) { return false; }));
    for (std::size_t count : {1u, 2u, 7u, 100u, 1000u}) {
        // Atomic counters, because checks may run on several pool threads at once; each index
        // bumps only its own slot.
        std::vector<std::atomic<int>> seen(count);
        EXPECT_TRUE(pool.allOf(count, [&](std::size_t i) { return ++seen[i] > 0; })) << count;
        for (auto const& times : seen) EXPECT_EQ(times.load(), 1);  // each check exactly once
        // The failing index is tried at the first, middle and last place: for count 7 that is 0, 3
        // and 6, and for count 1 it is 0 three times.
        for (std::size_t bad : {std::size_t(0), count / 2, count - 1}) {
            EXPECT_FALSE(pool.allOf(count, [&](std::size_t i) { return i != bad; }))
                << count << " " << bad;
        }
    }
}

TEST(ChainVerifyPoolTest, ManyCallersAtOnce) {
    VerifyPool pool(2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Odd callers fail at index round (0 to 49, always below 300); even callers use
                // 1000, which no check reaches, so their answer must be true.
                std::size_t const bad = (t % 2) ? std::size_t(round) : std::size_t(1000);
                bool const answer = pool.allOf(300, [&](std::size_t i) { return i != bad; });
                if (answer != (bad >= 300)) ++wrong;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ChainVerifyPoolTest, ErrorsReachTheCallerAndShutdownKeepsWorking) {
    VerifyPool pool(2);
    EXPECT_THROW(pool.allOf(64,
                            [](std::size_t i) -> bool {
                                // A check that throws on a worker thread must surface as the same
                                // exception from allOf in the caller.
                                if (i == 40) throw std::runtime_error("bad item");
                                return true;
                            }),
                 std::runtime_error);
    pool.shutdown();
    // A second shutdown must do no harm, and allOf must still give exact answers afterwards.
    pool.shutdown();
    EXPECT_TRUE(pool.allOf(64, [](std::size_t) { return true; }));
    EXPECT_FALSE(pool.allOf(64, [](std::size_t i) { return i != 63; }));
    // A pool built with zero threads must still answer.
    EXPECT_TRUE(VerifyPool(0).allOf(5, [](std::size_t) { return true; }));
}

}  // namespace
}  // namespace dev::core::test
