/*
 * Implements the per-kind limit: LogGate asks the process-wide LogLimiter whether a line passes,
 * and the limiter keeps, under its mutex, a window per kind counting lines written and held back.
 */
#include "utils/log_limit.h"

#include <glog/logging.h>

namespace dev::utils {

namespace {
constexpr auto c_window = std::chrono::seconds(1);
// A kind with no line for this long may be forgotten.
constexpr auto c_quiet = std::chrono::seconds(10);
const std::string c_sharedKind = "(other kinds)";
}  // namespace

LogLimiter& LogLimiter::global() {
    static LogLimiter limiter;
    return limiter;
}

// Runs with the mutex held, from pass; an active kind's start is never more than a second old.
void LogLimiter::forgetQuietKinds(Clock::time_point now) {
    for (auto it = m_kinds.begin(); it != m_kinds.end();) {
        if (now - it->second.start >= c_quiet)
            it = m_kinds.erase(it);
        else
            ++it;
    }
}

bool LogLimiter::pass(const std::string& kind, uint64_t* leftOut) {
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_kinds.find(kind);
    if (it == m_kinds.end()) {
        // Pruning runs only when the map is full and a new kind arrives; with nothing quiet, the
        // line joins the shared kind, so at most c_maxKinds plus one entries exist.
        if (m_kinds.size() >= c_maxKinds) forgetQuietKinds(now);
        const std::string& key = m_kinds.size() >= c_maxKinds ? c_sharedKind : kind;
        it = m_kinds.try_emplace(key, Window{now, 0, 0}).first;
    }
    Window& window = it->second;
    if (now - window.start >= c_window) {
        window.start = now;
        window.written = 0;
    }
    *leftOut = 0;
    if (window.written >= c_perSecond) {
        ++window.leftOut;
        return false;
    }
    ++window.written;
    *leftOut = window.leftOut;
    window.leftOut = 0;
    return true;
}

LogGate::LogGate(const std::string& kind, int severity) {
    uint64_t leftOut = 0;
    m_open = LogLimiter::global().pass(kind, &leftOut);
    // The summary uses the line's own severity and is written only when that line passes.
    if (m_open && leftOut > 0)
        google::LogMessage(__FILE__, __LINE__, severity).stream()
            << leftOut << " lines like the next left out (" << kind << ")";
}

}  // namespace dev::utils
