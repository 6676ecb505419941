#include "crypto/sm2_signer.h"

#include <unistd.h>

#include <atomic>
#include <chrono>

#include "crypto/openssl_handles.h"
#include "crypto/sm2_identity.h"

namespace dev::crypto {

struct Sm2Signer::State {
    Owned<BIGNUM> privateKey;    // d
    Owned<BIGNUM> inverse;       // (1 + d)^-1 mod n
    Owned<EVP_MD_CTX> prefixed;  // SM3 with Z absorbed
    NoncePool pool{c_poolCapacity};
    // The second of the steady clock that uses counts in, and the process
    // it counts for: a child of fork counts afresh.
    std::atomic<int64_t> second{-1};
    std::atomic<pid_t> countedIn{0};
    std::atomic<unsigned> uses{0};
};

Sm2Signer::Sm2Signer(std::unique_ptr<State> state) : m_state(std::move(state)) {}

// The pool's thread is joined as the state goes.
Sm2Signer::~Sm2Signer() = default;

std::unique_ptr<Sm2Signer> Sm2Signer::create(const utils::bytes<64>& publicKey,
                                             const utils::bytes<32>& privateKey, const uint8_t* id,
                                             std::size_t idLength) {
    const EC_GROUP* group = sm2Group();
    Owned<BN_CTX> ctx(BN_CTX_secure_new());
    if (group == nullptr || id == nullptr || !ctx) return nullptr;
    const BIGNUM* order = EC_GROUP_get0_order(group);
    auto state = std::make_unique<State>();
    Owned<EC_POINT> point(EC_POINT_new(group));
    const auto octets = uncompressedPoint(publicKey);
    // Reading the point checks that it lies on the curve.
    if (!point ||
        EC_POINT_oct2point(group, point.get(), octets.data(), octets.size(), ctx.get()) != 1) {
        return nullptr;
    }
    state->prefixed = sm3WithIdentity(publicKey, id, idLength);
    state->privateKey.reset(BN_secure_new());
    state->inverse.reset(BN_secure_new());
    Owned<BIGNUM> onePlus(BN_secure_new());
    Owned<BIGNUM> exponent(BN_new());
    if (!state->prefixed || !state->privateKey || !state->inverse || !onePlus || !exponent ||
        BN_bin2bn(privateKey.data(), 32, state->privateKey.get()) == nullptr ||
        BN_is_zero(state->privateKey.get())) {
        return nullptr;
    }
    BN_set_flags(state->privateKey.get(), BN_FLG_CONSTTIME);
    BN_set_flags(onePlus.get(), BN_FLG_CONSTTIME);
    // (1 + d)^(n-2) mod n: n is prime, and the constant-time power keeps d
    // out of the timing. d = n-1 has no inverse and is refused.
    if (BN_add(onePlus.get(), state->privateKey.get(), BN_value_one()) != 1 ||
        BN_cmp(onePlus.get(), order) >= 0 || BN_copy(exponent.get(), order) == nullptr ||
        BN_sub_word(exponent.get(), 2) != 1 ||
        BN_mod_exp_mont_consttime(state->inverse.get(), onePlus.get(), exponent.get(), order,
                                  ctx.get(), nullptr) != 1) {
        return nullptr;
    }
    return std::unique_ptr<Sm2Signer>(new Sm2Signer(std::move(state)));
}

bool Sm2Signer::hasPool() const {
    return m_state->pool.running();
}

std::size_t Sm2Signer::stockSize() const {
    return m_state->pool.size();
}

void Sm2Signer::countWithoutPool() const {
    State& state = *m_state;
    if (state.pool.running()) return;
    // The count starts again with each second and in each process. Threads
    // racing at the turn of a second may lose a few counts, which only puts
    // the start off.
    const pid_t self = ::getpid();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t counted = state.second.load(std::memory_order_relaxed);
    if (state.countedIn.exchange(self, std::memory_order_relaxed) != self) {
        state.second.store(now, std::memory_order_relaxed);
        state.uses.store(0, std::memory_order_relaxed);
    } else if (counted != now &&
               state.second.compare_exchange_strong(counted, now, std::memory_order_relaxed)) {
        state.uses.store(0, std::memory_order_relaxed);
    }
    if (state.uses.fetch_add(1, std::memory_order_relaxed) + 1 >= c_poolAfterSigns) {
        state.pool.start();
    }
}

bool Sm2Signer::sign(const utils::bytes<32>& digest, utils::bytes<64>& signature) const {
    NoncePool::Nonce nonce;
    if (!m_state->pool.take(nonce)) {
        countWithoutPool();
        return false;
    }

    const BIGNUM* order = EC_GROUP_get0_order(sm2Group());
    // A context of its own, freed (and so cleared) at the end, as the
    // library does: its temporaries would otherwise keep k and d·r.
    Owned<BN_CTX> owned(BN_CTX_secure_new());
    BN_CTX* ctx = owned.get();
    if (ctx == nullptr) return false;
    BN_CTX_start(ctx);
    BIGNUM* k = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* e = BN_CTX_get(ctx);
    BIGNUM* r = BN_CTX_get(ctx);
    BIGNUM* s = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    bool made = false;
    // Reached with break on the first failure; the context is ended once.
    do {
        if (t == nullptr || BN_bin2bn(nonce.k.data(), 32, k) == nullptr ||
            BN_bin2bn(nonce.x.data(), 32, x) == nullptr ||
            !identityDigest(m_state->prefixed.get(), digest, e)) {
            break;
        }
        // r = e + x mod n; r = 0 or r + k = n would give away k (the caller
        // signs afresh, as the library draws another k).
        if (BN_mod_add(r, e, x, order, ctx) != 1 || BN_is_zero(r) || BN_add(t, r, k) != 1 ||
            BN_cmp(t, order) == 0) {
            break;
        }
        // s = (1 + d)^-1 · (k - r·d) mod n, not zero.
        if (BN_mod_mul(t, m_state->privateKey.get(), r, order, ctx) != 1 ||
            BN_mod_sub(t, k, t, order, ctx) != 1 ||
            BN_mod_mul(s, m_state->inverse.get(), t, order, ctx) != 1 || BN_is_zero(s)) {
            break;
        }
        made = BN_bn2binpad(r, signature.data(), 32) == 32 &&
               BN_bn2binpad(s, signature.data() + 32, 32) == 32;
    } while (false);
    BN_CTX_end(ctx);
    return made;
}

}  // namespace dev::crypto
