/*
 * Tests ClockSkew, which is given how far each block arrived from its slot's start and reports
 * whether this node's clock looks behind or ahead. observe takes the arrival offset, the arrival
 * time and a place for the offset it reports, and returns a verdict. Each case builds a fresh
 * watch against a four-second slot.
 */
#include "consensus/clock_skew.h"

#include <gtest/gtest.h>

#include <vector>

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;
using Verdict = ClockSkew::Verdict;
using Clock = std::chrono::steady_clock;

// Arrivals against a four-second slot: what the watch says after them.
TEST(ClockSkew, WarnsWhenEveryRecentBlockAgrees) {
    struct Row {
        const char* name;
        std::vector<std::chrono::milliseconds> arrivals;
        Verdict verdict;
        std::chrono::milliseconds offset;
    };
    // Seven early arrivals give None where eight give Behind, and one on-time block among eight
    // early ones also gives None. The late row reports 2500 ms, the middle of its eight values,
    // not their 2525 ms mean.
    const std::vector<Row> rows = {
        {"on time", std::vector<std::chrono::milliseconds>(8, 300ms), Verdict::None, 0ms},
        {"two seconds early", std::vector<std::chrono::milliseconds>(8, -1900ms), Verdict::Behind,
         -1900ms},
        {"too few blocks", std::vector<std::chrono::milliseconds>(7, -1900ms), Verdict::None, 0ms},
        {"one on time among early ones",
         {-1900ms, -1800ms, -2000ms, 100ms, -1900ms, -1900ms, -1700ms, -1900ms},
         Verdict::None,
         0ms},
        {"half a slot late",
         {2500ms, 2100ms, 3000ms, 2600ms, 2400ms, 2200ms, 2900ms, 2500ms},
         Verdict::Ahead,
         2500ms},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ClockSkew watch(4000ms);
        Verdict last = Verdict::None;
        std::chrono::milliseconds offset{0};
        // Only the verdict after the last arrival is kept.
        for (auto arrival : row.arrivals) last = watch.observe(arrival, Clock::now(), &offset);
        EXPECT_EQ(last, row.verdict);
        if (row.verdict != Verdict::None) {
            EXPECT_EQ(offset, row.offset);
        }
    }
}

TEST(ClockSkew, WarnsAgainOnlyAfterAQuietTime) {
    ClockSkew watch(4000ms);
    const auto start = Clock::now();
    std::chrono::milliseconds offset{0};
    int warnings = 0;
    // Arrivals are 4 s apart, so the 8th block (i = 7) comes at 28 s and the 23rd (i = 22) at 88
    // s.
    for (int i = 0; i < 30; ++i)
        warnings += watch.observe(-2000ms, start + i * 4s, &offset) != Verdict::None;
    // The 8th block and the 23rd, 60 s later: two lines for 30 blocks.
    EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace dev::core::test
