/*
 * Builds the SM2 curve's points on the field arithmetic. The constants b and G are decoded from
 * one byte table, and affine points are checked against the curve equation as they come in. The
 * group law works in Jacobian coordinates, so additions and doublings need no inversion; toAffine
 * pays for one only when a result leaves Jacobian form, and its batch form shares one inversion
 * among many points. The point at infinity is any Jacobian point with Z zero: add handles it on
 * either side, and twice keeps it at infinity.
 */
#include "crypto/curve/sm2_point.h"

#include <vector>

namespace dev::crypto::sm2 {

namespace {

// a, b, then x and y of G, big-endian.
constexpr uint8_t c_curve[128] = {
    0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc,
    0x28, 0xe9, 0xfa, 0x9e, 0x9d, 0x9f, 0x5e, 0x34, 0x4d, 0x5a, 0x9e, 0x4b, 0xcf, 0x65, 0x09, 0xa7,
    0xf3, 0x97, 0x89, 0xf5, 0x15, 0xab, 0x8f, 0x92, 0xdd, 0xbc, 0xbd, 0x41, 0x4d, 0x94, 0x0e, 0x93,
    0x32, 0xc4, 0xae, 0x2c, 0x1f, 0x19, 0x81, 0x19, 0x5f, 0x99, 0x04, 0x46, 0x6a, 0x39, 0xc9, 0x94,
    0x8f, 0xe3, 0x0b, 0xbf, 0xf2, 0x66, 0x0b, 0xe1, 0x71, 0x5a, 0x45, 0x89, 0x33, 0x4c, 0x74, 0xc7,
    0xbc, 0x37, 0x36, 0xa2, 0xf4, 0xf6, 0x77, 0x9c, 0x59, 0xbd, 0xce, 0xe3, 0x6b, 0x69, 0x21, 0x53,
    0xd0, 0xa9, 0x87, 0x7c, 0xc6, 0x2a, 0x47, 0x40, 0x02, 0xdf, 0x32, 0xe5, 0x21, 0x39, 0xf0, 0xa0};
constexpr const uint8_t* c_curveB = c_curve + 32;
constexpr const uint8_t* c_generator = c_curve + 64;

// Decoded once, on first call, into Montgomery form like every other FieldElement.
const FieldElement& curveB() {
    static const FieldElement b = [] {
        FieldElement value;
        fromBytes(c_curveB, value);
        return value;
    }();
    return b;
}

FieldElement twiceOf(const FieldElement& a) {
    return add(a, a);
}

}  // namespace

const uint8_t* curveParameters() {
    return c_curve;
}

// Decoded once, on first call, through pointFromBytes, so G is also checked against the curve
// equation.
const AffinePoint& generator() {
    static const AffinePoint g = [] {
        AffinePoint point;
        pointFromBytes(c_generator, point);
        return point;
    }();
    return g;
}

// Every field operation reduces fully below p, so comparing the limbs of both sides is an exact
// equality test.
bool isOnCurve(const AffinePoint& a) {
    // y^2 = x^3 - 3x + b = (x^2 - 3)·x + b
    const FieldElement right = add(mul(sub(square(a.x), fieldElement(3)), a.x), curveB());
    return square(a.y) == right;
}

// Decodes into a local point, so out is written only after both coordinates and the curve check
// have passed.
bool pointFromBytes(const uint8_t* bytes, AffinePoint& out) {
    AffinePoint point;
    if (!fromBytes(bytes, point.x) || !fromBytes(bytes + 32, point.y) || !isOnCurve(point)) {
        return false;
    }
    out = point;
    return true;
}

void toBytes(const AffinePoint& a, uint8_t* bytes) {
    toBytes(a.x, bytes);
    toBytes(a.y, bytes + 32);
}

bool isInfinity(const JacobianPoint& a) {
    return isZero(a.z);
}

// X and Y are one and Z is zero; isInfinity tests only Z.
JacobianPoint infinity() {
    return {fieldElement(1), fieldElement(1), FieldElement()};
}

JacobianPoint toJacobian(const AffinePoint& a) {
    return {a.x, a.y, fieldElement(1)};
}

// One inversion, a square and three products give x = X/Z^2 and y = Y/Z^3.
bool toAffine(const JacobianPoint& a, AffinePoint& out) {
    if (isInfinity(a)) return false;
    const FieldElement zInverse = invert(a.z);
    const FieldElement zInverse2 = square(zInverse);
    out.x = mul(a.x, zInverse2);
    out.y = mul(a.y, mul(zInverse2, zInverse));
    return true;
}

void toAffine(const JacobianPoint* points, AffinePoint* out, std::size_t count) {
    if (count == 0) return;
    // Montgomery's trick: prefix[i] = z0·...·zi, one inversion of the
    // whole product, then each inverse peeled off from the top.
    std::vector<FieldElement> prefix(count);
    prefix[0] = points[0].z;
    for (std::size_t i = 1; i < count; ++i) prefix[i] = mul(prefix[i - 1], points[i].z);
    // Here inverse holds (z0·...·zi)^-1 for i = count - 1. Multiplying it by prefix[i-1] leaves
    // zi^-1, and multiplying it by zi leaves the inverse for the next lower i. For count 2,
    // inverse starts as (z0·z1)^-1. At i = 1, zInverse = inverse·z0 = z1^-1, and inverse becomes
    // z0^-1, which is used directly at i = 0. A point at infinity makes the product, and so every
    // output, zero.
    FieldElement inverse = invert(prefix[count - 1]);
    for (std::size_t i = count; i-- > 0;) {
        const FieldElement zInverse = i == 0 ? inverse : mul(inverse, prefix[i - 1]);
        if (i != 0) inverse = mul(inverse, points[i].z);
        const FieldElement zInverse2 = square(zInverse);
        out[i].x = mul(points[i].x, zInverse2);
        out[i].y = mul(points[i].y, mul(zInverse2, zInverse));
    }
}

AffinePoint negate(const AffinePoint& a) {
    return {a.x, negate(a.y)};
}

JacobianPoint negate(const JacobianPoint& a) {
    return {a.x, negate(a.y), a.z};
}

// Z' = 2YZ, so doubling the point at infinity (Z = 0) gives Z' = 0 again without a check.
JacobianPoint twice(const JacobianPoint& a) {
    // With a = -3: alpha = 3·(X - Z^2)·(X + Z^2).
    const FieldElement delta = square(a.z);
    const FieldElement gamma = square(a.y);
    const FieldElement beta4 = mulSmall(mul(a.x, gamma), 4);
    const FieldElement alpha = mulSmall(mul(sub(a.x, delta), add(a.x, delta)), 3);
    JacobianPoint out;
    out.x = sub(square(alpha), twiceOf(beta4));
    const FieldElement yz = mul(a.y, a.z);
    out.z = twiceOf(yz);
    out.y = sub(mul(alpha, sub(beta4, out.x)), mulSmall(square(gamma), 8));
    return out;
}

// Returns early when either point is at infinity, since the formulas below would read its zero Z.
JacobianPoint add(const JacobianPoint& a, const JacobianPoint& b) {
    if (isInfinity(a)) return b;
    if (isInfinity(b)) return a;
    const FieldElement z1z1 = square(a.z);
    const FieldElement z2z2 = square(b.z);
    const FieldElement u1 = mul(a.x, z2z2);
    const FieldElement u2 = mul(b.x, z1z1);
    const FieldElement s1 = mul(a.y, mul(b.z, z2z2));
    const FieldElement s2 = mul(b.y, mul(a.z, z1z1));
    const FieldElement h = sub(u2, u1);
    const FieldElement r = twiceOf(sub(s2, s1));
    // H zero means equal x. Equal y as well (R zero) is a doubling, which these formulas cannot
    // compute; opposite y sums to infinity.
    if (isZero(h)) return isZero(r) ? twice(a) : infinity();
    const FieldElement i = square(twiceOf(h));
    const FieldElement j = mul(h, i);
    const FieldElement v = mul(u1, i);
    JacobianPoint out;
    out.x = sub(sub(square(r), j), twiceOf(v));
    out.y = sub(mul(r, sub(v, out.x)), twiceOf(mul(s1, j)));
    out.z = mul(sub(sub(square(add(a.z, b.z)), z1z1), z2z2), h);
    return out;
}

// b's Z is one, so U1 = X1 and S1 = Y1, and Z2^2 drops out: fewer products than the general add.
JacobianPoint add(const JacobianPoint& a, const AffinePoint& b) {
    if (isInfinity(a)) return toJacobian(b);
    const FieldElement z1z1 = square(a.z);
    const FieldElement u2 = mul(b.x, z1z1);
    const FieldElement s2 = mul(b.y, mul(a.z, z1z1));
    const FieldElement h = sub(u2, a.x);
    const FieldElement r = twiceOf(sub(s2, a.y));
    if (isZero(h)) return isZero(r) ? twice(a) : infinity();
    const FieldElement hh = square(h);
    const FieldElement i = mulSmall(hh, 4);
    const FieldElement j = mul(h, i);
    const FieldElement v = mul(a.x, i);
    JacobianPoint out;
    out.x = sub(sub(square(r), j), twiceOf(v));
    out.y = sub(mul(r, sub(v, out.x)), twiceOf(mul(a.y, j)));
    // (Z1 + H)^2 - Z1^2 - H^2 = 2·Z1·H.
    out.z = sub(sub(square(add(a.z, h)), z1z1), hh);
    return out;
}

}  // namespace dev::crypto::sm2
