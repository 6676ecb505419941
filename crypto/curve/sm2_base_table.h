#pragma once

#include <cstddef>
#include <vector>

#include "crypto/curve/sm2_point.h"
#include "crypto/curve/sm2_scalar.h"

namespace dev::crypto::sm2 {

// The width of a public key's table: 52 windows of 16 points, 53 KB a key,
// 52 additions for t·P at the most.
constexpr unsigned c_keyTableWidth = 5;

// The multiples of one point B that make k·B a sum of look-ups with no
// doubling: a 256-bit k is cut into windows of `width` bits, each turned
// into a signed digit d in [-2^(width-1), 2^(width-1)], and the table holds
// j·2^(width·i)·B for every window i and j = 1 ... 2^(width-1), in affine
// form. k·B then costs one mixed addition per window whose digit is not
// zero. The table of width w takes (256/w + 1)·2^(w-1) points of 64 bytes.
//
// Threads: immutable once built; any number of threads may read it.
class FixedBaseTable {
public:
    // width from 2 to 8.
    FixedBaseTable(const AffinePoint& base, unsigned width);
    FixedBaseTable(const FixedBaseTable&) = delete;
    FixedBaseTable& operator=(const FixedBaseTable&) = delete;

    // sum + k·B.
    JacobianPoint addMultiple(JacobianPoint sum, const Scalar& k) const;

private:
    unsigned m_width;
    std::size_t m_windows;
    std::size_t m_perWindow;
    std::vector<AffinePoint> m_points;  // window i, multiple j at i·m_perWindow + j - 1
};

// The table of G, built on first use and kept for the whole process.
const FixedBaseTable& generatorTable();

}  // namespace dev::crypto::sm2
