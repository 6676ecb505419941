#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/curve/sm2_field.h"
#include "crypto/curve/sm2_point.h"
#include "crypto/curve/sm2_scalar.h"
#include "crypto/openssl_handles.h"
#include "utils/bytes.h"

namespace dev::crypto::test {

// The library's generic code for the SM2 curve, the oracle for the node's
// own arithmetic: numbers, points, and the conversions between the two
// forms. Also makes the points and signatures the differential tests need
// (points with chosen coordinates, keys under which a chosen point is the
// sum of a verification). One per thread.
class Sm2Reference {
public:
    Sm2Reference()
        : m_group(EC_GROUP_new_by_curve_name(NID_sm2)),
          m_ctx(BN_CTX_new()),
          m_p(BN_new()),
          m_a(BN_new()),
          m_b(BN_new()) {
        if (!m_group || !m_ctx || !m_p || !m_a || !m_b ||
            EC_GROUP_get_curve(m_group.get(), m_p.get(), m_a.get(), m_b.get(), m_ctx.get()) != 1) {
            throw std::runtime_error("no SM2 curve in the library");
        }
    }

    const EC_GROUP* group() const { return m_group.get(); }
    BN_CTX* ctx() const { return m_ctx.get(); }
    const BIGNUM* p() const { return m_p.get(); }
    const BIGNUM* a() const { return m_a.get(); }
    const BIGNUM* b() const { return m_b.get(); }
    const BIGNUM* n() const { return EC_GROUP_get0_order(m_group.get()); }
    const EC_POINT* g() const { return EC_GROUP_get0_generator(m_group.get()); }

