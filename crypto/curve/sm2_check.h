#pragma once

#include <cstdint>

#include "crypto/curve/sm2_base_table.h"
#include "crypto/curve/sm2_point.h"

namespace dev::crypto::sm2 {

// The SM2 verification equation on the node's own curve arithmetic, given
// e = SM3(Z || digest) as 32 bytes big-endian and the signature as r then s
// (32 bytes each, big-endian): r and s must lie in [1, n-1] and
// t = r + s mod n must not be zero; (x1, y1) = s·G + t·P must not be the
// point at infinity; and e + x1 mod n must equal r. keyTable, when not
// null, is P's own table. Safe on any number of threads at once.
bool checkSignature(const AffinePoint& key, const FixedBaseTable* keyTable,
                    const uint8_t* signature, const uint8_t* e);

}  // namespace dev::crypto::sm2
