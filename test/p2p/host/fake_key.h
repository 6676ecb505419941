#pragma once

#include <cstring>

#include "test/support/hash_only_key.h"

namespace dev::p2p::test {

// A node key of cheap operations: a well-mixed hash, what the host and the
// table need for log distances, and a "signature" that is the hash of the
// public key and the digest. Anyone who knows an id could make one, so it
// proves nothing against an attacker; but a key signs only as its own id,
// which is all the host's handshakes need to tell a claim from a proof.
class FakeKey : public dev::test::HashOnlyKey {
public:
    explicit FakeKey(const utils::bytes<64>& publicKey) { m_publicKey = publicKey; }
    int setPublicKey(const utils::bytes<64>& k) override {
        m_publicKey = k;
        return 1;
    }
    utils::bytes<64> sign(const utils::bytes<32>& digest) const override {
        return signatureOf(m_publicKey, digest);
    }
    bool verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const override {
        return signature == signatureOf(m_publicKey, digest);
    }
    bool verifyExternal(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                        const utils::bytes<64>& publicKey) const override {
        return signature == signatureOf(publicKey, digest);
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

private:
    utils::bytes<64> signatureOf(const utils::bytes<64>& publicKey,
                                 const utils::bytes<32>& digest) const {
        uint8_t input[64 + 32];
        std::memcpy(input, publicKey.data(), 64);
        std::memcpy(input + 64, digest.data(), 32);
        const auto first = hash(input, sizeof input);
        input[0] ^= 0xff;
        const auto second = hash(input, sizeof input);
        utils::bytes<64> signature;
        std::memcpy(signature.data(), first.data(), 32);
        std::memcpy(signature.data() + 32, second.data(), 32);
        return signature;
    }
};

}  // namespace dev::p2p::test
