#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto/sm2_verifier.h"
#include "utils/bytes.h"

namespace dev::crypto {

// Verifiers of public keys seen before, so that checking the items of a
// block does not read the same few node keys again and again, and those
// keys earn their tables (Sm2Verifier). Holds
// at most `capacity` keys; when full, the key least recently asked for
// goes. Keys that are not points of the curve are never stored.
//
// Threads: any thread may call get; m_mutex guards m_entries and m_order.
// A returned verifier stays valid after it has been evicted.
class PublicKeyCache {
public:
    // The capacity of the shared cache.
    static constexpr std::size_t c_sharedCapacity = 1024;

    explicit PublicKeyCache(std::size_t capacity);

    // The verifier of the key with the system's signer ID, made on first
    // use; nullptr when the key is not a point of the curve.
    std::shared_ptr<const Sm2Verifier> get(const utils::bytes<64>& publicKey);

    std::size_t size() const;

    // The cache shared by every key holder of the process.
    static PublicKeyCache& shared();

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    using Entry = std::pair<utils::bytes<64>, std::shared_ptr<const Sm2Verifier>>;
    // Most recently asked for first.
    std::list<Entry> m_order;
    std::map<utils::bytes<64>, std::list<Entry>::iterator, utils::BytesLess> m_entries;
};

}  // namespace dev::crypto
