/*
 * Builds the library objects behind one SM2 key. importKey turns the raw point, and the private
 * scalar if given, into an EVP_PKEY; create then prepares a signing context, a pooled signer and a
 * verifier, all with one signer ID. sign tries the pooled signer first and otherwise finishes a
 * copy of the prepared context, turning the DER signature into 64 bytes, r then s. verify goes
 * straight to the verifier. Free helpers check points, derive public keys and hash with SM3.
 */
#include "crypto/sm2_context.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <array>

#include "crypto/openssl_handles.h"
#include "crypto/sm2_signer.h"
#include "crypto/sm2_verifier.h"

namespace dev::crypto {

namespace {

// Builds the key from parameters: group name, uncompressed point and, only with a private key, the
// scalar; the selection then asks for a key pair or a public key alone. Any failing step returns
// null.
Owned<EVP_PKEY> importKey(const utils::bytes<64>& publicKey, const utils::bytes<32>* privateKey) {
    Owned<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
    if (!builder) return nullptr;
    const auto point = uncompressedPoint(publicKey);
    Owned<BIGNUM> d;
    if (privateKey != nullptr) {
        // Secure memory, cleared on free by OpenSslFree, since this holds the private scalar.
        d.reset(BN_secure_new());
        if (!d || !BN_bin2bn(privateKey->data(), 32, d.get())) return nullptr;
    }
    if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1 ||
        (d && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1)) {
        return nullptr;
    }
    Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
    EVP_PKEY* key = nullptr;
    const int selection = d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) return nullptr;
    return Owned<EVP_PKEY>(key);
}

// A digest-sign context over SM3 with the signer ID set on its key context
// and Z already absorbed (an empty update makes the library hash Z), so a
// copy only needs the message.
Owned<EVP_MD_CTX> prepareSigner(EVP_PKEY* key, const uint8_t* id, std::size_t idLength) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx) return nullptr;
    EVP_PKEY_CTX* keyContext = nullptr;  // owned by ctx
    if (EVP_DigestSignInit(ctx.get(), &keyContext, sm3Method(), nullptr, key) != 1 ||
        keyContext == nullptr) {
        return nullptr;
    }
    if (EVP_PKEY_CTX_set1_id(keyContext, id, idLength) != 1) return nullptr;
    if (EVP_DigestSignUpdate(ctx.get(), nullptr, 0) != 1) return nullptr;
    return ctx;
}

// A fresh copy of a prepared context that the final call may consume.
Owned<EVP_MD_CTX> copyOf(const EVP_MD_CTX* prepared) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), prepared) != 1) return nullptr;
    // This copy is used once: let the final call work on it directly
    // instead of duplicating it again.
    EVP_MD_CTX_set_flags(ctx.get(), EVP_MD_CTX_FLAG_FINALISE);
    return ctx;
}

}  // namespace

// The imported key; the signing context and pooled signer, both present exactly when a private key
// was given; and the verifier, present whenever create succeeds.
struct Sm2Context::Handles {
    Owned<EVP_PKEY> key;
    Owned<EVP_MD_CTX> signer;  // null without a private key
    // Signs on nonces made ahead once the key signs often; null without a
    // private key.
    std::unique_ptr<Sm2Signer> pooled;
    std::unique_ptr<Sm2Verifier> verifier;
};

Sm2Context::Sm2Context(std::unique_ptr<Handles> handles) : m_handles(std::move(handles)) {}
Sm2Context::~Sm2Context() = default;

std::shared_ptr<const Sm2Context> Sm2Context::create(const utils::bytes<64>& publicKey,
                                                     const utils::bytes<32>* privateKey,
                                                     const uint8_t* id, std::size_t idLength) {
    // A null id selects the system's signer ID, whatever idLength was passed.
    if (id == nullptr) {
        id = reinterpret_cast<const uint8_t*>(c_signerId);
        idLength = c_signerIdLength;
    }
    auto handles = std::make_unique<Handles>();
    handles->key = importKey(publicKey, privateKey);
    if (!handles->key) return nullptr;
    if (privateKey != nullptr) {
        handles->signer = prepareSigner(handles->key.get(), id, idLength);
        handles->pooled = Sm2Signer::create(publicKey, *privateKey, id, idLength);
        // Either signing path missing fails the whole creation rather than leave a key that signs
        // only one way.
        if (!handles->signer || !handles->pooled) return nullptr;
    }
    handles->verifier = Sm2Verifier::create(publicKey, id, idLength);
    if (!handles->verifier) return nullptr;
    return std::shared_ptr<const Sm2Context>(new Sm2Context(std::move(handles)));
}

