#pragma once

// The definitions of the inline operations of sm2_field.h; include that
// header, not this one.

#include <array>
#include <cstdint>

#include "crypto/curve/sm2_field.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dev::crypto::sm2 {

namespace field {

using Wide = unsigned __int128;

// p, least significant limb first.
inline constexpr std::array<uint64_t, 4> c_prime = {0xffffffffffffffff, 0xffffffff00000000,
                                                    0xffffffffffffffff, 0xfffffffeffffffff};

// a + b + carry; carry becomes the carry out (0 or 1). a - b - borrow;
// borrow becomes the borrow out (0 or 1). On x86-64 through the compiler's
// carry intrinsics, which g++ turns into one chain of add-with-carry
// instructions; its code for the same chains on 128-bit numbers takes
// about twice as long. Elsewhere on 128-bit numbers.
#if defined(__x86_64__)
inline uint64_t addCarry(uint64_t a, uint64_t b, uint64_t& carry) {
    unsigned long long sum;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &sum);
    return sum;
}

inline uint64_t subBorrow(uint64_t a, uint64_t b, uint64_t& borrow) {
    unsigned long long difference;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &difference);
    return difference;
}
#else
inline uint64_t addCarry(uint64_t a, uint64_t b, uint64_t& carry) {
    const Wide sum = static_cast<Wide>(a) + b + carry;
    carry = static_cast<uint64_t>(sum >> 64);
    return static_cast<uint64_t>(sum);
}

inline uint64_t subBorrow(uint64_t a, uint64_t b, uint64_t& borrow) {
    const Wide difference = static_cast<Wide>(a) - b - borrow;
    borrow = static_cast<uint64_t>(difference >> 64) & 1;
    return static_cast<uint64_t>(difference);
}
#endif

// carry·2^256 + a, known to be below 2p, reduced below p. Without a branch:
// on random values it would go either way as often.
inline FieldElement reduceOnce(uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t carry) {
    uint64_t borrow = 0;
    const uint64_t r0 = subBorrow(a0, c_prime[0], borrow);
    const uint64_t r1 = subBorrow(a1, c_prime[1], borrow);
    const uint64_t r2 = subBorrow(a2, c_prime[2], borrow);
    const uint64_t r3 = subBorrow(a3, c_prime[3], borrow);
    subBorrow(carry, 0, borrow);
    // All ones when a is below p: keep a.
    const uint64_t keep = 0 - borrow;
    return {{(a0 & keep) | (r0 & ~keep), (a1 & keep) | (r1 & ~keep), (a2 & keep) | (r2 & ~keep),
             (a3 & keep) | (r3 & ~keep)}};
}

// One round of Montgomery reduction. p's lowest limb is 2^64 - 1, so
// -p^-1 mod 2^64 is 1 and the round's multiplier m is the limb t0 being
// cleared; t0 + m·p = m·(2^256 - 2^224 - 2^96 + 2^64), so the limbs above
// gain m·(2^192 - 2^160 - 2^32 + 1): shifts and subtractions rather than
// products. Adds that to t1 ... t4 and the carry to t5.
inline void reduceRound(uint64_t t0, uint64_t& t1, uint64_t& t2, uint64_t& t3, uint64_t& t4,
                        uint64_t& t5) {
    // [m, 0, 0, m] - [m·2^32, m/2^32, m·2^32, m/2^32], limbs least
    // significant first, never below zero.
    const uint64_t low = t0 << 32;
    const uint64_t high = t0 >> 32;
    uint64_t borrow = 0;
    const uint64_t v0 = subBorrow(t0, low, borrow);
    const uint64_t v1 = subBorrow(0, high, borrow);
    const uint64_t v2 = subBorrow(0, low, borrow);
    const uint64_t v3 = subBorrow(t0, high, borrow);
    uint64_t carry = 0;
    t1 = addCarry(t1, v0, carry);
    t2 = addCarry(t2, v1, carry);
    t3 = addCarry(t3, v2, carry);
    t4 = addCarry(t4, v3, carry);
    t5 += carry;
}

}  // namespace field

inline bool operator==(const FieldElement& a, const FieldElement& b) {
    return a.limbs == b.limbs;
}

inline bool isZero(const FieldElement& a) {
    return (a.limbs[0] | a.limbs[1] | a.limbs[2] | a.limbs[3]) == 0;
}

