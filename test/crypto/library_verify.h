#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <string>
#include <vector>

#include "utils/bytes.h"

namespace dev::crypto::test {

// The public key x then y imported into the library; nullptr when the
// library refuses it. The caller frees it.
inline EVP_PKEY* libraryKey(dev::utils::bytes<64> const& publicKey) {
    unsigned char point[65];
    point[0] = 0x04;
    std::copy_n(publicKey.data(), 64, point + 1);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* importing = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(importing);
    EVP_PKEY_fromdata(importing, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(importing);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return key;
}

// Whether the library takes x then y for a public key.
inline bool libraryAccepts(dev::utils::bytes<64> const& publicKey) {
    EVP_PKEY* key = libraryKey(publicKey);
    EVP_PKEY_free(key);
    return key != nullptr;
}

// The DER form of r then s, whatever their values.
inline std::vector<unsigned char> derSignature(dev::utils::bytes<64> const& signature) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int const derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    std::vector<unsigned char> out(der, der + std::max(derLength, 0));
    OPENSSL_free(der);
    return out;
}

// The library's own digest-verify with the signer ID set: the oracle.
inline bool libraryVerify(dev::utils::bytes<64> const& publicKey,
                          dev::utils::bytes<64> const& signature,
                          dev::utils::bytes<32> const& digest, std::string const& id) {
    EVP_PKEY* key = libraryKey(publicKey);
    if (key == nullptr) return false;
    std::vector<unsigned char> const der = derSignature(signature);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* keyContext = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &keyContext, EVP_sm3(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set1_id(keyContext, id.data(), id.size()) == 1 &&
              EVP_DigestVerify(ctx, der.data(), der.size(), digest.data(), digest.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// The same verification with e = SM3(Z || digest) given instead of the
// digest: the library's SM2 verify without the digest step (what its
// digest-verify calls once it has e).
inline bool libraryVerifyHashed(dev::utils::bytes<64> const& publicKey,
                                dev::utils::bytes<64> const& signature, uint8_t const* e) {
    EVP_PKEY* key = libraryKey(publicKey);
    if (key == nullptr) return false;
    std::vector<unsigned char> const der = derSignature(signature);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool const ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der.data(), der.size(), e, 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace dev::crypto::test
