/*
 * Tests the shared rando object and the static Rando::fill_random. Hex strings carry one lowercase
 * digit per four bits, rounded down, and 256-bit ones come out distinct and use every digit.
 * Integer ranges include both ends, filling writes exactly the given length, and all of these run
 * from several threads at once.
 */
#include "utils/rando.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace dev::utils {
namespace {

// True for an empty string too, which the zero-digit cases rely on.
bool isLowerHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(RandoTest, HexStringLengths) {
    // Digits are bits divided by four, rounded down: 7 gives 1, 3 gives 0, and negatives give
    // none.
    const std::pair<int, std::size_t> cases[] = {{-8, 0}, {0, 0}, {3, 0},   {4, 1},
                                                 {7, 1},  {8, 2}, {256, 64}};
    for (const auto& [bits, digits] : cases) {
        const std::string text = rando.generateRandomHexString(bits);
        EXPECT_EQ(text.size(), digits) << bits;
        EXPECT_TRUE(isLowerHex(text)) << text;
    }
    std::set<std::string> seen;
    std::set<char> digits;
    for (int i = 0; i < 100; ++i) {
        const std::string text = rando.generateRandom256BitHexString();
        ASSERT_EQ(text.size(), 64u);
        ASSERT_TRUE(isLowerHex(text)) << text;
        seen.insert(text);
        digits.insert(text.begin(), text.end());
    }
    // A repeat among 100 draws of 256 bits would be vanishingly unlikely, so all must differ.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(digits.size(), 16u);  // every digit turns up
}

// A range of one value must return it; 2000 draws from -2..2 and 7..9 must hit every value.
TEST(RandoTest, RangesIncludeBothEnds) {
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rando.getRandomUlong(0, 0), 0ul);
        EXPECT_EQ(rando.getRandomInt(5, 5), 5);
    }
    std::set<int> ints;
    std::set<unsigned long> ulongs;
    for (int i = 0; i < 2000; ++i) {
        const int v = rando.getRandomInt(-2, 2);
        ASSERT_GE(v, -2);
        ASSERT_LE(v, 2);
        ints.insert(v);
        const unsigned long u = rando.getRandomUlong(7, 9);
        ASSERT_GE(u, 7ul);
        ASSERT_LE(u, 9ul);
        ulongs.insert(u);
    }
    EXPECT_EQ(ints.size(), 5u);
    EXPECT_EQ(ulongs.size(), 3u);
    // A range at the top of unsigned long must not wrap; nothing exceeds ~0ul, so only the lower
    // bound needs checking.
    const unsigned long big = rando.getRandomUlong(~0ul - 1, ~0ul);
    EXPECT_GE(big, ~0ul - 1);
}

TEST(RandoTest, FillRandomCoversTheBuffer) {
    // One guard byte on each side of the 4096 filled bytes shows nothing is written outside them.
    std::vector<uint8_t> buffer(4096 + 2, 0);
    Rando::fill_random(buffer.data() + 1, 4096);
    EXPECT_EQ(buffer.front(), 0);  // nothing outside the given length
    EXPECT_EQ(buffer.back(), 0);
    std::set<uint8_t> values(buffer.begin() + 1, buffer.end() - 1);
    EXPECT_EQ(values.size(), 256u);
    // A null pointer with zero length must be accepted.
    Rando::fill_random(nullptr, 0);
}

TEST(RandoTest, ManyThreadsDrawAtOnce) {
    std::atomic<int> outOfRange{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Thread t draws from 0..t and -t..t, so thread 0 always uses single-value ranges;
        // failures are counted in an atomic and checked once after join.
        threads.emplace_back([&outOfRange, t] {
            for (int i = 0; i < 2000; ++i) {
                if (rando.getRandomUlong(0, static_cast<unsigned long>(t)) >
                    static_cast<unsigned long>(t))
                    ++outOfRange;
                const int v = rando.getRandomInt(-t, t);
                if (v < -t || v > t) ++outOfRange;
                const std::string text = rando.generateRandom256BitHexString();
                if (text.size() != 64 || !isLowerHex(text)) ++outOfRange;
                uint8_t buffer[16];
                Rando::fill_random(buffer, sizeof buffer);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(outOfRange.load(), 0);
}

}  // namespace
}  // namespace dev::utils