inline FieldElement add(const FieldElement& a, const FieldElement& b) {
    uint64_t carry = 0;
    const uint64_t s0 = field::addCarry(a.limbs[0], b.limbs[0], carry);
    const uint64_t s1 = field::addCarry(a.limbs[1], b.limbs[1], carry);
    const uint64_t s2 = field::addCarry(a.limbs[2], b.limbs[2], carry);
    const uint64_t s3 = field::addCarry(a.limbs[3], b.limbs[3], carry);
    return field::reduceOnce(s0, s1, s2, s3, carry);
}

inline FieldElement sub(const FieldElement& a, const FieldElement& b) {
    uint64_t borrow = 0;
    const uint64_t d0 = field::subBorrow(a.limbs[0], b.limbs[0], borrow);
    const uint64_t d1 = field::subBorrow(a.limbs[1], b.limbs[1], borrow);
    const uint64_t d2 = field::subBorrow(a.limbs[2], b.limbs[2], borrow);
    const uint64_t d3 = field::subBorrow(a.limbs[3], b.limbs[3], borrow);
    // Adds p back when the difference went below zero, without a branch.
    const uint64_t mask = 0 - borrow;
    uint64_t carry = 0;
    FieldElement out;
    out.limbs[0] = field::addCarry(d0, field::c_prime[0] & mask, carry);
    out.limbs[1] = field::addCarry(d1, field::c_prime[1] & mask, carry);
    out.limbs[2] = field::addCarry(d2, field::c_prime[2] & mask, carry);
    out.limbs[3] = field::addCarry(d3, field::c_prime[3] & mask, carry);
    return out;
}

inline FieldElement negate(const FieldElement& a) {
    return sub(FieldElement(), a);
}

inline FieldElement mul(const FieldElement& a, const FieldElement& b) {
    // Word by word: t += a_i·b, then one round of reduction, so that t
    // stays below 2p on five limbs.
    uint64_t t0 = 0;
    uint64_t t1 = 0;
    uint64_t t2 = 0;
    uint64_t t3 = 0;
    uint64_t t4 = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t ai = a.limbs[i];
        const field::Wide p0 = static_cast<field::Wide>(ai) * b.limbs[0];
        const field::Wide p1 = static_cast<field::Wide>(ai) * b.limbs[1];
        const field::Wide p2 = static_cast<field::Wide>(ai) * b.limbs[2];
        const field::Wide p3 = static_cast<field::Wide>(ai) * b.limbs[3];
        // The low halves of the products, then the high halves one limb up.
        uint64_t carry = 0;
        t0 = field::addCarry(t0, static_cast<uint64_t>(p0), carry);
        t1 = field::addCarry(t1, static_cast<uint64_t>(p1), carry);
        t2 = field::addCarry(t2, static_cast<uint64_t>(p2), carry);
        t3 = field::addCarry(t3, static_cast<uint64_t>(p3), carry);
        t4 = field::addCarry(t4, 0, carry);
        uint64_t t5 = carry;
        carry = 0;
        t1 = field::addCarry(t1, static_cast<uint64_t>(p0 >> 64), carry);
        t2 = field::addCarry(t2, static_cast<uint64_t>(p1 >> 64), carry);
        t3 = field::addCarry(t3, static_cast<uint64_t>(p2 >> 64), carry);
        t4 = field::addCarry(t4, static_cast<uint64_t>(p3 >> 64), carry);
        t5 += carry;
        field::reduceRound(t0, t1, t2, t3, t4, t5);
        t0 = t1;
        t1 = t2;
        t2 = t3;
        t3 = t4;
        t4 = t5;
    }
    return field::reduceOnce(t0, t1, t2, t3, t4);
}

inline FieldElement mulSmall(const FieldElement& a, uint64_t k) {
    const field::Wide p0 = static_cast<field::Wide>(a.limbs[0]) * k;
    const field::Wide p1 = static_cast<field::Wide>(a.limbs[1]) * k;
    const field::Wide p2 = static_cast<field::Wide>(a.limbs[2]) * k;
    const field::Wide p3 = static_cast<field::Wide>(a.limbs[3]) * k;
    uint64_t carry = 0;
    uint64_t l0 = static_cast<uint64_t>(p0);
    uint64_t l1 =
        field::addCarry(static_cast<uint64_t>(p1), static_cast<uint64_t>(p0 >> 64), carry);
    uint64_t l2 =
        field::addCarry(static_cast<uint64_t>(p2), static_cast<uint64_t>(p1 >> 64), carry);
    uint64_t l3 =
        field::addCarry(static_cast<uint64_t>(p3), static_cast<uint64_t>(p2 >> 64), carry);
    // a·k = h·2^256 + l with h < k, and 2^256 = 2^224 + 2^96 - 2^64 + 1
    // mod p, so h·2^256 folds into l as [h, h·2^32 - h, 0, h·2^32]; the
    // sum stays below 2^256 + k·2^225 < 2p.
    const uint64_t h = static_cast<uint64_t>(p3 >> 64) + carry;
    carry = 0;
    l0 = field::addCarry(l0, h, carry);
    l1 = field::addCarry(l1, (h << 32) - h, carry);
    l2 = field::addCarry(l2, 0, carry);
    l3 = field::addCarry(l3, h << 32, carry);
    return field::reduceOnce(l0, l1, l2, l3, carry);
}

