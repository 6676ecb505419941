#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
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
// The pool is bounded: admit refuses a new hash once `capacity` items are
// held, and nothing already held is ever dropped to make room. Items from
// peers are bounded further (setPeerLimits): together they take at most the
// peer share, and one peer at most its quota, so that the rest of the pool
// stays for the node's own clients however hard its peers push. With a
// sealed check it also refuses an item that the chain holds already.
//
// Items leave in the order they arrived, the node's own before those of
// peers: a flood from peers never stands in front of what the node's clients
// were promised.
//
// Thread safety: every method but setSealedCheck and setPeerLimits may be
// called from any thread. One mutex guards the map for the whole of each
// operation; the seal check and the sealed check of admit run before it is
// taken. In the node's lock order a pool's mutex comes last (store mutex,
// then engine mutex, then a pool's mutex).
template <typename T>
class Pool {
public:
    using ItemPtr = std::shared_ptr<T>;
    using Items = std::vector<ItemPtr>;

    // Who gave the pool an item: the node itself (its clients, its own
    // items), or a peer, named by a key of its node id. A peer under no
    // quota (a member, which passes on what its own clients gave it) is
    // bounded by the peers' share alone.
    struct Source {
        static Source own() { return {}; }
        static Source peer(uint64_t key, bool quota = true) { return {true, key, quota}; }
        bool fromPeer = false;
        uint64_t peerKey = 0;
        bool quota = true;
    };

    // verifyKey is not owned; it supplies the hashing and verification that
    // check an item's seal against the item's own public key. Peers may fill
    // the whole capacity until setPeerLimits says otherwise.
    Pool(crypto::KeyFace* verifyKey, std::size_t capacity)
        : m_verifyKey(verifyKey),
          m_capacity(capacity),
          m_peerShare(capacity),
          m_peerQuota(capacity) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Whether the chain holds an item of that hash already.
    using SealedCheck = std::function<bool(const utils::bytes<32>&)>;
    // Set once, before the pool is shared between threads.
    void setSealedCheck(SealedCheck sealed) { m_sealed = std::move(sealed); }
    // Items from peers together hold at most `share` places, those of one
    // peer under a quota at most `quota`. Set once, before the pool is shared.
    void setPeerLimits(std::size_t share, std::size_t quota) {
        m_peerShare = std::min(share, m_capacity);
        m_peerQuota = std::min(quota, m_peerShare);
    }

    // What admit did with an item.
    enum class Admission { Held, BadSeal, Full, Sealed };

    // Holds the item when its seal is good, the chain does not hold it and
    // there is room for its source; an item already held under the same hash
    // is replaced, keeping its place and source. Nothing changes otherwise.
    Admission admit(const ItemPtr& item, const Source& source = Source::own()) {
        if (!item || !item->verifySeal(m_verifyKey)) return Admission::BadSeal;
        if (m_sealed && m_sealed(item->hash)) return Admission::Sealed;
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_items.find(item->hash);
        if (found != m_items.end()) {
            found->second.item = item;
            return Admission::Held;
        }
        if (m_items.size() >= m_capacity) return Admission::Full;
        if (source.fromPeer && (m_fromPeers >= m_peerShare ||
                                (source.quota && countOf(source.peerKey) >= m_peerQuota)))
            return Admission::Full;
        hold(item, source, m_next++);
        return Admission::Held;
    }

    // admit of the node's own item, as a yes or no.
    bool addItem(const ItemPtr& item) { return admit(item) == Admission::Held; }

    // Drops the entry under the item's hash, if any.
    void removeItem(const ItemPtr& item) {
        if (!item) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        drop(item->hash);
    }

