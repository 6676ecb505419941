#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <array>
#include <cstdint>
#include <memory>

#include "utils/bytes.h"

namespace dev::crypto {

// Frees whichever OpenSSL handle it is given; numbers are cleared first, as
// they may hold a private key.
struct OpenSslFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// SM3, fetched once: an implicit fetch on every digest costs more than the
// digest of a short message. Lives for the whole process; nullptr when the
// library has no SM3.
const EVP_MD* sm3Method();

// The SM2 curve with the multiples of its generator precomputed, made once
// for the process and only read afterwards; nullptr when the library fails.
const EC_GROUP* sm2Group();

// 0x04 || x || y, the library's uncompressed form of the point x then y.
std::array<uint8_t, 65> uncompressedPoint(const utils::bytes<64>& publicKey);

}  // namespace dev::crypto
