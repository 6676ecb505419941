// A block that a peer sends right behind a stream of transactions, each of
// which costs the node's transaction loop a seal check.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/transaction.h"
#include "node_fixture.h"
#include "p2p/tcp_message.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

TEST(ReceivePath, BlockIsStoredAheadOfTheTransactionsSentBeforeIt) {
    // Member 0 seals but does not run, so neither running engine proposes;
    // its slots passed a minute ago, so its block is taken whenever it comes.
    // The pool has room for every transaction sent.
    TestNetwork network(3, 1, 1, 0);
    network.genesis.meta.timestamp -= 60;
    network.blockTxLimit = 8192;
    const std::vector<std::string> toPeer{network.enode(2)};
    const std::vector<std::string> toNode{network.enode(1)};
    const std::shared_ptr<Client> peer = network.start(2, &toNode);
    const std::shared_ptr<Client> node = network.start(1, &toPeer);
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            return peer->host->havePeerSession(node->host->ownId()) &&
                   node->host->havePeerSession(peer->host->ownId());
        },
        10s));
    const auto session = peer->host->peerSession(node->host->ownId())->lock();
    ASSERT_TRUE(session);

    // Far more than the node's transaction queue holds.
    const size_t queued = node->tx.capacity();
    const size_t sent = 4 * queued;
    const auto signer = dev::test::randomKey();
    std::vector<p2p::Session::Packet> packets;
    for (size_t i = 0; i < sent; ++i) {
        auto transaction = std::make_shared<Transaction>();
        transaction->data = utils::bytes<64>(std::to_string(i));
        ASSERT_TRUE(transaction->seal(signer.get()));
        p2p::NewTransactionMsg m;
        m.transaction = transaction;
        packets.push_back(m.serialized());
    }
    const auto genesis = node->blockchain->getLedger()->getHighestBlocks().front();
    Blockheader header(genesis->getHeight() + 1, genesis->getIndex() + 1,
                       network.keys[0]->getPublicKey());
    header.setParentHash(genesis->header->getHash());
    header.setTimestamp(genesis->header->getTimestamp() + 1);
    header.setExtraData("0x" + std::string(64, '0'));
    auto block = std::make_shared<Block>(header);
    ASSERT_TRUE(block->seal(network.keys[0].get()));
    p2p::NewBlockMsg blockMessage;
    blockMessage.block = block;

    for (auto& packet : packets) session->send(std::move(packet));
    session->send(blockMessage.serialized());

    const Pool<Transaction>& pool = *node->blockchain->getTxPool();
    size_t pooledWhenStored = 0;
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            pooledWhenStored = pool.size();
            return node->blockchain->getLedger()->getBlock(block->header->getHash()) != nullptr;
        },
        60s, 1ms));
    // Had the block waited for its turn behind the transactions, the loop
    // would have checked all but the last queue's worth of them first.
    EXPECT_LT(pooledWhenStored, sent - queued);
}

}  // namespace
}  // namespace dev::core::test
