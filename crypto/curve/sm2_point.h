#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/curve/sm2_field.h"

namespace dev::crypto::sm2 {

// Points of the SM2 curve y^2 = x^3 - 3x + b over the field of p, for
// verification only: variable-time, like the field arithmetic under them.
// Plain values, copyable.

// A point other than the point at infinity.
struct AffinePoint {
    FieldElement x;
    FieldElement y;
};

// (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct JacobianPoint {
    FieldElement x;
    FieldElement y;
    FieldElement z;
};

// The generator G.
const AffinePoint& generator();

// a, b, then x and y of G, 32 bytes each, big-endian (128 bytes): the curve
// as the identity digest Z of a signer takes it.
const uint8_t* curveParameters();

// x then y, 32 bytes each, big-endian; false, with out untouched, when a
// coordinate is not below p or the point is not on the curve.
bool pointFromBytes(const uint8_t* bytes, AffinePoint& out);
// x then y, 32 bytes each, big-endian.
void toBytes(const AffinePoint& a, uint8_t* bytes);

bool isOnCurve(const AffinePoint& a);
bool isInfinity(const JacobianPoint& a);
JacobianPoint infinity();
JacobianPoint toJacobian(const AffinePoint& a);
// false at infinity.
bool toAffine(const JacobianPoint& a, AffinePoint& out);
// Each of count points, none at infinity, in affine form with one inversion
// for all of them.
void toAffine(const JacobianPoint* points, AffinePoint* out, std::size_t count);

AffinePoint negate(const AffinePoint& a);
JacobianPoint negate(const JacobianPoint& a);
// 2a.
JacobianPoint twice(const JacobianPoint& a);
// a + b, for any two points, equal, opposite or at infinity included.
JacobianPoint add(const JacobianPoint& a, const JacobianPoint& b);
JacobianPoint add(const JacobianPoint& a, const AffinePoint& b);

}  // namespace dev::crypto::sm2
