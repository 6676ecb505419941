// The precomputed tables are only reachable through an interface that
// OpenSSL 3 marks deprecated (it remains supported in the 3.x series).
// Set before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/sm2_library_verify.h"

#include <openssl/obj_mac.h>

namespace dev::crypto {

namespace {

// One BN_CTX per thread: a fresh one per signature costs more than it should.
BN_CTX* threadContext() {
    thread_local Owned<BN_CTX> ctx(BN_CTX_new());
    return ctx.get();
}

}  // namespace

Owned<EC_GROUP> libraryPointTable(const EC_POINT* point) {
    const EC_GROUP* curve = sm2Group();
    Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
    Owned<BN_CTX> ctx(BN_CTX_new());
    if (curve == nullptr || !group || !ctx ||
        EC_GROUP_set_generator(group.get(), point, EC_GROUP_get0_order(curve),
                               EC_GROUP_get0_cofactor(curve)) != 1 ||
        EC_GROUP_precompute_mult(group.get(), ctx.get()) != 1) {
        return nullptr;
    }
    return group;
}

bool libraryVerify(const EC_POINT* point, const EC_GROUP* pointTable,
                   const utils::bytes<64>& signature, const utils::bytes<32>& digestE) {
    const EC_GROUP* group = sm2Group();
    BN_CTX* ctx = threadContext();
    if (group == nullptr || ctx == nullptr) return false;
    const BIGNUM* order = EC_GROUP_get0_order(group);

    BN_CTX_start(ctx);
    BIGNUM* r = BN_CTX_get(ctx);
    BIGNUM* s = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    BIGNUM* e = BN_CTX_get(ctx);
    BIGNUM* x1 = BN_CTX_get(ctx);
    BIGNUM* zero = BN_CTX_get(ctx);
    bool valid = false;
    // Reached with break on the first failure; the context is ended once.
    do {
        if (zero == nullptr) break;
        BN_zero(zero);
        if (BN_bin2bn(signature.data(), 32, r) == nullptr ||
            BN_bin2bn(signature.data() + 32, 32, s) == nullptr ||
            BN_bin2bn(digestE.data(), 32, e) == nullptr) {
            break;
        }
        // r and s in [1, n-1], t = r + s mod n not zero.
        if (BN_is_zero(r) || BN_cmp(r, order) >= 0 || BN_is_zero(s) || BN_cmp(s, order) >= 0) break;
        if (BN_mod_add(t, r, s, order, ctx) != 1 || BN_is_zero(t)) break;

        // (x1, y1) = s·G + t·P
        Owned<EC_POINT> sum(EC_POINT_new(group));
        if (!sum) break;
        if (pointTable == nullptr) {
            if (EC_POINT_mul(group, sum.get(), s, point, t, ctx) != 1) break;
        } else {
            // Each half on its own table. The point with a zero factor keeps
            // the library on its table-driven path; with a lone factor it
            // would take the constant-time ladder meant for secret factors.
            Owned<EC_POINT> second(EC_POINT_new(group));
            if (!second ||
                EC_POINT_mul(group, sum.get(), s, EC_GROUP_get0_generator(group), zero, ctx) != 1 ||
                EC_POINT_mul(pointTable, second.get(), t, point, zero, ctx) != 1 ||
                EC_POINT_add(group, sum.get(), sum.get(), second.get(), ctx) != 1) {
                break;
            }
        }
        if (EC_POINT_is_at_infinity(group, sum.get()) ||
            EC_POINT_get_affine_coordinates(group, sum.get(), x1, nullptr, ctx) != 1) {
            break;
        }

        // R = e + x1 mod n must equal r.
        if (BN_mod_add(e, e, x1, order, ctx) != 1) break;
        valid = BN_cmp(e, r) == 0;
    } while (false);
    BN_CTX_end(ctx);
    return valid;
}

}  // namespace dev::crypto
