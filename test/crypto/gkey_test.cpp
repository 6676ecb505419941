/*
 * Exercises the SM2 key object through the KeyFace interface made by newKey, and through GKey
 * directly for the signer-ID calls. The tests cover SM3 hashing, setting and deriving key pairs,
 * signing and verifying, verification against a given public key, and use from several threads. A
 * fixed key pair and a signature made by the openssl command line tie the results to another
 * implementation, while random keys and digests cover the rest. Refused private keys are checked
 * to leave the pair as it was, so later calls on the same object still work.
 */
#include "crypto/gkey.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using dev::crypto::GKey;
using dev::crypto::KeyFace;
using dev::crypto::newKey;
using dev::utils::bytes;

// The example key pair of the SM2 standard, on the recommended curve.
const bytes<32> c_fixedPrivate("3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8");
const bytes<64> c_fixedPublic(
    "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
    "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
// The generator G: the public key of d = 1.
const bytes<64> c_generator(
    "32c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7"
    "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0");
// The group order n.
const std::string c_order = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";
// n - 1 and n - 2 are the neighbours of the order used by the private key range table.
const std::string c_orderMinusOne =
    "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122";
const std::string c_orderMinusTwo =
    "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54121";

// SM3("abc") signed with the fixed key by the openssl command line, signer
// ID "1234567812345678": an interoperability vector.
const bytes<64> c_fixedSignature(
    "b0ee4588babd77cb2a8cf73aab78280b93deddbe9aaafff3c2ed8c9c1a5eb126"
    "2b48231f305263fefc4538f947f480c47ac8fcf8ff9754bed075e16fcbe3bf3d");

// Each call gives 32 fresh random bytes to sign, so every run signs new values.
bytes<32> randomDigest() {
    bytes<32> digest;
    RAND_bytes(digest.data(), 32);
    return digest;
}

// The EXPECT marks the test failed if the fixed key is refused, but the key is returned either
// way.
std::unique_ptr<KeyFace> fixedKey() {
    std::unique_ptr<KeyFace> key(newKey());
    EXPECT_EQ(key->setPrivateKey(c_fixedPrivate), 1);
    return key;
}

TEST(GKeyHash, KnownDigests) {
    struct Case {
        std::string input;
        std::string digest;
    };
    std::string sixtyFour;
    // Sixteen copies of abcd make 64 bytes, exactly one 512-bit SM3 block before padding.
    for (int i = 0; i < 16; ++i) sixtyFour += "abcd";
    const Case cases[] = {
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {sixtyFour, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {std::string("a\0b", 3), ""},  // NUL bytes are data: compared below
    };
    std::unique_ptr<KeyFace> key(newKey());
    for (const Case& c : cases) {
        const auto* raw = reinterpret_cast<const uint8_t*>(c.input.data());
        // The string overload, the pointer-and-length overload and the static GKey::sm3 must all
        // give the same digest.
        EXPECT_EQ(key->hash(c.input), key->hash(raw, c.input.size()));
        EXPECT_EQ(key->hash(c.input), GKey::sm3(raw, c.input.size()));
        // An empty expected digest means there is no fixed value to compare. That input is instead
        // checked against "a", which is what a read stopping at the NUL would see.
        if (!c.digest.empty()) {
            EXPECT_EQ(key->hash(c.input).toString(false), c.digest) << c.input;
        }
    }
    EXPECT_NE(key->hash(std::string("a\0b", 3)), key->hash(std::string("a")));
}

TEST(GKeyKeys, NewKeyIsEmptyAndCannotSign) {
    std::unique_ptr<KeyFace> key(newKey());
    // A new key holds zero bytes in both halves, signs as 64 zero bytes and verifies nothing.
    EXPECT_EQ(key->getPrivateKey(), bytes<32>());
    EXPECT_EQ(key->getPublicKey(), bytes<64>());
    const bytes<32> digest = randomDigest();
    EXPECT_EQ(key->sign(digest), bytes<64>());
    EXPECT_FALSE(key->verify(bytes<64>(), digest));
}

TEST(GKeyKeys, FixedPrivateKeyDerivesItsPublicKey) {
    auto key = fixedKey();
    EXPECT_EQ(key->getPrivateKey(), c_fixedPrivate);
    EXPECT_EQ(key->getPublicKey(), c_fixedPublic);
}

TEST(GKeyKeys, SetPrivateKeyRangeTable) {
    struct Case {
        std::string privateKey;
        int result;
    };
    // SM2 signing uses (1 + d)^-1 mod n, which has no value for d = n - 1, so accepted keys run
    // from 1 to n - 2. 0, n - 1, n, n + 1 and 2^256 - 1 all return -1.
    const Case cases[] = {
        {"00", -1},
        {c_orderMinusOne, -1},
        {c_order, -1},
        {"fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54124", -1},
        {std::string(64, 'f'), -1},
        {"01", 1},
        {c_orderMinusTwo, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.privateKey);
        // A fresh fixed key per case lets a refusal be checked to keep the fixed pair.
        auto key = fixedKey();
        EXPECT_EQ(key->setPrivateKey(bytes<32>(c.privateKey)), c.result);
        if (c.result == 1) {
            EXPECT_EQ(key->getPrivateKey(), bytes<32>(c.privateKey));
            EXPECT_NE(key->getPublicKey(), c_fixedPublic);
        } else {
            // Refused: the key pair stays as it was and still works.
            EXPECT_EQ(key->getPrivateKey(), c_fixedPrivate);
            EXPECT_EQ(key->getPublicKey(), c_fixedPublic);
        }
        // Whether accepted or refused, the object must still sign and verify with the pair it
        // holds.
        const bytes<32> digest = randomDigest();
        EXPECT_TRUE(key->verify(key->sign(digest), digest));
    }
    // d = 1 makes the public key 1·G, the generator itself.
    auto one = fixedKey();
    one->setPrivateKey(bytes<32>("01"));
    EXPECT_EQ(one->getPublicKey(), c_generator);
}

TEST(GKeyKeys, RandomInitGivesDistinctWorkingKeys) {
    std::unique_ptr<KeyFace> a(newKey());
    std::unique_ptr<KeyFace> b(newKey());
    ASSERT_TRUE(a->randomInit());
    ASSERT_TRUE(b->randomInit());
    EXPECT_NE(a->getPrivateKey(), b->getPrivateKey());
    EXPECT_NE(a->getPublicKey(), bytes<64>());
    // The public key mirrors the private key: deriving it again agrees.
    std::unique_ptr<KeyFace> again(newKey());
    ASSERT_EQ(again->setPrivateKey(a->getPrivateKey()), 1);
    EXPECT_EQ(again->getPublicKey(), a->getPublicKey());
}

TEST(GKeyKeys, SetPublicKeyKeepsThePointAndReportsTheCurve) {
    bytes<64> offCurve = c_generator;
    // Flipping the lowest bit of y's last byte moves G off the curve.
    offCurve.data()[63] ^= 1;
    struct Case {
        bytes<64> point;
        int result;
    };
    const Case cases[] = {{c_generator, 1}, {offCurve, 0}, {bytes<64>(), 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point.toString(false));
        auto key = fixedKey();
        // setPublicKey reports 1 only for a point of the curve, yet stores the given bytes either
        // way and leaves the private key alone.
        EXPECT_EQ(key->setPublicKey(c.point), c.result);
        EXPECT_EQ(key->getPublicKey(), c.point);
        EXPECT_EQ(key->getPrivateKey(), c_fixedPrivate);
        // The old public key no longer belongs to this object.
        const bytes<32> digest = randomDigest();
        // A fresh fixed key signs, and its signature matches c_fixedPublic, which every case has
        // replaced.
        const bytes<64> signature = fixedKey()->sign(digest);
        EXPECT_FALSE(key->verify(signature, digest));
    }
    // A public-only key verifies what its owner signed.
    std::unique_ptr<KeyFace> verifier(newKey());
    ASSERT_EQ(verifier->setPublicKey(c_fixedPublic), 1);
    const bytes<32> digest = randomDigest();
    EXPECT_TRUE(verifier->verify(fixedKey()->sign(digest), digest));
    // With no private key, signing gives 64 zero bytes.
    EXPECT_EQ(verifier->sign(digest), bytes<64>());
}

TEST(GKeySign, FixedVectorFromAnotherImplementationVerifies) {
    auto key = fixedKey();
    const bytes<32> digest = key->hash(std::string("abc"));
    // verify uses the key's own public key and verifyExternal the one passed in; both must accept
    // the openssl signature over SM3("abc").
    EXPECT_TRUE(key->verify(c_fixedSignature, digest));
    EXPECT_TRUE(key->verifyExternal(c_fixedSignature, digest, c_fixedPublic));
    // Signed without Z, or with another ID, it would not verify.
    GKey gkey;
    ASSERT_EQ(gkey.setPrivateKey(c_fixedPrivate), 1);
    const std::string otherId = "ALICE123@YAHOO.COM";
    // The Z digest that is signed mixes in the signer ID, so another ID must refuse the same
    // signature.
    EXPECT_FALSE(gkey.verifyWithId(c_fixedSignature, digest,
                                   reinterpret_cast<const uint8_t*>(otherId.data()),
                                   otherId.size()));
}

TEST(GKeySign, RoundTripsIncludingShortRAndS) {
    std::unique_ptr<KeyFace> key(newKey());
    ASSERT_TRUE(key->randomInit());
    std::unique_ptr<KeyFace> other(newKey());
    ASSERT_TRUE(other->randomInit());
    // Signatures whose r or s begins with a zero byte need the padding:
    // keep signing until both kinds have turned up.
    int shortR = 0;
    int shortS = 0;
    int signatures = 0;
    // The loop signs at least 64 times, then continues until both a short r and a short s have
    // appeared, stopping at 6000. If r and s are spread evenly, each kind turns up about once in
    // 256 signatures.
    for (; signatures < 6000 && (signatures < 64 || shortR == 0 || shortS == 0); ++signatures) {
        const bytes<32> digest = randomDigest();
        const bytes<64> signature = key->sign(digest);
        ASSERT_NE(signature, bytes<64>());
        const bool isShort = signature.data()[0] == 0 || signature.data()[32] == 0;
        shortR += signature.data()[0] == 0;
        shortS += signature.data()[32] == 0;
        ASSERT_TRUE(key->verify(signature, digest));
        // External checks run on the first 64 signatures and on every short one. The signer's
        // public key must accept each of them and the other key's must refuse it.
        if (signatures < 64 || isShort) {
            ASSERT_TRUE(other->verifyExternal(signature, digest, key->getPublicKey()));
            ASSERT_FALSE(other->verifyExternal(signature, digest, other->getPublicKey()));
        }
    }
    EXPECT_GT(shortR, 0) << "after " << signatures << " signatures";
    EXPECT_GT(shortS, 0) << "after " << signatures << " signatures";
}

TEST(GKeySign, SameDigestSignsDifferentlyAndBothVerify) {
    auto key = fixedKey();
    const bytes<32> digest = randomDigest();
    const bytes<64> first = key->sign(digest);
    const bytes<64> second = key->sign(digest);
    // Random nonces make two signatures of one digest differ, and both must verify.
    EXPECT_NE(first, second);
    EXPECT_TRUE(key->verify(first, digest));
    EXPECT_TRUE(key->verify(second, digest));
}

TEST(GKeySign, CustomSignerId) {
    GKey key;
    ASSERT_TRUE(key.randomInit());
    const std::string id = "ALICE123@YAHOO.COM";
    const auto* idBytes = reinterpret_cast<const uint8_t*>(id.data());
    const bytes<32> digest = randomDigest();
    const bytes<64> signature = key.signWithId(digest, idBytes, id.size());
    EXPECT_TRUE(key.verifyWithId(signature, digest, idBytes, id.size()));
    // Plain verify refuses a signature made under another ID. A plain sign verifies under
    // 1234567812345678 given explicitly, so that string acts as the default ID.
    EXPECT_FALSE(key.verify(signature, digest));
    const std::string standard = "1234567812345678";
    EXPECT_TRUE(key.verifyWithId(key.sign(digest), digest,
                                 reinterpret_cast<const uint8_t*>(standard.data()),
                                 standard.size()));
}

TEST(GKeyVerifyExternal, FalseCases) {
    auto key = fixedKey();
    const bytes<32> digest = randomDigest();
    const bytes<64> good = key->sign(digest);
    ASSERT_TRUE(key->verifyExternal(good, digest, c_fixedPublic));

    // withR and withS overwrite the first or last 32 bytes of the good signature and keep the
    // other half.
    auto withR = [&](const std::string& r) {
        bytes<64> s = good;
        const bytes<32> value(r);
        std::copy(value.data(), value.data() + 32, s.data());
        return s;
    };
    auto withS = [&](const std::string& sHex) {
        bytes<64> s = good;
        const bytes<32> value(sHex);
        std::copy(value.data(), value.data() + 32, s.data() + 32);
        return s;
    };
    bytes<64> offCurve = c_fixedPublic;
    // Byte 10 lies in x, so flipping a bit there moves the key off the curve.
    offCurve.data()[10] ^= 0x40;
    bytes<32> otherDigest = digest;
    // Flipping the last bit gives a digest that differs from the signed one in a single bit.
    otherDigest.data()[31] ^= 1;
    // s then r: both halves are in range but in the wrong places.
    bytes<64> swapped;
    std::copy(good.data() + 32, good.data() + 64, swapped.data());
    std::copy(good.data(), good.data() + 32, swapped.data() + 32);

    struct Case {
        const char* name;
        bytes<64> signature;
        bytes<32> digest;
        bytes<64> publicKey;
    };
    // r and s must lie in 1 to n - 1, so zero and n are refused. A valid signature must also fail
    // against any key but the signer's, G included.
    const Case cases[] = {
        {"off-curve key", good, digest, offCurve},
        {"zero key", good, digest, bytes<64>()},
        {"generator as key", good, digest, c_generator},
        {"all-zero signature", bytes<64>(), digest, c_fixedPublic},
        {"all-ones signature", bytes<64>(std::string(128, 'f')), digest, c_fixedPublic},
        {"r zero", withR("00"), digest, c_fixedPublic},
        {"s zero", withS("00"), digest, c_fixedPublic},
        {"r is the order", withR(c_order), digest, c_fixedPublic},
        {"s is the order", withS(c_order), digest, c_fixedPublic},
        {"r and s swapped", swapped, digest, c_fixedPublic},
        {"wrong digest", good, otherDigest, c_fixedPublic},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(key->verifyExternal(c.signature, c.digest, c.publicKey)) << c.name;
    }
    // The refusals left nothing behind that breaks a good verification.
    EXPECT_TRUE(key->verifyExternal(good, digest, c_fixedPublic));
}

TEST(GKeyVerifyExternal, ManyThreadsShareOneKey) {
    auto key = fixedKey();
    std::vector<bytes<32>> digests;
    std::vector<bytes<64>> signatures;
    for (int i = 0; i < 16; ++i) {
        digests.push_back(randomDigest());
        signatures.push_back(key->sign(digests.back()));
    }
    std::unique_ptr<KeyFace> signer(newKey());
    ASSERT_TRUE(signer->randomInit());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Thread t starts at signature t, so k = (i + t) % 16 keeps the four threads on different
        // entries at each step; for t = 3 and i = 15, k = 2.
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < digests.size(); ++i) {
                const std::size_t k = (i + t) % digests.size();
                // Failures are counted atomically and checked once after all threads have joined.
                if (!key->verifyExternal(signatures[k], digests[k], c_fixedPublic)) ++failures;
                if (!key->verify(signatures[k], digests[k])) ++failures;
                // Signing from several threads at once works on copies too.
                const bytes<64> own = signer->sign(digests[k]);
                if (!signer->verify(own, digests[k])) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
