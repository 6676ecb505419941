#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace dev::core {

// The time that the sealing engine's slot ticker and consensus loop read and
// wait on. The node runs on SystemSlotClock; tests put in a clock that stands
// still until they step it, so that slots pass without sleeping.
//
// Thread safety: every method may be called from any thread; one clock may
// serve several engines.
class SlotClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~SlotClock() = default;

    virtual TimePoint now() const = 0;
    // Blocks until the deadline has come or `stopped` holds; false when
    // stopped. `stopped` is read under the clock's lock, at the start and
    // after every wake().
    virtual bool waitUntil(TimePoint deadline, const std::function<bool()>& stopped) = 0;
    // Makes every wait read its `stopped` again.
    virtual void wake() = 0;
};

// The system clock: a wait ends at the deadline or when wake() finds it
// stopped.
class SystemSlotClock : public SlotClock {
public:
    TimePoint now() const override;
    bool waitUntil(TimePoint deadline, const std::function<bool()>& stopped) override;
    void wake() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
};

}  // namespace dev::core
