#include "utils/log_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace dev::utils {
namespace {

TEST(LogLimiterTest, FirstFewPerSecondPassThenTheCountOfTheRest) {
    LogLimiter limiter;
    uint64_t leftOut = 0;
    for (unsigned i = 0; i < LogLimiter::c_perSecond; ++i) {
        EXPECT_TRUE(limiter.pass("flood", &leftOut));
        EXPECT_EQ(leftOut, 0u);
    }
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.pass("flood", &leftOut));
    // Another kind, as another peer's, is not held back by the flood.
    EXPECT_TRUE(limiter.pass("quiet", &leftOut));
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_TRUE(limiter.pass("flood", &leftOut));
    EXPECT_EQ(leftOut, 1000u);
    EXPECT_TRUE(limiter.pass("flood", &leftOut));
    EXPECT_EQ(leftOut, 0u);
}

TEST(LogLimiterTest, ManyKindsStayBounded) {
    LogLimiter limiter;
    uint64_t leftOut = 0;
    // Past the bound, new kinds share one window: the flood of made-up
    // kinds is limited like one kind.
    int passed = 0;
    for (size_t i = 0; i < LogLimiter::c_maxKinds + 100; ++i)
        passed += limiter.pass("peer " + std::to_string(i), &leftOut);
    EXPECT_EQ(passed, static_cast<int>(LogLimiter::c_maxKinds + LogLimiter::c_perSecond));
}

}  // namespace
}  // namespace dev::utils
