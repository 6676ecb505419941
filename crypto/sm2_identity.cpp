/*
 * Prepares the SM3 state that SM2 hashing under one public key and signer ID starts from, then
 * finishes it for each message. sm3WithIdentity hashes Z once and returns a context already
 * holding Z. Each identityDigest call copies that context, adds the 32-byte digest and finalizes
 * the copy, so the shared context is never advanced.
 */
#include "crypto/sm2_identity.h"

#include <array>

#include "crypto/curve/sm2_point.h"

namespace dev::crypto {

Owned<EVP_MD_CTX> sm3WithIdentity(const utils::bytes<64>& publicKey, const uint8_t* id,
                                  std::size_t idLength) {
    // ENTL is the ID's length in bits, on two bytes.
    if (idLength > 0xffff / 8) return nullptr;
    const unsigned bits = static_cast<unsigned>(idLength * 8);
    const uint8_t entl[2] = {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    std::array<uint8_t, 32> z;
    unsigned int zLength = 0;
    Owned<EVP_MD_CTX> digest(EVP_MD_CTX_new());
    const EVP_MD* md = sm3Method();
    // One context: Z is hashed in it, then it starts again with Z absorbed.
    if (!digest || md == nullptr || EVP_DigestInit_ex(digest.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), entl, sizeof(entl)) != 1 ||
        EVP_DigestUpdate(digest.get(), id, idLength) != 1 ||
        EVP_DigestUpdate(digest.get(), sm2::curveParameters(), 128) != 1 ||
        EVP_DigestUpdate(digest.get(), publicKey.data(), publicKey.size()) != 1 ||
        EVP_DigestFinal_ex(digest.get(), z.data(), &zLength) != 1 || zLength != z.size() ||
        EVP_DigestInit_ex(digest.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(digest.get(), z.data(), z.size()) != 1) {
        return nullptr;
    }
    return digest;
}

bool identityDigest(const EVP_MD_CTX* prefixed, const utils::bytes<32>& digest,
                    utils::bytes<32>& e) {
    Owned<EVP_MD_CTX> hashing(EVP_MD_CTX_new());
    unsigned int eLength = 0;
    return hashing && EVP_MD_CTX_copy_ex(hashing.get(), prefixed) == 1 &&
           EVP_DigestUpdate(hashing.get(), digest.data(), digest.size()) == 1 &&
           EVP_DigestFinal_ex(hashing.get(), e.data(), &eLength) == 1 && eLength == e.size();
}

bool identityDigest(const EVP_MD_CTX* prefixed, const utils::bytes<32>& digest, BIGNUM* e) {
    utils::bytes<32> eBytes;
    // BN_bin2bn reads the 32 bytes big-endian into the caller's e.
    return identityDigest(prefixed, digest, eBytes) && BN_bin2bn(eBytes.data(), 32, e) != nullptr;
}

}  // namespace dev::crypto
