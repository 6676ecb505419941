#include "crypto/curve/sm2_base_table.h"

namespace dev::crypto::sm2 {

namespace {

// 33 windows of 128 points: 264 KB for the process, and 33 additions for s·G
// at the most.
constexpr unsigned c_generatorWidth = 8;

}  // namespace

FixedBaseTable::FixedBaseTable(const AffinePoint& base, unsigned width)
    : m_width(width),
      // One window more than 256 bits need: the digits' carry out of the top.
      m_windows(256 / width + 1),
      m_perWindow(std::size_t{1} << (width - 1)) {
    std::vector<JacobianPoint> multiples(m_windows * m_perWindow);
    JacobianPoint windowBase = toJacobian(base);  // 2^(width·i)·B
    for (std::size_t i = 0; i < m_windows; ++i) {
        JacobianPoint* row = &multiples[i * m_perWindow];
        row[0] = windowBase;
        for (std::size_t j = 1; j < m_perWindow; ++j) row[j] = add(row[j - 1], windowBase);
        for (unsigned d = 0; d < width; ++d) windowBase = twice(windowBase);
    }
    // None is at infinity: n is an odd prime above every j, so it divides
    // no j·2^(width·i).
    m_points.resize(multiples.size());
    toAffine(multiples.data(), m_points.data(), multiples.size());
}

JacobianPoint FixedBaseTable::addMultiple(JacobianPoint sum, const Scalar& k) const {
    const int full = 1 << m_width;
    const int half = full >> 1;
    int carry = 0;
    for (std::size_t i = 0; i < m_windows; ++i) {
        int digit = static_cast<int>(bits(k, static_cast<unsigned>(i * m_width), m_width)) + carry;
        carry = digit > half ? 1 : 0;
        digit -= carry * full;
        if (digit == 0) continue;
        const AffinePoint* row = &m_points[i * m_perWindow];
        sum = digit > 0 ? add(sum, row[digit - 1]) : add(sum, negate(row[-digit - 1]));
    }
    return sum;
}

const FixedBaseTable& generatorTable() {
    // Never destroyed: verification may still run on other threads while
    // the process exits.
    static const FixedBaseTable* table = new FixedBaseTable(generator(), c_generatorWidth);
    return *table;
}

}  // namespace dev::crypto::sm2
