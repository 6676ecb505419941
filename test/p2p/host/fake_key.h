#pragma once

#include <cstring>

#include "test/support/hash_only_key.h"

namespace dev::p2p::test {

// A node key whose only working operation is a cheap, well-mixed hash: what
// the host and the table need for log distances. Signing is never used here.
class FakeKey : public dev::test::HashOnlyKey {
public:
    explicit FakeKey(const utils::bytes<64>& publicKey) { m_publicKey = publicKey; }
    int setPublicKey(const utils::bytes<64>& k) override {
        m_publicKey = k;
        return 1;
    }
    // Four rounds of FNV-1a with different seeds, mixed with splitmix.
    utils::bytes<32> hash(const uint8_t* data, std::size_t size) const override {
        utils::bytes<32> out;
        for (int part = 0; part < 4; ++part) {
            uint64_t h = 1469598103934665603ull ^ (0x9e3779b97f4a7c15ull * (part + 1));
            for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
            h ^= h >> 30;
            h *= 0xbf58476d1ce4e5b9ull;
            h ^= h >> 27;
            h *= 0x94d049bb133111ebull;
            h ^= h >> 31;
            std::memcpy(out.data() + 8 * part, &h, 8);
        }
        return out;
    }
};

}  // namespace dev::p2p::test
