#include "crypto/public_key_cache.h"

#include "crypto/sm2_context.h"

namespace dev::crypto {

PublicKeyCache::PublicKeyCache(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

std::shared_ptr<const Sm2Verifier> PublicKeyCache::get(const utils::bytes<64>& publicKey) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_entries.find(publicKey);
        if (found != m_entries.end()) {
            m_order.splice(m_order.begin(), m_order, found->second);
            return found->second->second;
        }
    }
    // Made outside the lock: two threads may make a verifier of the same new
    // key at once, and the second insertion finds the first.
    std::shared_ptr<const Sm2Verifier> verifier = Sm2Verifier::create(
        publicKey, reinterpret_cast<const uint8_t*>(c_signerId), c_signerIdLength);
    if (!verifier) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_entries.find(publicKey);
    if (found != m_entries.end()) return found->second->second;
    m_order.emplace_front(publicKey, verifier);
    m_entries.emplace(publicKey, m_order.begin());
    while (m_entries.size() > m_capacity) {
        m_entries.erase(m_order.back().first);
        m_order.pop_back();
    }
    return verifier;
}

std::size_t PublicKeyCache::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

// A network has a handful of sealers and clients; c_sharedCapacity bounds
// the memory an endless stream of new keys can take: a key's verifier is
// 0.5 KB (measured), and a key whose signatures verify often also gets its
// table of 53 KB (see Sm2Verifier), so 55 MB at most.
PublicKeyCache& PublicKeyCache::shared() {
    // Never destroyed: its keys must not be freed after the library has
    // been cleaned up at exit.
    static PublicKeyCache* cache = new PublicKeyCache(c_sharedCapacity);
    return *cache;
}

}  // namespace dev::crypto
