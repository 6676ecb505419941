/*
 * Gives the chain test suites shared helpers: reading data files, building byte values from a
 * pattern, and making sealed transactions and punishments. ChainTest creates two random node keys
 * once per suite and frees them after it, so tests can seal items with keyA or keyB without
 * generating keys each time.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "chain/block.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "crypto/gkey.h"
#include "crypto/key_face.h"
#include "test/support/keys.h"
#include "utils/bytes.h"

namespace dev::core::test {

// The bytes of a file under test/data/chain/.
inline std::string chainData(std::string const& name) {
    // The path rests on NODE_TEST_DATA_DIR, which the build must define; a missing file fails the
    // expectation but the test goes on with an empty string.
    std::ifstream in(std::string(NODE_TEST_DATA_DIR) + "/chain/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// N bytes first, first + step, first + 2 step, ... (mod 256).
template <std::size_t N>
utils::bytes<N> pattern(unsigned first, int step = 1) {
    utils::bytes<N> value;
    // The cast to uint8_t wraps the sum, so pattern<4>(254) gives 254, 255, 0, 1.
    for (std::size_t i = 0; i < N; ++i) value.data()[i] = static_cast<uint8_t>(first + step * i);
    return value;
}

template <std::size_t N>
utils::bytes<N> filled(uint8_t byte) {
    return pattern<N>(byte, 0);
}

inline std::shared_ptr<Transaction> sealedTransaction(crypto::KeyFace* key, uint8_t fill) {
    auto item = std::make_shared<Transaction>();
    item->data = filled<64>(fill);
    item->seal(key);
    return item;
}

// A punishment of `suspect`, raised and sealed by `key`.
inline std::shared_ptr<Punish> sealedPunish(crypto::KeyFace* key, crypto::KeyFace* suspect) {
    auto item =
        std::make_shared<Punish>(filled<32>(1), filled<64>(2), filled<32>(3), filled<64>(4));
    item->setHeight(9).setSuspectPublicKey(suspect->getPublicKey());
    item->seal(key);
    return item;
}

// Two node keys shared by the chain suites: key generation is not free.
class ChainTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        // release() hands each key to a raw static pointer that TearDownTestSuite deletes, so
        // tests must never delete keyA or keyB themselves.
        keyA = dev::test::randomKey().release();
        keyB = dev::test::randomKey().release();
    }
    static void TearDownTestSuite() {
        delete keyA;
        delete keyB;
        // Resetting to null leaves no dangling pointer for a suite that runs later.
        keyA = keyB = nullptr;
    }

    static inline crypto::KeyFace* keyA = nullptr;
    static inline crypto::KeyFace* keyB = nullptr;
};

}  // namespace dev::core::test
