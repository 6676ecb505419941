#include "crypto/curve/sm2_check.h"

#include "crypto/curve/sm2_multiply.h"
#include "crypto/curve/sm2_scalar.h"

namespace dev::crypto::sm2 {

namespace {

// p - n. A coordinate x1 (below p) with x1 = c mod n is c itself or, when
// c < p - n, possibly c + n.
constexpr Scalar c_primeMinusOrder = {{0xac440bf6c62abedc, 0x8dfc2093de39fad5, 0, 0}};

// Whether the point (X/Z^2, ...) has x = c, for c below p: X = c·Z^2, so
// that no inversion is needed.
bool hasX(const JacobianPoint& point, const FieldElement& z2, const Scalar& c) {
    uint8_t bytes[32];
    toBytes(c, bytes);
    FieldElement x;
    return fromBytes(bytes, x) && mul(x, z2) == point.x;
}

}  // namespace

bool checkSignature(const AffinePoint& key, const FixedBaseTable* keyTable,
                    const uint8_t* signature, const uint8_t* eBytes) {
    const Scalar r = scalarFromBytes(signature);
    const Scalar s = scalarFromBytes(signature + 32);
    if (isZero(r) || !belowOrder(r) || isZero(s) || !belowOrder(s)) return false;
    const Scalar t = addModOrder(r, s);
    if (isZero(t)) return false;

    const JacobianPoint sum = linearCombination(s, t, key, keyTable);
    if (isInfinity(sum)) return false;

    // e + x1 = r mod n, that is x1 = r - e mod n.
    const Scalar c = subModOrder(r, reduce(scalarFromBytes(eBytes)));
    const FieldElement z2 = square(sum.z);
    if (hasX(sum, z2, c)) return true;
    return lessThan(c, c_primeMinusOrder) && hasX(sum, z2, addOrder(c));
}

}  // namespace dev::crypto::sm2
