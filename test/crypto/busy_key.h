#pragma once

#include <string>

#include "crypto/key_face.h"
#include "crypto/sm2_signer.h"

namespace dev::crypto::test {

// Signs often enough for the key to start its nonce pool, then keeps taking
// nonces, so that the pool's thread is at work making new ones when this
// returns.
inline void keepPoolBusy(KeyFace const& key) {
    for (unsigned i = 0; i < 4 * Sm2Signer::c_poolAfterSigns; ++i) {
        key.sign(key.hash("busy " + std::to_string(i)));
    }
}

}  // namespace dev::crypto::test
