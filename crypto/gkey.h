#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/key_face.h"

namespace dev::crypto {

// KeyFace on OpenSSL's SM2 and SM3. The library's key record (an EVP_PKEY)
// is changed first and the members are then copied from it, so the two
// members always mirror the record. Signing and verifying start from
// contexts prepared once per key; every call works on its own copy.
//
// Threads: as KeyFace. The prepared contexts are only read after the key is
// set; the cache of verifiers of public keys used by verifyExternal is shared by
// all keys of the process and guarded by its own mutex.
class GKey : public KeyFace {
public:
    GKey();
    ~GKey() override;
    GKey(const GKey&) = delete;
    GKey& operator=(const GKey&) = delete;

    bool randomInit() override;
    int setPrivateKey(const utils::bytes<32>& privateKey) override;
    int setPublicKey(const utils::bytes<64>& publicKey) override;

    utils::bytes<64> sign(const utils::bytes<32>& digest) const override;
    bool verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const override;
    bool verifyExternal(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                        const utils::bytes<64>& publicKey) const override;

    using KeyFace::hash;
    utils::bytes<32> hash(const uint8_t* data, std::size_t size) const override;

    void fileToPrivateKey(const boost::filesystem::path& file) override;

    // sign and verify with a caller-supplied signer ID instead of the
    // system's own.
    utils::bytes<64> signWithId(const utils::bytes<32>& digest, const uint8_t* id,
                                std::size_t idLength) const;
    bool verifyWithId(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                      const uint8_t* id, std::size_t idLength) const;

    // SM3 digest of the byte range.
    static utils::bytes<32> sm3(const uint8_t* data, std::size_t size);

private:
    struct Record;
    std::unique_ptr<Record> m_record;
};

// A new GKey with no key yet (all zero); the caller owns it and must call
// randomInit or load a key before use.
KeyFace* newKey();

}  // namespace dev::crypto
