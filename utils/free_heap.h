#pragma once

#include <chrono>
#include <cstddef>

namespace dev::utils {

// Sets glibc's allocator up for a node program: many threads (five nodes in
// one process), and floods of peer traffic that come and go. Left to its
// defaults, glibc gives threads that meet a busy arena arenas of their own,
// up to eight per core, and once a large mapped block is freed it serves
// blocks of that size (up to 32 MiB) from the arenas and keeps twice that
// free at each arena's top: after a flood, dozens of arenas hold megabytes
// each in pieces that neither free nor a trim returns. Here the threads
// share c_nodeArenas arenas, every block of c_mappedFrom bytes or more (the
// buffers of a heavy block, not of a usual one) is mapped on its own and
// unmapped when freed, and an arena's top gives back what lies past
// c_trimPast. A lower c_mappedFrom would map every block's buffers afresh:
// serialising and parsing a block would fault in its pages each time. Call
// first in main, before any thread starts; tests and the micro-benchmarks
// keep glibc's defaults. Nothing under AddressSanitizer, whose allocator
// owns the heap.
void tuneHeapForNode();
inline constexpr int c_nodeArenas = 4;
inline constexpr std::size_t c_mappedFrom = 4 * 1024 * 1024;
inline constexpr std::size_t c_trimPast = 128 * 1024;

// Gives the free pages of the process's heap back to the system (glibc's
// malloc_trim). A flood that has passed leaves its memory freed but held by
// the allocator; this returns it. Nothing under AddressSanitizer. Takes a
// few milliseconds on a large heap: call it where a pause does not matter.
// Any thread.
void releaseFreeHeap();

// releaseFreeHeap, unless the process did so within `gap`: for callers that
// see much memory freed often (every large block stored). Any thread.
void releaseFreeHeapAtMostEvery(std::chrono::seconds gap);

}  // namespace dev::utils
