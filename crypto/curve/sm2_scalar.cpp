/*
 * Arithmetic modulo the group order n on the field's carry and borrow helpers. Each modular
 * operation computes a raw sum or difference, then uses the carry or borrow out to choose between
 * that value and its correction by n.
 */
#include "crypto/curve/sm2_scalar.h"

#include "crypto/curve/sm2_field.h"

namespace dev::crypto::sm2 {

namespace {

constexpr Scalar c_order = {
    {0x53bbf40939d54123, 0x7203df6b21c6052b, 0xffffffffffffffff, 0xfffffffeffffffff}};

// a + b mod 2^256 and the carry out.
uint64_t addTo(const Scalar& a, const Scalar& b, Scalar& out) {
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) out.limbs[i] = field::addCarry(a.limbs[i], b.limbs[i], carry);
    return carry;
}

// a - b mod 2^256 and the borrow out.
uint64_t subtractFrom(const Scalar& a, const Scalar& b, Scalar& out) {
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) out.limbs[i] = field::subBorrow(a.limbs[i], b.limbs[i], borrow);
    return borrow;
}

}  // namespace

// Bytes 0 to 7 fill limb 3, each shifted in below the one before, so the first byte ends up as the
// top byte of limb 3.
Scalar scalarFromBytes(const uint8_t* bytes) {
    Scalar out;
    for (int i = 0; i < 32; ++i) {
        uint64_t& limb = out.limbs[3 - i / 8];
        limb = (limb << 8) | bytes[i];
    }
    return out;
}

void toBytes(const Scalar& a, uint8_t* bytes) {
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<uint8_t>(a.limbs[3 - i / 8] >> (56 - 8 * (i % 8)));
    }
}

bool isZero(const Scalar& a) {
    return (a.limbs[0] | a.limbs[1] | a.limbs[2] | a.limbs[3]) == 0;
}

// a - b borrows exactly when a < b; the difference itself is discarded.
bool lessThan(const Scalar& a, const Scalar& b) {
    Scalar unused;
    return subtractFrom(a, b, unused) != 0;
}

bool belowOrder(const Scalar& a) {
    return lessThan(a, c_order);
}

// n is above 2^255, so every 256-bit a is below 2n. A borrow from a - n means a is already below
// n.
Scalar reduce(const Scalar& a) {
    Scalar out;
    return subtractFrom(a, c_order, out) != 0 ? a : out;
}

// The true sum can reach 2n - 2, past 2^256. A carry means it is above n, and the wrapped sum - n
// is still correct mod 2^256; with no carry, a borrow from sum - n keeps sum.
Scalar addModOrder(const Scalar& a, const Scalar& b) {
    Scalar sum;
    const uint64_t carry = addTo(a, b, sum);
    Scalar reduced;
    const uint64_t borrow = subtractFrom(sum, c_order, reduced);
    return carry == 0 && borrow != 0 ? sum : reduced;
}

// A borrow leaves a - b + 2^256; adding n wraps this to a - b + n, which lies in [1, n-1].
Scalar subModOrder(const Scalar& a, const Scalar& b) {
    Scalar difference;
    if (subtractFrom(a, b, difference) == 0) return difference;
    Scalar out;
    addTo(difference, c_order, out);
    return out;
}

Scalar addOrder(const Scalar& a) {
    Scalar out;
    addTo(a, c_order, out);
    return out;
}

// Reads the limb that holds position and, when the window crosses into the next limb, ORs in that
// limb's low bits; past limb 3 nothing is added. For position 250 and count 10: limb 3, shift 58,
// six bits of limb 3 and four zero bits above them.
uint32_t bits(const Scalar& a, unsigned position, unsigned count) {
    if (position >= 256 || count == 0) return 0;
    const unsigned limb = position / 64;
    const unsigned shift = position % 64;
    uint64_t value = a.limbs[limb] >> shift;
    if (shift != 0 && limb + 1 < 4) value |= a.limbs[limb + 1] << (64 - shift);
    return static_cast<uint32_t>(value & ((uint64_t{1} << count) - 1));
}

}  // namespace dev::crypto::sm2