bool Sm2Context::canSign() const {
    return m_handles->signer != nullptr;
}

utils::bytes<64> Sm2Context::sign(const utils::bytes<32>& digest) const {
    utils::bytes<64> result;
    // Without a private key the default-constructed result comes back, as with every failure
    // below.
    if (!m_handles->signer) return result;
    utils::bytes<64> pooled;
    // Nonces made ahead are tried first; when that fails, a copy of the prepared context signs, so
    // the prepared one is never consumed.
    if (m_handles->pooled->sign(digest, pooled)) return pooled;
    Owned<EVP_MD_CTX> ctx = copyOf(m_handles->signer.get());
    if (!ctx) return result;
    // DER of two integers below 2^256 takes at most 72 bytes (2 + 2 × (2 + 33)), so 80 suffices;
    // derLength goes in as the room and comes back as the bytes written.
    uint8_t der[80];
    std::size_t derLength = sizeof(der);
    if (EVP_DigestSignUpdate(ctx.get(), digest.data(), digest.size()) != 1 ||
        EVP_DigestSignFinal(ctx.get(), der, &derLength) != 1) {
        return result;
    }
    const uint8_t* cursor = der;
    Owned<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!signature) return result;
    utils::bytes<64> out;
    // Padding restores leading zeros that DER drops: an r of 31 significant bytes gets one zero
    // byte in front. Writing into out, not result, means a failure halfway still returns the
    // untouched default.
    if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), out.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), out.data() + 32, 32) != 32) {
        return result;
    }
    return out;
}

bool Sm2Context::verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const {
    return m_handles->verifier->verify(signature, digest);
}

bool isOnCurve(const utils::bytes<64>& publicKey) {
    const EC_GROUP* group = sm2Group();
    if (group == nullptr) return false;
    Owned<EC_POINT> point(EC_POINT_new(group));
    const auto octets = uncompressedPoint(publicKey);
    // Reading the point checks that it lies on the curve.
    return point &&
           EC_POINT_oct2point(group, point.get(), octets.data(), octets.size(), nullptr) == 1;
}

bool derivePublicKey(const utils::bytes<32>& privateKey, utils::bytes<64>& publicKey) {
    const EC_GROUP* group = sm2Group();
    if (group == nullptr) return false;
    // Both the scalar and the multiplication's context live in secure memory, as both hold the
    // private key.
    Owned<BIGNUM> d(BN_secure_new());
    Owned<EC_POINT> point(EC_POINT_new(group));
    Owned<BN_CTX> bn(BN_CTX_secure_new());
    if (!d || !point || !bn || !BN_bin2bn(privateKey.data(), 32, d.get()) ||
        EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, bn.get()) != 1) {
        return false;
    }
    std::array<uint8_t, 65> octets;
    // The uncompressed form is 65 bytes, 0x04 then x then y; any other length counts as failure.
    if (EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, octets.data(),
                           octets.size(), bn.get()) != octets.size()) {
        return false;
    }
    std::copy(octets.begin() + 1, octets.end(), publicKey.data());
    return true;
}

utils::bytes<32> sm3Digest(const uint8_t* data, std::size_t size) {
    utils::bytes<32> out;
    unsigned int length = 0;
    const EVP_MD* md = sm3Method();
    // A missing SM3, a failed digest or a short one all give the default value rather than a
    // partial digest.
    if (md == nullptr || EVP_Digest(data, size, out.data(), &length, md, nullptr) != 1 ||
        length != out.size()) {
        return utils::bytes<32>();
    }
    return out;
}

}  // namespace dev::crypto
