/*
 * Tests PublicKeyCache, which hands out shared verifiers by public key. A key asked for again
 * returns the same pointer, and the number stored never exceeds the capacity given to the
 * constructor. The least recently asked-for key is evicted first, and a verifier already handed
 * out keeps verifying after eviction. A key that is not a curve point yields nullptr and is not
 * stored.
 */
#include "crypto/public_key_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "crypto/gkey.h"

namespace {

using dev::crypto::GKey;
using dev::crypto::PublicKeyCache;
using dev::utils::bytes;

TEST(PublicKeyCache, StaysWithinItsCapacityAndKeepsHandedOutVerifiers) {
    PublicKeyCache cache(3);
    std::vector<std::unique_ptr<GKey>> keys;
    for (int i = 0; i < 5; ++i) {
        keys.push_back(std::make_unique<GKey>());
        ASSERT_TRUE(keys.back()->randomInit());
    }
    const bytes<32> digest = keys[0]->hash(std::string("cached"));
    auto first = cache.get(keys[0]->getPublicKey());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.get(keys[0]->getPublicKey()), first) << "a key seen before is imported again";
    // With capacity 3, keys 0, 1 and 2 fill the cache, key 3 evicts key 0 and key 4 evicts key 1.
    // So key 0 is gone by the checks below, and asking for it again builds a new verifier.
    for (auto& key : keys) ASSERT_NE(cache.get(key->getPublicKey()), nullptr);
    EXPECT_EQ(cache.size(), 3u);
    // Evicted by now, yet the verifier handed out still verifies.
    EXPECT_TRUE(first->verify(keys[0]->sign(digest), digest));
    EXPECT_NE(cache.get(keys[0]->getPublicKey()), first);
}

// A key in use stays; the one least recently asked for goes.
TEST(PublicKeyCache, EvictsTheLeastRecentlyUsedKey) {
    PublicKeyCache cache(3);
    std::vector<std::unique_ptr<GKey>> keys;
    std::vector<std::shared_ptr<const dev::crypto::Sm2Verifier>> held;
    for (int i = 0; i < 4; ++i) {
        keys.push_back(std::make_unique<GKey>());
        ASSERT_TRUE(keys.back()->randomInit());
    }
    for (int i = 0; i < 3; ++i) held.push_back(cache.get(keys[i]->getPublicKey()));
    EXPECT_EQ(cache.get(keys[0]->getPublicKey()), held[0]);
    // Asking for key 0 just before made key 1 the least recent, so key 3 evicts key 1.
    ASSERT_NE(cache.get(keys[3]->getPublicKey()), nullptr);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get(keys[0]->getPublicKey()), held[0]) << "the key just used was evicted";
    EXPECT_EQ(cache.get(keys[2]->getPublicKey()), held[2]);
    EXPECT_NE(cache.get(keys[1]->getPublicKey()), held[1]) << "the least recently used stayed";
}

TEST(PublicKeyCache, KeysOffTheCurveAreNotStored) {
    PublicKeyCache cache(8);
    bytes<64> offCurve(std::string(128, '1'));
    EXPECT_EQ(cache.get(offCurve), nullptr);
    EXPECT_EQ(cache.get(bytes<64>()), nullptr);
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
