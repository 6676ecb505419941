// Transactions submitted to a node over JSON-RPC: what an answered hash
// promises, and what a node that cannot take one more answers.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <set>
#include <string>

#include "chain/transaction.h"
#include "node/rpc_node.h"
#include "node_fixture.h"
#include "rpc/oru.h"
#include "test/support/chain_fixture.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

Json::Value submission(int n) {
    Json::Value params(Json::objectValue);
    // Whole bytes of hex text, one value per n.
    char data[16];
    std::snprintf(data, sizeof data, "5b%06d", n);
    params["data"] = data;
    return params;
}

// Every transaction hash in the node's blocks from height 1 up.
std::set<std::string> sealedHashes(const Client& node) {
    std::set<std::string> hashes;
    const auto& ledger = *node.blockchain->getLedger();
    for (uint64_t h = 1; h <= ledger.ledgerHeight(); ++h) {
        for (const auto& block : ledger.getBlock(h))
            for (const auto& tx : block->getTransactions()) hashes.insert(tx->hash.toString(true));
    }
    return hashes;
}

// Four sealers; the first takes transactions over RPC and is stopped right
// after its last answer. Each answered hash must be sealed by the other
// three, the one the node came to only after its second had turned too.
TEST(AcknowledgedTransactions, SealedByTheOthersWhenTheirNodeStops) {
    TestNetwork network(4, 4, 1, 3);
    for (int i = 0; i < 4; ++i) network.start(i);
    const std::shared_ptr<Client> taker = network.nodes[0];
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            for (const auto& node : network.nodes)
                if (node->host->peerCount() < 3) return false;
            return taker->blockchain->getLedger()->ledgerHeight() >= 3;
        },
        30s));

    auto face = std::make_shared<RpcNode>(taker);
    rpc::OruV1 oru(face);
    std::set<std::string> answered;
    for (int n = 0; n < 200; ++n) {
        const rpc::RpcResponse answer = oru.call("sendTransaction", submission(n));
        ASSERT_FALSE(answer.isError()) << n;
        answered.insert(answer.result.asString());
    }
    auto late = std::make_shared<Transaction>();
    late->timestamp -= 2;
    late->data = utils::bytes<64>("1a7e");
    late->seal(taker->key);
    face->submitTransaction(late);
    answered.insert(late->hash.toString(true));
    taker->stop();

    const Client& other = *network.nodes[1];
    std::set<std::string> missing;
    dev::test::eventually(
        [&] {
            const std::set<std::string> sealed = sealedHashes(other);
            missing.clear();
            for (const auto& hash : answered)
                if (sealed.count(hash) == 0) missing.insert(hash);
            return missing.empty();
        },
        30s);
    EXPECT_TRUE(missing.empty()) << missing.size() << " of " << answered.size()
                                 << " answered hashes never sealed, one: " << *missing.begin();
}

// A transaction the chain holds already is answered again as the first
// time, and neither pooled nor sent to the peers again.
TEST(AcknowledgedTransactions, SealedOneIsAnsweredButNotPooledOrSentAgain) {
    // Member 0 seals and does not run; its slots passed a minute ago.
    TestNetwork network(3, 1, 1, 0);
    network.genesis.meta.timestamp -= 60;
    const std::vector<std::string> toPeer{network.enode(2)};
    const std::vector<std::string> toNode{network.enode(1)};
    const std::shared_ptr<Client> node = network.start(1, &toPeer);
    const std::shared_ptr<Client> peer = network.start(2, &toNode);
    ASSERT_TRUE(dev::test::eventually(
        [&] { return node->host->peerCount() == 1 && peer->host->peerCount() == 1; }, 30s));
    Pool<Transaction>& pool = *node->blockchain->getTxPool();
    Pool<Transaction>& peerPool = *peer->blockchain->getTxPool();

    RpcNode face(node);
    auto tx = std::make_shared<Transaction>();
    tx->data = utils::bytes<64>("5ea1ed");
    ASSERT_TRUE(tx->seal(node->key));
    ASSERT_EQ(face.submitTransaction(tx), rpc::OruNodeFace::Submission::Accepted);
    ASSERT_TRUE(dev::test::eventually([&] { return peerPool.holdsSeal(*tx); }, 10s));
    peerPool.removeItem(tx);

    // The node's chain takes it; the peer's does not hear of the block.
    BlockPlan plan;
    plan.height = 2;
    plan.transactions = {tx};
    const auto genesis = node->blockchain->getLedger()->getBlockByIndex(1).front();
    ASSERT_TRUE(
        node->blockchain->storageNewBlock(makeBlock(genesis, network.keys[0].get(), plan), true));
    ASSERT_EQ(pool.size(), 0u);

    EXPECT_EQ(face.submitTransaction(tx), rpc::OruNodeFace::Submission::Sealed);
    EXPECT_EQ(pool.size(), 0u);
    // A control sent after it arrives, and the sealed one did not come first.
    auto control = std::make_shared<Transaction>();
    control->data = utils::bytes<64>("c0");
    ASSERT_TRUE(control->seal(node->key));
    ASSERT_EQ(face.submitTransaction(control), rpc::OruNodeFace::Submission::Accepted);
    ASSERT_TRUE(dev::test::eventually([&] { return peerPool.holdsSeal(*control); }, 10s));
    EXPECT_FALSE(peerPool.holdsSeal(*tx));
}

// A node whose pool is full answers an error and no hash, and the pool
// keeps what it held.
TEST(AcknowledgedTransactions, FullPoolAnswersAnError) {
    // Not a sealer, and the chain starts long after the test: nothing drains
    // the pool.
    TestNetwork network(2, 1, 1, 600);
    const std::shared_ptr<Client> node = network.start(1);
    rpc::OruV1 oru(std::make_shared<RpcNode>(node));
    Pool<Transaction>& pool = *node->blockchain->getTxPool();
    const std::size_t capacity = pool.capacity();
    for (std::size_t n = 0; n < capacity; ++n)
        ASSERT_FALSE(oru.call("sendTransaction", submission(n)).isError()) << n;
    ASSERT_TRUE(dev::test::eventually([&] { return pool.size() == capacity; }, 5s)) << pool.size();

    const rpc::RpcResponse refused =
        oru.call("sendTransaction", submission(static_cast<int>(capacity)));
    EXPECT_TRUE(refused.isError()) << refused.result;
    EXPECT_FALSE(refused.result.isString());
    EXPECT_EQ(pool.size(), capacity);
}

}  // namespace
}  // namespace dev::core::test
