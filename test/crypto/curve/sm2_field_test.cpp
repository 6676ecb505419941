/*
 * Checks the SM2 field arithmetic mod p and the scalar arithmetic mod n against OpenSSL's BIGNUM
 * results. Each case starts as a hex string or a random number and becomes a BIGNUM. Sm2Reference
 * turns it into a FieldElement or Scalar, the operation under test runs, and numberOf turns the
 * result back so BN_cmp can compare it with the reference's modular helpers. Operands sit near
 * carry and reduction boundaries and are combined pairwise, and each failure message names both
 * operands.
 */
#include "crypto/curve/sm2_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/curve/sm2_scalar.h"
#include "test/crypto/sm2_reference.h"

namespace {

using dev::crypto::Owned;
using dev::crypto::sm2::FieldElement;
using dev::crypto::sm2::Scalar;
using dev::crypto::test::Sm2Reference;

// Hex numbers whose limbs stress the carries: zero and one, single limbs of
// all ones, the prime's own pattern of ones, values at and just below p
// and n, and powers of two at the prime's terms.
const std::vector<std::string>& edgeNumbers() {
    // Built once on first call and shared by both tests. The field test keeps only the entries
    // below p, while the scalar test uses all of them, so values at or above n belong here too.
    static const std::vector<std::string> numbers = {
        "0",
        "1",
        "2",
        "3",
        "ffffffffffffffff",                                           // 2^64 - 1
        "ffffffffffffffff0000000000000000",                           // a limb of ones one up
        "ffffffffffffffffffffffffffffffffffffffffffffffff",           // 2^192 - 1
        "100000000",                                                  // 2^32
        "10000000000000000",                                          // 2^64
        "1000000000000000000000000",                                  // 2^96
        "100000000000000000000000000000000000000000000000000000000",  // 2^224
        "8000000000000000000000000000000000000000000000000000000000000000",  // 2^255
        // 2^256 - p = 2^224 + 2^96 - 2^64 + 1, and one less
        "100000000000000000000000000000000ffffffff0000000000000001",
        "100000000000000000000000000000000ffffffff0000000000000000",
        // p - 1, p - 2, p - 2^32, p - 2^64, p - 2^224
        "fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffe",
        "fffffffeffffffffffffffffffffffffffffffff00000000fffffffffffffffd",
        "fffffffeffffffffffffffffffffffffffffffff00000000fffffffeffffffff",
        "fffffffefffffffffffffffffffffffffffffffeffffffffffffffffffffffff",
        "fffffffdffffffffffffffffffffffffffffffff00000000ffffffffffffffff",
        // n - 1, n, n + 1
        "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122",
        "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123",
        "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54124",
        // alternating limbs of ones and zeros
        "ffffffffffffffff0000000000000000ffffffffffffffff0000000000000000",
        "ffffffff00000000ffffffff00000000ffffffff00000000ffffffff00000000",
        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    return numbers;
}

// The edge numbers below p and a few random ones.
std::vector<Owned<BIGNUM>> fieldNumbers(const Sm2Reference& ref) {
    std::vector<Owned<BIGNUM>> out;
    for (const std::string& hex : edgeNumbers()) {
        Owned<BIGNUM> number = Sm2Reference::number(hex);
        // Only values below p are kept, so every operand is a reduced field element and the
        // library's modular results compare directly.
        if (BN_cmp(number.get(), ref.p()) < 0) out.push_back(std::move(number));
    }
    for (int i = 0; i < 8; ++i) out.push_back(ref.randomBelow(ref.p()));
    return out;
}

std::string hexOf(const BIGNUM* a) {
    return Sm2Reference::hex(a);
}

// Compares with BN_cmp rather than by bytes, and the message prints both values in hex so a
// failure shows the wrong result.
void expectSame(const BIGNUM* expected, const Owned<BIGNUM>& actual, const std::string& what) {
    EXPECT_EQ(BN_cmp(expected, actual.get()), 0)
        << what << ": expected " << hexOf(expected) << ", got " << hexOf(actual.get());
}

// Every operation on every pair of numbers, against the library's modular
// arithmetic.
TEST(Sm2Field, AgreesWithTheLibraryOnEdgeAndRandomNumbers) {
    Sm2Reference ref;
    const BIGNUM* p = ref.p();
    const std::vector<Owned<BIGNUM>> numbers = fieldNumbers(ref);
    for (const Owned<BIGNUM>& a : numbers) {
        const FieldElement fa = Sm2Reference::fieldOf(a.get());
        const std::string operand = hexOf(a.get());
        // Converting into a FieldElement and back must give the same number, or the arithmetic
        // checks below would compare against the wrong operands.
        expectSame(a.get(), Sm2Reference::numberOf(fa), "bytes round trip " + operand);
        for (const Owned<BIGNUM>& b : numbers) {
            const FieldElement fb = Sm2Reference::fieldOf(b.get());
            const std::string operands = hexOf(a.get()) + ", " + hexOf(b.get());
            // Every ordered pair is tried, a with itself included, so sub also covers a - a = 0
            // and add covers doubling. A sum near 2p, such as (p - 1) + (p - 1) = p - 2 mod p,
            // carries out of 256 bits.
            expectSame(ref.modAdd(a.get(), b.get(), p).get(), Sm2Reference::numberOf(add(fa, fb)),
                       "add " + operands);
            expectSame(ref.modSub(a.get(), b.get(), p).get(), Sm2Reference::numberOf(sub(fa, fb)),
                       "sub " + operands);
            expectSame(ref.modMul(a.get(), b.get(), p).get(), Sm2Reference::numberOf(mul(fa, fb)),
                       "mul " + operands);
            // Equality of field elements must follow equality of the numbers exactly, for equal
            // and unequal pairs alike.
            EXPECT_EQ(fa == fb, BN_cmp(a.get(), b.get()) == 0);
        }
        expectSame(ref.modMul(a.get(), a.get(), p).get(), Sm2Reference::numberOf(square(fa)),
                   "square " + operand);
        // Negation is checked as 0 - a mod p, so negating zero must give zero rather than p.
        Owned<BIGNUM> zero(BN_new());
        BN_zero(zero.get());
        expectSame(ref.modSub(zero.get(), a.get(), p).get(), Sm2Reference::numberOf(negate(fa)),
                   "negate " + operand);
        EXPECT_EQ(isZero(fa), BN_is_zero(a.get()) == 1);
        // For k = 0 the product must be zero and for k = 1 the element itself. Larger k push the
        // product past 2^256 when a is near p.
        for (unsigned long k : {0ul, 1ul, 2ul, 3ul, 4ul, 8ul, 0xfffful}) {
            Owned<BIGNUM> factor(BN_new());
            BN_set_word(factor.get(), k);
            expectSame(ref.modMul(a.get(), factor.get(), p).get(),
                       Sm2Reference::numberOf(mulSmall(fa, k)),
                       "mulSmall " + operand + " by " + std::to_string(k));
        }
        // Zero has no inverse mod p, so the library gives no reference value; the field's invert
        // is expected to map zero to zero.
        if (BN_is_zero(a.get())) {
            EXPECT_TRUE(isZero(invert(fa)));
        } else {
            expectSame(ref.modInverse(a.get(), p).get(), Sm2Reference::numberOf(invert(fa)),
                       "invert " + operand);
        }
    }
}

TEST(Sm2Field, SmallConstantsAndBytesAtTheBound) {
    Sm2Reference ref;
    // fieldElement takes a 64-bit word; ~0 checks that all 64 bits, 2^64 - 1, land in the element.
    for (uint64_t value : {uint64_t{0}, uint64_t{1}, uint64_t{3}, ~uint64_t{0}}) {
        Owned<BIGNUM> expected(BN_new());
        BN_set_word(expected.get(), value);
        EXPECT_EQ(BN_cmp(Sm2Reference::numberOf(dev::crypto::sm2::fieldElement(value)).get(),
                         expected.get()),
                  0)
            << value;
    }
    // p and above are not field elements; p - 1 is.
    FieldElement out = dev::crypto::sm2::fieldElement(7);
    const FieldElement before = out;
    // Deltas 0, 1 and 2^32 give p, p + 1 and p + 2^32. Each still fits in 32 bytes but is not
    // below p, so each must be refused.
    for (long delta : {0l, 1l, 0x100000000l}) {
        const auto bytes = Sm2Reference::bytesOf(Sm2Reference::plus(ref.p(), delta).get());
        EXPECT_FALSE(dev::crypto::sm2::fromBytes(bytes.data(), out)) << delta;
        EXPECT_EQ(out, before);
    }
    std::array<uint8_t, 32> allOnes;
    allOnes.fill(0xff);
    EXPECT_FALSE(dev::crypto::sm2::fromBytes(allOnes.data(), out));
    const auto belowP = Sm2Reference::bytesOf(Sm2Reference::plus(ref.p(), -1).get());
    EXPECT_TRUE(dev::crypto::sm2::fromBytes(belowP.data(), out));
    // (p - 1)^2 = 1
    EXPECT_EQ(square(out), dev::crypto::sm2::fieldElement(1));
}

// Scalars: any 256-bit number reduced mod n, and sums and differences of
// numbers below n, against the library.
TEST(Sm2Scalar, AgreesWithTheLibraryOnEdgeAndRandomNumbers) {
    Sm2Reference ref;
    const BIGNUM* n = ref.n();
    std::vector<Owned<BIGNUM>> numbers;
    for (const std::string& hex : edgeNumbers()) numbers.push_back(Sm2Reference::number(hex));
    // 2^256 - 1 and p are both at or above n, so reduce must bring them below n.
    numbers.push_back(Sm2Reference::number(std::string(64, 'f')));
    numbers.push_back(Sm2Reference::copy(ref.p()));
    for (int i = 0; i < 8; ++i) numbers.push_back(Sm2Reference::random());
    for (const Owned<BIGNUM>& a : numbers) {
        const Scalar sa = Sm2Reference::scalarOf(a.get());
        // scalarOf keeps all 256 bits unreduced, so the round trip must return the number itself
        // even when it is n or more.
        EXPECT_EQ(BN_cmp(Sm2Reference::numberOf(sa).get(), a.get()), 0) << hexOf(a.get());
        Owned<BIGNUM> reduced(BN_new());
        BN_nnmod(reduced.get(), a.get(), n, ref.ctx());
        // BN_nnmod gives the non-negative remainder mod n, which is the reference for reduce.
        expectSame(reduced.get(), Sm2Reference::numberOf(reduce(sa)), "reduce " + hexOf(a.get()));
        EXPECT_EQ(belowOrder(sa), BN_cmp(a.get(), n) < 0) << hexOf(a.get());
        EXPECT_EQ(isZero(sa), BN_is_zero(a.get()) == 1);
        // Windows of 1 to 32 bits at positions up to 255 are checked. A window running past bit
        // 255 reads zeros there, because BN_is_bit_set reports bits beyond the number as unset.
        // For a = 3, position 1 and count 5, only bit 1 is set, so expected is 1.
        for (unsigned position : {0u, 1u, 31u, 63u, 64u, 100u, 127u, 128u, 200u, 250u, 255u}) {
            for (unsigned count : {1u, 5u, 8u, 32u}) {
                uint32_t expected = 0;
                for (unsigned i = 0; i < count; ++i) {
                    if (BN_is_bit_set(a.get(), static_cast<int>(position + i))) expected |= 1u << i;
                }
                EXPECT_EQ(bits(sa, position, count), expected)
                    << hexOf(a.get()) << " at " << position << ", " << count;
            }
        }
    }
    // Only a below n is used here. lessThan is compared against every b, but sums and differences
    // mod n need b below n as well.
    for (const Owned<BIGNUM>& a : numbers) {
        if (BN_cmp(a.get(), n) >= 0) continue;
        const Scalar sa = Sm2Reference::scalarOf(a.get());
        for (const Owned<BIGNUM>& b : numbers) {
            const Scalar sb = Sm2Reference::scalarOf(b.get());
            EXPECT_EQ(lessThan(sa, sb), BN_cmp(a.get(), b.get()) < 0);
            if (BN_cmp(b.get(), n) >= 0) continue;
            const std::string operands = hexOf(a.get()) + ", " + hexOf(b.get());
            expectSame(ref.modAdd(a.get(), b.get(), n).get(),
                       Sm2Reference::numberOf(addModOrder(sa, sb)), "add mod n " + operands);
            expectSame(ref.modSub(a.get(), b.get(), n).get(),
                       Sm2Reference::numberOf(subModOrder(sa, sb)), "sub mod n " + operands);
        }
        // room is 2^256 - n. addOrder adds n without reduction, so it is checked only for a below
        // room, where a + n still fits in 256 bits; for a = 0 the result is n itself.
        Owned<BIGNUM> room(BN_new());
        BN_lshift(room.get(), BN_value_one(), 256);
        BN_sub(room.get(), room.get(), n);
        if (BN_cmp(a.get(), room.get()) < 0) {
            Owned<BIGNUM> sum(BN_new());
            BN_add(sum.get(), a.get(), n);
            expectSame(sum.get(), Sm2Reference::numberOf(addOrder(sa)), "add n " + hexOf(a.get()));
        }
    }
}

}  // namespace
