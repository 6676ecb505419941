#include "crypto/sm2_signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/gkey.h"
#include "crypto/nonce_pool.h"
#include "crypto/sm2_context.h"
#include "test/crypto/library_verify.h"
#include "test/crypto/recovered_nonce.h"
#include "test/support/eventually.h"

namespace {

using dev::crypto::GKey;
using dev::crypto::NoncePool;
using dev::crypto::Sm2Signer;
using dev::crypto::test::libraryVerify;
using dev::crypto::test::recoveredNonce;
using dev::test::eventually;
using dev::utils::bytes;
using namespace std::chrono_literals;

std::string const c_order = "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123";

bytes<32> digestOf(unsigned n) {
    bytes<32> digest;
    for (int i = 0; i < 4; ++i) digest.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    digest.data()[31] = 0x5a;
    return digest;
}

std::unique_ptr<Sm2Signer> signerFor(bytes<64> const& publicKey, bytes<32> const& privateKey) {
    return Sm2Signer::create(publicKey, privateKey,
                             reinterpret_cast<uint8_t const*>(dev::crypto::c_signerId),
                             dev::crypto::c_signerIdLength);
}

// Signs until the pool answers, at most a few seconds; false if it never did.
bool signPooled(Sm2Signer const& signer, bytes<32> const& digest, bytes<64>& signature) {
    return eventually([&] { return signer.sign(digest, signature); }, 5000ms);
}

// Every nonce is k in [1, n-1] with x the x coordinate of k·G, worked out
// here on a curve of its own; no k comes twice.
TEST(NoncePool, NoncesAreFreshMultiplesOfTheGenerator) {
    constexpr std::size_t c_capacity = 16;
    NoncePool pool(c_capacity);
    ASSERT_TRUE(pool.start());
    ASSERT_TRUE(eventually([&] { return pool.size() == c_capacity; }, 5000ms));

    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* order = nullptr;
    BN_hex2bn(&order, c_order.c_str());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < 2 * c_capacity; ++i) {
        NoncePool::Nonce nonce;
        ASSERT_TRUE(eventually([&] { return pool.take(nonce); }, 5000ms));
        BIGNUM* k = BN_bin2bn(nonce.k.data(), 32, nullptr);
        EXPECT_FALSE(BN_is_zero(k));
        EXPECT_LT(BN_cmp(k, order), 0);
        EC_POINT* point = EC_POINT_new(group);
        BIGNUM* x = BN_new();
        ASSERT_EQ(EC_POINT_mul(group, point, k, nullptr, nullptr, ctx), 1);
        ASSERT_EQ(EC_POINT_get_affine_coordinates(group, point, x, nullptr, ctx), 1);
        std::array<uint8_t, 32> expected;
        BN_bn2binpad(x, expected.data(), 32);
        EXPECT_EQ(nonce.x, expected);
        EXPECT_TRUE(seen.insert(std::string(nonce.k.begin(), nonce.k.end())).second);
        BN_free(x);
        EC_POINT_free(point);
        BN_clear_free(k);
    }
    BN_free(order);
    BN_CTX_free(ctx);
    EC_GROUP_free(group);
}

// The pool's thread ends whether it is waiting on a full stock or making a
// nonce; a hang here is the fault.
TEST(NoncePool, EndsWhileFullAndWhileMaking) {
    {
        NoncePool full(2);
        ASSERT_TRUE(full.start());
        ASSERT_TRUE(eventually([&] { return full.size() == 2; }, 5000ms));
    }
    for (int i = 0; i < 20; ++i) {
        NoncePool busy(1024);
        ASSERT_TRUE(busy.start());
    }
}

// A fresh key and its signer, which has no pool yet.
class Sm2SignerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(key.randomInit());
        signer = signerFor(key.getPublicKey(), key.getPrivateKey());
        ASSERT_TRUE(signer);
    }

    GKey key;
    std::unique_ptr<Sm2Signer> signer;
};

// No pool until the key has signed often enough in a second; then signatures come from
// the pool, verify with the library and with the node's key, and never
// reuse k.
TEST_F(Sm2SignerTest, PooledSignaturesVerifyWithTheLibrary) {
    bytes<64> signature;
    for (unsigned i = 0; i + 1 < Sm2Signer::c_poolAfterSigns; ++i) {
        EXPECT_FALSE(signer->sign(digestOf(i), signature));
    }
    EXPECT_FALSE(signer->hasPool());

    std::set<std::string> ks;
    for (unsigned i = 0; i < 200; ++i) {
        const bytes<32> digest = digestOf(i);
        ASSERT_TRUE(signPooled(*signer, digest, signature)) << i;
        EXPECT_TRUE(libraryVerify(key.getPublicKey(), signature, digest, dev::crypto::c_signerId));
        EXPECT_TRUE(key.verify(signature, digest));
        EXPECT_FALSE(key.verify(signature, digestOf(i + 1)));
        EXPECT_TRUE(ks.insert(recoveredNonce(signature, key.getPrivateKey())).second);
    }
    EXPECT_TRUE(signer->hasPool());
}

