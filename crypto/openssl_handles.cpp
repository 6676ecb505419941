// The precomputed multiples are only reachable through an interface that
// OpenSSL 3 marks deprecated (it remains supported in the 3.x series).
// Set before any OpenSSL header is read.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/openssl_handles.h"

#include <openssl/obj_mac.h>

#include <algorithm>

namespace dev::crypto {

const EVP_MD* sm3Method() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    return md;
}

const EC_GROUP* sm2Group() {
    static EC_GROUP* group = []() -> EC_GROUP* {
        Owned<EC_GROUP> made(EC_GROUP_new_by_curve_name(NID_sm2));
        Owned<BN_CTX> ctx(BN_CTX_new());
        if (!made || !ctx || EC_GROUP_precompute_mult(made.get(), ctx.get()) != 1) return nullptr;
        return made.release();
    }();
    return group;
}

std::array<uint8_t, 65> uncompressedPoint(const utils::bytes<64>& publicKey) {
    std::array<uint8_t, 65> point;
    point[0] = 0x04;
    std::copy(publicKey.data(), publicKey.data() + 64, point.begin() + 1);
    return point;
}

}  // namespace dev::crypto
