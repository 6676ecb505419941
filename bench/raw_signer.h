#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <stdexcept>

namespace dev::bench {

// Raw OpenSSL SM2 signing of 32-byte messages, as the node key signs: the
// baseline the submission benchmarks compare against.
class RawSigner {
public:
    RawSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")) {
        if (m_key == nullptr) throw std::runtime_error("SM2 key generation failed");
    }
    ~RawSigner() { EVP_PKEY_free(m_key); }
    RawSigner(const RawSigner&) = delete;
    RawSigner& operator=(const RawSigner&) = delete;

    // The length of the DER signature made.
    std::size_t sign(const unsigned char* message) {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new(m_key, nullptr);
        static const char id[] = "1234567812345678";
        EVP_PKEY_CTX_set1_id(keyContext, id, sizeof id - 1);
        EVP_MD_CTX_set_pkey_ctx(context, keyContext);
        unsigned char signature[80];
        std::size_t length = sizeof signature;
        const bool ok = EVP_DigestSignInit(context, nullptr, EVP_sm3(), nullptr, m_key) == 1 &&
                        EVP_DigestSign(context, signature, &length, message, 32) == 1;
        EVP_MD_CTX_free(context);
        EVP_PKEY_CTX_free(keyContext);
        if (!ok) throw std::runtime_error("raw SM2 signing failed");
        return length;
    }

private:
    EVP_PKEY* m_key;
};

}  // namespace dev::bench
