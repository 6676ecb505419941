#pragma once

#include <openssl/evp.h>

#include "crypto/key_face.h"

namespace dev::p2p::testing_support {

// A key that only hashes, with OpenSSL's SM3 directly: enough for distances,
// and independent of the node key's own code.
class Sm3TestKey : public crypto::KeyFace {
public:
    bool randomInit() override { return false; }
    int setPrivateKey(const utils::bytes<32>&) override { return -1; }
    int setPublicKey(const utils::bytes<64>&) override { return 0; }
    utils::bytes<64> sign(const utils::bytes<32>&) const override { return {}; }
    bool verify(const utils::bytes<64>&, const utils::bytes<32>&) const override { return false; }
    bool verifyExternal(const utils::bytes<64>&, const utils::bytes<32>&,
                        const utils::bytes<64>&) const override {
        return false;
    }
    using crypto::KeyFace::hash;
    utils::bytes<32> hash(const uint8_t* data, std::size_t size) const override {
        utils::bytes<32> digest;
        unsigned int length = 0;
        EVP_Digest(data, size, digest.data(), &length, EVP_sm3(), nullptr);
        return digest;
    }
    void fileToPrivateKey(const boost::filesystem::path&) override {}
};

}  // namespace dev::p2p::testing_support
