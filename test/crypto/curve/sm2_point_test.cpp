/*
 * Checks SM2 point code against OpenSSL's EC_POINT operations through Sm2Reference. The code
 * covered is Jacobian addition and doubling, mixed addition with an affine point, reading and
 * writing the 64-byte encoding with x first, batch conversion to affine form, fixed-base tables
 * and the combination s·G + t·P. Library points become Jacobian points through jacobianOf with a
 * random value below p. The code under test runs, and pointOf brings the result back for ref.same
 * to compare. Inputs are chosen so that sums meet infinity, equal points and opposite points, and
 * so that factors hit window edges.
 */
#include "crypto/curve/sm2_point.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/curve/sm2_base_table.h"
#include "crypto/curve/sm2_multiply.h"
#include "test/crypto/sm2_reference.h"

namespace {

using dev::crypto::Owned;
using dev::crypto::sm2::AffinePoint;
using dev::crypto::sm2::FixedBaseTable;
using dev::crypto::sm2::JacobianPoint;
using dev::crypto::sm2::Scalar;
using dev::crypto::test::Sm2Reference;

// Failure messages name a point by its x alone, or as infinity, which has no coordinates.
std::string describe(const Sm2Reference& ref, const EC_POINT* a) {
    if (ref.isInfinity(a)) return "infinity";
    return "x " + Sm2Reference::hex(ref.x(a).get());
}

// G, -G, 2G, a few random multiples of G, and points whose x is near p.
std::vector<Owned<EC_POINT>> somePoints(const Sm2Reference& ref) {
    std::vector<Owned<EC_POINT>> points;
    // G is pushed first and -G second, so front() still refers to G when 2G is computed.
    points.push_back(ref.mul(BN_value_one(), nullptr, nullptr));
    points.push_back(ref.negate(points.back().get()));
    points.push_back(ref.twice(points.front().get()));
    for (int i = 0; i < 3; ++i)
        points.push_back(ref.mul(ref.randomBelow(ref.n()).get(), nullptr, nullptr));
    // Points with x near p make the coordinate arithmetic reduce values close to the modulus.
    for (auto& point : ref.pointsFrom(Sm2Reference::plus(ref.p(), -1).get(), -1, 2, false)) {
        points.push_back(std::move(point));
    }
    return points;
}

// Sums of every pair (equal, opposite and the point at infinity included),
// in Jacobian form with Z other than 1 and in mixed form, and doublings,
// against the library's.
TEST(Sm2Point, AdditionAndDoublingAgreeWithTheLibrary) {
    Sm2Reference ref;
    std::vector<Owned<EC_POINT>> points = somePoints(ref);
    // Only this test adds infinity; the other tests use somePoints alone, since infinity has no
    // affine form or encoding.
    points.push_back(ref.infinity());
    for (const auto& a : points) {
        // A random second argument to jacobianOf keeps Z away from 1, so the formulas' use of Z is
        // exercised.
        const JacobianPoint ja = ref.jacobianOf(a.get(), ref.randomBelow(ref.p()).get());
        EXPECT_TRUE(ref.same(ref.pointOf(twice(ja)).get(), ref.twice(a.get()).get()))
            << "twice " << describe(ref, a.get());
        std::vector<const EC_POINT*> partners;
        for (const auto& b : points) partners.push_back(b.get());
        // The opposite of a is added to the partners so that a + (-a) reaches infinity. a itself
        // is already a partner, so a + a must equal 2a.
        const Owned<EC_POINT> opposite = ref.negate(a.get());
        partners.push_back(opposite.get());
        for (const EC_POINT* b : partners) {
            const Owned<EC_POINT> expected = ref.add(a.get(), b);
            // b gets its own random Z, so equal points meet with unequal Jacobian coordinates and
            // must still sum to the doubled point.
            const JacobianPoint jb = ref.jacobianOf(b, ref.randomBelow(ref.p()).get());
            EXPECT_TRUE(ref.same(ref.pointOf(add(ja, jb)).get(), expected.get()))
                << describe(ref, a.get()) << " + " << describe(ref, b);
            // Mixed addition takes b in affine form, which infinity lacks, so that partner stops
            // after the Jacobian sum.
            if (ref.isInfinity(b)) continue;
            EXPECT_TRUE(ref.same(ref.pointOf(add(ja, ref.affineOf(b))).get(), expected.get()))
                << describe(ref, a.get()) << " + affine " << describe(ref, b);
        }
    }
}

TEST(Sm2Point, ReadsOnlyPointsOfTheCurve) {
    Sm2Reference ref;
    for (const auto& point : somePoints(ref)) {
        // Reading the library's 64 bytes and writing them back must reproduce them byte for byte.
        const dev::utils::bytes<64> key = ref.keyOf(point.get());
        AffinePoint read;
        ASSERT_TRUE(pointFromBytes(key.data(), read)) << describe(ref, point.get());
        dev::utils::bytes<64> written;
        toBytes(read, written.data());
        EXPECT_EQ(written, key);
        // y + 1 is off the curve; x + p (as 256 bits may hold it) is not a
        // coordinate.
        dev::utils::bytes<64> bent = key;
        // y + 1 is reduced mod p, so a refusal here comes from leaving the curve and not from an
        // out-of-range coordinate.
        const auto y1 = Sm2Reference::bytesOf(
            ref.modAdd(ref.y(point.get()).get(), BN_value_one(), ref.p()).get());
        std::copy(y1.begin(), y1.end(), bent.data() + 32);
        EXPECT_FALSE(pointFromBytes(bent.data(), read));
        Owned<BIGNUM> xPlusP(BN_new());
        // x + p names the same coordinate unreduced. It fits in 32 bytes only when x is below
        // 2^256 - p, and then it must be refused because it is not below p.
        BN_add(xPlusP.get(), ref.x(point.get()).get(), ref.p());
        if (BN_num_bits(xPlusP.get()) <= 256) {
            bent = key;
            const auto x = Sm2Reference::bytesOf(xPlusP.get());
            std::copy(x.begin(), x.end(), bent.data());
            EXPECT_FALSE(pointFromBytes(bent.data(), read));
        }
    }
    const dev::utils::bytes<64> zero;
    AffinePoint read;
    EXPECT_FALSE(pointFromBytes(zero.data(), read));
}

// The bytes a signer's identity digest hashes are the library's curve.
TEST(Sm2Point, CurveParametersAreTheLibrarys) {
    Sm2Reference ref;
    // The parameter block holds a, b, xG and yG as 32-byte values in that order, so parameter i
    // starts at byte 32·i; xG, for example, starts at byte 64.
    const uint8_t* curve = dev::crypto::sm2::curveParameters();
    const Owned<BIGNUM> xG = ref.x(ref.g());
    const Owned<BIGNUM> yG = ref.y(ref.g());
    const BIGNUM* expected[] = {ref.a(), ref.b(), xG.get(), yG.get()};
    for (int i = 0; i < 4; ++i) {
        const auto bytes = Sm2Reference::bytesOf(expected[i]);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), curve + 32 * i)) << "parameter " << i;
    }
}

