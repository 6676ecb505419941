#pragma once

#include <cstdlib>
#include <memory>

#include "crypto/gkey.h"

// A node key with a random key pair, as a node holds one.
inline std::unique_ptr<dev::crypto::KeyFace> freshKey() {
    std::unique_ptr<dev::crypto::KeyFace> key(dev::crypto::newKey());
    if (!key->randomInit()) std::abort();
    return key;
}
