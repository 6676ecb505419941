/*
 * An in-memory OruNodeFace for RPC tests. Blocks built by addBlock sit in a public vector in the
 * order they were added, and every query scans that vector, so several blocks sharing a height or
 * index come back in that order. Public flags let a test set the sync state, make
 * submitTransaction refuse in one of several ways, or make every interface call throw as if the
 * node were gone. Accepted transactions are kept in `submitted` for the test to inspect.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "chain/block.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "crypto/gkey.h"
#include "rpc/oru_node_face.h"
#include "test/support/keys.h"

namespace dev::rpc::test {

// A node as the chain methods see it, over a few blocks held in memory in
// storage order; submitted transactions are collected.
class MemoryChain : public OruNodeFace {
public:
    // Each chain draws its own random key. Transactions, votes, punishments and blocks are all
    // sealed with it, and key() hands it out, so every signature checks against one public key.
    MemoryChain() : m_key(dev::test::randomKey()) {}

    int syncStatus() const override {
        check();
        return sync;
    }
    // Takes the largest height over all blocks, not the height of the last one added; with no
    // blocks the result is 0.
    uint64_t ledgerHeight() const override {
        check();
        uint64_t height = 0;
        for (const auto& block : blocks) height = std::max(height, block->getHeight());
        return height;
    }
    // Several blocks (siblings) can share a height, so this returns every match; an empty vector
    // means none.
    std::vector<std::shared_ptr<core::Block>> blocksByHeight(uint64_t height) const override {
        check();
        std::vector<std::shared_ptr<core::Block>> found;
        for (const auto& block : blocks) {
            if (block->getHeight() == height) found.push_back(block);
        }
        return found;
    }
    std::vector<std::shared_ptr<core::Block>> blocksByIndex(uint64_t index) const override {
        check();
        std::vector<std::shared_ptr<core::Block>> found;
        for (const auto& block : blocks) {
            if (block->getIndex() == index) found.push_back(block);
        }
        return found;
    }
    // Returns the first block whose header hash matches, or nullptr when none does.
    std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const override {
        check();
        for (const auto& block : blocks) {
            if (block->header->getHash() == hash) return block;
        }
        return nullptr;
    }
    crypto::KeyFace* key() const override {
        check();
        return m_key.get();
    }
    // Failure flags are checked in a fixed order, so when several are set the first one wins. For
    // example, with unwritable and full both set the answer is StoreUnwritable. Sealed is returned
    // without keeping the transaction; only when every flag is clear is it stored and Accepted
    // returned.
    Submission submitTransaction(std::shared_ptr<core::Transaction> transaction) override {
        check();
        if (unwritable) return Submission::StoreUnwritable;
        if (journalUnwritable) return Submission::JournalUnwritable;
        if (closed) return Submission::Refused;
        if (full) return Submission::PoolFull;
        if (sealed) return Submission::Sealed;
        submitted.push_back(std::move(transaction));
        return Submission::Accepted;
    }

    // Appends a sealed block with `transactions` transactions, `votes` votes
    // and `punishes` punishments on top of the last block.
    std::shared_ptr<core::Block> addBlock(uint64_t height, uint64_t index, int transactions = 0,
                                          int votes = 0, int punishes = 0) {
        // The parent is the last block added, whatever its height, so a second block at the same
        // height gets that first block as its parent. The very first block gets no parent hash.
        core::Blockheader header(height, index, m_key->getPublicKey());
        if (!blocks.empty()) header.setParentHash(blocks.back()->header->getHash());
        auto block = std::make_shared<core::Block>(header);
        core::Transactions txs;
        for (int i = 0; i < transactions; ++i) {
            auto tx = std::make_shared<core::Transaction>();
            // The data is numbered from 1, so the transactions within one block carry different
            // data.
            tx->data = utils::bytes<64>(std::to_string(i + 1));
            tx->seal(m_key.get());
            txs.push_back(tx);
        }
        core::Votes vs;
        for (int i = 0; i < votes; ++i) vs.push_back(std::make_shared<core::Vote>(m_key.get(), ""));
        core::Punishes ps;
        for (int i = 0; i < punishes; ++i) {
            // Punishments have fixed contents apart from the height and the suspect key, which is
            // this chain's own key.
            auto punish =
                std::make_shared<core::Punish>(utils::bytes<32>("aa"), utils::bytes<64>(),
                                               utils::bytes<32>("bb"), utils::bytes<64>());
            punish->setHeight(height).setSuspectPublicKey(m_key->getPublicKey());
            punish->seal(m_key.get());
            ps.push_back(punish);
        }
        block->setTransactions(txs);
        block->setVotes(vs);
        block->setPunishes(ps);
        block->seal(m_key.get());
        blocks.push_back(block);
        return block;
    }

    std::vector<std::shared_ptr<core::Block>> blocks;
    std::vector<std::shared_ptr<core::Transaction>> submitted;
    int sync = 0;
    bool closed = false;             // the node takes no more transactions
    bool full = false;               // the node's pool is full
    bool unwritable = false;         // the node's block store cannot be written
    bool journalUnwritable = false;  // the node's transaction journal cannot be written
    bool sealed = false;             // the node's chain holds every submission already
    bool gone = false;               // the node no longer exists

private:
    // Every OruNodeFace method starts with this check, so setting gone makes each of them throw.
    void check() const {
        if (gone) throw std::runtime_error("node gone");
    }

    std::unique_ptr<crypto::KeyFace> m_key;
};

}  // namespace dev::rpc::test
