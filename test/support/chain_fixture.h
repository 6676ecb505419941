#pragma once

// Helpers shared by the ledger, pool, blockchain and engine tests: keys,
// genesis blocks, hand-made blocks and items and channel drains, beside the
// waits and the log capture of test/support.

#include <glog/logging.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/genesis.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "crypto/key_face.h"
#include "test/support/eventually.h"
#include "test/support/keys.h"
#include "test/support/log_capture.h"
#include "utils/channel.h"
#include "utils/timestamp.h"

namespace dev::core::test {

using KeyPtr = std::unique_ptr<crypto::KeyFace>;

inline KeyPtr makeKey() {
    return dev::test::randomKey();
}

inline std::vector<KeyPtr> makeKeys(std::size_t count) {
    std::vector<KeyPtr> keys;
    for (std::size_t i = 0; i < count; ++i) keys.push_back(makeKey());
    return keys;
}

inline std::shared_ptr<Vote> makeVote(crypto::KeyFace* key) {
    return std::make_shared<Vote>(key, "");
}

// A vote with a chosen number, sealed by the key.
inline std::shared_ptr<Vote> makeVote(crypto::KeyFace* key, const std::string& number) {
    auto vote = std::make_shared<Vote>(key, "");
    vote->number = number;
    vote->seal(key);
    return vote;
}

inline std::shared_ptr<Transaction> makeTx(crypto::KeyFace* key, uint8_t tag = 0) {
    auto tx = std::make_shared<Transaction>();
    tx->data.data()[0] = tag;
    static std::atomic<uint32_t> serial{0};
    const uint32_t n = ++serial;
    for (int i = 0; i < 4; ++i) tx->data.data()[1 + i] = static_cast<uint8_t>(n >> (8 * i));
    tx->seal(key);
    return tx;
}

inline std::shared_ptr<Punish> makePunish(crypto::KeyFace* key) {
    static std::atomic<uint32_t> serial{0};
    const uint32_t n = ++serial;
    utils::bytes<32> a;
    for (int i = 0; i < 4; ++i) a.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    auto punish =
        std::make_shared<Punish>(a, utils::bytes<64>(), utils::bytes<32>(), utils::bytes<64>());
    punish->seal(key);
    return punish;
}

inline std::shared_ptr<Block> makeGenesis(crypto::KeyFace* hashKey, uint64_t timestamp,
                                          const Votes& votes, const std::string& extra = "0x") {
    Genesis genesis;
    genesis.key = hashKey;
    genesis.meta.slotSeconds = 1;
    genesis.meta.timestamp = timestamp;
    genesis.meta.extraData = extra;
    genesis.meta.votes = votes;
    return genesis.toGenesisBlock();
}

struct BlockPlan {
    uint64_t height = 0;
    uint64_t index = 0;      // 0: the parent's index plus one
    uint64_t timestamp = 0;  // 0: the parent's time stamp plus one
    Votes votes;
    Transactions transactions;
    Punishes punishes;
};

// A block on the parent, sealed by the key.
inline std::shared_ptr<Block> makeBlock(const std::shared_ptr<Block>& parent, crypto::KeyFace* key,
                                        BlockPlan plan) {
    Blockheader header(plan.height, plan.index ? plan.index : parent->getIndex() + 1,
                       key->getPublicKey());
    header.setParentHash(parent->header->getHash());
    header.setTimestamp(plan.timestamp ? plan.timestamp : parent->header->getTimestamp() + 1);
    auto block = std::make_shared<Block>(header);
    block->setVotes(plan.votes);
    block->setTransactions(plan.transactions);
    block->setPunishes(plan.punishes);
    block->seal(key);
    return block;
}

inline std::shared_ptr<Block> makeBlock(const std::shared_ptr<Block>& parent, crypto::KeyFace* key,
                                        uint64_t height) {
    BlockPlan plan;
    plan.height = height;
    return makeBlock(parent, key, plan);
}

using dev::test::eventually;
using dev::test::LogCapture;

// A consumer thread that pops a channel until it is closed, handing every
// value to a callback. Close the channel before the drain is destroyed.
template <typename T>
class ChannelDrain {
public:
    template <typename F>
    ChannelDrain(utils::Channel<T>* channel, F onValue)
        : m_thread([channel, onValue]() mutable {
              T value{};
              while (channel->pop(value) == boost::fibers::channel_op_status::success) {
                  onValue(value);
              }
          }) {}
    explicit ChannelDrain(utils::Channel<T>* channel) : ChannelDrain(channel, [](const T&) {}) {}
    ~ChannelDrain() { join(); }
    void join() {
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::thread m_thread;
};

}  // namespace dev::core::test
