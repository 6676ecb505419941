#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/punish.h"
#include "node_fixture.h"

namespace dev::core::test {
namespace {

using BlockPtr = std::shared_ptr<Block>;

// A sealed block on `parent` at `height`, proposed by `signer`.
BlockPtr makeBlock(crypto::KeyFace* signer, const BlockPtr& parent, uint64_t height,
                   uint64_t timestamp, const utils::bytes<32>* parentHash = nullptr) {
    Blockheader header(height, parent->getIndex() + 1, signer->getPublicKey());
    header.setParentHash(parentHash ? *parentHash : parent->header->getHash());
    header.setTimestamp(timestamp);
    header.setExtraData("0x" + std::string(64, '0'));
    auto block = std::make_shared<Block>(header);
    block->seal(signer);
    return block;
}

void push(p2p::NewBlockQueue& channel, const BlockPtr& block) {
    ASSERT_EQ(channel.push({nullptr, block}), boost::fibers::channel_op_status::success);
}

// One running node (member 1) whose chain's only sealer is member 0, which
// does not run: its blocks are made by hand, for slots that passed a minute
// ago (a block whose slot has not begun is not taken).
class IdleNode : public ::testing::Test {
protected:
    IdleNode() : network(2, 1, 1, 0) {
        network.genesis.meta.timestamp -= 60;
        node = network.start(1);
    }
    crypto::KeyFace* sealer() { return network.keys[0].get(); }
    crypto::KeyFace* own() { return network.keys[1].get(); }
    BlockPtr genesis() { return node->blockchain->getLedger()->getHighestBlocks().front(); }

    TestNetwork network;
    std::shared_ptr<Client> node;
};

TEST_F(IdleNode, DoubleProposalAtOneHeightBuildsThePunishment) {
    const BlockPtr parent = genesis();
    const uint64_t height = parent->getHeight() + 1;
    const BlockPtr first = makeBlock(sealer(), parent, height, parent->header->getTimestamp() + 1);
    const BlockPtr second = makeBlock(sealer(), parent, height, parent->header->getTimestamp() + 2);
    ASSERT_NE(first->header->getHash(), second->header->getHash());

    push(node->newBlock, first);
    push(node->newBlock, first);  // refused, but alone at its height
    push(node->newBlock, second);
    // The loop has handled the repeated first block once it takes the next.
    EXPECT_EQ(node->blockchain->getPunishPool()->size(), 0u);
    push(node->newBlock, second);  // refused with two blocks at the height

    Pool<Punish>* pool = node->blockchain->getPunishPool();
    ASSERT_TRUE(dev::test::eventually([&] { return pool->size() == 1; }, std::chrono::seconds(5)));
    ASSERT_EQ(node->blockchain->getLedger()->getBlock(height).size(), 2u);
    const auto punishment = pool->popALlItems().front();
    const EvidenceList expected{{first->header->getHash(), first->getSignature()},
                                {second->header->getHash(), second->getSignature()}};
    EXPECT_EQ(punishment->getEvidence(), expected);
    EXPECT_EQ(punishment->getHeight(), height);
    EXPECT_EQ(punishment->getSuspectPublicKey(), sealer()->getPublicKey());
    EXPECT_EQ(punishment->publicKey, own()->getPublicKey());
    EXPECT_TRUE(punishment->verifySeal(own()));
}

TEST_F(IdleNode, PeerPunishmentNeedsTwoBlocksSignedByTheSuspect) {
    crypto::KeyFace* suspect = sealer();
    const auto other = dev::test::randomKey();
    const utils::bytes<32> hashA(std::string(64, 'a'));
    const utils::bytes<32> hashB(std::string(64, 'b'));
    auto make = [&](const utils::bytes<32>& a, crypto::KeyFace* signerA, const utils::bytes<32>& b,
                    crypto::KeyFace* signerB, crypto::KeyFace* accused) {
        auto p = std::make_shared<Punish>(a, signerA->sign(a), b, signerB->sign(b));
        p->setHeight(2);
        p->setSuspectPublicKey(accused->getPublicKey());
        p->seal(own());
        return p;
    };
    struct Case {
        const char* what;
        std::shared_ptr<Punish> punishment;
    };
    auto single = make(hashA, suspect, hashB, suspect, suspect);
    single->setEvidence({single->getEvidence().front()});
    single->seal(own());
    const std::vector<Case> refused{
        {"the same block twice", make(hashA, suspect, hashA, suspect, suspect)},
        {"one block signed by another key", make(hashA, suspect, hashB, other.get(), suspect)},
        {"blocks signed by someone else than the suspect",
         make(hashA, suspect, hashB, suspect, own())},
        {"a single piece of evidence", single},
    };
    for (const auto& c : refused)
        ASSERT_EQ(node->punish.push({nullptr, c.punishment}),
                  boost::fibers::channel_op_status::success)
            << c.what;
    const auto sound = make(hashA, suspect, hashB, suspect, suspect);
    ASSERT_EQ(node->punish.push({nullptr, sound}), boost::fibers::channel_op_status::success);

    Pool<Punish>* pool = node->blockchain->getPunishPool();
    ASSERT_TRUE(dev::test::eventually([&] { return pool->size() >= 1; }, std::chrono::seconds(5)));
    const auto held = pool->popALlItems();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front()->hash, sound->hash);
}

// Nobody answers a sync round: that proves nothing, so the node asks again
// and stays behind rather than taking itself for in sync.
TEST_F(IdleNode, SyncRoundWithoutAnswerLeavesTheNodeBehind) {
    const BlockPtr parent = genesis();
    const utils::bytes<32> unknown(std::string(64, 'c'));
    // A block whose parent the node lacks starts a round; nobody answers.
    const BlockPtr orphan = makeBlock(sealer(), parent, parent->getHeight() + 4,
                                      parent->header->getTimestamp() + 4, &unknown);
    push(node->newBlock, orphan);
    EXPECT_TRUE(dev::test::eventually(
        [&] { return node->syncStatus.load() == SyncStatus::Syncing; }, std::chrono::seconds(2)));
    bool synced = false;
    EXPECT_TRUE(dev::test::eventually(
        [&] {
            const int state = node->syncStatus.load();
            synced = synced || state == SyncStatus::Synced;
            return state == SyncStatus::Unsynced;
        },
        std::chrono::seconds(10)));
    EXPECT_FALSE(synced);
}

}  // namespace
}  // namespace dev::core::test
