#pragma once

#include "crypto/gkey.h"

namespace dev::crypto::test {

// A key pair whose signing fails, as the library's may: every signature
// comes back as 64 zero bytes.
class ZeroSigningKey : public GKey {
public:
    ZeroSigningKey() { randomInit(); }
    utils::bytes<64> sign(const utils::bytes<32>&) const override { return {}; }
};

}  // namespace dev::crypto::test
