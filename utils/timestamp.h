#pragma once

#include <cstdint>

namespace dev::utils {

// The current wall-clock time in whole seconds since the Unix epoch,
// fractions dropped.
uint64_t nowSecondTimestamp();

}  // namespace dev::utils
