#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "crypto/nonce_pool.h"
#include "utils/bytes.h"

namespace dev::crypto {

// SM2 signing for one key pair on nonces made ahead of time, for keys that
// sign often. Nearly all the cost of a signature is k·G, which does not
// depend on the message: with k and the x coordinate of k·G taken from a
// NoncePool, the signing thread only hashes and works modulo n, with the
// same steps as the library's own SM2 signing:
//   e = SM3(Z || digest), r = e + x mod n, s = (1 + d)^-1 · (k - r·d) mod n.
// The pool, with its thread, starts once the key has signed
// `c_poolAfterSigns` times within one second in this process, so a key that
// signs now and then (a sealer signing its blocks) has none, and neither
// has the child of a fork until it signs often itself.
//
// Threads: sign may be called from any number of threads at once. The pool
// guards itself; the count of signatures in the current second is kept in
// atomics; everything else is fixed at creation.
class Sm2Signer {
public:
    static constexpr unsigned c_poolAfterSigns = 64;  // within one second
    // The pool's thread makes a nonce in about the time the library takes
    // for a whole signature, so the stock serves bursts and refills in
    // between; a deeper one only covers a longer burst, and every nonce
    // held is one more secret in memory.
    static constexpr std::size_t c_poolCapacity = 64;

    // nullptr when the point x then y is not on the curve, the private key
    // is not in [1, n-2] or the library fails.
    static std::unique_ptr<Sm2Signer> create(const utils::bytes<64>& publicKey,
                                             const utils::bytes<32>& privateKey, const uint8_t* id,
                                             std::size_t idLength);
    ~Sm2Signer();
    Sm2Signer(const Sm2Signer&) = delete;
    Sm2Signer& operator=(const Sm2Signer&) = delete;

    // r then s into signature; false when no nonce is at hand (the pool has
    // not started or its stock is empty) or the library fails. The caller
    // then signs without the pool.
    bool sign(const utils::bytes<32>& digest, utils::bytes<64>& signature) const;

    // Whether the pool has started in this process (for tests).
    bool hasPool() const;
    // Nonces in stock (for tests).
    std::size_t stockSize() const;

private:
    struct State;
    explicit Sm2Signer(std::unique_ptr<State> state);
    // Counts a signature made without the pool and starts the pool once
    // they come often enough.
    void countWithoutPool() const;

    std::unique_ptr<State> m_state;
};

}  // namespace dev::crypto