    static Owned<BIGNUM> number(const std::string& hex) {
        BIGNUM* out = nullptr;
        if (BN_hex2bn(&out, hex.c_str()) == 0) throw std::runtime_error("bad hex " + hex);
        return Owned<BIGNUM>(out);
    }
    static Owned<BIGNUM> copy(const BIGNUM* a) { return Owned<BIGNUM>(BN_dup(a)); }
    // a + delta (delta may be negative).
    static Owned<BIGNUM> plus(const BIGNUM* a, long delta) {
        Owned<BIGNUM> out(BN_dup(a));
        if (delta >= 0) {
            BN_add_word(out.get(), static_cast<BN_ULONG>(delta));
        } else {
            BN_sub_word(out.get(), static_cast<BN_ULONG>(-delta));
        }
        return out;
    }
    // Below 2^bits.
    static Owned<BIGNUM> random(int bits = 256) {
        Owned<BIGNUM> out(BN_new());
        BN_rand(out.get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        return out;
    }
    Owned<BIGNUM> randomBelow(const BIGNUM* bound) const {
        Owned<BIGNUM> out(BN_new());
        BN_rand_range(out.get(), bound);
        return out;
    }

    static std::string hex(const BIGNUM* a) {
        char* text = BN_bn2hex(a);
        std::string out(text == nullptr ? "?" : text);
        OPENSSL_free(text);
        return out;
    }

    static std::array<uint8_t, 32> bytesOf(const BIGNUM* a) {
        std::array<uint8_t, 32> out{};
        if (BN_bn2binpad(a, out.data(), 32) != 32) throw std::runtime_error("number too large");
        return out;
    }
    static Owned<BIGNUM> numberOf(const uint8_t* bytes) {
        return Owned<BIGNUM>(BN_bin2bn(bytes, 32, nullptr));
    }

    static Owned<BIGNUM> numberOf(const sm2::FieldElement& a) {
        uint8_t bytes[32];
        sm2::toBytes(a, bytes);
        return numberOf(bytes);
    }
    static sm2::FieldElement fieldOf(const BIGNUM* a) {
        sm2::FieldElement out;
        if (!sm2::fromBytes(bytesOf(a).data(), out)) throw std::runtime_error("not below p");
        return out;
    }
    static Owned<BIGNUM> numberOf(const sm2::Scalar& a) {
        uint8_t bytes[32];
        sm2::toBytes(a, bytes);
        return numberOf(bytes);
    }
    static sm2::Scalar scalarOf(const BIGNUM* a) { return sm2::scalarFromBytes(bytesOf(a).data()); }

    Owned<BIGNUM> modAdd(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) const {
        Owned<BIGNUM> out(BN_new());
        BN_mod_add(out.get(), a, b, m, m_ctx.get());
        return out;
    }
    Owned<BIGNUM> modSub(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) const {
        Owned<BIGNUM> out(BN_new());
        BN_mod_sub(out.get(), a, b, m, m_ctx.get());
        return out;
    }
    Owned<BIGNUM> modMul(const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) const {
        Owned<BIGNUM> out(BN_new());
        BN_mod_mul(out.get(), a, b, m, m_ctx.get());
        return out;
    }
    // nullptr when a has no inverse.
    Owned<BIGNUM> modInverse(const BIGNUM* a, const BIGNUM* m) const {
        return Owned<BIGNUM>(BN_mod_inverse(nullptr, a, m, m_ctx.get()));
    }

    // The point at infinity for an empty x.
    Owned<EC_POINT> point(const BIGNUM* x, const BIGNUM* y) const {
        Owned<EC_POINT> out(EC_POINT_new(m_group.get()));
        if (x == nullptr) {
            EC_POINT_set_to_infinity(m_group.get(), out.get());
        } else if (EC_POINT_set_affine_coordinates(m_group.get(), out.get(), x, y, m_ctx.get()) !=
                   1) {
            throw std::runtime_error("not a point of the curve");
        }
        return out;
    }
    Owned<EC_POINT> infinity() const { return point(nullptr, nullptr); }
    // a·G + b·Q; either factor may be null.
    Owned<EC_POINT> mul(const BIGNUM* a, const EC_POINT* q, const BIGNUM* b) const {
        Owned<EC_POINT> out(EC_POINT_new(m_group.get()));
        if (EC_POINT_mul(m_group.get(), out.get(), a, q, b, m_ctx.get()) != 1) {
            throw std::runtime_error("library multiplication failed");
        }
        return out;
    }
    Owned<EC_POINT> add(const EC_POINT* a, const EC_POINT* b) const {
        Owned<EC_POINT> out(EC_POINT_new(m_group.get()));
        EC_POINT_add(m_group.get(), out.get(), a, b, m_ctx.get());
        return out;
    }
    Owned<EC_POINT> twice(const EC_POINT* a) const {
        Owned<EC_POINT> out(EC_POINT_new(m_group.get()));
        EC_POINT_dbl(m_group.get(), out.get(), a, m_ctx.get());
        return out;
    }
    Owned<EC_POINT> negate(const EC_POINT* a) const {
        Owned<EC_POINT> out(EC_POINT_dup(a, m_group.get()));
        EC_POINT_invert(m_group.get(), out.get(), m_ctx.get());
        return out;
    }
    bool isInfinity(const EC_POINT* a) const { return EC_POINT_is_at_infinity(m_group.get(), a); }
    Owned<BIGNUM> x(const EC_POINT* a) const {
        Owned<BIGNUM> out(BN_new());
        EC_POINT_get_affine_coordinates(m_group.get(), a, out.get(), nullptr, m_ctx.get());
        return out;
    }
    Owned<BIGNUM> y(const EC_POINT* a) const {
        Owned<BIGNUM> out(BN_new());
        EC_POINT_get_affine_coordinates(m_group.get(), a, nullptr, out.get(), m_ctx.get());
        return out;
    }

    // The key x then y with one coordinate (0 for x, 1 for y) set to the
    // number (below 2^256).
    static utils::bytes<64> withCoordinate(const utils::bytes<64>& key, int coordinate,
                                           const BIGNUM* value) {
        utils::bytes<64> out = key;
        const auto valueBytes = bytesOf(value);
        std::copy(valueBytes.begin(), valueBytes.end(), out.data() + 32 * coordinate);
        return out;
    }
    // The key with the coordinate plus p, the same number mod p, when 256
    // bits hold it (the coordinate is below 2^256 - p, about 2^224).
    std::optional<utils::bytes<64>> withCoordinatePlusP(const utils::bytes<64>& key,
                                                        int coordinate) const {
        const Owned<BIGNUM> value = numberOf(key.data() + 32 * coordinate);
        Owned<BIGNUM> plusP(BN_new());
        BN_add(plusP.get(), value.get(), m_p.get());
        if (BN_num_bits(plusP.get()) > 256) return std::nullopt;
        return withCoordinate(key, coordinate, plusP.get());
    }

    // x then y, 32 bytes each: the public key form.
    utils::bytes<64> keyOf(const EC_POINT* a) const {
        utils::bytes<64> out;
        const auto xs = bytesOf(x(a).get());
        const auto ys = bytesOf(y(a).get());
        std::copy(xs.begin(), xs.end(), out.data());
        std::copy(ys.begin(), ys.end(), out.data() + 32);
        return out;
    }
    sm2::AffinePoint affineOf(const EC_POINT* a) const {
        return {fieldOf(x(a).get()), fieldOf(y(a).get())};
    }
    // The same point with Z = lambda, so that formulas meet a Z other than 1.
    sm2::JacobianPoint jacobianOf(const EC_POINT* a, const BIGNUM* lambda) const {
        if (isInfinity(a)) return sm2::infinity();
        const sm2::AffinePoint affine = affineOf(a);
        const sm2::FieldElement z = fieldOf(lambda);
        const sm2::FieldElement z2 = sm2::square(z);
        return {sm2::mul(affine.x, z2), sm2::mul(affine.y, sm2::mul(z2, z)), z};
    }
    Owned<EC_POINT> pointOf(const sm2::JacobianPoint& a) const {
        sm2::AffinePoint affine;
        if (!sm2::toAffine(a, affine)) return infinity();
        return point(numberOf(affine.x).get(), numberOf(affine.y).get());
    }
    bool same(const EC_POINT* a, const EC_POINT* b) const {
        return EC_POINT_cmp(m_group.get(), a, b, m_ctx.get()) == 0;
    }

    // The point with this x and the even y (or the odd one), if there is one.
    std::optional<Owned<EC_POINT>> pointWithX(const BIGNUM* x, bool oddY) const {
        Owned<EC_POINT> out(EC_POINT_new(m_group.get()));
        if (BN_cmp(x, m_p.get()) >= 0 || BN_is_negative(x) ||
            EC_POINT_set_compressed_coordinates(m_group.get(), out.get(), x, oddY ? 1 : 0,
                                                m_ctx.get()) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        return out;
    }

    // A point with this y, if there is one with x found by Cardano's
    // formula: with a = -3, x^3 - 3x + (b - y^2) = 0 has the root u + 1/u
    // where u^3 is a root of z^2 + (b - y^2)·z + 1; p = 2 mod 3, so every
    // number has one cube root, u = (u^3)^((2p - 1)/3).
    std::optional<Owned<EC_POINT>> pointWithY(const BIGNUM* y) const {
        BN_CTX* c = m_ctx.get();
        const BIGNUM* p = m_p.get();
        Owned<BIGNUM> y2(BN_new()), k(BN_new()), d(BN_new()), root(BN_new()), z(BN_new()),
            e(BN_new()), u(BN_new()), x(BN_new()), four(BN_new());
        BN_mod_sqr(y2.get(), y, p, c);
        BN_mod_sub(k.get(), m_b.get(), y2.get(), p, c);  // the cubic's constant term
        BN_set_word(four.get(), 4);
        BN_mod_sqr(d.get(), k.get(), p, c);
        BN_mod_sub(d.get(), d.get(), four.get(), p, c);  // k^2 - 4
        if (BN_kronecker(d.get(), p, c) != 1 || BN_mod_sqrt(root.get(), d.get(), p, c) == nullptr) {
            ERR_clear_error();
            return std::nullopt;
        }
        // z = (-k + root) / 2
        BN_mod_sub(z.get(), root.get(), k.get(), p, c);
        Owned<BIGNUM> two(BN_new());
        BN_set_word(two.get(), 2);
        Owned<BIGNUM> half = modInverse(two.get(), p);
        BN_mod_mul(z.get(), z.get(), half.get(), p, c);
        if (BN_is_zero(z.get())) return std::nullopt;
        // e = (2p - 1) / 3
        BN_lshift1(e.get(), p);
        BN_sub_word(e.get(), 1);
        BN_div_word(e.get(), 3);
        BN_mod_exp(u.get(), z.get(), e.get(), p, c);
        Owned<BIGNUM> inverse = modInverse(u.get(), p);
        BN_mod_add(x.get(), u.get(), inverse.get(), p, c);
        Owned<EC_POINT> out(EC_POINT_new(m_group.get()));
        if (EC_POINT_set_affine_coordinates(m_group.get(), out.get(), x.get(), y, c) != 1) {
            ERR_clear_error();
            return std::nullopt;
        }
        return out;
    }

    // The key P under which r then s verifies with the sum s·G + t·P equal
    // to the given point (t = r + s mod n): P = t^-1·(sum - s·G). Nobody
    // knows P's private key, yet the signature holds for the e that
    // digestFor gives. nullptr when t is zero.
    Owned<EC_POINT> keyForSum(const EC_POINT* sum, const BIGNUM* r, const BIGNUM* s) const {
        Owned<BIGNUM> t = modAdd(r, s, n());
        if (BN_is_zero(t.get())) return nullptr;
        Owned<BIGNUM> inverse = modInverse(t.get(), n());
        const Owned<EC_POINT> difference = add(sum, negate(mul(s, nullptr, nullptr).get()).get());
        return mul(nullptr, difference.get(), inverse.get());
    }
    // e with e + x(sum) = r mod n.
    Owned<BIGNUM> digestFor(const EC_POINT* sum, const BIGNUM* r) const {
        return modSub(r, x(sum).get(), n());
    }

    // Points whose x (or y) is the first of `from`, from + step, ... that
    // has one, up to `count` points, both signs of the other coordinate.
    std::vector<Owned<EC_POINT>> pointsFrom(const BIGNUM* from, long step, std::size_t count,
                                            bool byY) const {
        std::vector<Owned<EC_POINT>> out;
        Owned<BIGNUM> at(BN_dup(from));
        for (int tries = 0; tries < 64 && out.size() < count; ++tries) {
            if (!BN_is_negative(at.get()) && BN_cmp(at.get(), m_p.get()) < 0) {
                auto found = byY ? pointWithY(at.get()) : pointWithX(at.get(), false);
                if (found) {
                    out.push_back(negate(found->get()));
                    out.push_back(std::move(*found));
                }
            }
            at = plus(at.get(), step);
        }
        return out;
    }

private:
    Owned<EC_GROUP> m_group;
    Owned<BN_CTX> m_ctx;
    Owned<BIGNUM> m_p;
    Owned<BIGNUM> m_a;
    Owned<BIGNUM> m_b;
};

}  // namespace dev::crypto::test
