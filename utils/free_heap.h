#pragma once

#include <chrono>

namespace dev::utils {

// Gives the free pages of the process's heap back to the system (glibc's
// malloc_trim). A flood that has passed leaves its memory freed but held by
// the allocator; this returns it. Nothing under AddressSanitizer, whose
// allocator owns the heap. Takes a few milliseconds on a large heap: call it
// where a pause does not matter. Any thread.
void releaseFreeHeap();

// releaseFreeHeap, unless the process did so within `gap`: for callers that
// see much memory freed often (every large block stored). Any thread.
void releaseFreeHeapAtMostEvery(std::chrono::seconds gap);

}  // namespace dev::utils
