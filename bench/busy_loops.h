#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace dev::bench {

// Shell busy loops (`while :; do :; done`) beside a benchmark, as other work
// on the machine would be: child processes of this one, each spinning on a
// core until the object goes, which kills and reaps exactly those children.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            char sh[] = "sh";
            char flag[] = "-c";
            char loop[] = "while :; do :; done";
            char* argv[] = {sh, flag, loop, nullptr};
            pid_t pid = 0;
            if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
                stop();
                throw std::runtime_error("cannot start a busy loop");
            }
            m_children.push_back(pid);
        }
    }
    ~BusyLoops() { stop(); }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    void stop() {
        for (const pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        m_children.clear();
    }

    std::vector<pid_t> m_children;
};

// The machine's load averages as `uptime` shows them ("0.52 0.61 0.70").
inline std::string loadAverages() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The one-minute load average.
inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

}  // namespace dev::bench
