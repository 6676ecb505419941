#include "utils/free_heap.h"

#include <malloc.h>

#include <atomic>

namespace dev::utils {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool c_ownHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool c_ownHeap = false;
#else
constexpr bool c_ownHeap = true;
#endif
#else
constexpr bool c_ownHeap = true;
#endif

}  // namespace

void tuneHeapForNode() {
    if (!c_ownHeap) return;
    mallopt(M_ARENA_MAX, c_nodeArenas);
    // Setting the thresholds also ends glibc's moving of them.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(c_mappedFrom));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(c_trimPast));
}

void releaseFreeHeap() {
    if (c_ownHeap) malloc_trim(0);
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
