/*
 * Stands in for a node behind the RPC endpoint in benchmarks: BenchNode answers both node-face
 * interfaces from one random key and one stored block record. makeApi wires a shared BenchNode
 * into an RpcApi through OruV1 and NetV1. Call storeFullBlock before timing block reads, since
 * until then every block lookup comes back empty. startServing turns a listen failure into an
 * exception.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/transaction.h"
#include "crypto/gkey.h"
#include "rpc/net.h"
#include "rpc/net_node_face.h"
#include "rpc/oru.h"
#include "rpc/oru_node_face.h"
#include "rpc/rpc_api.h"
#include "rpc/server.h"

namespace dev::bench {

// The transactions of a full block, as the node's block limit allows.
constexpr int kFullBlockTransactions = 8192;

// A node whose ledger holds blocks as stored records (each read parses the
// record anew, as the ledger does) and whose transaction channel takes
// everything at once.
class BenchNode : public rpc::OruNodeFace, public rpc::NetNodeFace {
public:
    BenchNode() : m_key(crypto::newKey()) {
        // A key that fails random initialisation would make every seal meaningless, so
        // construction aborts instead.
        if (!m_key->randomInit()) throw std::runtime_error("key generation failed");
    }

    int syncStatus() const override { return 0; }
    uint64_t ledgerHeight() const override { return 2; }
    std::vector<std::shared_ptr<core::Block>> blocksByHeight(uint64_t height) const override {
        std::vector<std::shared_ptr<core::Block>> found;
        // Only height 2 holds a block, matching ledgerHeight; any other height, or a call before
        // storeFullBlock, yields an empty list.
        if (height == 2 && !m_record.empty())
            found.push_back(std::make_shared<core::Block>(m_record));
        return found;
    }
    std::vector<std::shared_ptr<core::Block>> blocksByIndex(uint64_t index) const override {
        // Index and height coincide here, so index 2 also finds the stored block.
        return blocksByHeight(index);
    }
    std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>&) const override {
        return nullptr;
    }
    crypto::KeyFace* key() const override { return m_key.get(); }
    Submission submitTransaction(std::shared_ptr<core::Transaction> transaction) override {
        // DoNotOptimize keeps the submitted transaction observable so the path that builds it is
        // still timed; every submission is accepted.
        benchmark::DoNotOptimize(transaction);
        return Submission::Accepted;
    }
    uint16_t tcpPort() const override { return 30303; }
    uint16_t udpPort() const override { return 30303; }
    bool httpEnabled() const override { return true; }
    std::string httpAddress() const override { return "127.0.0.1"; }
    uint16_t httpPort() const override { return 0; }

    // Stores a block of height 2 holding kFullBlockTransactions sealed transactions.
    void storeFullBlock() {
        core::Blockheader header(2, 2, m_key->getPublicKey());
        auto block = std::make_shared<core::Block>(header);
        core::Transactions transactions;
        for (int i = 0; i < kFullBlockTransactions; ++i) {
            auto tx = std::make_shared<core::Transaction>();
            tx->data = utils::bytes<64>(std::to_string(i));
            tx->seal(m_key.get());
            transactions.push_back(tx);
        }
        block->setTransactions(transactions);
        // Sealing after setTransactions lets the block's seal cover the full transaction list.
        block->seal(m_key.get());
        std::string record;
        block->toProto(true)->SerializeToString(&record);
        m_record = record;
    }

private:
    std::unique_ptr<crypto::KeyFace> m_key;
    std::string m_record;
};

inline std::unique_ptr<rpc::RpcApi> makeApi(const std::shared_ptr<BenchNode>& node) {
    return std::make_unique<rpc::RpcApi>(std::make_unique<rpc::OruV1>(node),
                                         std::make_unique<rpc::NetV1>(node));
}

// Starts the endpoint: without it a benchmark would measure nothing.
inline void startServing(const rpc::RpcServer& server) {
    // An empty string from start_hv means the server is listening; any other text is the failure,
    // carried into the exception message.
    const std::string failure = server.start_hv();
    if (!failure.empty()) throw std::runtime_error("the endpoint cannot listen: " + failure);
}

}  // namespace dev::bench
