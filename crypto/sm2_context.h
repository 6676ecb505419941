#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/bytes.h"

namespace dev::crypto {

// The signer ID of every signature the system makes.
inline constexpr char c_signerId[] = "1234567812345678";
inline constexpr std::size_t c_signerIdLength = sizeof(c_signerId) - 1;

// One SM2 key on OpenSSL with its signing context prepared once (signer ID
// set, Z already absorbed; each signature works on its own copy) and its
// verifier (Sm2Verifier). A key that signs often signs on nonces made ahead
// of time (Sm2Signer), and through the prepared context whenever none is at
// hand. An object may be used from any number of threads at once.
class Sm2Context {
public:
    // Builds the context for the public point x then y and, when privateKey
    // is not null, the matching private key (32 bytes, big-endian). Returns
    // nullptr when the point is not on the curve or the library fails.
    static std::shared_ptr<const Sm2Context> create(const utils::bytes<64>& publicKey,
                                                    const utils::bytes<32>* privateKey,
                                                    const uint8_t* id = nullptr,
                                                    std::size_t idLength = 0);
    ~Sm2Context();
    Sm2Context(const Sm2Context&) = delete;
    Sm2Context& operator=(const Sm2Context&) = delete;

    bool canSign() const;
    // r then s, each padded to 32 bytes; 64 zero bytes on any failure.
    utils::bytes<64> sign(const utils::bytes<32>& digest) const;
    // The standard SM2 check of SM3(Z || digest) against r then s.
    bool verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const;

private:
    struct Handles;
    explicit Sm2Context(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> m_handles;
};

// Whether the point x then y lies on the SM2 curve.
bool isOnCurve(const utils::bytes<64>& publicKey);

// Q = d·G for a private key d; false when the library fails.
bool derivePublicKey(const utils::bytes<32>& privateKey, utils::bytes<64>& publicKey);

// The SM3 digest of a byte range.
utils::bytes<32> sm3Digest(const uint8_t* data, std::size_t size);

}  // namespace dev::crypto
