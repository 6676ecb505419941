// A JSON-RPC request body from a client, read and answered by the methods
// over a small in-memory chain: three sealed blocks, each with a
// transaction, a vote and a punishment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "fuzz/fresh_key.h"
#include "fuzz/quiet_log.h"
#include "rpc/net.h"
#include "rpc/oru.h"
#include "rpc/rpc_api.h"

using namespace dev;

namespace {

// Answers the node interface from three blocks built once in the constructor and never changed, so
// every fuzz input is answered against the same chain.
class MemoryChain : public rpc::OruNodeFace {
public:
    MemoryChain() : m_key(freshKey()) {
        // The first block's parent hash is the default bytes<32>; each later block takes the hash
        // of the block sealed before it.
        utils::bytes<32> parent;
        for (uint64_t height = 1; height <= 3; ++height) {
            auto block = std::make_shared<core::Block>(
                core::Blockheader(height, height, m_key->getPublicKey()));
            block->header->setParentHash(parent);

            auto transaction = std::make_shared<core::Transaction>();
            // Each transaction's payload is 64 copies of one letter picked by height, 'b' at
            // height 1 to 'd' at height 3, so the three transactions differ.
            transaction->data = utils::bytes<64>(std::string(64, 'a' + height));
            transaction->seal(m_key.get());
            block->setTransactions({transaction});

            auto vote = std::make_shared<core::Vote>(m_key.get(), "vote");
            block->setVotes({vote});

            // The punishment is built from the transaction's hash and signature, so the
            // transaction must be sealed first.
            auto punish = std::make_shared<core::Punish>(transaction->hash, transaction->signature,
                                                         vote->hash, vote->signature);
            punish->setHeight(height).setSuspectPublicKey(m_key->getPublicKey());
            punish->seal(m_key.get());
            block->setPunishes({punish});

            // Sealing comes after transactions, votes and punishes are set, and the hash is read
            // only after sealing.
            block->seal(m_key.get());
            parent = block->header->getHash();
            m_blocks.push_back(block);
        }
    }

    int syncStatus() const override { return 0; }
    uint64_t ledgerHeight() const override { return m_blocks.size(); }
    // Linear scan over the three blocks; a height with no block gives an empty vector.
    std::vector<std::shared_ptr<core::Block>> blocksByHeight(uint64_t height) const override {
        std::vector<std::shared_ptr<core::Block>> out;
        for (const auto& block : m_blocks)
            if (block->getHeight() == height) out.push_back(block);
        return out;
    }
    std::vector<std::shared_ptr<core::Block>> blocksByIndex(uint64_t index) const override {
        std::vector<std::shared_ptr<core::Block>> out;
        for (const auto& block : m_blocks)
            if (block->getIndex() == index) out.push_back(block);
        return out;
    }
    // Returns null for a hash that no block has.
    std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const override {
        for (const auto& block : m_blocks)
            if (block->header->getHash() == hash) return block;
        return nullptr;
    }
    crypto::KeyFace* key() const override { return m_key.get(); }
    // The node would take it into its pool; here it is checked and dropped.
    Submission submitTransaction(std::shared_ptr<core::Transaction> transaction) override {
        // A null transaction, or one whose seal does not verify under this chain's key, aborts the
        // run as a finding.
        if (!transaction || !transaction->verifySeal(m_key.get())) std::abort();
        return Submission::Accepted;
    }

private:
    std::unique_ptr<crypto::KeyFace> m_key;
    std::vector<std::shared_ptr<core::Block>> m_blocks;
};

class LoopbackNet : public rpc::NetNodeFace {
public:
    // Fixed values, so that network answers never depend on the host.
    uint16_t tcpPort() const override { return 30303; }
    uint16_t udpPort() const override { return 30303; }
    bool httpEnabled() const override { return true; }
    std::string httpAddress() const override { return "127.0.0.1"; }
    uint16_t httpPort() const override { return 8545; }
};

// A function-local static: built on the first call and shared by every input afterwards, so key
// generation and block sealing happen once.
rpc::RpcApi& api() {
    static rpc::RpcApi instance(std::make_unique<rpc::OruV1>(std::make_shared<MemoryChain>()),
                                std::make_unique<rpc::NetV1>(std::make_shared<LoopbackNet>()));
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // api() is also called here so that the chain is built before the first input runs.
    quietLog();
    (void)api();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The body is copied byte for byte, embedded NUL bytes included, since size and not a
    // terminator bounds it.
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string answer = api().answer(body);
    // Every answer is one line.
    if (answer.empty() || answer.back() != '\n' || answer.find('\n') != answer.size() - 1)
        std::abort();
    return 0;
}
