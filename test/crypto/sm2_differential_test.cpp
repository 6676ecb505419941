// The node's own SM2 verification against the library's, case by case:
// signatures made by real keys and every field of them bent, keys at the
// edges of the field, and sums chosen to land at the edges or at infinity.
// Case counts fit a few seconds in the sanitized build; a long run by hand
// scales them with SM2_DIFFERENTIAL_SCALE (a factor).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/curve/sm2_check.h"
#include "crypto/gkey.h"
#include "crypto/sm2_context.h"
#include "crypto/sm2_verifier.h"
#include "test/crypto/library_verify.h"
#include "test/crypto/sm2_reference.h"

namespace {

using dev::crypto::GKey;
using dev::crypto::Owned;
using dev::crypto::Sm2Verifier;
using dev::crypto::test::libraryVerify;
using dev::crypto::test::libraryVerifyHashed;
using dev::crypto::test::Sm2Reference;
using dev::utils::bytes;

std::size_t scaled(std::size_t count) {
    const char* scale = std::getenv("SM2_DIFFERENTIAL_SCALE");
    const long factor = scale == nullptr ? 1 : std::strtol(scale, nullptr, 10);
    return count * static_cast<std::size_t>(factor > 0 ? factor : 1);
}

const std::string c_id = dev::crypto::c_signerId;

// The cases a test has compared with the library, recorded as its property
// "cases" (--gtest_output=xml), so that a long run tells how many it made.
std::size_t g_cases = 0;

struct CountCases {
    CountCases() { g_cases = 0; }
    ~CountCases() { ::testing::Test::RecordProperty("cases", std::to_string(g_cases)); }
};

const uint8_t* idBytes() {
    return reinterpret_cast<const uint8_t*>(dev::crypto::c_signerId);
}

bytes<64> signatureOf(const BIGNUM* r, const BIGNUM* s) {
    bytes<64> out;
    const auto rs = Sm2Reference::bytesOf(r);
    const auto ss = Sm2Reference::bytesOf(s);
    std::copy(rs.begin(), rs.end(), out.data());
    std::copy(ss.begin(), ss.end(), out.data() + 32);
    return out;
}

struct Bent {
    std::string name;
    bytes<64> signature;
};

// A good signature and every field of it bent: bits flipped, r and s at and
// around 0, n and p, r + s = n, negated, swapped.
std::vector<Bent> bentSignatures(const Sm2Reference& ref, const bytes<64>& good) {
    const Owned<BIGNUM> r = Sm2Reference::numberOf(good.data());
    const Owned<BIGNUM> s = Sm2Reference::numberOf(good.data() + 32);
    const BIGNUM* n = ref.n();
    const BIGNUM* p = ref.p();
    const Owned<BIGNUM> zero = Sm2Reference::number("0");
    const Owned<BIGNUM> allOnes = Sm2Reference::number(std::string(64, 'f'));
    std::vector<std::pair<std::string, Owned<BIGNUM>>> values;
    values.emplace_back("0", Sm2Reference::copy(zero.get()));
    values.emplace_back("1", Sm2Reference::copy(BN_value_one()));
    values.emplace_back("n - 1", Sm2Reference::plus(n, -1));
    values.emplace_back("n", Sm2Reference::copy(n));
    values.emplace_back("n + 1", Sm2Reference::plus(n, 1));
    values.emplace_back("p - 1", Sm2Reference::plus(p, -1));
    values.emplace_back("p", Sm2Reference::copy(p));
    values.emplace_back("p + 1", Sm2Reference::plus(p, 1));
    values.emplace_back("2^256 - 1", Sm2Reference::copy(allOnes.get()));
    std::vector<Bent> out;
    out.push_back({"good", good});
    for (const auto& [name, value] : values) {
        out.push_back({"r = " + name, signatureOf(value.get(), s.get())});
        out.push_back({"s = " + name, signatureOf(r.get(), value.get())});
    }
    for (int bit : {0, 1, 63, 64, 127, 128, 200, 255}) {
        bytes<64> flipped = good;
        flipped.data()[31 - bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        out.push_back({"r bit " + std::to_string(bit), flipped});
        flipped = good;
        flipped.data()[63 - bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        out.push_back({"s bit " + std::to_string(bit), flipped});
    }
    out.push_back({"r + s = n", signatureOf(r.get(), ref.modSub(n, r.get(), n).get())});
    out.push_back({"r = n - r", signatureOf(ref.modSub(n, r.get(), n).get(), s.get())});
    out.push_back({"s = n - s", signatureOf(r.get(), ref.modSub(n, s.get(), n).get())});
    out.push_back({"r + 1", signatureOf(Sm2Reference::plus(r.get(), 1).get(), s.get())});
    out.push_back({"s + 1", signatureOf(r.get(), Sm2Reference::plus(s.get(), 1).get())});
    Owned<BIGNUM> rPlusN(BN_new());
    BN_add(rPlusN.get(), r.get(), n);
    if (BN_num_bits(rPlusN.get()) <= 256)
        out.push_back({"r + n", signatureOf(rPlusN.get(), s.get())});
    out.push_back({"swapped", signatureOf(s.get(), r.get())});
    out.push_back({"all zero", bytes<64>()});
    return out;
}

// Every case answered by the library, by a verifier that builds its key
// table at once, by one that never does, and through the node key's
// verifyExternal (the key's first case on the path of a key seen once, the
// others on the cached verifier).
struct Verifiers {
    std::unique_ptr<Sm2Verifier> withTable;
    std::unique_ptr<Sm2Verifier> withoutTable;
    GKey face;

    explicit Verifiers(const bytes<64>& key)
        : withTable(Sm2Verifier::create(key, idBytes(), c_id.size(), 0)),
          withoutTable(Sm2Verifier::create(key, idBytes(), c_id.size(), UINT_MAX)) {}

    // The library's answer, after checking that all three agree with it.
    bool expectAgreement(const bytes<64>& key, const bytes<64>& signature, const bytes<32>& digest,
                         const std::string& what) {
        const bool expected = libraryVerify(key, signature, digest, c_id);
        ++g_cases;
        EXPECT_EQ(withTable->verify(signature, digest), expected) << what << ", with the key table";
        EXPECT_EQ(withoutTable->verify(signature, digest), expected)
            << what << ", without the key table";
        EXPECT_EQ(face.verifyExternal(signature, digest, key), expected)
            << what << ", through verifyExternal";
        return expected;
    }
};

// Through verifyExternal, and through a verifier made for this one case
// (the path of a key seen once), against the library.
void expectAgreementOnce(const GKey& face, const bytes<64>& key, const bytes<64>& signature,
                         const bytes<32>& digest, const std::string& what) {
    const bool expected = libraryVerify(key, signature, digest, c_id);
    ++g_cases;
    EXPECT_EQ(face.verifyExternal(signature, digest, key), expected)
        << what << ", through verifyExternal";
    const auto once = Sm2Verifier::create(key, idBytes(), c_id.size(), UINT_MAX);
    EXPECT_EQ(once != nullptr && once->verify(signature, digest), expected)
        << what << ", on a verifier made for it";
}

// Signing keys: random ones, and the private keys 1, 2, 3 and n - 2 (public
// keys G, 2G, 3G and -2G), whose sums meet G's own multiples.
std::vector<std::unique_ptr<GKey>> signingKeys(const Sm2Reference& ref) {
    std::vector<std::unique_ptr<GKey>> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(std::make_unique<GKey>());
        EXPECT_TRUE(keys.back()->randomInit());
    }
    for (const char* hex : {"1", "2", "3"}) {
        keys.push_back(std::make_unique<GKey>());
        EXPECT_EQ(keys.back()->setPrivateKey(bytes<32>(std::string(hex))), 1) << hex;
    }
    keys.push_back(std::make_unique<GKey>());
    const auto nMinus2 = Sm2Reference::bytesOf(Sm2Reference::plus(ref.n(), -2).get());
    bytes<32> d;
    std::copy(nMinus2.begin(), nMinus2.end(), d.data());
    EXPECT_EQ(keys.back()->setPrivateKey(d), 1);
    return keys;
}

TEST(Sm2Differential, SignaturesAndEveryFieldBentAgreeWithTheLibrary) {
    const CountCases counting;
    Sm2Reference ref;
    const std::size_t rounds = scaled(3);
    const auto keys = signingKeys(ref);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const GKey& key = *keys[k];
        const GKey& other = *keys[(k + 1) % keys.size()];
        Verifiers verifiers(key.getPublicKey());
        ASSERT_NE(verifiers.withTable, nullptr);
        ASSERT_NE(verifiers.withoutTable, nullptr);
        for (std::size_t round = 0; round < rounds; ++round) {
            const bytes<32> digest = key.hash("message " + std::to_string(round));
            const bytes<64> good = key.sign(digest);
            const std::string where =
                "key " + std::to_string(k) + ", round " + std::to_string(round) + ": ";
            for (const Bent& bent : bentSignatures(ref, good)) {
                const bool valid = verifiers.expectAgreement(key.getPublicKey(), bent.signature,
                                                             digest, where + bent.name);
                EXPECT_EQ(valid, bent.name == "good") << where << bent.name;
            }
            bytes<32> otherDigest = digest;
            otherDigest.data()[static_cast<std::size_t>(round) % 32] ^= 0x10;
            EXPECT_FALSE(verifiers.expectAgreement(key.getPublicKey(), good, otherDigest,
                                                   where + "other digest"));
            EXPECT_FALSE(verifiers.expectAgreement(key.getPublicKey(), other.sign(digest), digest,
                                                   where + "other key's signature"));
        }
    }
}

// Many random keys and messages, each signature good or bent at a random
// byte: the bulk of the comparison.
TEST(Sm2Differential, RandomKeysAndMessagesAgreeWithTheLibrary) {
    const CountCases counting;
    const std::size_t keys = scaled(24);
    std::size_t valid = 0;
    for (std::size_t k = 0; k < keys; ++k) {
        GKey key;
        ASSERT_TRUE(key.randomInit());
        Verifiers verifiers(key.getPublicKey());
        ASSERT_NE(verifiers.withoutTable, nullptr);
        for (int i = 0; i < 4; ++i) {
            bytes<32> digest;
            RAND_bytes(digest.data(), 32);
            bytes<64> signature = key.sign(digest);
            uint8_t pick[2];
            RAND_bytes(pick, 2);
            if (i % 2 == 1) signature.data()[pick[0] % 64] ^= static_cast<uint8_t>(pick[1] | 1);
            valid += verifiers.expectAgreement(
                key.getPublicKey(), signature, digest,
                "key " + std::to_string(k) + ", case " + std::to_string(i));
        }
    }
    EXPECT_EQ(valid, 2 * keys);
}

// Public keys whose x or y is near 0 or p, their negations, and keys that
// are not points of the curve or not below p: a coordinate at p, at 2^256 - 1
// or, for the points with a small one, that coordinate plus p (the same
// number mod p); y + 1; all zeros. Through the node key's verifyExternal
// (the key cache, then the verifier), through a verifier made for each case
// and the library.
TEST(Sm2Differential, KeysAtTheEdgesOfTheFieldAgreeWithTheLibrary) {
    const CountCases counting;
    Sm2Reference ref;
    std::vector<bytes<64>> points;
    std::vector<bytes<64>> refused;
    std::size_t plusPKeys = 0;
    const Owned<BIGNUM> allOnes = Sm2Reference::number(std::string(64, 'f'));
    for (int coordinate : {0, 1}) {
        const bool byY = coordinate == 1;
        for (const auto& point : ref.pointsFrom(Sm2Reference::plus(ref.p(), -1).get(), -1, 4, byY))
            points.push_back(ref.keyOf(point.get()));
        for (const auto& point : ref.pointsFrom(BN_value_one(), 1, 2, byY)) {
            const bytes<64> key = ref.keyOf(point.get());
            points.push_back(key);
            if (const auto plusP = ref.withCoordinatePlusP(key, coordinate)) {
                refused.push_back(*plusP);
                ++plusPKeys;
            }
        }
        refused.push_back(Sm2Reference::withCoordinate(points.front(), coordinate, ref.p()));
        refused.push_back(Sm2Reference::withCoordinate(points.front(), coordinate, allOnes.get()));
    }
    ASSERT_GE(points.size(), 12u);
    EXPECT_GE(plusPKeys, 2u) << "too few points with a coordinate small enough to add p to";
    bytes<64> yPlusOne = points.front();
    yPlusOne.data()[63] ^= 1;
    refused.push_back(yPlusOne);
    refused.push_back(bytes<64>());
    std::vector<bytes<64>> keys = points;
    keys.insert(keys.end(), refused.begin(), refused.end());

    GKey signer;
    ASSERT_TRUE(signer.randomInit());
    GKey verifier;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const bytes<32> digest = signer.hash("edge " + std::to_string(k));
        for (const Bent& bent : bentSignatures(ref, signer.sign(digest))) {
            expectAgreementOnce(verifier, keys[k], bent.signature, digest,
                                "key " + keys[k].toString(false) + ", " + bent.name);
        }
    }
    for (const bytes<64>& key : points) {
        EXPECT_NE(Sm2Verifier::create(key, idBytes(), c_id.size()), nullptr) << key.toString(false);
    }
    for (const bytes<64>& key : refused) {
        EXPECT_FALSE(dev::crypto::test::libraryAccepts(key)) << key.toString(false);
        EXPECT_EQ(Sm2Verifier::create(key, idBytes(), c_id.size()), nullptr) << key.toString(false);
    }
}

