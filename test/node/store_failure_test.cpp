// A node whose store refuses writes (a full disk, say) in a network of
// nodes in one process: it stops only itself and takes up its work once
// the store takes writes again.

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "node/rpc_node.h"
#include "node_fixture.h"
#include "rpc/oru.h"
#include "test/support/failing_store.h"
#include "test/support/log_capture.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

uint64_t height(const Client& node) {
    return node.blockchain->getLedger()->ledgerHeight();
}

// The chain a node follows, height to hash, walked back from its head.
using Chain = std::map<uint64_t, std::string>;
Chain chainOf(const Client& node) {
    Chain chain;
    const Ledger& ledger = *node.blockchain->getLedger();
    for (auto block = ledger.headBlock(); block;
         block = ledger.getBlock(block->header->getParentHash())) {
        chain[block->getHeight()] = block->header->getHash().toString(false);
        if (block->getHeight() <= 1) break;
    }
    return chain;
}

Json::Value submission() {
    Json::Value params(Json::objectValue);
    params["data"] = "5c";
    return params;
}

TEST(StoreFailure, StopsOnlyThatNodeWhichResumesByItself) {
    TestNetwork network(3, 3, 1, 3);
    for (int i = 0; i < 3; ++i) network.build(i);
    Client& broken = *network.nodes[2];
    FailingStore* store = FailingStore::around(*broken.blockchain->getLedger());
    for (auto& node : network.nodes) node->start_network(false);
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            for (const auto& node : network.nodes)
                if (height(*node) < 3) return false;
            return true;
        },
        30s));
    rpc::OruV1 oru(std::make_shared<RpcNode>(network.nodes[2]));
    dev::test::LogCapture log;

    store->full = true;
    ASSERT_TRUE(
        dev::test::eventually([&] { return !broken.blockchain->getLedger()->writable(); }, 20s));
    const uint64_t stuck = height(broken);

    // The others seal on, in the same process.
    EXPECT_TRUE(dev::test::eventually([&] { return height(*network.nodes[0]) >= stuck + 4; }, 30s))
        << "sealer at " << height(*network.nodes[0]) << ", stopped node at " << stuck;
    EXPECT_EQ(height(broken), stuck);
    // The stopped node says why, once, takes no transaction, serves reads and
    // does not claim to follow the chain.
    const std::string port = std::to_string(network.ports[2]);
    EXPECT_EQ(log.count(google::GLOG_ERROR, port + " Error writing to blockchain database"), 1u);
    const rpc::RpcResponse refused = oru.call("sendTransaction", submission());
    EXPECT_EQ(refused.error.code, "-32001");
    Json::Value at(Json::arrayValue);
    at.append(Json::UInt64(stuck));
    const rpc::RpcResponse read = oru.call("getBlocksByHeight", at);
    EXPECT_FALSE(read.isError());
    EXPECT_FALSE(read.resultText.empty()) << "no block at height " << stuck;
    EXPECT_EQ(oru.call("syncing", Json::Value(Json::arrayValue)).result["status"].asString(),
              "unsynced");

    // Space comes back: within a retry it writes again and catches up.
    store->full = false;
    EXPECT_TRUE(dev::test::eventually([&] { return broken.blockchain->getLedger()->writable(); },
                                      Ledger::c_writeRetry + 5s));
    EXPECT_TRUE(dev::test::eventually(
        [&] {
            return height(broken) + 1 >= height(*network.nodes[0]) && height(broken) > stuck + 3;
        },
        30s))
        << "resumed node at " << height(broken) << ", sealer at " << height(*network.nodes[0]);
    EXPECT_GE(log.count(google::GLOG_INFO, port + " Blockchain database"), 1u);
    EXPECT_FALSE(oru.call("sendTransaction", submission()).isError());

    // Below the top two, it follows the chain the others follow.
    const auto own = chainOf(broken);
    const auto theirs = chainOf(*network.nodes[0]);
    ASSERT_GE(own.size(), 3u);
    ASSERT_GE(theirs.size(), 3u);
    const uint64_t below =
        std::min(std::prev(own.end(), 2)->first, std::prev(theirs.end(), 2)->first);
    EXPECT_EQ(Chain(own.begin(), own.lower_bound(below)),
              Chain(theirs.begin(), theirs.lower_bound(below)));
}

}  // namespace
}  // namespace dev::core::test
