#pragma once

#include <openssl/ec.h>

#include "crypto/openssl_handles.h"
#include "utils/bytes.h"

namespace dev::crypto {

// SM2 verification on the library's generic curve code, the arithmetic the
// node verified on before its own (Sm2Verifier): kept so that benchmarks can
// compare the two in one program. Both halves of s·G + t·P use precomputed
// tables when P has one: the library's own verification recomputes every
// multiple of P and runs 256 doublings per signature.

// The curve with P as its generator and P's multiples precomputed (82 KB
// measured: 80 KB of points, the rest the curve); nullptr when the library
// fails.
Owned<EC_GROUP> libraryPointTable(const EC_POINT* point);

// Whether r then s verifies under P for e = SM3(Z || digest), with P's
// table when pointTable is not null. Safe on any number of threads at once.
bool libraryVerify(const EC_POINT* point, const EC_GROUP* pointTable,
                   const utils::bytes<64>& signature, const utils::bytes<32>& e);

}  // namespace dev::crypto