// Keys each seen once, as a node meets a new sender: through verifyExternal
// and a verifier made for the case, against the library, with the
// signature good or bent, the digest bent, or the key made invalid (off the
// curve, a coordinate above p, all zeros) or another point of the curve.
TEST(Sm2Differential, KeysSeenOnceAgreeWithTheLibrary) {
    const CountCases counting;
    Sm2Reference ref;
    const std::size_t keys = scaled(48);
    GKey verifier;
    std::size_t valid = 0;
    for (std::size_t k = 0; k < keys; ++k) {
        GKey signer;
        ASSERT_TRUE(signer.randomInit());
        bytes<32> digest;
        RAND_bytes(digest.data(), 32);
        bytes<64> signature = signer.sign(digest);
        bytes<64> key = signer.getPublicKey();
        uint8_t pick[2];
        RAND_bytes(pick, 2);
        // Some bits of a random byte of the range flipped.
        const auto bend = [&pick](uint8_t* data, std::size_t size) {
            data[pick[0] % size] ^= static_cast<uint8_t>(pick[1] | 1);
        };
        const std::size_t form = k % 8;
        std::string name;
        switch (form) {
            case 0:
                name = "good";
                break;
            case 1:
                name = "signature bent";
                bend(signature.data(), 64);
                break;
            case 2:
                name = "digest bent";
                bend(digest.data(), 32);
                break;
            case 3:
                name = "key off the curve";
                bend(key.data(), 64);
                break;
            case 4:
            case 5:
                // The top 32 bits of p are 0xfffffffe.
                name = form == 4 ? "x above p" : "y above p";
                std::fill(key.data() + 32 * (form - 4), key.data() + 32 * (form - 4) + 4, 0xff);
                break;
            case 6:
                name = "all zeros";
                key = bytes<64>();
                break;
            default:
                name = "-P";
                key = Sm2Reference::withCoordinate(
                    key, 1,
                    ref.modSub(ref.p(), Sm2Reference::numberOf(key.data() + 32).get(), ref.p())
                        .get());
                break;
        }
        valid += libraryVerify(key, signature, digest, c_id);
        expectAgreementOnce(verifier, key, signature, digest,
                            "key " + std::to_string(k) + ", " + name);
    }
    EXPECT_EQ(valid, (keys + 7) / 8) << "only the good signatures verify";
}

