#include "p2p/discovery/endpoint_proofs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace dev::p2p {

namespace {

// Address and port as one number; nothing for text that is not dotted IPv4.
std::optional<uint64_t> keyOf(const std::string& ip, uint16_t port) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.c_str(), &address) != 1) return std::nullopt;
    return (uint64_t{ntohl(address.s_addr)} << 16) | port;
}

}  // namespace

void EndpointProofs::makeRoom(Times& times, std::size_t limit, Clock::duration lifetime,
                              Clock::time_point now) {
    if (times.size() < limit) return;
    for (auto it = times.begin(); it != times.end();)
        it = now - it->second > lifetime ? times.erase(it) : std::next(it);
    if (times.size() < limit) return;
    times.erase(std::min_element(times.begin(), times.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
}

void EndpointProofs::note(Times& times, uint64_t key, std::size_t limit, Clock::duration lifetime,
                          Clock::time_point now) {
    if (!times.count(key)) makeRoom(times, limit, lifetime, now);
    times[key] = now;
}

bool EndpointProofs::awaitingPong(uint64_t key, Clock::time_point now) const {
    const auto it = m_pending.find(key);
    return it != m_pending.end() && now - it->second <= c_pongWait;
}

void EndpointProofs::pinged(const std::string& ip, uint16_t port, Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    note(m_pending, *key, c_maxPending, c_pongWait, now);
}

bool EndpointProofs::answered(const std::string& ip, uint16_t port, Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!awaitingPong(*key, now)) return false;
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

bool EndpointProofs::challenge(const std::string& ip, uint16_t port, Clock::time_point now) {
    const auto key = keyOf(ip, port);
    if (!key) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (awaitingPong(*key, now)) return false;
    // A budget that refills at the pace and holds at most one second of it.
    // Callers on other threads may pass a slightly older time.
    if (now > m_budgetAt) {
        const double elapsed = std::chrono::duration<double>(now - m_budgetAt).count();
        m_challengeBudget = std::min<double>(c_challengesPerSecond,
                                             m_challengeBudget + elapsed * c_challengesPerSecond);
        m_budgetAt = now;
    }
    if (m_challengeBudget < 1) return false;
    m_challengeBudget -= 1;
    note(m_pending, *key, c_maxPending, c_pongWait, now);
    return true;
}

}  // namespace dev::p2p
