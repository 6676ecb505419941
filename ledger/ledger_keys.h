#pragma once

#include <cstdint>
#include <string>

#include "utils/bytes.h"
#include "utils/hex.h"

// The keys of the ledger's blocks store (the layout is described in
// core/ledger.h), for the ledger and for the repair of its store.

namespace dev::core::ledger_keys {

// Digits of a hash in the keys and in the height and index lists.
inline constexpr std::size_t c_hashDigits = 64;

inline const std::string c_latestHeight = "LatestHeight";
inline const std::string c_latestIndex = "LatestIndex";

inline std::string blockKey(const utils::bytes<32>& hash) {
    return "H" + hash.toString(false);
}
inline std::string heightKey(uint64_t height) {
    return "h" + utils::uint64ToHex(height, false);
}
inline std::string indexKey(uint64_t index) {
    return "i" + utils::uint64ToHex(index, false);
}

}  // namespace dev::core::ledger_keys