inline FieldElement square(const FieldElement& a) {
    const uint64_t x0 = a.limbs[0];
    const uint64_t x1 = a.limbs[1];
    const uint64_t x2 = a.limbs[2];
    const uint64_t x3 = a.limbs[3];
    // The products of different limbs, each once...
    const field::Wide p01 = static_cast<field::Wide>(x0) * x1;
    const field::Wide p02 = static_cast<field::Wide>(x0) * x2;
    const field::Wide p03 = static_cast<field::Wide>(x0) * x3;
    const field::Wide p12 = static_cast<field::Wide>(x1) * x2;
    const field::Wide p13 = static_cast<field::Wide>(x1) * x3;
    const field::Wide p23 = static_cast<field::Wide>(x2) * x3;
    uint64_t carry = 0;
    uint64_t t1 = static_cast<uint64_t>(p01);
    uint64_t t2 =
        field::addCarry(static_cast<uint64_t>(p01 >> 64), static_cast<uint64_t>(p02), carry);
    uint64_t t3 =
        field::addCarry(static_cast<uint64_t>(p02 >> 64), static_cast<uint64_t>(p03), carry);
    uint64_t t4 = field::addCarry(static_cast<uint64_t>(p03 >> 64), 0, carry);
    t3 = field::addCarry(t3, static_cast<uint64_t>(p12), carry);
    t4 = field::addCarry(t4, static_cast<uint64_t>(p13), carry);
    uint64_t t5 = field::addCarry(0, 0, carry);
    t4 = field::addCarry(t4, static_cast<uint64_t>(p12 >> 64), carry);
    t5 = field::addCarry(t5, static_cast<uint64_t>(p13 >> 64), carry);
    uint64_t t6 = field::addCarry(0, 0, carry);
    t5 = field::addCarry(t5, static_cast<uint64_t>(p23), carry);
    t6 = field::addCarry(t6, static_cast<uint64_t>(p23 >> 64), carry);
    // ...doubled...
    t1 = field::addCarry(t1, t1, carry);
    t2 = field::addCarry(t2, t2, carry);
    t3 = field::addCarry(t3, t3, carry);
    t4 = field::addCarry(t4, t4, carry);
    t5 = field::addCarry(t5, t5, carry);
    t6 = field::addCarry(t6, t6, carry);
    uint64_t t7 = carry;
    carry = 0;
    // ...and the squares of the limbs on the diagonal.
    field::Wide product = static_cast<field::Wide>(x0) * x0;
    uint64_t t0 = static_cast<uint64_t>(product);
    t1 = field::addCarry(t1, static_cast<uint64_t>(product >> 64), carry);
    product = static_cast<field::Wide>(x1) * x1;
    t2 = field::addCarry(t2, static_cast<uint64_t>(product), carry);
    t3 = field::addCarry(t3, static_cast<uint64_t>(product >> 64), carry);
    product = static_cast<field::Wide>(x2) * x2;
    t4 = field::addCarry(t4, static_cast<uint64_t>(product), carry);
    t5 = field::addCarry(t5, static_cast<uint64_t>(product >> 64), carry);
    product = static_cast<field::Wide>(x3) * x3;
    t6 = field::addCarry(t6, static_cast<uint64_t>(product), carry);
    t7 = field::addCarry(t7, static_cast<uint64_t>(product >> 64), carry);
    // Four rounds of reduction; each round's carry lands in the limb that
    // the next round tops up.
    uint64_t top = 0;
    field::reduceRound(t0, t1, t2, t3, t4, top);
    t5 = field::addCarry(t5, top, carry);  // carry is zero here
    top = carry;
    carry = 0;
    field::reduceRound(t1, t2, t3, t4, t5, top);
    t6 = field::addCarry(t6, top, carry);
    top = carry;
    carry = 0;
    field::reduceRound(t2, t3, t4, t5, t6, top);
    t7 = field::addCarry(t7, top, carry);
    top = carry;
    field::reduceRound(t3, t4, t5, t6, t7, top);
    return field::reduceOnce(t4, t5, t6, t7, top);
}

}  // namespace dev::crypto::sm2