// Verification given e itself, against the library's verification of e:
// for any key a chosen s and t fix the sum s·G + t·P and so the r and e
// under which the signature holds; and for a chosen sum (x at and around
// 0, n and p, where x1 mod n differs from x1; or the point at infinity)
// keyForSum gives the key. Each good case is bent too.
TEST(Sm2Differential, ChosenSumsAgreeWithTheLibraryGivenTheHash) {
    const CountCases counting;
    Sm2Reference ref;
    const BIGNUM* n = ref.n();
    struct Case {
        std::string name;
        Owned<EC_POINT> key;
        bytes<64> signature;
        std::array<uint8_t, 32> e;
        bool good;  // holds by construction
    };
    std::vector<Case> cases;
    auto add = [&](const std::string& name, const EC_POINT* key, const BIGNUM* r, const BIGNUM* s,
                   const BIGNUM* e, bool good) {
        cases.push_back({name, Owned<EC_POINT>(EC_POINT_dup(key, ref.group())), signatureOf(r, s),
                         Sm2Reference::bytesOf(e), good});
    };
    // A good case for the key and sum, e + n as well where it fits, and
    // e, r and s bent.
    auto addAround = [&](const std::string& name, const EC_POINT* key, const EC_POINT* sum,
                         const BIGNUM* r, const BIGNUM* s) {
        const Owned<BIGNUM> e = ref.digestFor(sum, r);
        add(name, key, r, s, e.get(), true);
        Owned<BIGNUM> ePlusN(BN_new());
        BN_add(ePlusN.get(), e.get(), n);
        if (BN_num_bits(ePlusN.get()) <= 256) add(name + ", e + n", key, r, s, ePlusN.get(), true);
        add(name + ", e + 1", key, r, s, Sm2Reference::plus(e.get(), 1).get(), false);
        add(name + ", r + 1", key, Sm2Reference::plus(r, 1).get(), s, e.get(), false);
        add(name + ", s + 1", key, r, Sm2Reference::plus(s, 1).get(), e.get(), false);
    };

    std::vector<std::pair<std::string, Owned<EC_POINT>>> keys;
    keys.emplace_back("G", ref.mul(BN_value_one(), nullptr, nullptr));
    keys.emplace_back("-G", ref.negate(keys.front().second.get()));
    for (auto& point : ref.pointsFrom(Sm2Reference::plus(ref.p(), -1).get(), -1, 2, false))
        keys.emplace_back("x near p", std::move(point));
    for (auto& point : ref.pointsFrom(Sm2Reference::plus(ref.p(), -1).get(), -1, 2, true))
        keys.emplace_back("y near p", std::move(point));
    const std::size_t randomKeys = scaled(6);
    for (std::size_t i = 0; i < randomKeys; ++i)
        keys.emplace_back("random", ref.mul(ref.randomBelow(n).get(), nullptr, nullptr));
    for (const auto& [name, key] : keys) {
        for (int i = 0; i < 2; ++i) {
            const Owned<BIGNUM> s = ref.randomBelow(n);
            const Owned<BIGNUM> t = ref.randomBelow(n);
            const Owned<BIGNUM> r = ref.modSub(t.get(), s.get(), n);
            const Owned<EC_POINT> sum = ref.mul(s.get(), key.get(), t.get());
            if (BN_is_zero(r.get()) || ref.isInfinity(sum.get())) continue;
            addAround("key " + name, key.get(), sum.get(), r.get(), s.get());
        }
    }

    // Sums with x at and around 0, n and p (x in [n, p) has x mod n = x - n).
    std::vector<std::pair<std::string, Owned<EC_POINT>>> sums;
    const auto nearX = [&](const std::string& name, const BIGNUM* from, long step) {
        for (auto& point : ref.pointsFrom(from, step, 2, false))
            sums.emplace_back(name, std::move(point));
    };
    nearX("x near 0", Sm2Reference::number("0").get(), 1);
    nearX("x just below n", Sm2Reference::plus(n, -1).get(), -1);
    nearX("x from n", n, 1);
    nearX("x just below p", Sm2Reference::plus(ref.p(), -1).get(), -1);
    Owned<BIGNUM> pMinusN(BN_new());
    BN_sub(pMinusN.get(), ref.p(), n);
    nearX("x around p - n", pMinusN.get(), 1);
    nearX("x below p - n", Sm2Reference::plus(pMinusN.get(), -1).get(), -1);
    // r at both ends too: with a small r, e beyond n, and x1 just below n,
    // r - e must wrap mod n.
    for (const auto& [name, sum] : sums) {
        std::vector<Owned<BIGNUM>> rs;
        rs.push_back(ref.randomBelow(n));
        rs.push_back(Sm2Reference::copy(BN_value_one()));
        rs.push_back(Sm2Reference::plus(n, -1));
        for (const Owned<BIGNUM>& r : rs) {
            const Owned<BIGNUM> s = ref.randomBelow(n);
            const Owned<EC_POINT> key = ref.keyForSum(sum.get(), r.get(), s.get());
            if (!key || ref.isInfinity(key.get())) continue;
            addAround("sum " + name + ", r " + Sm2Reference::hex(r.get()), key.get(), sum.get(),
                      r.get(), s.get());
        }
    }
    // Sums that pass through infinity on the way and still hold: with P = G
    // and t = n - (s mod 2^(8k)), the sum of t·P and G's first k windows of
    // s is zero; with P = -G and t = s but for its low bits, the chain's
    // digits of s and t cancel down to those bits.
    const Owned<EC_POINT>& g = keys[0].second;
    const Owned<EC_POINT>& minusG = keys[1].second;
    for (int windows : {1, 8, 16, 31}) {
        const Owned<BIGNUM> s = ref.randomBelow(n);
        Owned<BIGNUM> low(BN_dup(s.get()));
        BN_mask_bits(low.get(), 8 * windows);
        const Owned<BIGNUM> t = ref.modSub(n, low.get(), n);
        const Owned<BIGNUM> r = ref.modSub(t.get(), s.get(), n);
        const Owned<EC_POINT> sum = ref.mul(s.get(), g.get(), t.get());
        addAround("P = G, zero after " + std::to_string(windows) + " windows of s", g.get(),
                  sum.get(), r.get(), s.get());
    }
    for (int lowBits : {1, 16, 100}) {
        const Owned<BIGNUM> s = ref.randomBelow(n);
        Owned<BIGNUM> t(BN_dup(s.get()));
        for (int bit = 0; bit < lowBits; bit += 3) {
            if (BN_is_bit_set(t.get(), bit)) {
                BN_clear_bit(t.get(), bit);
            } else {
                BN_set_bit(t.get(), bit);
            }
        }
        const Owned<BIGNUM> r = ref.modSub(t.get(), s.get(), n);
        const Owned<EC_POINT> sum = ref.mul(s.get(), minusG.get(), t.get());
        addAround("P = -G, t = s but for " + std::to_string(lowBits) + " low bits", minusG.get(),
                  sum.get(), r.get(), s.get());
    }
    // r + s = n, so t = 0: s·G + 0·P = s·G would hold with this e, but t = 0
    // is refused.
    for (const auto& [name, key] : keys) {
        const Owned<BIGNUM> s = ref.randomBelow(n);
        const Owned<BIGNUM> r = ref.modSub(n, s.get(), n);
        const Owned<EC_POINT> sG = ref.mul(s.get(), nullptr, nullptr);
        add("r + s = n, key " + name, key.get(), r.get(), s.get(),
            ref.digestFor(sG.get(), r.get()).get(), false);
    }
    // Sums at infinity, for every e.
    for (std::size_t i = 0; i < scaled(4); ++i) {
        const Owned<BIGNUM> r = ref.randomBelow(n);
        const Owned<BIGNUM> s = ref.randomBelow(n);
        const Owned<EC_POINT> key = ref.keyForSum(ref.infinity().get(), r.get(), s.get());
        if (!key || ref.isInfinity(key.get())) continue;
        add("sum at infinity", key.get(), r.get(), s.get(), ref.randomBelow(n).get(), false);
        add("sum at infinity, e = r", key.get(), r.get(), s.get(), r.get(), false);
    }

    std::unique_ptr<dev::crypto::sm2::FixedBaseTable> table;
    bytes<64> tableKey;
    for (const Case& c : cases) {
        const bytes<64> publicKey = ref.keyOf(c.key.get());
        const bool expected = libraryVerifyHashed(publicKey, c.signature, c.e.data());
        ++g_cases;
        const dev::crypto::sm2::AffinePoint key = ref.affineOf(c.key.get());
        // Cases of one key come one after another: one table for them.
        if (!table || tableKey != publicKey) {
            table = std::make_unique<dev::crypto::sm2::FixedBaseTable>(
                key, dev::crypto::sm2::c_keyTableWidth);
            tableKey = publicKey;
        }
        EXPECT_EQ(dev::crypto::sm2::checkSignature(key, nullptr, c.signature.data(), c.e.data()),
                  expected)
            << c.name << ", without the key table";
        EXPECT_EQ(
            dev::crypto::sm2::checkSignature(key, table.get(), c.signature.data(), c.e.data()),
            expected)
            << c.name << ", with the key table";
        // The constructions hold, or the comparison above would prove little.
        if (c.good) {
            EXPECT_TRUE(expected) << c.name;
        }
    }
}

// The library's arithmetic, kept for benchmarks, still answers as before.
TEST(Sm2Differential, TheLibraryArithmeticAnswersAsTheLibrary) {
    const CountCases counting;
    // The arithmetic is the process's; put back whatever happens here.
    struct LibraryArithmetic {
        LibraryArithmetic() { Sm2Verifier::useArithmetic(dev::crypto::Sm2Arithmetic::Library); }
        ~LibraryArithmetic() { Sm2Verifier::useArithmetic(dev::crypto::Sm2Arithmetic::Dedicated); }
    } library;
    Sm2Reference ref;
    GKey key;
    ASSERT_TRUE(key.randomInit());
    Verifiers verifiers(key.getPublicKey());
    const bytes<32> digest = key.hash(std::string("library"));
    for (const Bent& bent : bentSignatures(ref, key.sign(digest))) {
        verifiers.expectAgreement(key.getPublicKey(), bent.signature, digest, bent.name);
    }
    EXPECT_TRUE(verifiers.withTable->hasTable());
    EXPECT_FALSE(verifiers.withoutTable->hasTable());
}

}  // namespace
