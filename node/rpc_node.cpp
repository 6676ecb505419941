#include "node/rpc_node.h"

#include <stdexcept>

#include "node/client.h"
#include "rpc/net.h"
#include "rpc/oru.h"

namespace dev::core {

std::shared_ptr<Client> RpcNode::node() const {
    auto node = m_node.lock();
    if (!node) throw std::runtime_error("the node is gone");
    return node;
}

int RpcNode::syncStatus() const {
    const auto client = node();
    // A node that cannot store blocks does not follow the chain, whatever
    // its synchroniser last said.
    if (!client->blockchain->getLedger()->writable()) return SyncStatus::Unsynced;
    return client->syncStatus.load();
}

uint64_t RpcNode::ledgerHeight() const {
    return node()->blockchain->getLedger()->ledgerHeight();
}

std::vector<std::shared_ptr<Block>> RpcNode::blocksByHeight(uint64_t height) const {
    return node()->blockchain->getLedger()->getBlock(height);
}

std::vector<std::shared_ptr<Block>> RpcNode::blocksByIndex(uint64_t index) const {
    return node()->blockchain->getLedger()->getBlockByIndex(index);
}

std::shared_ptr<Block> RpcNode::blockByHash(const utils::bytes<32>& hash) const {
    return node()->blockchain->getLedger()->getBlock(hash);
}

crypto::KeyFace* RpcNode::key() const {
    return node()->key;
}

rpc::OruNodeFace::Submission RpcNode::submitTransaction(std::shared_ptr<Transaction> transaction) {
    // The reference is dropped before the work, so the node is never
    // destroyed on the HTTP worker. The node outlives the work: its stop()
    // stops the RPC server, joining this worker, before anything of the
    // node is released.
    Client* const client = node().get();
    return client->submitTransaction(transaction);
}

uint16_t RpcNode::tcpPort() const {
    return static_cast<uint16_t>(node()->host->tcpPort.load());
}

uint16_t RpcNode::udpPort() const {
    return node()->host->self->udpPort;
}

bool RpcNode::httpEnabled() const {
    return node()->http;
}

std::string RpcNode::httpAddress() const {
    return node()->httpAddr;
}

uint16_t RpcNode::httpPort() const {
    return node()->httpPort;
}

std::unique_ptr<rpc::RpcApi> makeRpcApi(const std::shared_ptr<RpcNode>& node) {
    return std::make_unique<rpc::RpcApi>(std::make_unique<rpc::OruV1>(node),
                                         std::make_unique<rpc::NetV1>(node));
}

}  // namespace dev::core
