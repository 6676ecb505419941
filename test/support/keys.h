#pragma once

#include <memory>
#include <stdexcept>

#include "crypto/gkey.h"

namespace dev::test {

// A node key with a fresh random key pair.
inline std::unique_ptr<crypto::KeyFace> randomKey() {
    std::unique_ptr<crypto::KeyFace> key(crypto::newKey());
    if (!key->randomInit()) throw std::runtime_error("no random key pair");
    return key;
}

}  // namespace dev::test
