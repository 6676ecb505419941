#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace dev::p2p {

// A budget per key (a peer's address or endpoint) that refills at a steady
// pace up to a burst: what the node spends on whoever sits at that key, in
// handshake checks or answer bytes. Spending takes units only when the
// budget holds them; charging takes them regardless, so a key that cost the
// node more than it may ask (a false claim) waits until its debt has
// refilled.
//
// Bounded: at most `maxKeys`; when full, the key whose budget is fullest
// (the one that cost least lately) is forgotten first, so a debt is never
// forgotten to make room.
//
// Threads: any; `m_mutex` guards all state. Times are passed in.
template <typename Key, typename Hash = std::hash<Key>>
class RateBudget {
public:
    using Clock = std::chrono::steady_clock;

    RateBudget(double perSecond, double burst, std::size_t maxKeys)
        : m_perSecond(perSecond), m_burst(burst), m_maxKeys(maxKeys) {}
    RateBudget(const RateBudget&) = delete;
    RateBudget& operator=(const RateBudget&) = delete;

    // Takes `units` from the key's budget when it holds that many; true then.
    bool spend(const Key& key, double units, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(m_mutex);
        double& left = refilled(key, now);
        if (left < units) return false;
        left -= units;
        return true;
    }
    // Takes `units` from the key's budget, below zero if need be.
    void charge(const Key& key, double units, Clock::time_point now) {
        std::lock_guard<std::mutex> lock(m_mutex);
        refilled(key, now) -= units;
    }

private:
    struct Budget {
        double units;
        Clock::time_point at;
    };

    double level(const Budget& budget, Clock::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - budget.at).count();
        return std::min(m_burst, budget.units + std::max(0.0, seconds) * m_perSecond);
    }

    // The key's units as of now; a new key starts full.
    double& refilled(const Key& key, Clock::time_point now) {
        auto found = m_budgets.find(key);
        if (found == m_budgets.end()) {
            if (m_budgets.size() >= m_maxKeys) {
                m_budgets.erase(std::max_element(
                    m_budgets.begin(), m_budgets.end(), [&](const auto& a, const auto& b) {
                        return level(a.second, now) < level(b.second, now);
                    }));
            }
            found = m_budgets.emplace(key, Budget{m_burst, now}).first;
        }
        Budget& budget = found->second;
        if (now > budget.at) {
            budget.units = level(budget, now);
            budget.at = now;
        }
        return budget.units;
    }

    const double m_perSecond;
    const double m_burst;
    const std::size_t m_maxKeys;
    std::mutex m_mutex;
    std::unordered_map<Key, Budget, Hash> m_budgets;
};

}  // namespace dev::p2p