TEST(Sm2Point, AffineFormOfManyAtOnceMatchesOneByOne) {
    Sm2Reference ref;
    std::vector<JacobianPoint> points;
    for (const auto& point : somePoints(ref)) {
        // Each point gets its own random Z, so each needs its own division by Z.
        points.push_back(ref.jacobianOf(point.get(), ref.randomBelow(ref.p()).get()));
    }
    std::vector<AffinePoint> together(points.size());
    // The batch call returns no result. The list holds no infinity, which the single conversion
    // refuses.
    toAffine(points.data(), together.data(), points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        AffinePoint alone;
        ASSERT_TRUE(toAffine(points[i], alone));
        EXPECT_EQ(alone.x, together[i].x) << i;
        EXPECT_EQ(alone.y, together[i].y) << i;
    }
    AffinePoint unused;
    // Infinity has no affine form, so the single conversion reports false.
    EXPECT_FALSE(toAffine(dev::crypto::sm2::infinity(), unused));
}

// Factors whose windows and NAF digits meet the edges: zero, one, n - 1,
// all ones, runs of ones, single high bits.
std::vector<Owned<BIGNUM>> edgeFactors(const Sm2Reference& ref) {
    // Runs of ones, alternating bytes and single high bits fall on window boundaries. 2^256 - 1
    // lies above n, and its expected point is the group multiple all the same.
    std::vector<Owned<BIGNUM>> out;
    for (const char* hex : {"0", "1", "2", "f", "10", "1f", "ff", "100",
                            "8000000000000000000000000000000000000000000000000000000000000000",
                            "8080808080808080808080808080808080808080808080808080808080808080",
                            "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
                            "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
                            "100000000000000000000000000000000"}) {
        out.push_back(Sm2Reference::number(hex));
    }
    // n - 1 and n - 2 give -base and -2·base, which fill the top windows of a full-length factor.
    out.push_back(Sm2Reference::plus(ref.n(), -1));
    out.push_back(Sm2Reference::plus(ref.n(), -2));
    out.push_back(ref.randomBelow(ref.n()));
    return out;
}

