#pragma once

#include "crypto/sm2_verifier.h"

namespace dev::bench {

// Every verifier of the process on the given arithmetic while it lives, the
// node's own again afterwards.
class ScopedArithmetic {
public:
    explicit ScopedArithmetic(crypto::Sm2Arithmetic arithmetic) {
        crypto::Sm2Verifier::useArithmetic(arithmetic);
    }
    ~ScopedArithmetic() { crypto::Sm2Verifier::useArithmetic(crypto::Sm2Arithmetic::Dedicated); }
    ScopedArithmetic(const ScopedArithmetic&) = delete;
    ScopedArithmetic& operator=(const ScopedArithmetic&) = delete;
};

}  // namespace dev::bench
