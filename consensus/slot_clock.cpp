#include "consensus/slot_clock.h"

namespace dev::core {

SlotClock::TimePoint SystemSlotClock::now() const {
    return std::chrono::system_clock::now();
}

bool SystemSlotClock::waitUntil(TimePoint deadline, const std::function<bool()>& stopped) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_until(lock, deadline, stopped);
}

void SystemSlotClock::wake() {
    // Under the lock, so that a wait between reading `stopped` and sleeping
    // cannot miss it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake.notify_all();
}

}  // namespace dev::core
