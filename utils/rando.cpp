/*
 * Draws non-secret random values from one Mersenne Twister, seeded once from /dev/urandom, and
 * holds a mutex around each draw so any thread may call it; the global rando serves both the
 * instance methods and fill_random.
 */
#include "utils/rando.h"

#include <algorithm>

#include "utils/hex.h"

namespace dev::utils {

Rando rando;

// m_device is declared before m_engine, so it is built first and can provide the engine's seed.
Rando::Rando()
    : m_device("/dev/urandom"), m_engine(static_cast<std::mt19937::result_type>(m_device())) {}

int Rando::getRandomInt(int a, int b) {
    // The distribution has no defined result for a > b.
    std::uniform_int_distribution<int> dist(std::min(a, b), std::max(a, b));
    std::lock_guard<std::mutex> lock(m_mutex);
    return dist(m_engine);
}

unsigned long Rando::getRandomUlong(unsigned long a, unsigned long b) {
    std::uniform_int_distribution<unsigned long> dist(std::min(a, b), std::max(a, b));
    std::lock_guard<std::mutex> lock(m_mutex);
    return dist(m_engine);
}

std::string Rando::generateRandomHexString(int bits) {
    if (bits < 4) return std::string();
    // For example, bits 30 gives 30 / 4 = 7 digits, and the two leftover bits are dropped.
    std::string out(static_cast<std::size_t>(bits / 4), '0');
    std::uniform_int_distribution<unsigned int> digit(0, 15);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (char& c : out) c = toHexDigit(digit(m_engine));
    return out;
}

std::string Rando::generateRandom256BitHexString() {
    return generateRandomHexString(256);
}

void Rando::fill_random(uint8_t* buffer, std::size_t length) {
    std::uniform_int_distribution<unsigned int> byte(0, 255);
    // This locks the global instance's mutex, because the draws come from that instance's engine.
    std::lock_guard<std::mutex> lock(rando.m_mutex);
    for (std::size_t i = 0; i < length; ++i) buffer[i] = static_cast<uint8_t>(byte(rando.m_engine));
}

}  // namespace dev::utils