TEST(Sm2BaseTable, EveryWidthAgreesWithTheLibrary) {
    Sm2Reference ref;
    // A random base rather than G checks tables built for any point.
    const Owned<EC_POINT> base = ref.mul(ref.randomBelow(ref.n()).get(), nullptr, nullptr);
    const std::vector<Owned<BIGNUM>> factors = edgeFactors(ref);
    // Each window width from 2 to 8 bits gets its own table, and all must give the same multiples.
    for (unsigned width = 2; width <= 8; ++width) {
        const FixedBaseTable table(ref.affineOf(base.get()), width);
        for (const auto& k : factors) {
            // Adding the multiple to infinity gives k·base alone, so k = 0 must leave infinity.
            const JacobianPoint sum =
                table.addMultiple(dev::crypto::sm2::infinity(), Sm2Reference::scalarOf(k.get()));
            EXPECT_TRUE(
                ref.same(ref.pointOf(sum).get(), ref.mul(nullptr, base.get(), k.get()).get()))
                << "width " << width << ", factor " << Sm2Reference::hex(k.get());
        }
    }
}

// Owns copies of its factors and point, made by push with Sm2Reference::copy and EC_POINT_dup. The
// values passed in come from loop variables and temporaries that are freed before the cases run.
struct Combination {
    std::string name;
    Owned<BIGNUM> s;
    Owned<BIGNUM> t;
    Owned<EC_POINT> p;
};

// s·G + t·P with and without P's table, against the library, on factors
// at the edges and on choices that make the sum, or a sum on the way,
// the point at infinity or a doubling: P = -G with t = s cancels window by
// window, P = G with s = t adds equal points.
TEST(Sm2Multiply, LinearCombinationAgreesWithTheLibrary) {
    Sm2Reference ref;
    const Owned<EC_POINT> g = ref.mul(BN_value_one(), nullptr, nullptr);
    const Owned<EC_POINT> minusG = ref.negate(g.get());
    std::vector<Combination> cases;
    auto push = [&](const std::string& name, const BIGNUM* s, const BIGNUM* t, const EC_POINT* p) {
        cases.push_back({name, Sm2Reference::copy(s), Sm2Reference::copy(t),
                         Owned<EC_POINT>(EC_POINT_dup(p, ref.group()))});
    };
    const Owned<EC_POINT> random = ref.mul(ref.randomBelow(ref.n()).get(), nullptr, nullptr);
    for (const auto& factor : edgeFactors(ref)) {
        const Owned<BIGNUM> other = ref.randomBelow(ref.n());
        push("s at the edge", factor.get(), other.get(), random.get());
        push("t at the edge", other.get(), factor.get(), random.get());
        push("both at the edge", factor.get(), factor.get(), random.get());
        push("P = -G, t = s", factor.get(), factor.get(), minusG.get());
        push("P = G, t = s", factor.get(), factor.get(), g.get());
        // t = n - s mod n makes s·G + t·G equal n·G, the point at infinity. For s = 0, t is 0 as
        // well.
        const Owned<BIGNUM> negated = ref.modSub(ref.n(), factor.get(), ref.n());
        push("P = G, t = n - s", factor.get(), negated.get(), g.get());
    }
    // 1·G + 1·G adds equal points at once, and the next case, (n - 1)·G + G, cancels to infinity.
    push("P = G, s = t = 1", BN_value_one(), BN_value_one(), g.get());
    const Owned<BIGNUM> nMinus1 = Sm2Reference::plus(ref.n(), -1);
    push("P = G, s = n - 1, t = 1", nMinus1.get(), BN_value_one(), g.get());
    for (auto& near : ref.pointsFrom(Sm2Reference::plus(ref.p(), -1).get(), -1, 2, false)) {
        push("P with x near p", ref.randomBelow(ref.n()).get(), ref.randomBelow(ref.n()).get(),
             near.get());
    }
    for (int i = 0; i < 4; ++i) {
        push("random", ref.randomBelow(ref.n()).get(), ref.randomBelow(ref.n()).get(),
             ref.mul(ref.randomBelow(ref.n()).get(), nullptr, nullptr).get());
    }

    for (const Combination& c : cases) {
        const Owned<EC_POINT> expected = ref.mul(c.s.get(), c.p.get(), c.t.get());
        const AffinePoint p = ref.affineOf(c.p.get());
        const Scalar s = Sm2Reference::scalarOf(c.s.get());
        const Scalar t = Sm2Reference::scalarOf(c.t.get());
        // The table is built at c_keyTableWidth, the same width for every case.
        const FixedBaseTable table(p, dev::crypto::sm2::c_keyTableWidth);
        // A null table makes linearCombination work from P alone, and both ways must give the
        // library's point.
        for (const FixedBaseTable* pTable : {static_cast<const FixedBaseTable*>(nullptr), &table}) {
            const Owned<EC_POINT> sum = ref.pointOf(linearCombination(s, t, p, pTable));
            EXPECT_TRUE(ref.same(sum.get(), expected.get()))
                << c.name << (pTable ? " with" : " without") << " P's table: s "
                << Sm2Reference::hex(c.s.get()) << ", t " << Sm2Reference::hex(c.t.get())
                << ", expected " << describe(ref, expected.get()) << ", got "
                << describe(ref, sum.get());
        }
    }
}

}  // namespace
