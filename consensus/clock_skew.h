#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace dev::core {

// Watches when, on this node's clock, other sealers' fresh blocks arrive
// against the start of their slots. A block normally arrives a little after
// its slot begins (the proposer's tick, the network, the checks); blocks
// that keep arriving before their slot begins say that this clock is behind,
// and blocks that keep arriving late by half a slot or more say that it is
// ahead (or that blocks travel slowly). Either deserves a line for the
// operator, but not one per block.
//
// Not thread-safe: the sealing engine calls it under its mutex.
class ClockSkew {
public:
    using Milliseconds = std::chrono::milliseconds;
    // Blocks that must agree before a warning.
    static constexpr std::size_t c_window = 8;
    // Earlier than this before its slot, a block says the clock is behind.
    static constexpr Milliseconds c_early{250};
    // The least time between two warnings.
    static constexpr std::chrono::seconds c_quiet{60};

    explicit ClockSkew(Milliseconds slot) : m_slot(slot) {}

    enum class Verdict { None, Behind, Ahead };
    // Takes one block's arrival against its slot's start (negative: before
    // it). When the last c_window blocks agree and no warning was given for
    // c_quiet, says which way the clock is off and by about how much (the
    // median arrival, in *offset).
    Verdict observe(Milliseconds arrival, std::chrono::steady_clock::time_point now,
                    Milliseconds* offset);

private:
    Milliseconds m_slot;
    std::deque<Milliseconds> m_arrivals;
    bool m_warned = false;
    std::chrono::steady_clock::time_point m_lastWarning;
};

}  // namespace dev::core
