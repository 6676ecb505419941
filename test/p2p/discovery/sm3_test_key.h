#pragma once

#include <openssl/evp.h>

#include "test/support/hash_only_key.h"

namespace dev::p2p::testing_support {

// A key that only hashes, with OpenSSL's SM3 directly: enough for distances,
// and independent of the node key's own code.
class Sm3TestKey : public dev::test::HashOnlyKey {
public:
    int setPublicKey(const utils::bytes<64>&) override { return 0; }
    using crypto::KeyFace::hash;
    utils::bytes<32> hash(const uint8_t* data, std::size_t size) const override {
        utils::bytes<32> digest;
        unsigned int length = 0;
        EVP_Digest(data, size, digest.data(), &length, EVP_sm3(), nullptr);
        return digest;
    }
};

}  // namespace dev::p2p::testing_support
