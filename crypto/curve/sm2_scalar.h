#pragma once

#include <array>
#include <cstdint>

namespace dev::crypto::sm2 {

// A 256-bit number, and the arithmetic modulo the SM2 group order
// n = 0xfffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123
// that verification needs. Four 64-bit limbs, least significant first, in
// plain form. Variable-time, as the field arithmetic: public data only.
// Plain values, copyable.
struct Scalar {
    std::array<uint64_t, 4> limbs{};
};

// 32 bytes big-endian: any 256-bit number.
Scalar scalarFromBytes(const uint8_t* bytes);
// 32 bytes big-endian.
void toBytes(const Scalar& a, uint8_t* bytes);

bool isZero(const Scalar& a);
// Whether a < n.
bool belowOrder(const Scalar& a);
// a mod n for any 256-bit a (below 2n, so one subtraction at most).
Scalar reduce(const Scalar& a);
// (a + b) mod n and (a - b) mod n, for a and b below n.
Scalar addModOrder(const Scalar& a, const Scalar& b);
Scalar subModOrder(const Scalar& a, const Scalar& b);
// a + n, for a below 2^256 - n.
Scalar addOrder(const Scalar& a);
// Whether a < b.
bool lessThan(const Scalar& a, const Scalar& b);

// `count` bits (at most 32) of a from bit `position` up, as a number; bits
// above bit 255 read as zero.
uint32_t bits(const Scalar& a, unsigned position, unsigned count);

}  // namespace dev::crypto::sm2
