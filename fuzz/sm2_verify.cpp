// The node's own SM2 verification against the library's on fuzzed keys,
// digests and signatures; any difference aborts. The first byte picks how
// the rest is read (its high bit: use the key's table too, from the key's
// second coming on):
//   0: key (64 bytes, x then y), digest (32), signature (r then s, 64): the
//      verifier with the system's signer ID against the library's
//      digest-verify;
//   1: a key from its x (32 bytes; the low bit of the next byte picks y), then
//      s and t (32 each): the sum s·G + t·P fixes r = t - s and the e under
//      which the signature holds, bent as a last byte says; the check of e
//      against the library's verification of e;
//   2: a sum from its x (32 and a byte, as in 1), then r and s (32 each): the
//      key under which r then s holds with that sum, e bent as in 1;
//   3: a private key (32 bytes), a digest (32) and a byte: the key's
//      signature of the digest, then the signature, the digest or the key
//      bent as the byte says (the key off the curve, a coordinate at or
//      above p or plus p, all zeros); the node key's verifyExternal and a
//      verifier made for the case (the path of a key seen once) against the
//      library's digest-verify. Form 0 checks verifyExternal too.
// The seeds (fuzz_make_corpus) hold good signatures of each form.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "crypto/curve/sm2_check.h"
#include "crypto/gkey.h"
#include "crypto/sm2_context.h"
#include "crypto/sm2_verifier.h"
#include "test/crypto/library_verify.h"
#include "test/crypto/sm2_reference.h"

using dev::crypto::Owned;
using dev::crypto::Sm2Verifier;
using dev::crypto::test::Sm2Reference;
using dev::utils::bytes;

