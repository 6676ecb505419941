/*
 * Checks Sm2Verifier against the library's own SM2 verification, libraryVerify, over good
 * signatures and signatures broken in chosen ways. Each test makes a fresh random GKey, signs
 * digests with it and compares verifier->verify with libraryVerify or with the known answer. A
 * verifier moves from the path without a table of P to the path with one once c_tableAfterUses
 * signatures have verified, so tests check hasTable on both sides of that count and that
 * signatures that fail do not count toward it. Creation must refuse points off the curve, and
 * threads that cross the count together must still get right answers.
 */
#include "crypto/sm2_verifier.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/gkey.h"
#include "crypto/sm2_context.h"
#include "test/crypto/library_verify.h"

namespace {

using dev::crypto::GKey;
using dev::crypto::Sm2Verifier;
using dev::crypto::test::libraryVerify;
using dev::utils::bytes;

// The bytes<64> constructor parses the hex, so 128 digits fill all 64 bytes: r in bytes 0 to 31,
// then s in bytes 32 to 63.
bytes<64> fromHex(std::string const& hex) {
    return bytes<64>(hex);
}

// The group order n as 64 hex digits. It is used to forge an r or s equal to n and, in orderMinus,
// to build an s with r + s = n.
std::string const c_order = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

// r and s in hex (64 digits each) into a signature.
bytes<64> signatureOf(std::string const& r, std::string const& s) {
    // Each half must be exactly 64 digits, or r and s would not land on the 32-byte boundary.
    return fromHex(r + s);
}

// n - value, 64 hex digits.
std::string orderMinus(bytes<64> const& signature, int half) {
    // half picks the 32 bytes to read: 0 reads r, 1 reads s. BN_sub writes n - v back into v.
    // BN_bn2binpad then pads it to 32 bytes, so the string always has 64 digits. With half 0 the
    // result s' gives r + s' = n, which is the "r + s is n" case.
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, c_order.c_str());
    BIGNUM* v = BN_bin2bn(signature.data() + 32 * half, 32, nullptr);
    BN_sub(v, n, v);
    bytes<32> out;
    BN_bn2binpad(v, out.data(), 32);
    BN_free(n);
    BN_free(v);
    return out.toString(false);
}

// Uses the same id that key.sign signs with. The tests that expect key.sign output to verify here
// depend on that.
std::unique_ptr<Sm2Verifier> verifierWithTheSignerId(GKey const& key) {
    return Sm2Verifier::create(key.getPublicKey(),
                               reinterpret_cast<uint8_t const*>(dev::crypto::c_signerId),
                               dev::crypto::c_signerIdLength);
}

// The name is printed on failure, and "good" is the only name expected to verify.
struct Case {
    std::string name;
    bytes<64> signature;
    bytes<32> digest;
};

// Good and broken signatures, each checked against the library, first on
// the path without a table of P and then, once the key has been used
// often enough, on the path with one.
TEST(Sm2Verifier, AgreesWithTheLibraryWithAndWithoutTheTable) {
    // SM2 hashes the signer id into what is signed, so the verifier is built with the same id as
    // the signature and the library check. The second id catches a verifier that ignores the id it
    // was given.
    for (std::string const& id : {std::string(dev::crypto::c_signerId), std::string("alice")}) {
        GKey key;
        ASSERT_TRUE(key.randomInit());
        bytes<32> const digest = key.hash(std::string("message"));
        bytes<64> const good =
            key.signWithId(digest, reinterpret_cast<uint8_t const*>(id.data()), id.size());
        // The hex halves of the good signature. The cases below reuse one half and replace the
        // other.
        std::string const r = good.toString(false).substr(0, 64);
        std::string const s = good.toString(false).substr(64);
        bytes<64> flippedR = good;
        flippedR.data()[5] ^= 0x01;
        bytes<64> flippedS = good;
        // Byte 40 lies in s, so this flips one bit of s while r is left intact. Byte 5 above does
        // the same to r.
        flippedS.data()[40] ^= 0x80;
        bytes<32> otherDigest = digest;
        otherDigest.data()[31] ^= 0x01;
        std::string const zero(64, '0');
        std::string const one = std::string(63, '0') + "1";
        // Apart from "good", every case must fail. Zero, n, values above n and r + s = n fall
        // outside the ranges SM2 allows, and "s one" is in range but wrong.
        std::vector<Case> const cases = {
            {"good", good, digest},
            {"other digest", good, otherDigest},
            {"r flipped", flippedR, digest},
            {"s flipped", flippedS, digest},
            {"r zero", signatureOf(zero, s), digest},
            {"s zero", signatureOf(r, zero), digest},
            {"r is n", signatureOf(c_order, s), digest},
            {"s is n", signatureOf(r, c_order), digest},
            {"r + s is n", signatureOf(r, orderMinus(good, 0)), digest},
            {"r above n", signatureOf(std::string(64, 'f'), s), digest},
            {"s one", signatureOf(r, one), digest},
            {"all zero", bytes<64>(), digest},
        };
        auto verifier = Sm2Verifier::create(key.getPublicKey(),
                                            reinterpret_cast<uint8_t const*>(id.data()), id.size());
        ASSERT_NE(verifier, nullptr);
        // Round 0 runs on a fresh verifier with no table. The loop at the end of round 0 earns the
        // table, so round 1 repeats every case on the table path.
        for (unsigned round = 0; round < 2; ++round) {
            for (Case const& c : cases) {
                bool const expected = libraryVerify(key.getPublicKey(), c.signature, c.digest, id);
                EXPECT_EQ(verifier->verify(c.signature, c.digest), expected)
                    << c.name << ", id " << id << ", table " << verifier->hasTable();
                // This pins the library as well: only "good" verifies there. Without it, a library
                // that rejected everything would let a verifier that also rejects everything pass.
                EXPECT_EQ(expected, c.name == "good") << c.name;
            }
            // Enough verified uses of the good signature to reach the table. The results are
            // ignored because only the count matters here.
            for (unsigned i = 0; i < Sm2Verifier::c_tableAfterUses; ++i)
                verifier->verify(good, digest);
            EXPECT_TRUE(verifier->hasTable());
        }
    }
}

