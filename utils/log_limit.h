#pragma once

#include <glog/logging.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace dev::utils {

// Bounds the log lines of one kind (a short label, with the peer's id when
// one peer causes them): the first few of each second are written, the rest
// only counted. The first line written after lines were left out is
// preceded by one line saying how many.
//
// Threads: any; one mutex guards the kinds. Kinds are bounded: past
// c_maxKinds, those quiet for a while are forgotten, and while none is,
// new kinds share one.
class LogLimiter {
public:
    static constexpr unsigned c_perSecond = 5;
    static constexpr std::size_t c_maxKinds = 1024;

    // Whether a line of this kind may be written now. *leftOut is set to the
    // number of lines of the kind held back since the last one written.
    bool pass(const std::string& kind, uint64_t* leftOut);

    // The one limiter of the process.
    static LogLimiter& global();

private:
    using Clock = std::chrono::steady_clock;
    struct Window {
        Clock::time_point start;
        unsigned written = 0;
        uint64_t leftOut = 0;
    };
    void forgetQuietKinds(Clock::time_point now);

    std::mutex m_mutex;
    std::unordered_map<std::string, Window> m_kinds;
};

// Decides one limited line when it is built; writes the line about the
// lines left out first, when there were any.
class LogGate {
public:
    LogGate(const std::string& kind, int severity);
    bool open() const { return m_open; }
    void close() { m_open = false; }

private:
    bool m_open;
};

}  // namespace dev::utils

// LOG(severity) for a line of a kind that a peer can cause at will:
//   LOG_LIMITED(ERROR, "bad seal") << ...;
#define LOG_LIMITED(severity, kind)                                                          \
    for (::dev::utils::LogGate logGate_((kind), ::google::GLOG_##severity); logGate_.open(); \
         logGate_.close())                                                                   \
    LOG(severity)
