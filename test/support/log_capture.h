#pragma once

#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test/support/eventually.h"

namespace dev::test {

// Collects every log line written while it exists, from any thread.
class LogCapture : public google::LogSink {
public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({severity, std::string(message, length)});
    }

    // The text of every line so far.
    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> texts;
        for (const auto& line : m_lines) texts.push_back(line.second);
        return texts;
    }
    // Lines that contain `part`.
    int count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(std::count_if(m_lines.begin(), m_lines.end(), [&](auto& line) {
            return line.second.find(part) != std::string::npos;
        }));
    }
    // Lines of that severity that contain `part`; of that severity at all.
    std::size_t count(google::LogSeverity severity, const std::string& part) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(
            std::count_if(m_lines.begin(), m_lines.end(), [&](auto& line) {
                return line.first == severity && line.second.find(part) != std::string::npos;
            }));
    }
    std::size_t count(google::LogSeverity severity) const { return count(severity, ""); }
    // True when any line contains `part`.
    bool contains(const std::string& part) const { return count(part) > 0; }
    // True when a line of that severity contains `part`.
    bool contains(google::LogSeverity severity, const std::string& part) const {
        return count(severity, part) > 0;
    }
    // Waits up to `limit` for at least `n` lines containing `part`.
    bool waitFor(const std::string& part, int n = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        return eventually([&] { return count(part) >= n; }, limit);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<google::LogSeverity, std::string>> m_lines;
};

}  // namespace dev::test
