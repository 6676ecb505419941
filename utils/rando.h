#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace dev::utils {

// The process-wide source of NON-SECRET random values: vote numbers and
// proofs, a proposed block's extra data, the choice among equally good parent
// blocks. It is a Mersenne Twister seeded once from /dev/urandom, so its
// output is predictable from a few draws: nothing secret (keys, signature
// nonces, anything an attacker must not guess) may ever come from it.
//
// Thread safety: every method may be called from any thread; each draw holds
// the instance's one mutex for its duration and calls nothing outside while
// holding it.
class Rando {
public:
    // Opens /dev/urandom, draws one 32-bit seed from it and seeds the engine.
    // Throws std::system_error (from the random device) when it cannot.
    Rando();
    Rando(const Rando&) = delete;
    Rando& operator=(const Rando&) = delete;

    // Uniform in [a, b], both ends included (the ends may come in any order).
    int getRandomInt(int a, int b);
    unsigned long getRandomUlong(unsigned long a, unsigned long b);

    // bits / 4 lowercase hex digits (rounded down), no "0x"; empty for
    // bits <= 3.
    std::string generateRandomHexString(int bits);

    // Exactly 64 lowercase hex digits, no "0x".
    std::string generateRandom256BitHexString();

    // Fills length bytes at buffer with uniform values 0 to 255, drawn from
    // the engine of `rando`.
    static void fill_random(uint8_t* buffer, std::size_t length);

private:
    std::mutex m_mutex;  // guards m_engine
    std::random_device m_device;
    std::mt19937 m_engine;
};

// The one instance, shared by every node of the process.
extern Rando rando;

}  // namespace dev::utils
