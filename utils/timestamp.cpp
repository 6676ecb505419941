/*
 * Reads the system clock and truncates its time since the epoch to whole seconds.
 */
#include "utils/timestamp.h"

#include <chrono>

namespace dev::utils {

uint64_t nowSecondTimestamp() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace dev::utils
