#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>

namespace dev::utils {

// The stop signals of a program, SIGINT and SIGTERM, taken by one thread.
// Building it blocks both in the calling thread, so that every thread
// started afterwards inherits the mask and only wait() and stopWithin() take
// them: build it in main before any other thread starts. One per process;
// not copyable.
class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Waits up to `limit` for a stop signal: its number, or 0 when none came.
    int wait(std::chrono::milliseconds limit);

    // Runs `stop` on a thread of its own and returns once it has ended. A
    // stop signal meanwhile ends the process at once with status 128 + that
    // signal, and `limit` passing ends it with status 1, each after one ERROR
    // line naming `what`; neither runs a destructor, so nothing is torn down
    // under threads that still work.
    void stopWithin(const std::function<void()>& stop, std::chrono::milliseconds limit,
                    const std::string& what);

    // The signal's name ("SIGTERM"), or its number.
    static std::string name(int signal);

private:
    sigset_t m_signals;
};

}  // namespace dev::utils
