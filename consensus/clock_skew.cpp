#include "consensus/clock_skew.h"

#include <algorithm>
#include <vector>

namespace dev::core {

ClockSkew::Verdict ClockSkew::observe(Milliseconds arrival,
                                      std::chrono::steady_clock::time_point now,
                                      Milliseconds* offset) {
    m_arrivals.push_back(arrival);
    if (m_arrivals.size() > c_window) m_arrivals.pop_front();
    if (m_arrivals.size() < c_window) return Verdict::None;
    if (m_warned && now - m_lastWarning < c_quiet) return Verdict::None;
    const bool early = std::all_of(m_arrivals.begin(), m_arrivals.end(),
                                   [](Milliseconds a) { return a < -c_early; });
    const bool late = std::all_of(m_arrivals.begin(), m_arrivals.end(),
                                  [this](Milliseconds a) { return a >= m_slot / 2; });
    if (!early && !late) return Verdict::None;
    std::vector<Milliseconds> sorted(m_arrivals.begin(), m_arrivals.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    *offset = sorted[sorted.size() / 2];
    m_warned = true;
    m_lastWarning = now;
    return early ? Verdict::Behind : Verdict::Ahead;
}

}  // namespace dev::core
