#include "crypto/gkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "crypto/private_key_text.h"
#include "crypto/public_key_cache.h"
#include "crypto/sm2_context.h"
#include "utils/utils.h"

namespace dev::crypto {

namespace {

// The SM2 group order n minus one, big-endian. A private key must lie in
// [1, n-2]: d = n-1 has no inverse of 1+d, and the library accepts it at
// import but then never finishes a signature.
constexpr std::array<uint8_t, 32> c_orderMinusOne = {
    0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0x72, 0x03, 0xdf, 0x6b, 0x21, 0xc6, 0x05, 0x2b, 0x53, 0xbb, 0xf4, 0x09, 0x39, 0xd5, 0x41, 0x22};

bool inRange(const utils::bytes<32>& d) {
    const bool zero = std::all_of(d.data(), d.data() + 32, [](uint8_t b) { return b == 0; });
    const bool belowLimit = std::lexicographical_compare(
        d.data(), d.data() + 32, c_orderMinusOne.begin(), c_orderMinusOne.end());
    return !zero && belowLimit;
}

}  // namespace

// The library's view of the key: the public point (kept even when it is off
// the curve), whether there is a private key, and the contexts built from
// them (null when the point is off the curve or no key is set yet).
struct GKey::Record {
    utils::bytes<32> privateKey;
    bool hasPrivateKey = false;
    utils::bytes<64> publicKey;
    std::shared_ptr<const Sm2Context> context;

    ~Record() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }
};

GKey::GKey() : m_record(std::make_unique<Record>()) {}

GKey::~GKey() {
    OPENSSL_cleanse(m_privateKey.data(), m_privateKey.size());
}

bool GKey::randomInit() {
    // Draws d from the library's generator until it lies in [1, n-2]; a
    // value outside is about as likely as guessing the key.
    for (int attempt = 0; attempt < 8; ++attempt) {
        utils::bytes<32> d;
        if (RAND_priv_bytes(d.data(), static_cast<int>(d.size())) != 1) return false;
        const bool set = inRange(d) && setPrivateKey(d) == 1;
        OPENSSL_cleanse(d.data(), d.size());
        if (set) return true;
    }
    return false;
}

int GKey::setPrivateKey(const utils::bytes<32>& privateKey) {
    if (!inRange(privateKey)) return -1;
    utils::bytes<64> publicKey;
    if (!derivePublicKey(privateKey, publicKey)) return -1;
    std::shared_ptr<const Sm2Context> context = Sm2Context::create(publicKey, &privateKey);
    if (!context) return -1;
    m_record->privateKey = privateKey;
    m_record->hasPrivateKey = true;
    m_record->publicKey = publicKey;
    m_record->context = std::move(context);
    m_privateKey = m_record->privateKey;
    m_publicKey = m_record->publicKey;
    return 1;
}

int GKey::setPublicKey(const utils::bytes<64>& publicKey) {
    const bool onCurve = isOnCurve(publicKey);
    std::shared_ptr<const Sm2Context> context;
    if (onCurve) {
        context = Sm2Context::create(publicKey,
                                     m_record->hasPrivateKey ? &m_record->privateKey : nullptr);
    }
    m_record->publicKey = publicKey;
    m_record->context = std::move(context);
    m_publicKey = m_record->publicKey;
    return onCurve ? 1 : 0;
}

utils::bytes<64> GKey::sign(const utils::bytes<32>& digest) const {
    if (!m_record->context) return utils::bytes<64>();
    return m_record->context->sign(digest);
}

bool GKey::verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const {
    return m_record->context && m_record->context->verify(signature, digest);
}

bool GKey::verifyExternal(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                          const utils::bytes<64>& publicKey) const {
    std::shared_ptr<const Sm2Verifier> verifier = PublicKeyCache::shared().get(publicKey);
    return verifier && verifier->verify(signature, digest);
}

utils::bytes<32> GKey::hash(const uint8_t* data, std::size_t size) const {
    return sm3Digest(data, size);
}

utils::bytes<32> GKey::sm3(const uint8_t* data, std::size_t size) {
    return sm3Digest(data, size);
}

void GKey::fileToPrivateKey(const boost::filesystem::path& file) {
    std::string text = utils::readFile(file);
    utils::bytes<32> privateKey;
    const bool parsed = privateKeyFromText(text, privateKey);
    OPENSSL_cleanse(text.data(), text.size());
    if (parsed) setPrivateKey(privateKey);
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
}

utils::bytes<64> GKey::signWithId(const utils::bytes<32>& digest, const uint8_t* id,
                                  std::size_t idLength) const {
    if (!m_record->context || !m_record->hasPrivateKey || id == nullptr) {
        return utils::bytes<64>();
    }
    auto context = Sm2Context::create(m_record->publicKey, &m_record->privateKey, id, idLength);
    return context ? context->sign(digest) : utils::bytes<64>();
}

bool GKey::verifyWithId(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                        const uint8_t* id, std::size_t idLength) const {
    if (!m_record->context || id == nullptr) return false;
    auto context = Sm2Context::create(m_record->publicKey, nullptr, id, idLength);
    return context && context->verify(signature, digest);
}

KeyFace* newKey() {
    return new GKey();
}

}  // namespace dev::crypto
