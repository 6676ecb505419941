#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/openssl_handles.h"
#include "utils/bytes.h"

namespace dev::crypto {

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) for the public key
// xA then yA (each already known to be below p), absorbed into an SM3
// context, so that a copy only needs the message. Hashes bytes only: no key
// object of the library. nullptr when the ID is too long or the library
// fails.
Owned<EVP_MD_CTX> sm3WithIdentity(const utils::bytes<64>& publicKey, const uint8_t* id,
                                  std::size_t idLength);

// e = SM3(Z || digest), from a context made by sm3WithIdentity (which is
// only read): as 32 bytes, or as a number.
bool identityDigest(const EVP_MD_CTX* prefixed, const utils::bytes<32>& digest,
                    utils::bytes<32>& e);
bool identityDigest(const EVP_MD_CTX* prefixed, const utils::bytes<32>& digest, BIGNUM* e);

}  // namespace dev::crypto
