#pragma once

#include <chrono>
#include <thread>

namespace dev::test {

// Polls `done` every `step` until it holds or `limit` passed; true when it
// held. Every wait on another thread or the network goes through here, so
// each one is bounded.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace dev::test
