#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "crypto/key_face.h"
#include "utils/bytes.h"

namespace dev::core {

// A pool of sealed items (transactions, votes or punishments) waiting to go
// into a block, keyed by each item's own hash; an item is held at most once.
// Items arrive from peers, from the RPC service and from the node itself; the
// proposer drains them and a stored block from a peer removes its own.
//
// The pool is bounded: addItem refuses a new hash once `capacity` items are
// held, and nothing already held is ever dropped to make room. With a sealed
// check it also refuses an item that the chain holds already.
//
// Thread safety: every method but setSealedCheck may be called from any
// thread. One mutex guards the map for the whole of each operation; the
// seal check and the sealed check of addItem run before it is taken. In the node's lock order a
// pool's mutex comes last (store mutex, then engine mutex, then a pool's mutex).
template <typename T>
class Pool {
public:
    using ItemPtr = std::shared_ptr<T>;
    using Items = std::vector<ItemPtr>;

    // verifyKey is not owned; it supplies the hashing and verification that
    // check an item's seal against the item's own public key.
    Pool(crypto::KeyFace* verifyKey, std::size_t capacity)
        : m_verifyKey(verifyKey), m_capacity(capacity) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Whether the chain holds an item of that hash already.
    using SealedCheck = std::function<bool(const utils::bytes<32>&)>;
    // Set once, before the pool is shared between threads.
    void setSealedCheck(SealedCheck sealed) { m_sealed = std::move(sealed); }

    // What addItem did with an item.
    enum class Admission { Held, BadSeal, Full, Sealed };

    // Holds the item when its seal is good, the chain does not hold it and
    // there is room; an item already held under the same hash is replaced.
    // Nothing changes otherwise.
    Admission admit(const ItemPtr& item) {
        if (!item || !item->verifySeal(m_verifyKey)) return Admission::BadSeal;
        if (m_sealed && m_sealed(item->hash)) return Admission::Sealed;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_items.find(item->hash);
        if (found != m_items.end()) {
            found->second = item;
            return Admission::Held;
        }
        if (m_items.size() >= m_capacity) return Admission::Full;
        m_items.emplace(item->hash, item);
        return Admission::Held;
    }

    // admit, as a yes or no.
    bool addItem(const ItemPtr& item) { return admit(item) == Admission::Held; }

    // Drops the entry under the item's hash, if any.
    void removeItem(const ItemPtr& item) {
        if (!item) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.erase(item->hash);
    }

    // Drops the entries under the hashes of all the items, under one hold of
    // the lock.
    void removeItems(const Items& items) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty()) return;
        for (const auto& item : items) {
            if (item) m_items.erase(item->hash);
        }
    }

    // Takes up to n items out of the pool, in the map's iteration order.
    Items popItems(std::size_t n) {
        Items taken;
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.reserve(std::min(n, m_items.size()));
        auto it = m_items.begin();
        while (it != m_items.end() && taken.size() < n) {
            taken.push_back(std::move(it->second));
            it = m_items.erase(it);
        }
        return taken;
    }

    // Takes every item out of the pool, in the map's iteration order.
    Items popALlItems() {
        Items taken;
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.reserve(m_items.size());
        for (auto& entry : m_items) taken.push_back(std::move(entry.second));
        m_items.clear();
        return taken;
    }

    // Puts back items that popItems or popALlItems took out, when the block
    // they went into was not stored. They were checked when they first came
    // in, so neither the seal check nor the bound applies again: the pool
    // grows back at most to what it held plus what arrived meanwhile.
    void returnItems(const Items& items) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& item : items) {
            if (item) m_items.emplace(item->hash, item);
        }
    }

    // Whether the pool holds an item under the same hash with the same
    // signature and public key, that is, one whose seal was checked when it
    // came in. Only meaningful once the item's hash is known to be its own.
    bool holdsSeal(const T& item) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_items.find(item.hash);
        return found != m_items.end() && found->second->signature == item.signature &&
               found->second->publicKey == item.publicKey;
    }

    // The number of held items.
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }

    std::size_t capacity() const { return m_capacity; }

private:
    mutable std::mutex m_mutex;
    crypto::KeyFace* m_verifyKey;
    const std::size_t m_capacity;
    SealedCheck m_sealed;
    std::unordered_map<utils::bytes<32>, ItemPtr, utils::h256_hash> m_items;
};

}  // namespace dev::core