// A key that signs now and then, fewer times in any second than the pool
// needs, never gets a thread.
TEST_F(Sm2SignerTest, NoPoolForAKeyThatSignsNowAndThen) {
    bytes<64> signature;
    const unsigned batch = Sm2Signer::c_poolAfterSigns * 2 / 3;
    for (int round = 0; round < 2; ++round) {
        if (round > 0) std::this_thread::sleep_for(1100ms);
        for (unsigned i = 0; i < batch; ++i) EXPECT_FALSE(signer->sign(digestOf(i), signature));
    }
    EXPECT_FALSE(signer->hasPool());
}

// Threads share one signer while its pool starts and runs dry; every
// signature they get verifies and none repeats k.
TEST_F(Sm2SignerTest, ThreadsShareOneSigner) {
    std::mutex mutex;
    std::vector<std::pair<bytes<32>, bytes<64>>> made;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 50; ++i) {
                const bytes<32> digest = digestOf(t * 1000 + i);
                bytes<64> signature;
                if (!signPooled(*signer, digest, signature)) return;
                std::lock_guard<std::mutex> lock(mutex);
                made.emplace_back(digest, signature);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(made.size(), 200u);
    std::set<std::string> ks;
    for (auto const& [digest, signature] : made) {
        EXPECT_TRUE(libraryVerify(key.getPublicKey(), signature, digest, dev::crypto::c_signerId));
        EXPECT_TRUE(ks.insert(recoveredNonce(signature, key.getPrivateKey())).second);
    }
}

// One key signs through its own pool, through the library alone (a second
// holder of the key that never signs often enough for a pool) and from
// four threads at once through the node's key, whose pool runs dry and
// refills; k, recovered from each signature, never comes twice.
TEST_F(Sm2SignerTest, NoNonceComesTwice) {
    GKey libraryOnly;
    ASSERT_EQ(libraryOnly.setPrivateKey(key.getPrivateKey()), 1);
    struct Source {
        const char* name;
        unsigned threads;
        unsigned signatures;  // per thread
        std::function<bool(bytes<32> const&, bytes<64>&)> sign;
    };
    const Source sources[] = {
        {"pool", 1, 300,
         [&](bytes<32> const& d, bytes<64>& out) { return signPooled(*signer, d, out); }},
        {"library fallback", 1, Sm2Signer::c_poolAfterSigns / 2,
         [&](bytes<32> const& d, bytes<64>& out) {
             out = libraryOnly.sign(d);
             return out != bytes<64>();
         }},
        {"four threads", 4, 150,
         [&](bytes<32> const& d, bytes<64>& out) {
             out = key.sign(d);
             return out != bytes<64>();
         }},
    };
    std::mutex mutex;
    std::set<std::string> ks;
    unsigned next = 0;
    for (Source const& source : sources) {
        SCOPED_TRACE(source.name);
        std::vector<std::pair<bytes<32>, bytes<64>>> made;
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < source.threads; ++t) {
            const unsigned first = next;
            next += source.signatures;
            threads.emplace_back([&, first] {
                for (unsigned i = 0; i < source.signatures; ++i) {
                    const bytes<32> digest = digestOf(first + i);
                    bytes<64> signature;
                    if (!source.sign(digest, signature)) return;
                    std::lock_guard<std::mutex> lock(mutex);
                    made.emplace_back(digest, signature);
                }
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(made.size(), source.threads * source.signatures);
        for (auto const& [digest, signature] : made) {
            EXPECT_TRUE(key.verify(signature, digest));
            EXPECT_TRUE(ks.insert(recoveredNonce(signature, key.getPrivateKey())).second)
                << "k repeated";
        }
    }
    EXPECT_TRUE(signer->hasPool());
}

// The keys a signer refuses: as the key store refuses them.
TEST_F(Sm2SignerTest, RefusesKeysWithoutAnInverse) {
    bytes<32> zero;
    bytes<32> orderMinusOne(
        std::string("fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122"));
    for (auto const& d : {zero, orderMinusOne}) {
        EXPECT_FALSE(signerFor(key.getPublicKey(), d));
    }
    bytes<64> offCurve;
    EXPECT_FALSE(signerFor(offCurve, key.getPrivateKey()));
}

}  // namespace
