/*
 * Registers itself as a glog sink for its whole lifetime, so each message logged in that span,
 * from any thread, is appended to a mutex-guarded list of lines. Tests read that list through
 * lines, count or waitFor. A capture sees nothing logged before it was constructed.
 */
#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dev::p2p::test {

// Collects every log line written while it exists, from any thread.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Built from the pointer and length, so only the message text is kept, not the severity,
        // file, line or time passed alongside it.
        m_lines.emplace_back(message, length);
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Lines that contain `part`.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&](auto& l) {
            return l.find(part) != std::string::npos;
        }));
    }
    // Waits up to `limit` for at least `n` lines containing `part`.
    bool waitFor(const std::string& part, int n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The count is checked before the deadline, so even a zero limit gets one check; after
        // that it polls every 10 ms until the deadline passes.
        while (count(part) < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace dev::p2p::test
