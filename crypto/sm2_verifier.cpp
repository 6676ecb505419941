#include "crypto/sm2_verifier.h"

// The precomputed tables are only reachable through interfaces that
// OpenSSL 3 marks deprecated (they remain supported in the 3.x series).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <array>
#include <vector>

namespace dev::crypto {

namespace {

struct Free {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

constexpr std::size_t c_fieldBytes = 32;

const EVP_MD* sm3() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

// The curve with the multiples of G precomputed, made once for the process
// and only read afterwards.
const EC_GROUP* generatorGroup() {
    static EC_GROUP* group = [] {
        EC_GROUP* made = EC_GROUP_new_by_curve_name(NID_sm2);
        Owned<BN_CTX> ctx(BN_CTX_new());
        if (made != nullptr && (!ctx || EC_GROUP_precompute_mult(made, ctx.get()) != 1)) {
            EC_GROUP_free(made);
            made = nullptr;
        }
        return made;
    }();
    return group;
}

// One BN_CTX per thread: a fresh one per signature costs more than it should.
BN_CTX* threadContext() {
    thread_local Owned<BN_CTX> ctx(BN_CTX_new());
    return ctx.get();
}

bool appendNumber(std::vector<uint8_t>& out, const BIGNUM* number) {
    std::array<uint8_t, c_fieldBytes> padded;
    if (BN_bn2binpad(number, padded.data(), padded.size()) != static_cast<int>(padded.size()))
        return false;
    out.insert(out.end(), padded.begin(), padded.end());
    return true;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) absorbed into an SM3
// context, so that a copy only needs the message.
Owned<EVP_MD_CTX> prefixWithZ(const EC_GROUP* group, const EC_POINT* point, const uint8_t* id,
                              std::size_t idLength) {
    if (idLength > 0xffff / 8) return nullptr;
    Owned<BN_CTX> ctx(BN_CTX_new());
    if (!ctx) return nullptr;
    BN_CTX_start(ctx.get());
    BIGNUM* p = BN_CTX_get(ctx.get());
    BIGNUM* a = BN_CTX_get(ctx.get());
    BIGNUM* b = BN_CTX_get(ctx.get());
    BIGNUM* xG = BN_CTX_get(ctx.get());
    BIGNUM* yG = BN_CTX_get(ctx.get());
    BIGNUM* xA = BN_CTX_get(ctx.get());
    BIGNUM* yA = BN_CTX_get(ctx.get());
    std::vector<uint8_t> input;
    const unsigned bits = static_cast<unsigned>(idLength * 8);
    input.push_back(static_cast<uint8_t>(bits >> 8));
    input.push_back(static_cast<uint8_t>(bits));
    input.insert(input.end(), id, id + idLength);
    const bool read = yA != nullptr && EC_GROUP_get_curve(group, p, a, b, ctx.get()) == 1 &&
                      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xG, yG,
                                                      ctx.get()) == 1 &&
                      EC_POINT_get_affine_coordinates(group, point, xA, yA, ctx.get()) == 1 &&
                      appendNumber(input, a) && appendNumber(input, b) && appendNumber(input, xG) &&
                      appendNumber(input, yG) && appendNumber(input, xA) && appendNumber(input, yA);
    BN_CTX_end(ctx.get());
    if (!read) return nullptr;

    std::array<uint8_t, 32> z;
    unsigned int zLength = 0;
    Owned<EVP_MD_CTX> digest(EVP_MD_CTX_new());
    if (!digest || sm3() == nullptr ||
        EVP_Digest(input.data(), input.size(), z.data(), &zLength, sm3(), nullptr) != 1 ||
        zLength != z.size() || EVP_DigestInit_ex(digest.get(), sm3(), nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), z.data(), z.size()) != 1) {
        return nullptr;
    }
    return digest;
}

}  // namespace

struct Sm2Verifier::State {
    Owned<EC_POINT> point;       // P on generatorGroup()
    Owned<EVP_MD_CTX> prefixed;  // SM3 with Z absorbed
    Owned<EC_GROUP> tableGroup;  // the curve with generator P, once built
};

Sm2Verifier::Sm2Verifier(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Sm2Verifier::~Sm2Verifier() = default;

std::unique_ptr<Sm2Verifier> Sm2Verifier::create(const utils::bytes<64>& publicKey,
                                                 const uint8_t* id, std::size_t idLength) {
    const EC_GROUP* group = generatorGroup();
    if (group == nullptr || id == nullptr) return nullptr;
    auto state = std::make_unique<State>();
    state->point.reset(EC_POINT_new(group));
    std::array<uint8_t, 65> octets;
    octets[0] = 0x04;
    std::copy(publicKey.data(), publicKey.data() + 64, octets.begin() + 1);
    // Reading the point checks that it lies on the curve.
    if (!state->point ||
        EC_POINT_oct2point(group, state->point.get(), octets.data(), octets.size(), nullptr) != 1) {
        return nullptr;
    }
    state->prefixed = prefixWithZ(group, state->point.get(), id, idLength);
    if (!state->prefixed) return nullptr;
    return std::unique_ptr<Sm2Verifier>(new Sm2Verifier(std::move(state)));
}

const void* Sm2Verifier::table() const {
    const void* built = m_table.load(std::memory_order_acquire);
    if (built != nullptr) return built;
    if (m_uses.fetch_add(1, std::memory_order_relaxed) + 1 < c_tableAfterUses) return nullptr;
    std::call_once(m_tableOnce, [this] {
        Owned<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
        Owned<BN_CTX> ctx(BN_CTX_new());
        if (!group || !ctx ||
            EC_GROUP_set_generator(group.get(), m_state->point.get(),
                                   EC_GROUP_get0_order(generatorGroup()),
                                   EC_GROUP_get0_cofactor(generatorGroup())) != 1 ||
            EC_GROUP_precompute_mult(group.get(), ctx.get()) != 1) {
            return;  // stays on the path without a table
        }
        m_state->tableGroup = std::move(group);
        m_table.store(m_state->tableGroup.get(), std::memory_order_release);
    });
    return m_table.load(std::memory_order_acquire);
}

bool Sm2Verifier::verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const {
    const EC_GROUP* group = generatorGroup();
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
        Owned<EVP_MD_CTX> hashing(EVP_MD_CTX_new());
        std::array<uint8_t, 32> eBytes;
        unsigned int eLength = 0;
        if (!hashing || EVP_MD_CTX_copy_ex(hashing.get(), m_state->prefixed.get()) != 1 ||
            EVP_DigestUpdate(hashing.get(), digest.data(), digest.size()) != 1 ||
            EVP_DigestFinal_ex(hashing.get(), eBytes.data(), &eLength) != 1 ||
            eLength != eBytes.size() || BN_bin2bn(eBytes.data(), 32, e) == nullptr) {
            break;
        }

        // (x1, y1) = s·G + t·P
        Owned<EC_POINT> sum(EC_POINT_new(group));
        if (!sum) break;
        const auto* tableGroup = static_cast<const EC_GROUP*>(table());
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
    return valid;
}

}  // namespace dev::crypto
