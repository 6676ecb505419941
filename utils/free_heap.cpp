#include "utils/free_heap.h"

#include <malloc.h>

#include <atomic>

namespace dev::utils {

void releaseFreeHeap() {
#if defined(__SANITIZE_ADDRESS__)
    return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return;
#else
    malloc_trim(0);
#endif
#else
    malloc_trim(0);
#endif
}

void releaseFreeHeapAtMostEvery(std::chrono::seconds gap) {
    using Clock = std::chrono::steady_clock;
    // The heap is the process's: one pace for every caller in it.
    static std::atomic<Clock::rep> last{0};
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep before = last.load();
    const auto gapTicks = std::chrono::duration_cast<Clock::duration>(gap).count();
    if (before != 0 && now - before < gapTicks) return;
    if (!last.compare_exchange_strong(before, now)) return;  // another caller took it
    releaseFreeHeap();
}

}  // namespace dev::utils
