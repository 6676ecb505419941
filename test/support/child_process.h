#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace dev::test {

// A function run in a forked child of the test process, for what ends a
// process (exit statuses, signals): the child's standard error goes to a
// file, and it ends with the function's result through _exit, running no
// destructor of the test. Fork from a test with no other thread of its own
// running. Killed and reaped when this goes, so no child outlives its test.
class ChildProcess {
public:
    ChildProcess(const std::function<int()>& run, const boost::filesystem::path& errors) {
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) dup2(fd, STDERR_FILENO);
            _exit(run());
        }
    }
    ~ChildProcess() {
        if (m_pid <= 0 || m_status) return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    void signal(int number) const {
        if (m_pid > 0 && !m_status) kill(m_pid, number);
    }
    // Waits up to `limit` for the child to end: its wait status, or nothing
    // when it still runs.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_status && m_pid > 0) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace dev::test
