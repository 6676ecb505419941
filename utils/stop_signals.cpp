#include "utils/stop_signals.h"

#include <glog/logging.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace dev::utils {

namespace {

// How often stopWithin looks whether the stop has ended.
constexpr std::chrono::milliseconds c_stopPoll{20};

[[noreturn]] void endNow(int status) {
    google::FlushLogFiles(google::GLOG_INFO);
    _exit(status);
}

}  // namespace

StopSignals::StopSignals() {
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGINT);
    sigaddset(&m_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
}

int StopSignals::wait(std::chrono::milliseconds limit) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(limit - seconds).count());
    // A time-out, or an interruption by another signal, takes nothing.
    const int received = sigtimedwait(&m_signals, nullptr, &timeout);
    return received > 0 ? received : 0;
}

void StopSignals::stopWithin(const std::function<void()>& stop, std::chrono::milliseconds limit,
                             const std::string& what) {
    std::atomic<bool> done{false};
    // Owned here and joined below; ends when `stop` returns. Left running
    // only by the two ways out that end the process at once.
    std::thread stopper([&] {
        stop();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done) {
        if (const int second = wait(c_stopPoll)) {
            LOG(ERROR) << "Second stop signal (" << name(second) << ") while " << what
                       << " stops: ending at once";
            endNow(128 + second);
        }
        if (!done && std::chrono::steady_clock::now() >= end) {
            LOG(ERROR) << what << " did not stop within "
                       << std::chrono::duration<double>(limit).count()
                       << " s: ending without waiting for it";
            endNow(1);
        }
    }
    stopper.join();
}

std::string StopSignals::name(int signal) {
    if (signal == SIGINT) return "SIGINT";
    if (signal == SIGTERM) return "SIGTERM";
    return "signal " + std::to_string(signal);
}

}  // namespace dev::utils
