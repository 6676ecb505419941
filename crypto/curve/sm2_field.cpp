/*
 * Arithmetic modulo the SM2 prime p on four 64-bit limbs, least significant first, kept in
 * Montgomery form. Values enter the form by multiplying with 2^512 mod p and leave it by
 * multiplying with a plain 1; inversion raises to p-2 by a fixed chain of squarings and
 * multiplications.
 */
#include "crypto/curve/sm2_field.h"

namespace dev::crypto::sm2 {

namespace {

// 2^512 mod p: multiplying by it moves a number into Montgomery form.
constexpr FieldElement c_montgomerySquare = {
    {0x0000000200000003, 0x00000002ffffffff, 0x0000000100000001, 0x0000000400000002}};

// x^(2^count).
FieldElement squareTimes(FieldElement x, int count) {
    for (int i = 0; i < count; ++i) x = square(x);
    return x;
}

}  // namespace

FieldElement fieldElement(uint64_t value) {
    return mul({{value, 0, 0, 0}}, c_montgomerySquare);
}

bool fromBytes(const uint8_t* bytes, FieldElement& out) {
    FieldElement plain;
    for (int i = 0; i < 32; ++i) {
        // bytes[0] is the most significant and lands in limbs[3]; each limb takes eight bytes, so
        // eight shifts push out whatever it held before.
        uint64_t& limb = plain.limbs[3 - i / 8];
        limb = (limb << 8) | bytes[i];
    }
    // A borrow out of the top remains only when the value is below p, so p itself or anything
    // above it is refused.
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) field::subBorrow(plain.limbs[i], field::c_prime[i], borrow);
    if (borrow == 0) return false;
    out = mul(plain, c_montgomerySquare);
    return true;
}

void toBytes(const FieldElement& a, uint8_t* bytes) {
    // The Montgomery product with 1 divides by 2^256 mod p, leaving the plain value.
    const FieldElement plain = mul(a, {{1, 0, 0, 0}});
    for (int i = 0; i < 32; ++i) {
        bytes[i] = static_cast<uint8_t>(plain.limbs[3 - i / 8] >> (56 - 8 * (i % 8)));
    }
}

FieldElement invert(const FieldElement& a) {
    // a^(p-2). From the top, p - 2 is 31 ones, a zero, 128 ones, 32 zeros,
    // 62 ones, a zero and a one; xk below is a^(2^k - 1).
    const FieldElement x1 = a;
    const FieldElement x2 = mul(square(x1), x1);
    const FieldElement x3 = mul(square(x2), x1);
    const FieldElement x6 = mul(squareTimes(x3, 3), x3);
    const FieldElement x12 = mul(squareTimes(x6, 6), x6);
    const FieldElement x24 = mul(squareTimes(x12, 12), x12);
    const FieldElement x30 = mul(squareTimes(x24, 6), x6);
    const FieldElement x31 = mul(square(x30), x1);
    const FieldElement x32 = mul(square(x31), x1);
    const FieldElement x64 = mul(squareTimes(x32, 32), x32);
    const FieldElement x128 = mul(squareTimes(x64, 64), x64);
    // Each step appends the next run of bits: the zero, 128 ones, 32 zeros, then the 62 ones as 32
    // and 30, a zero and the final one.
    FieldElement result = square(x31);
    result = mul(squareTimes(result, 128), x128);
    result = squareTimes(result, 32);
    result = mul(squareTimes(result, 32), x32);
    result = mul(squareTimes(result, 30), x30);
    result = square(result);
    return mul(square(result), x1);
}

}  // namespace dev::crypto::sm2