    // Drops the entries under the hashes of all the items, under one hold of
    // the lock.
    void removeItems(const Items& items) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_items.empty()) return;
        for (const auto& item : items) {
            if (item) drop(item->hash);
        }
    }

    // Takes up to n items out of the pool: the node's own in the order they
    // arrived, then those of peers in the order they arrived.
    Items popItems(std::size_t n) {
        Items taken;
        std::lock_guard<std::mutex> lock(m_mutex);
        taken.reserve(std::min(n, m_items.size()));
        for (auto* order : {&m_ownOrder, &m_peerOrder}) {
            while (!order->empty() && taken.size() < n) {
                const utils::bytes<32> hash = order->begin()->second;
                taken.push_back(m_items.at(hash).item);
                drop(hash);
            }
        }
        return taken;
    }

    // Takes every item out of the pool, in popItems' order.
    Items popALlItems() { return popItems(std::numeric_limits<std::size_t>::max()); }

    // Puts back items that popItems or popALlItems took out, when the block
    // they went into was not stored, in front of all others: they arrived
    // first. They were checked when they first came in, so neither the seal
    // check nor the bounds apply again: the pool grows back at most to what
    // it held plus what arrived meanwhile.
    void returnItems(const Items& items) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            const ItemPtr& item = *it;
            if (!item || m_items.count(item->hash)) continue;
            hold(item, Source::own(), m_first--);
        }
    }

    // Whether the pool holds an item under the same hash with the same
    // signature and public key, that is, one whose seal was checked when it
    // came in. Only meaningful once the item's hash is known to be its own.
    bool holdsSeal(const T& item) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_items.find(item.hash);
        return found != m_items.end() && found->second.item->signature == item.signature &&
               found->second.item->publicKey == item.publicKey;
    }

    // The number of held items.
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_items.size();
    }
    // The number of held items that came from peers; from one peer.
    std::size_t fromPeers() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fromPeers;
    }
    std::size_t fromPeer(uint64_t key) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return countOf(key);
    }

    std::size_t capacity() const { return m_capacity; }

private:
    // Arrival number -> hash. Returned items count down from the middle,
    // new ones up.
    using Order = std::map<uint64_t, utils::bytes<32>>;
    struct Held {
        ItemPtr item;
        uint64_t arrival;
        Source source;
    };

    std::size_t countOf(uint64_t key) const {
        const auto found = m_perPeer.find(key);
        return found == m_perPeer.end() ? 0 : found->second;
    }

    void hold(const ItemPtr& item, const Source& source, uint64_t arrival) {
        m_items.emplace(item->hash, Held{item, arrival, source});
        (source.fromPeer ? m_peerOrder : m_ownOrder).emplace(arrival, item->hash);
        if (source.fromPeer) {
            ++m_fromPeers;
            ++m_perPeer[source.peerKey];
        }
    }

    void drop(const utils::bytes<32>& hash) {
        const auto found = m_items.find(hash);
        if (found == m_items.end()) return;
        const Held& held = found->second;
        if (held.source.fromPeer) {
            m_peerOrder.erase(held.arrival);
            --m_fromPeers;
            auto count = m_perPeer.find(held.source.peerKey);
            if (--count->second == 0) m_perPeer.erase(count);
        } else {
            m_ownOrder.erase(held.arrival);
        }
        m_items.erase(found);
        if (m_items.empty()) {
            // A flood that has gone leaves no table of its size behind.
            if (m_items.bucket_count() > c_keptBuckets) {
                decltype(m_items)().swap(m_items);
                decltype(m_perPeer)().swap(m_perPeer);
            }
        }
    }

    static constexpr std::size_t c_keptBuckets = 1024;
    static constexpr uint64_t c_middle = uint64_t{1} << 63;

    mutable std::mutex m_mutex;
    crypto::KeyFace* m_verifyKey;
    const std::size_t m_capacity;
    std::size_t m_peerShare;
    std::size_t m_peerQuota;
    SealedCheck m_sealed;
    std::unordered_map<utils::bytes<32>, Held, utils::h256_hash> m_items;
    Order m_ownOrder;   // the node's own, by arrival
    Order m_peerOrder;  // from peers, by arrival
    std::unordered_map<uint64_t, std::size_t> m_perPeer;
    std::size_t m_fromPeers = 0;
    uint64_t m_next = c_middle;
    uint64_t m_first = c_middle - 1;
};

}  // namespace dev::core
