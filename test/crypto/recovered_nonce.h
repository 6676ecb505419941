#pragma once

#include <openssl/bn.h>

#include <string>

#include "utils/bytes.h"

namespace dev::crypto::test {

// The nonce k behind an SM2 signature, from the private key d:
// s = (1 + d)^-1 · (k - r·d) gives k = s + (s + r)·d mod n. r cannot show a
// reused k, as r = e + x1 also depends on the digest.
inline std::string recoveredNonce(dev::utils::bytes<64> const& signature,
                                  dev::utils::bytes<32> const& privateKey) {
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123");
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    BIGNUM* d = BN_bin2bn(privateKey.data(), 32, nullptr);
    BIGNUM* k = BN_new();
    BN_mod_add(k, s, r, n, ctx);
    BN_mod_mul(k, k, d, n, ctx);
    BN_mod_add(k, k, s, n, ctx);
    char* hex = BN_bn2hex(k);
    std::string out(hex);
    OPENSSL_free(hex);
    BN_free(k);
    BN_free(d);
    BN_free(s);
    BN_free(r);
    BN_CTX_free(ctx);
    BN_free(n);
    return out;
}

}  // namespace dev::crypto::test
