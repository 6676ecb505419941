#include "crypto/curve/sm2_multiply.h"

#include <array>
#include <vector>

namespace dev::crypto::sm2 {

namespace {

// P's odd multiples are made for each call: width 5 (P ... 15P) costs the
// fewest additions in all. G's are made once: width 12 (G ... 2047G, 64 KB)
// leaves about 20 additions for s·G.
constexpr unsigned c_pointWidth = 5;
constexpr unsigned c_generatorWidth = 12;

using Digits = std::array<int, 257>;

// The width-w NAF of k: digits[i] is 0 or odd with |digits[i]| < 2^(w-1),
// k = sum of digits[i]·2^i, and of any w digits in a row at most one is not
// zero. One digit more than k has bits, for the carry out of the top.
// Returns one past the highest digit that is not zero (0 for k = 0).
unsigned nonAdjacentForm(const Scalar& k, unsigned width, Digits& digits) {
    digits.fill(0);
    int carry = 0;
    unsigned top = 0;
    unsigned bit = 0;
    while (bit < 256) {
        if (static_cast<int>(bits(k, bit, 1)) == carry) {
            ++bit;
            continue;
        }
        // The window starts on an odd value (the bit plus the carry).
        const unsigned count = width < 256 - bit ? width : 256 - bit;
        int word = static_cast<int>(bits(k, bit, count)) + carry;
        carry = (word >> (width - 1)) & 1;
        word -= carry << width;
        digits[bit] = word;
        top = bit + 1;
        bit += count;
    }
    if (carry != 0) {
        digits[256] = 1;
        top = 257;
    }
    return top;
}

// B, 3B, 5B, ..., (2^(width-1) - 1)·B in Jacobian form.
std::vector<JacobianPoint> oddMultiples(const AffinePoint& base, unsigned width) {
    std::vector<JacobianPoint> odd(std::size_t{1} << (width - 2));
    odd[0] = toJacobian(base);
    const JacobianPoint base2 = twice(odd[0]);
    for (std::size_t i = 1; i < odd.size(); ++i) odd[i] = add(odd[i - 1], base2);
    return odd;
}

// G's odd multiples in affine form, made on first use and kept for the
// whole process (never destroyed: verification may still run on other
// threads while the process exits).
const std::vector<AffinePoint>& generatorOddMultiples() {
    static const std::vector<AffinePoint>* table = [] {
        const std::vector<JacobianPoint> odd = oddMultiples(generator(), c_generatorWidth);
        auto* affine = new std::vector<AffinePoint>(odd.size());
        toAffine(odd.data(), affine->data(), odd.size());
        return affine;
    }();
    return *table;
}

template <typename Point>
JacobianPoint addDigit(const JacobianPoint& sum, int digit, const std::vector<Point>& odd) {
    return digit > 0 ? add(sum, odd[(digit - 1) / 2]) : add(sum, negate(odd[(-digit - 1) / 2]));
}

}  // namespace

JacobianPoint linearCombination(const Scalar& s, const Scalar& t, const AffinePoint& p,
                                const FixedBaseTable* pTable) {
    if (pTable != nullptr)
        return generatorTable().addMultiple(pTable->addMultiple(infinity(), t), s);
    // Both factors on one chain of doublings, each digit adding its
    // multiple of P or of G.
    const std::vector<JacobianPoint> oddP = oddMultiples(p, c_pointWidth);
    const std::vector<AffinePoint>& oddG = generatorOddMultiples();
    Digits tDigits;
    Digits sDigits;
    const unsigned tTop = nonAdjacentForm(t, c_pointWidth, tDigits);
    const unsigned sTop = nonAdjacentForm(s, c_generatorWidth, sDigits);
    JacobianPoint sum = infinity();
    for (unsigned i = tTop > sTop ? tTop : sTop; i-- > 0;) {
        sum = twice(sum);
        if (tDigits[i] != 0) sum = addDigit(sum, tDigits[i], oddP);
        if (sDigits[i] != 0) sum = addDigit(sum, sDigits[i], oddG);
    }
    return sum;
}

}  // namespace dev::crypto::sm2