namespace {

constexpr uint8_t c_withTable = 0x80;

const Sm2Reference& reference() {
    static const Sm2Reference* ref = new Sm2Reference();
    return *ref;
}

void check(bool same) {
    if (!same) std::abort();
}

// The node key whose verifyExternal is compared: its shared cache sees a
// key once, or again when an input comes back.
const dev::crypto::GKey& keyFace() {
    static const dev::crypto::GKey* key = new dev::crypto::GKey();
    return *key;
}

const uint8_t* signerId() {
    return reinterpret_cast<const uint8_t*>(dev::crypto::c_signerId);
}

// The node reads a key (on the path of a key seen once) when the library
// takes it, and only then.
void checkReading(const bytes<64>& key) {
    check((Sm2Verifier::create(key, signerId(), dev::crypto::c_signerIdLength, UINT_MAX) !=
           nullptr) == dev::crypto::test::libraryAccepts(key));
}

// What a key comes with, made on the key's second coming (null on its
// first): the one-off keys that most mutations make cost no table, and a key
// that comes back builds its table once. Dropped whole when full.
template <typename Value>
const Value* onSecondSight(std::map<bytes<64>, std::unique_ptr<Value>, dev::utils::BytesLess>& seen,
                           const bytes<64>& key,
                           const std::function<std::unique_ptr<Value>()>& make) {
    auto found = seen.find(key);
    if (found == seen.end()) {
        if (seen.size() >= 64) seen.clear();
        seen.emplace(key, nullptr);
        return nullptr;
    }
    if (!found->second) found->second = make();
    return found->second.get();
}

void asGiven(const uint8_t* data, bool withTable) {
    bytes<64> key;
    bytes<32> digest;
    bytes<64> signature;
    std::copy(data, data + 64, key.data());
    std::copy(data + 64, data + 96, digest.data());
    std::copy(data + 96, data + 160, signature.data());
    const uint8_t* id = signerId();
    const std::size_t idLength = dev::crypto::c_signerIdLength;
    const bool expected =
        dev::crypto::test::libraryVerify(key, signature, digest, dev::crypto::c_signerId);
    static std::map<bytes<64>, std::unique_ptr<Sm2Verifier>, dev::utils::BytesLess> seen;
    const Sm2Verifier* verifier =
        withTable ? onSecondSight<Sm2Verifier>(
                        seen, key, [&] { return Sm2Verifier::create(key, id, idLength, 0); })
                  : nullptr;
    std::unique_ptr<Sm2Verifier> fresh;
    if (verifier == nullptr) {
        fresh = Sm2Verifier::create(key, id, idLength, UINT_MAX);
        verifier = fresh.get();
    }
    check(verifier != nullptr ? verifier->verify(signature, digest) == expected : !expected);
    check(keyFace().verifyExternal(signature, digest, key) == expected);
    checkReading(key);
}

// The key bent as `bend` says: a bit flipped, or a coordinate (bit 3) at p,
// plus p (at p + 1 where 256 bits do not hold that), at 2^256 - 1, or all
// zeros. The library takes none but, rarely, the flipped one.
bytes<64> bentKey(const bytes<64>& key, uint8_t bend) {
    const Sm2Reference& ref = reference();
    const int coordinate = (bend >> 3) & 1;
    switch (bend % 5) {
        case 0: {
            bytes<64> out = key;
            out.data()[(bend >> 4) % 64] ^= static_cast<uint8_t>(1u << (bend % 8));
            return out;
        }
        case 1:
            return Sm2Reference::withCoordinate(key, coordinate, ref.p());
        case 2: {
            const auto plusP = ref.withCoordinatePlusP(key, coordinate);
            return plusP ? *plusP
                         : Sm2Reference::withCoordinate(key, coordinate,
                                                        Sm2Reference::plus(ref.p(), 1).get());
        }
        case 3:
            return Sm2Reference::withCoordinate(key, coordinate,
                                                Sm2Reference::number(std::string(64, 'f')).get());
        default:
            return bytes<64>();
    }
}

void seenOnce(const uint8_t* data) {
    bytes<32> privateKey;
    bytes<32> digest;
    std::copy(data, data + 32, privateKey.data());
    std::copy(data + 32, data + 64, digest.data());
    const uint8_t bend = data[64];
    dev::crypto::GKey signer;
    if (signer.setPrivateKey(privateKey) != 1) return;
    bytes<64> key = signer.getPublicKey();
    bytes<64> signature = signer.sign(digest);
    switch (bend % 4) {
        case 1:
            signature.data()[(bend >> 2) % 64] ^= static_cast<uint8_t>(1u << (bend % 8));
            break;
        case 2:
            digest.data()[(bend >> 2) % 32] ^= static_cast<uint8_t>(1u << (bend % 8));
            break;
        case 3:
            key = bentKey(key, static_cast<uint8_t>(bend >> 2));
            break;
        default:
            break;
    }
    const bool expected =
        dev::crypto::test::libraryVerify(key, signature, digest, dev::crypto::c_signerId);
    check(keyFace().verifyExternal(signature, digest, key) == expected);
    const auto once = Sm2Verifier::create(key, signerId(), dev::crypto::c_signerIdLength, UINT_MAX);
    check((once != nullptr && once->verify(signature, digest)) == expected);
    checkReading(key);
    // A good signature under a good key holds, or the comparison proves little.
    if (bend % 4 == 0) check(expected);
}

// The point with x from 32 bytes and y picked by the low bit of the next;
// none when there is no such point.
Owned<EC_POINT> pointFrom(const uint8_t* data) {
    const Sm2Reference& ref = reference();
    auto point = ref.pointWithX(Sm2Reference::numberOf(data).get(), (data[32] & 1) != 0);
    return point ? std::move(*point) : nullptr;
}

// The verification of e given (r, s, e) under the key, against the
// library's, after bending one of them as `bend` says.
void checkHashed(const EC_POINT* keyPoint, Owned<BIGNUM> r, Owned<BIGNUM> s, Owned<BIGNUM> e,
                 uint8_t bend, bool withTable) {
    const Sm2Reference& ref = reference();
    switch (bend % 6) {
        case 1:
            BN_add(e.get(), e.get(), ref.n());
            if (BN_num_bits(e.get()) > 256) BN_sub(e.get(), e.get(), ref.n());
            break;
        case 2:
            e = Sm2Reference::plus(e.get(), 1 + bend / 6);
            break;
        case 3:
            r = Sm2Reference::plus(r.get(), 1 + bend / 6);
            break;
        case 4:
            s = Sm2Reference::plus(s.get(), 1 + bend / 6);
            break;
        case 5:
            BN_set_bit(e.get(), bend / 6);
            break;
        default:
            break;
    }
    if (BN_num_bits(r.get()) > 256 || BN_num_bits(s.get()) > 256 || BN_num_bits(e.get()) > 256)
        return;
    bytes<64> signature;
    const auto rBytes = Sm2Reference::bytesOf(r.get());
    const auto sBytes = Sm2Reference::bytesOf(s.get());
    std::copy(rBytes.begin(), rBytes.end(), signature.data());
    std::copy(sBytes.begin(), sBytes.end(), signature.data() + 32);
    const auto eBytes = Sm2Reference::bytesOf(e.get());
    const bytes<64> publicKey = ref.keyOf(keyPoint);
    const dev::crypto::sm2::AffinePoint key = ref.affineOf(keyPoint);
    const bool expected =
        dev::crypto::test::libraryVerifyHashed(publicKey, signature, eBytes.data());
    static std::map<bytes<64>, std::unique_ptr<dev::crypto::sm2::FixedBaseTable>,
                    dev::utils::BytesLess>
        tables;
    const dev::crypto::sm2::FixedBaseTable* table =
        withTable ? onSecondSight<dev::crypto::sm2::FixedBaseTable>(
                        tables, publicKey,
                        [&] {
                            return std::make_unique<dev::crypto::sm2::FixedBaseTable>(
                                key, dev::crypto::sm2::c_keyTableWidth);
                        })
                  : nullptr;
    check(dev::crypto::sm2::checkSignature(key, table, signature.data(), eBytes.data()) ==
          expected);
    // A key from a chosen x or sum may have a small coordinate: the same
    // coordinate plus p must not be read as it.
    checkReading(publicKey);
    for (int coordinate : {0, 1}) {
        if (const auto plusP = ref.withCoordinatePlusP(publicKey, coordinate)) checkReading(*plusP);
    }
}

void chosenKey(const uint8_t* data, bool withTable) {
    const Sm2Reference& ref = reference();
    const Owned<EC_POINT> key = pointFrom(data);
    if (!key) return;
    Owned<BIGNUM> s = Sm2Reference::numberOf(data + 33);
    Owned<BIGNUM> t = Sm2Reference::numberOf(data + 65);
    const Owned<EC_POINT> sum = ref.mul(s.get(), key.get(), t.get());
    Owned<BIGNUM> r = ref.modSub(t.get(), s.get(), ref.n());
    if (ref.isInfinity(sum.get())) return;
    Owned<BIGNUM> e = ref.digestFor(sum.get(), r.get());
    checkHashed(key.get(), std::move(r), std::move(s), std::move(e), data[97], withTable);
}

void chosenSum(const uint8_t* data, bool withTable) {
    const Sm2Reference& ref = reference();
    const Owned<EC_POINT> sum = pointFrom(data);
    if (!sum) return;
    Owned<BIGNUM> r = Sm2Reference::numberOf(data + 33);
    Owned<BIGNUM> s = Sm2Reference::numberOf(data + 65);
    const Owned<EC_POINT> key = ref.keyForSum(sum.get(), r.get(), s.get());
    if (!key || ref.isInfinity(key.get())) return;
    Owned<BIGNUM> e = ref.digestFor(sum.get(), r.get());
    checkHashed(key.get(), std::move(r), std::move(s), std::move(e), data[97], withTable);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool withTable = (data[0] & c_withTable) != 0;
    switch ((data[0] & ~c_withTable) % 4) {
        case 0:
            if (size >= 161) asGiven(data + 1, withTable);
            break;
        case 1:
            if (size >= 99) chosenKey(data + 1, withTable);
            break;
        case 2:
            if (size >= 99) chosenSum(data + 1, withTable);
            break;
        default:
            if (size >= 66) seenOnce(data + 1);
            break;
    }
    return 0;
}
