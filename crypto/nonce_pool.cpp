#include "crypto/nonce_pool.h"

#include <openssl/crypto.h>

#include <chrono>

#include "crypto/openssl_handles.h"

namespace dev::crypto {

namespace {

// After the library fails, the producer waits this long before it tries
// again rather than spin.
constexpr auto c_retryAfterFailure = std::chrono::milliseconds(100);

void wipe(NoncePool::Nonce& nonce) {
    OPENSSL_cleanse(nonce.k.data(), nonce.k.size());
    OPENSSL_cleanse(nonce.x.data(), nonce.x.size());
}

bool make(NoncePool::Nonce& out) {
    const EC_GROUP* group = sm2Group();
    // A context per nonce, freed (and so cleared) at the end: the ladder's
    // temporaries hold values of k.
    Owned<BN_CTX> owned(BN_CTX_secure_new());
    BN_CTX* ctx = owned.get();
    if (group == nullptr || ctx == nullptr) return false;
    Owned<EC_POINT> point(EC_POINT_new(group));
    if (!point) return false;
    BN_CTX_start(ctx);
    BIGNUM* k = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    bool made = false;
    if (x != nullptr) {
        bool drawn = false;
        do {
            drawn = BN_priv_rand_range_ex(k, EC_GROUP_get0_order(group), 0, ctx) == 1;
        } while (drawn && BN_is_zero(k));
        // A lone factor of G with no other point: the library's ladder.
        made = drawn && EC_POINT_mul(group, point.get(), k, nullptr, nullptr, ctx) == 1 &&
               EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx) == 1 &&
               BN_bn2binpad(k, out.k.data(), 32) == 32 && BN_bn2binpad(x, out.x.data(), 32) == 32;
    }
    BN_CTX_end(ctx);
    return made;
}

}  // namespace

NoncePool::Nonce::~Nonce() {
    wipe(*this);
}

NoncePool::NoncePool(std::size_t capacity) : m_capacity(capacity), m_stock(capacity) {
    // Owned by the pool; ends on m_stopping; joined by the destructor.
    m_thread = std::thread([this] { run(); });
}

NoncePool::~NoncePool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_space.notify_all();
    m_thread.join();
    // The stock's nonces wipe themselves as the vector goes.
}

bool NoncePool::take(Nonce& out) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == 0) return false;
        Nonce& last = m_stock[--m_count];
        out.k = last.k;
        out.x = last.x;
        wipe(last);
    }
    m_space.notify_one();
    return true;
}

std::size_t NoncePool::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

void NoncePool::run() {
    Nonce made;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_space.wait(lock, [this] { return m_stopping || m_count < m_capacity; });
        if (m_stopping) return;
        lock.unlock();
        const bool ok = make(made);
        lock.lock();
        if (!ok) {
            m_space.wait_for(lock, c_retryAfterFailure, [this] { return m_stopping; });
            continue;
        }
        Nonce& place = m_stock[m_count++];
        place.k = made.k;
        place.x = made.x;
        wipe(made);
    }
}

}  // namespace dev::crypto
