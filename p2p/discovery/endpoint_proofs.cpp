/*
 * Tracks, per IPv4 endpoint key, three things in three maps under one mutex: the Pings awaiting a
 * Pong, the endpoints proven by a Pong, and the Findnodes awaiting Neighbors. pinged and challenge
 * record a Ping through notePing. answered turns a matching Pong into a proof, and proven reads
 * it. asked and answersAsk pair a Findnode with one answer. Expiry is checked on lookup; expired
 * entries are removed only when a map is at its limit and a new key arrives.
 */
#include "p2p/discovery/endpoint_proofs.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>

namespace dev::p2p {

std::optional<uint64_t> EndpointProofs::keyOf(const std::string& ip, uint16_t port) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return std::nullopt;
    return (uint64_t{ntohl(address.s_addr)} << 16) | port;
}

template <typename Map, typename TimeOf>
void EndpointProofs::makeRoom(Map& map, std::size_t limit, Clock::duration lifetime,
                              Clock::time_point now, TimeOf timeOf) {
    if (map.size() < limit) return;
    // Expired entries, those older than lifetime, go first. Only if that leaves the map still at
    // its limit is the single oldest entry removed, so adding one entry keeps the map within the
    // limit.
    for (auto it = map.begin(); it != map.end();)
        it = now - timeOf(it->second) > lifetime ? map.erase(it) : std::next(it);
    if (map.size() < limit) return;
    map.erase(std::min_element(map.begin(), map.end(), [&](const auto& a, const auto& b) {
        return timeOf(a.second) < timeOf(b.second);
    }));
}

void EndpointProofs::note(Times& times, uint64_t key, std::size_t limit, Clock::duration lifetime,
                          Clock::time_point now) {
    // Only a new key needs room; refreshing a known key changes no size.
    if (!times.count(key)) makeRoom(times, limit, lifetime, now, [](auto t) { return t; });
    times[key] = now;
}

const EndpointProofs::Ping* EndpointProofs::awaitingPong(uint64_t key,
                                                         Clock::time_point now) const {
    const auto it = m_pending.find(key);
    // A Ping older than c_pongWait counts as absent even while it is still stored.
    return it != m_pending.end() && now - it->second.at <= c_pongWait ? &it->second : nullptr;
}

std::optional<EndpointProofs::Token> EndpointProofs::notePing(uint64_t key, Clock::time_point now) {
    // Every Ping to one endpoint within the wait carries one token, so that
    // the Pong to any of them proves it.
    if (const Ping* waiting = awaitingPong(key, now)) {
        // Refreshing the time restarts the wait for the shared token.
        m_pending[key].at = now;
        return waiting->token;
    }
    Token token(c_tokenSize, '\0');
    // On failure nothing is recorded for the endpoint.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()),
                   static_cast<int>(token.size())) != 1)
        return std::nullopt;
    if (!m_pending.count(key))
        makeRoom(m_pending, c_maxPending, c_pongWait, now, [](const Ping& p) { return p.at; });
    m_pending[key] = Ping{now, token};
    return token;
}

std::optional<EndpointProofs::Token> EndpointProofs::pinged(const std::string& ip, uint16_t port,
                                                            Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_mutex);
    return notePing(*key, now);
}

bool EndpointProofs::answered(const std::string& ip, uint16_t port, const Token& token,
                              Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Ping* waiting = awaitingPong(*key, now);
    if (!waiting || token.size() != c_tokenSize || token != waiting->token) return false;
    // The Ping is erased so that its token proves the endpoint only once.
    m_pending.erase(*key);
    note(m_proven, *key, c_maxProven, c_proofLifetime, now);
    return true;
}

bool EndpointProofs::proven(const std::string& ip, uint16_t port, Clock::time_point now) const {
    const auto key = keyOf(ip, port);
    if (!key) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_proven.find(*key);
    return it != m_proven.end() && now - it->second <= c_proofLifetime;
}

std::optional<EndpointProofs::Token> EndpointProofs::challenge(const std::string& ip, uint16_t port,
                                                               Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only one challenge goes out per endpoint while its Ping waits.
    if (awaitingPong(*key, now)) return std::nullopt;
    // A budget that refills at the pace and holds at most one second of it.
    // Callers on other threads may pass a slightly older time.
    if (now > m_budgetAt) {
        const double elapsed = std::chrono::duration<double>(now - m_budgetAt).count();
        // Example: a budget of 0 becomes 0 + 0.5 × 64 = 32 half a second later, and it never
        // exceeds 64.
        m_challengeBudget = std::min<double>(c_challengesPerSecond,
                                             m_challengeBudget + elapsed * c_challengesPerSecond);
        m_budgetAt = now;
    }
    if (m_challengeBudget < 1) return std::nullopt;
    m_challengeBudget -= 1;
    return notePing(*key, now);
}

void EndpointProofs::asked(const std::string& ip, uint16_t port, Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    note(m_asked, *key, c_maxAsked, c_answerWait, now);
}

bool EndpointProofs::answersAsk(const std::string& ip, uint16_t port, Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_asked.find(*key);
    if (it == m_asked.end()) return false;
    const bool inTime = now - it->second <= c_answerWait;
    // The entry is erased even when the answer is late, so each Findnode admits at most one
    // Neighbors packet.
    m_asked.erase(it);
    return inTime;
}

}  // namespace dev::p2p
