#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dev::p2p {

// Which UDP endpoints (address and port) answered a Ping of this node
// lately. A datagram's source address can be forged; a Pong to a Ping this
// node sent cannot, since only whoever receives at the endpoint learns of the
// Ping. Discovery answers a Findnode, and acts on a Neighbors packet, only
// from a proven endpoint, so that nobody can aim its answers (16 URLs for
// one small datagram) or its Pings at an address of their choosing. An
// unproven endpoint that asks is sent one Ping, the challenge: an honest
// node answers it, and its next ask is answered.
//
// Bounded: at most c_maxPending Pings awaiting their Pong and c_maxProven
// proven endpoints; when full, expired entries go first, then the oldest.
// Challenges are paced: one per endpoint while its Ping awaits its Pong, and
// at most c_challengesPerSecond in all, so asks under forged addresses draw
// no more than that many small Pings.
//
// Threads: every method may be called from any thread; `m_mutex` guards all
// state. Times are passed in, so that callers and tests choose the clock.
class EndpointProofs {
public:
    using Clock = std::chrono::steady_clock;

    // How long a Ping waits for its Pong.
    static constexpr auto c_pongWait = std::chrono::seconds(10);
    // How long a Pong keeps its endpoint proven.
    static constexpr auto c_proofLifetime = std::chrono::minutes(10);
    static constexpr std::size_t c_maxPending = 1024;
    static constexpr std::size_t c_maxProven = 1024;
    static constexpr int c_challengesPerSecond = 64;

    EndpointProofs() = default;
    EndpointProofs(const EndpointProofs&) = delete;
    EndpointProofs& operator=(const EndpointProofs&) = delete;

    // A Ping of this node went to the endpoint at `now`. An address that is
    // not dotted IPv4 text is never proven.
    void pinged(const std::string& ip, uint16_t port, Clock::time_point now);
    // A Pong came from the endpoint. True when it answers a Ping sent within
    // c_pongWait: the endpoint is proven from now on, and that Ping is
    // answered.
    bool answered(const std::string& ip, uint16_t port, Clock::time_point now);
    // The endpoint answered a Ping within the last c_proofLifetime.
    bool proven(const std::string& ip, uint16_t port, Clock::time_point now) const;
    // Whether to send the endpoint a challenge Ping now: no Ping to it awaits
    // its Pong, and the pace allows one more. When true the Ping counts as
    // sent.
    bool challenge(const std::string& ip, uint16_t port, Clock::time_point now);

private:
    using Times = std::unordered_map<uint64_t, Clock::time_point>;

    // Makes room for one more entry: expired ones go first, then the oldest.
    static void makeRoom(Times& times, std::size_t limit, Clock::duration lifetime,
                         Clock::time_point now);
    // Sets the endpoint's time to now, making room first for a new one.
    static void note(Times& times, uint64_t key, std::size_t limit, Clock::duration lifetime,
                     Clock::time_point now);
    bool awaitingPong(uint64_t key, Clock::time_point now) const;

    mutable std::mutex m_mutex;
    Times m_pending;  // endpoint -> when the last Ping went there
    Times m_proven;   // endpoint -> when it last answered one
    double m_challengeBudget = c_challengesPerSecond;
    Clock::time_point m_budgetAt{};
};

}  // namespace dev::p2p
