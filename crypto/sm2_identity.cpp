#include "crypto/sm2_identity.h"

#include <array>
#include <vector>

namespace dev::crypto {

namespace {

constexpr std::size_t c_fieldBytes = 32;

bool appendNumber(std::vector<uint8_t>& out, const BIGNUM* number) {
    std::array<uint8_t, c_fieldBytes> padded;
    if (BN_bn2binpad(number, padded.data(), padded.size()) != static_cast<int>(padded.size()))
        return false;
    out.insert(out.end(), padded.begin(), padded.end());
    return true;
}

}  // namespace

Owned<EVP_MD_CTX> sm3WithIdentity(const EC_GROUP* group, const EC_POINT* point, const uint8_t* id,
                                  std::size_t idLength) {
    if (idLength > 0xffff / 8) return nullptr;
    Owned<BN_CTX> ctx(BN_CTX_new());
    if (!ctx) return nullptr;
    BN_CTX_start(ctx.get());
    BIGNUM* p = BN_CTX_get(ctx.get());
    BIGNUM* a = BN_CTX_get(ctx.get());
    BIGNUM* b = BN_CTX_get(ctx.get());
    BIGNUM* xG = BN_CTX_get(ctx.get());
    BIGNUM* yG = BN_CTX_get(ctx.get());
    BIGNUM* xA = BN_CTX_get(ctx.get());
    BIGNUM* yA = BN_CTX_get(ctx.get());
    std::vector<uint8_t> input;
    const unsigned bits = static_cast<unsigned>(idLength * 8);
    input.push_back(static_cast<uint8_t>(bits >> 8));
    input.push_back(static_cast<uint8_t>(bits));
    input.insert(input.end(), id, id + idLength);
    const bool read = yA != nullptr && EC_GROUP_get_curve(group, p, a, b, ctx.get()) == 1 &&
                      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group), xG, yG,
                                                      ctx.get()) == 1 &&
                      EC_POINT_get_affine_coordinates(group, point, xA, yA, ctx.get()) == 1 &&
                      appendNumber(input, a) && appendNumber(input, b) && appendNumber(input, xG) &&
                      appendNumber(input, yG) && appendNumber(input, xA) && appendNumber(input, yA);
    BN_CTX_end(ctx.get());
    if (!read) return nullptr;

    std::array<uint8_t, 32> z;
    unsigned int zLength = 0;
    Owned<EVP_MD_CTX> digest(EVP_MD_CTX_new());
    const EVP_MD* md = sm3Method();
    if (!digest || md == nullptr ||
        EVP_Digest(input.data(), input.size(), z.data(), &zLength, md, nullptr) != 1 ||
        zLength != z.size() || EVP_DigestInit_ex(digest.get(), md, nullptr) != 1 ||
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
    return identityDigest(prefixed, digest, eBytes) && BN_bin2bn(eBytes.data(), 32, e) != nullptr;
}

}  // namespace dev::crypto
