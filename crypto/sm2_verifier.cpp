// The precomputed tables are only reachable through an interface that
// OpenSSL 3 marks deprecated (it remains supported in the 3.x series).
// Set before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/sm2_verifier.h"

#include <openssl/obj_mac.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "crypto/openssl_handles.h"
#include "crypto/sm2_identity.h"

namespace dev::crypto {

namespace {

// One BN_CTX per thread: a fresh one per signature costs more than it should.
BN_CTX* threadContext() {
    thread_local Owned<BN_CTX> ctx(BN_CTX_new());
    return ctx.get();
}

}  // namespace

struct Sm2Verifier::State {
    Owned<EC_POINT> point;          // P on sm2Group()
    Owned<EVP_MD_CTX> prefixed;     // SM3 with Z absorbed
    std::atomic<unsigned> uses{0};  // signatures verified before the table
    std::once_flag tableOnce;
    Owned<EC_GROUP> tableGroup;                   // the curve with generator P, once built
    std::atomic<const EC_GROUP*> table{nullptr};  // tableGroup, published once built
};

Sm2Verifier::Sm2Verifier(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Sm2Verifier::~Sm2Verifier() = default;

std::unique_ptr<Sm2Verifier> Sm2Verifier::create(const utils::bytes<64>& publicKey,
                                                 const uint8_t* id, std::size_t idLength) {
    const EC_GROUP* group = sm2Group();
    if (group == nullptr || id == nullptr) return nullptr;
    auto state = std::make_unique<State>();
    state->point.reset(EC_POINT_new(group));
    const auto octets = uncompressedPoint(publicKey);
    // Reading the point checks that it lies on the curve.
    if (!state->point ||
        EC_POINT_oct2point(group, state->point.get(), octets.data(), octets.size(), nullptr) != 1) {
        return nullptr;
    }
    state->prefixed = sm3WithIdentity(group, state->point.get(), id, idLength);
    if (!state->prefixed) return nullptr;
    return std::unique_ptr<Sm2Verifier>(new Sm2Verifier(std::move(state)));
}

bool Sm2Verifier::hasTable() const {
    return m_state->table.load(std::memory_order_acquire) != nullptr;
}

const EC_GROUP* Sm2Verifier::table() const {
    return m_state->table.load(std::memory_order_acquire);
}

void Sm2Verifier::countVerified() const {
    State& state = *m_state;
    if (state.table.load(std::memory_order_acquire) != nullptr) return;
    if (state.uses.fetch_add(1, std::memory_order_relaxed) + 1 < c_tableAfterUses) return;
    std::call_once(state.tableOnce, [&state] {
        const EC_GROUP* curve = sm2Group();
        Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
        Owned<BN_CTX> ctx(BN_CTX_new());
        if (!group || !ctx ||
            EC_GROUP_set_generator(group.get(), state.point.get(), EC_GROUP_get0_order(curve),
                                   EC_GROUP_get0_cofactor(curve)) != 1 ||
            EC_GROUP_precompute_mult(group.get(), ctx.get()) != 1) {
            return;  // stays on the path without a table
        }
        state.tableGroup = std::move(group);
        state.table.store(state.tableGroup.get(), std::memory_order_release);
    });
}

bool Sm2Verifier::verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const {
    const EC_GROUP* group = sm2Group();
    BN_CTX* ctx = threadContext();
    if (ctx == nullptr) return false;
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
            BN_bin2bn(signature.data() + 32, 32, s) == nullptr) {
            break;
        }
        // r and s in [1, n-1], t = r + s mod n not zero.
        if (BN_is_zero(r) || BN_cmp(r, order) >= 0 || BN_is_zero(s) || BN_cmp(s, order) >= 0) break;
        if (BN_mod_add(t, r, s, order, ctx) != 1 || BN_is_zero(t)) break;

        // e = SM3(Z || digest)
        if (!identityDigest(m_state->prefixed.get(), digest, e)) break;

        // (x1, y1) = s·G + t·P
        Owned<EC_POINT> sum(EC_POINT_new(group));
        if (!sum) break;
        const EC_GROUP* tableGroup = table();
        if (tableGroup == nullptr) {
            if (EC_POINT_mul(group, sum.get(), s, m_state->point.get(), t, ctx) != 1) break;
        } else {
            // Each half on its own table. The point with a zero factor keeps
            // the library on its table-driven path; with a lone factor it
            // would take the constant-time ladder meant for secret factors.
            Owned<EC_POINT> second(EC_POINT_new(group));
            if (!second ||
                EC_POINT_mul(group, sum.get(), s, EC_GROUP_get0_generator(group), zero, ctx) != 1 ||
                EC_POINT_mul(tableGroup, second.get(), t, m_state->point.get(), zero, ctx) != 1 ||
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
    if (valid) countVerified();
    return valid;
}

}  // namespace dev::crypto
