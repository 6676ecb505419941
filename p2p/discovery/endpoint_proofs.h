#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace dev::p2p {

// Which UDP endpoints (address and port) answered a Ping of this node
// lately. A datagram's source address can be forged; a Pong that echoes the
// token of a Ping this node sent cannot, since only whoever receives at the
// endpoint learns the token. Discovery answers a Findnode, and acts on a
// Neighbors packet, only from a proven endpoint, so that nobody can aim its
// answers (16 URLs for one small datagram) or its Pings at an address of
// their choosing; and it acts on a Neighbors packet only as the answer to a
// Findnode it sent there lately, once. An unproven endpoint that asks is
// sent one Ping, the challenge: an honest node answers it, and its next ask
// is answered.
//
// Bounded: at most c_maxPending Pings awaiting their Pong, c_maxProven
// proven endpoints and c_maxAsked Findnodes awaiting their answer; when
// full, expired entries go first, then the oldest. Challenges are paced:
// one per endpoint while its Ping awaits its Pong, and at most
// c_challengesPerSecond in all, so asks under forged addresses draw no more
// than that many small Pings.
//
// Threads: every method may be called from any thread; `m_mutex` guards all
// state. Times are passed in, so that callers and tests choose the clock.
class EndpointProofs {
public:
    using Clock = std::chrono::steady_clock;
    // The random bytes a Ping carries and its Pong echoes.
    using Token = std::string;

    static constexpr std::size_t c_tokenSize = 16;
    // How long a Ping waits for its Pong.
    static constexpr auto c_pongWait = std::chrono::seconds(10);
    // How long a Pong keeps its endpoint proven.
    static constexpr auto c_proofLifetime = std::chrono::minutes(10);
    // How long a Findnode waits for its Neighbors.
    static constexpr auto c_answerWait = std::chrono::seconds(2);
    static constexpr std::size_t c_maxPending = 1024;
    static constexpr std::size_t c_maxProven = 1024;
    static constexpr std::size_t c_maxAsked = 1024;
    static constexpr int c_challengesPerSecond = 64;

    EndpointProofs() = default;
    EndpointProofs(const EndpointProofs&) = delete;
    EndpointProofs& operator=(const EndpointProofs&) = delete;

    // A Ping of this node goes to the endpoint at `now`: the token it
    // carries, the one of a Ping to it that still awaits its Pong or a fresh
    // one. Nothing for an address that is not dotted IPv4 text (never
    // proven), or when no random bytes could be had.
    std::optional<Token> pinged(const std::string& ip, uint16_t port, Clock::time_point now);
    // A Pong with `token` came from the endpoint. True when it echoes the
    // token of a Ping sent there within c_pongWait: the endpoint is proven
    // from now on, and that Ping is answered.
    bool answered(const std::string& ip, uint16_t port, const Token& token, Clock::time_point now);
    // The endpoint answered a Ping within the last c_proofLifetime.
    bool proven(const std::string& ip, uint16_t port, Clock::time_point now) const;
    // Whether to send the endpoint a challenge Ping now: no Ping to it awaits
    // its Pong, and the pace allows one more. When so, the Ping counts as
    // sent and its token is returned.
    std::optional<Token> challenge(const std::string& ip, uint16_t port, Clock::time_point now);
    // A Findnode of this node goes to the endpoint.
    void asked(const std::string& ip, uint16_t port, Clock::time_point now);
    // A Neighbors packet came from the endpoint: true when it answers a
    // Findnode sent there within c_answerWait, which it then takes.
    bool answersAsk(const std::string& ip, uint16_t port, Clock::time_point now);

    // Address and port as one number; nothing for text that is not dotted
    // IPv4.
    static std::optional<uint64_t> keyOf(const std::string& ip, uint16_t port);

private:
    struct Ping {
        Clock::time_point at;
        Token token;
    };
    using Pings = std::unordered_map<uint64_t, Ping>;
    using Times = std::unordered_map<uint64_t, Clock::time_point>;

    // Makes room for one more entry: expired ones go first, then the oldest.
    template <typename Map, typename TimeOf>
    static void makeRoom(Map& map, std::size_t limit, Clock::duration lifetime,
                         Clock::time_point now, TimeOf timeOf);
    // Sets the endpoint's time to now, making room first for a new one.
    static void note(Times& times, uint64_t key, std::size_t limit, Clock::duration lifetime,
                     Clock::time_point now);
    // The Ping to the endpoint that awaits its Pong, if any.
    const Ping* awaitingPong(uint64_t key, Clock::time_point now) const;
    // Notes a Ping to the endpoint, with a fresh token unless one awaits.
    std::optional<Token> notePing(uint64_t key, Clock::time_point now);

    mutable std::mutex m_mutex;
    Pings m_pending;  // endpoint -> the last Ping that went there
    Times m_proven;   // endpoint -> when it last answered one
    Times m_asked;    // endpoint -> when the last Findnode went there
    double m_challengeBudget = c_challengesPerSecond;
    Clock::time_point m_budgetAt{};
};

}  // namespace dev::p2p
