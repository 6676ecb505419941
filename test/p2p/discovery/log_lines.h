#pragma once

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace dev::p2p::testing_support {

// Collects the text of every glog line written while it exists, from any
// thread.
class LogLines : public google::LogSink {
public:
    LogLines() { google::AddLogSink(this); }
    ~LogLines() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({severity, std::string(message, length)});
    }

    // True when a line of that severity contains the text.
    bool contains(google::LogSeverity severity, const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.first == severity && line.second.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<google::LogSeverity, std::string>> m_lines;
};

}  // namespace dev::p2p::testing_support
