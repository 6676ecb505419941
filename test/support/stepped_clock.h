#pragma once

// A slot clock for tests: it stands still until the test steps it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "consensus/slot_clock.h"

namespace dev::core::test {

// step(d) moves the time on by d the way the system clock would pass it: one
// deadline at a time, in the order they fall (among equal deadlines, the wait
// that began first), waking that one waiter and waiting until it waits again
// before it moves on. So the slot ticker, whose deadline was set a slot
// earlier, steps before a consensus tick of the same instant, and when
// step() returns every thread it woke is waiting again.
//
// Thread safety: every method may be called from any thread. Waits are
// bounded: a woken thread that does not wait again within c_settle (held up
// elsewhere, say on a channel nobody pops) makes step() give up with false.
class SteppedClock : public SlotClock {
public:
    static constexpr auto c_settle = std::chrono::seconds(20);

    explicit SteppedClock(TimePoint start) : m_now(start) {}
    // At `seconds` since the epoch plus `offset`.
    explicit SteppedClock(uint64_t seconds,
                          std::chrono::milliseconds offset = std::chrono::milliseconds(0))
        : SteppedClock(TimePoint(std::chrono::seconds(seconds)) + offset) {}

    TimePoint now() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_now;
    }

    bool waitUntil(TimePoint deadline, const std::function<bool()>& stopped) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Back from a wake-up of step(): it may move on.
        if (m_woken.erase(std::this_thread::get_id()) != 0) m_changed.notify_all();
        if (stopped()) return false;
        if (deadline <= m_now) return true;
        const Wait wait{deadline, m_serial++};
        m_waiting.emplace(wait, std::this_thread::get_id());
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return stopped() || m_waiting.count(wait) == 0; });
        if (m_waiting.erase(wait) != 0) return false;
        if (!stopped()) return true;
        m_woken.erase(std::this_thread::get_id());
        m_changed.notify_all();
        return false;
    }

    void wake() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }

    // Moves the time on by d; false when a woken thread did not wait again.
    bool step(std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const TimePoint target = m_now + d;
        for (;;) {
            if (!settledLocked(lock)) return false;
            const auto first = m_waiting.begin();
            if (first == m_waiting.end() || first->first.first > target) break;
            m_now = std::max(m_now, first->first.first);
            m_woken.insert(first->second);
            m_waiting.erase(first);
            m_changed.notify_all();
        }
        m_now = target;
        return true;
    }

    // Waits until at least `count` threads wait on the clock and none that
    // step() woke is still running; false after c_settle.
    bool awaitWaiters(std::size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, c_settle,
                                  [&] { return m_waiting.size() >= count && m_woken.empty(); });
    }

private:
    // A deadline and the order in which its wait began.
    using Wait = std::pair<TimePoint, uint64_t>;

    bool settledLocked(std::unique_lock<std::mutex>& lock) {
        return m_changed.wait_for(lock, c_settle, [&] { return m_woken.empty(); });
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    TimePoint m_now;
    uint64_t m_serial = 0;
    std::map<Wait, std::thread::id> m_waiting;
    std::set<std::thread::id> m_woken;
};

}  // namespace dev::core::test
