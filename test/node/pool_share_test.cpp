// Peers that flood a node with transactions of their own, each well signed:
// they keep to their quota, and the node's own clients are still served.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "node/rpc_node.h"
#include "node_fixture.h"
#include "test/support/hostile_peer.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;
using dev::test::HostilePeer;

std::shared_ptr<Transaction> transactionOf(crypto::KeyFace* key, uint32_t serial) {
    auto transaction = std::make_shared<Transaction>();
    std::memcpy(transaction->data.data(), &serial, sizeof serial);
    transaction->data.data()[63] = 0x7f;
    transaction->seal(key);
    return transaction;
}

// Nothing seals (the genesis lies an hour ahead): only the flood and the
// clients fill the pool.
TEST(PoolShare, ClientsKeepTheirShareUnderAPeerFlood) {
    TestNetwork network(1, 1, 1, 3600);
    auto node = network.start(0);
    Pool<Transaction>& pool = *node->blockchain->getTxPool();

    // Two peers, each sending more than the whole pool holds.
    std::vector<std::unique_ptr<HostilePeer>> peers;
    for (int p = 0; p < 2; ++p) {
        peers.push_back(std::make_unique<HostilePeer>(network.ports[0], freePort()));
        ASSERT_TRUE(peers.back()->connected());
    }
    for (uint32_t i = 0; i < pool.capacity() + 8; ++i) {
        for (auto& peer : peers) {
            p2p::NewTransactionMsg packet;
            packet.transaction = transactionOf(peer->key.get(), i);
            ASSERT_TRUE(peer->send(packet));
        }
    }
    // The flood has been taken in once the pool stops growing.
    std::size_t held = 0;
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            const std::size_t now = pool.size();
            const bool settled = now > 0 && now == held;
            held = now;
            return settled;
        },
        60s, 500ms));

    // A quarter of the pool stays for the node's own clients: every one of
    // that many submissions is taken.
    RpcNode face(node);
    std::size_t accepted = 0;
    for (uint32_t i = 0; i < pool.capacity() / 4; ++i)
        accepted += face.submitTransaction(transactionOf(node->key, i)) ==
                    rpc::OruNodeFace::Submission::Accepted;
    EXPECT_EQ(accepted, pool.capacity() / 4);
    EXPECT_LE(pool.size(), pool.capacity());
}

}  // namespace
}  // namespace dev::core::test