TEST(Sm2Verifier, ManySignaturesAgreeWithTheLibrary) {
    GKey key;
    ASSERT_TRUE(key.randomInit());
    auto verifier = verifierWithTheSignerId(key);
    ASSERT_NE(verifier, nullptr);
    for (int i = 0; i < 64; ++i) {
        bytes<32> const digest = key.hash(std::to_string(i));
        bytes<64> signature = key.sign(digest);
        // Each odd i flips bit i % 8 of byte i % 64. For example, i = 9 flips bit 1 of byte 9.
        // Broken signatures therefore land in both r and s.
        if (i % 2 == 1) signature.data()[i % 64] ^= static_cast<uint8_t>(1u << (i % 8));
        EXPECT_EQ(verifier->verify(signature, digest),
                  libraryVerify(key.getPublicKey(), signature, digest, dev::crypto::c_signerId))
            << i;
    }
    // Only the 32 even, unbroken signatures count toward the table, so this holds while
    // c_tableAfterUses is at most 32.
    EXPECT_TRUE(verifier->hasTable());
}

// Junk signatures under a key never earn it a table; signatures that
// verify do.
TEST(Sm2Verifier, OnlyVerifiedSignaturesCountTowardTheTable) {
    GKey key;
    ASSERT_TRUE(key.randomInit());
    auto verifier = verifierWithTheSignerId(key);
    ASSERT_NE(verifier, nullptr);
    bytes<32> const digest = key.hash(std::string("counted"));
    bytes<64> const good = key.sign(digest);
    bytes<64> junk = good;
    // Flips the last bit of s, so the junk stays in range but never verifies.
    junk.data()[63] ^= 1;
    for (unsigned i = 0; i < 4 * Sm2Verifier::c_tableAfterUses; ++i) {
        EXPECT_FALSE(verifier->verify(junk, digest));
    }
    // Four times the threshold of failed checks still earns no table.
    EXPECT_FALSE(verifier->hasTable());
    for (unsigned i = 0; i < Sm2Verifier::c_tableAfterUses; ++i) {
        EXPECT_TRUE(verifier->verify(good, digest));
    }
    EXPECT_TRUE(verifier->hasTable());
    // On the table path, the good signature still verifies and the junk still fails.
    EXPECT_TRUE(verifier->verify(good, digest));
    EXPECT_FALSE(verifier->verify(junk, digest));
}

TEST(Sm2Verifier, RefusesPointsOffTheCurve) {
    uint8_t const* id = reinterpret_cast<uint8_t const*>(dev::crypto::c_signerId);
    // An all-zero point and a point with every byte 0x11 must both be refused at creation, before
    // any verify.
    EXPECT_EQ(Sm2Verifier::create(bytes<64>(), id, dev::crypto::c_signerIdLength), nullptr);
    EXPECT_EQ(
        Sm2Verifier::create(fromHex(std::string(128, '1')), id, dev::crypto::c_signerIdLength),
        nullptr);
}

// Threads cross the use count together: the table is built once, and every
// answer stays right while it is being built.
TEST(Sm2Verifier, ThreadsShareOneKeyWhileItsTableIsBuilt) {
    GKey key;
    ASSERT_TRUE(key.randomInit());
    auto verifier = verifierWithTheSignerId(key);
    ASSERT_NE(verifier, nullptr);
    bytes<32> const digest = key.hash(std::string("shared"));
    bytes<64> const good = key.sign(digest);
    bytes<64> bad = good;
    // Flips a bit in r.
    bad.data()[0] ^= 1;
    std::vector<std::thread> threads;
    // Each thread counts only into its own slot, so no lock is needed. The slots are read only
    // after every thread has joined.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 16; ++i) {
                if (!verifier->verify(good, digest)) ++wrong[t];
                if (verifier->verify(bad, digest)) ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    // The 8 threads make 128 good verifications in all, so this holds while c_tableAfterUses is at
    // most 128.
    EXPECT_TRUE(verifier->hasTable());
}

}  // namespace
