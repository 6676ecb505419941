#pragma once

#include <openssl/ec.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/bytes.h"

namespace dev::crypto {

// The curve arithmetic under verification: the node's own for the SM2 curve
// (sm2_field.h and the files beside it), or the library's generic one that
// the node used before, kept for benchmarks that compare the two.
enum class Sm2Arithmetic { Dedicated, Library };

// SM2 verification for one public key P: t = r + s mod n, then
// (x1, y1) = s·G + t·P, and the signature holds when e + x1 mod n = r, for
// e = SM3(Z || digest), Z being taken with the given signer ID as in the
// library's digest-verify. Both halves of s·G + t·P use precomputed tables:
// G's is made once per process, P's (53 KB) only once `tableAfterUses`
// signatures under the key have verified, so a stream of one-off keys, or
// of junk signatures under made-up keys, never costs a table. The key is
// read and checked and the arithmetic done by the node's own curve code, in
// variable time, as verification handles public data only; Z and e are
// hashed with the library's SM3. No key object of the library is made, so
// a key seen once costs little beyond the arithmetic (the library's
// arithmetic, kept for benchmarks, makes its point of P on first use).
//
// Threads: immutable after creation except for the count of verified uses,
// the table of P and the library's point of P, each built once
// (std::call_once), the table published through an atomic pointer; verify
// may be called from any number of threads at once.
class Sm2Verifier {
public:
    // Verified signatures before the table of P is built.
    static constexpr unsigned c_tableAfterUses = 8;

    // nullptr when x or y is not below p, the point x then y is not on the
    // curve, or the library fails. With tableAfterUses 0, P's table is built at once.
    static std::unique_ptr<Sm2Verifier> create(const utils::bytes<64>& publicKey, const uint8_t* id,
                                               std::size_t idLength,
                                               unsigned tableAfterUses = c_tableAfterUses);
    ~Sm2Verifier();
    Sm2Verifier(const Sm2Verifier&) = delete;
    Sm2Verifier& operator=(const Sm2Verifier&) = delete;

    // r then s, each 32 bytes big-endian, over the 32-byte digest.
    bool verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const;

    // Whether the table of P for the arithmetic in use has been built (for
    // tests).
    bool hasTable() const;

    // The arithmetic of every verifier of the process from now on; the
    // dedicated one unless a benchmark chose the library's.
    static void useArithmetic(Sm2Arithmetic arithmetic);
    static Sm2Arithmetic arithmetic();

private:
    struct State;
    explicit Sm2Verifier(std::unique_ptr<State> state);
    // Counts a verified signature and builds the table of the arithmetic in
    // use once there are enough.
    void countVerified() const;
    void buildTable() const;
    // P for the library's arithmetic; null when the library fails.
    const EC_POINT* libraryPoint() const;

    std::unique_ptr<State> m_state;
};

}  // namespace dev::crypto
