#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "crypto/key_face.h"

namespace dev::test {

// A node key that does what the key it wraps does and counts what checks
// cost: every signature verified against another key, and every hash. A
// test reads the counts around a call to see how much work it was.
class CountingKey : public crypto::KeyFace {
public:
    explicit CountingKey(std::unique_ptr<crypto::KeyFace> inner) : m_inner(std::move(inner)) {
        m_privateKey = m_inner->getPrivateKey();
        m_publicKey = m_inner->getPublicKey();
    }

    bool randomInit() override { return false; }
    int setPrivateKey(const utils::bytes<32>&) override { return -1; }
    int setPublicKey(const utils::bytes<64>&) override { return 0; }
    void fileToPrivateKey(const boost::filesystem::path&) override {}

    utils::bytes<64> sign(const utils::bytes<32>& digest) const override {
        return m_inner->sign(digest);
    }
    bool verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const override {
        ++verifications;
        return m_inner->verify(signature, digest);
    }
    bool verifyExternal(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                        const utils::bytes<64>& publicKey) const override {
        ++verifications;
        return m_inner->verifyExternal(signature, digest, publicKey);
    }
    using crypto::KeyFace::hash;
    utils::bytes<32> hash(const uint8_t* data, std::size_t size) const override {
        ++hashes;
        return m_inner->hash(data, size);
    }

    // Both counts together.
    uint64_t work() const { return verifications.load() + hashes.load(); }

    mutable std::atomic<uint64_t> verifications{0};
    mutable std::atomic<uint64_t> hashes{0};

private:
    std::unique_ptr<crypto::KeyFace> m_inner;
};

}  // namespace dev::test
