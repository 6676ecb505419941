#pragma once

#include "crypto/curve/sm2_base_table.h"
#include "crypto/curve/sm2_point.h"
#include "crypto/curve/sm2_scalar.h"

namespace dev::crypto::sm2 {

// s·G + t·P, the sum every verification computes, in variable time (public
// factors only). With P's own table, both halves are look-ups in it and in
// the process's table of G, with no doubling at all. Without, both go on one
// chain of 256 doublings in NAF form: width 5 for t with P ... 15P made for
// the call, width 12 for s with G's odd multiples made once per process.
JacobianPoint linearCombination(const Scalar& s, const Scalar& t, const AffinePoint& p,
                                const FixedBaseTable* pTable);

}  // namespace dev::crypto::sm2
