#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "node_fixture.h"

namespace dev::core::test {
namespace {

std::set<std::string> hashesAt(const Client& node, uint64_t height) {
    std::set<std::string> hashes;
    for (const auto& block : node.blockchain->getLedger()->getBlock(height))
        hashes.insert(block->header->getHash().toString(false));
    return hashes;
}

uint64_t height(const Client& node) {
    return node.blockchain->getLedger()->ledgerHeight();
}

// Three sealers take turns in one-second slots; a fourth node that starts
// late fetches the chain from them and then follows it.
TEST(TestNetworkRun, LateNodeSynchronisesThenFollows) {
    TestNetwork network(4, 3, 1, 3);
    for (int i = 0; i < 3; ++i) network.start(i);
    const Client& sealer = *network.nodes[0];
    ASSERT_TRUE(
        dev::test::eventually([&] { return height(sealer) >= 5; }, std::chrono::seconds(20)));

    const Client& late = *network.start(3);
    const uint64_t joined = height(sealer);
    ASSERT_TRUE(
        dev::test::eventually([&] { return height(late) >= joined + 3; }, std::chrono::seconds(25)))
        << "late node at " << height(late) << ", sealer at " << height(sealer);
    EXPECT_TRUE(dev::test::eventually([&] { return late.syncStatus.load() == SyncStatus::Synced; },
                                      std::chrono::seconds(5)));

    // From the join on, every node holds the same blocks; before it, each
    // block the late node fetched is one a sealer made (the first slots may
    // fork while the sessions are still being set up).
    const uint64_t top = height(late) - 1;
    for (uint64_t h = 2; h <= top; ++h) {
        std::set<std::string> made;
        for (int i = 0; i < 3; ++i) {
            const auto own = hashesAt(*network.nodes[i], h);
            made.insert(own.begin(), own.end());
            if (h > joined) {
                EXPECT_EQ(hashesAt(late, h), own) << "height " << h << ", sealer " << i;
            }
        }
        for (const auto& hash : hashesAt(late, h))
            EXPECT_EQ(made.count(hash), 1u) << "height " << h;
    }
}

}  // namespace
}  // namespace dev::core::test
