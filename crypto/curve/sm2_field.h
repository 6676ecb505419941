#pragma once

#include <array>
#include <cstdint>

namespace dev::crypto::sm2 {

// A number modulo the SM2 prime p = 2^256 - 2^224 - 2^96 + 2^64 - 1, on four
// 64-bit limbs, least significant first, in Montgomery form (a·2^256 mod p).
// Every operation returns a fully reduced value (below p), so two equal
// numbers have equal limbs.
//
// The arithmetic takes time that depends on the values: it is for public
// data (signature verification), never for a secret. Plain values, copyable.
struct FieldElement {
    std::array<uint64_t, 4> limbs{};
};

inline bool operator==(const FieldElement& a, const FieldElement& b);

// A small number, for constants.
FieldElement fieldElement(uint64_t value);
// 32 bytes big-endian; false, with out untouched, when the number is not
// below p.
bool fromBytes(const uint8_t* bytes, FieldElement& out);
// 32 bytes big-endian.
void toBytes(const FieldElement& a, uint8_t* bytes);

inline bool isZero(const FieldElement& a);
inline FieldElement add(const FieldElement& a, const FieldElement& b);
inline FieldElement sub(const FieldElement& a, const FieldElement& b);
inline FieldElement negate(const FieldElement& a);
inline FieldElement mul(const FieldElement& a, const FieldElement& b);
// a·k for a small k (below 2^16), cheaper than adding a to itself.
inline FieldElement mulSmall(const FieldElement& a, uint64_t k);
inline FieldElement square(const FieldElement& a);
// a^-1; zero for zero.
FieldElement invert(const FieldElement& a);

}  // namespace dev::crypto::sm2

// The operations above marked inline are defined there: a verification
// makes thousands of them, and a call costs a good part of an addition.
#include "crypto/curve/sm2_field_inline.h"
