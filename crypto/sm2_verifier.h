#pragma once

#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/bytes.h"

namespace dev::crypto {

// SM2 verification for one public key P, written on the library's curve
// arithmetic so that both halves of s·G + t·P use precomputed tables:
// the library's own verification recomputes every multiple of P and runs
// 256 doublings per signature. The table for G is made once per process;
// the table for P (82 KB measured: 80 KB of precomputed points, the rest
// its curve) only once `c_tableAfterUses` signatures under the key
// have verified, so a stream of one-off keys, or of junk signatures under
// made-up keys, costs no more than the library's own verification. The digest checked is SM3(Z ||
// digest), Z being taken with the given signer ID, as in the library's digest-verify.
//
// Threads: immutable after creation except for the count of verified uses
// and the table of P, which is built once (std::call_once) and published
// through an atomic pointer; verify may be called from any number of
// threads at once.
class Sm2Verifier {
public:
    // Verified signatures before the table of P is built.
    static constexpr unsigned c_tableAfterUses = 8;

    // nullptr when the point x then y is not on the curve or the library
    // fails.
    static std::unique_ptr<Sm2Verifier> create(const utils::bytes<64>& publicKey, const uint8_t* id,
                                               std::size_t idLength);
    ~Sm2Verifier();
    Sm2Verifier(const Sm2Verifier&) = delete;
    Sm2Verifier& operator=(const Sm2Verifier&) = delete;

    // r then s, each 32 bytes big-endian, over the 32-byte digest.
    bool verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const;

    // Whether the table of P has been built (for tests).
    bool hasTable() const;

private:
    struct State;
    explicit Sm2Verifier(std::unique_ptr<State> state);
    // The curve with P's multiples precomputed, once enough signatures
    // under the key have verified; nullptr before (or when the library
    // fails to build it).
    const EC_GROUP* table() const;
    // Counts a verified signature and builds the table once there are
    // enough.
    void countVerified() const;

    std::unique_ptr<State> m_state;
};

}  // namespace dev::crypto
