#pragma once

#include <memory>

#include "rpc/net_node_face.h"
#include "rpc/oru_node_face.h"
#include "rpc/rpc_api.h"

namespace dev::core {

class Client;

// The node as the JSON-RPC methods see it: reads of its sync state, ledger,
// key, ports and HTTP settings, and the hand-over of a submitted
// transaction. Holds only a weak reference, so the RPC server never keeps a
// node alive; every call on a node that is gone throws std::runtime_error,
// which the method objects answer as an internal error.
//
// Threads: called from the HTTP worker; reads only what the node never
// changes after construction, or what says its own thread rules.
class RpcNode : public rpc::OruNodeFace, public rpc::NetNodeFace {
public:
    explicit RpcNode(std::weak_ptr<Client> node) : m_node(std::move(node)) {}

    int syncStatus() const override;
    uint64_t ledgerHeight() const override;
    std::vector<std::shared_ptr<core::Block>> blocksByHeight(uint64_t height) const override;
    std::vector<std::shared_ptr<core::Block>> blocksByIndex(uint64_t index) const override;
    std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const override;
    crypto::KeyFace* key() const override;
    Submission submitTransaction(std::shared_ptr<core::Transaction> transaction) override;

    uint16_t tcpPort() const override;
    uint16_t udpPort() const override;
    bool httpEnabled() const override;
    std::string httpAddress() const override;
    uint16_t httpPort() const override;

private:
    std::shared_ptr<Client> node() const;
    std::weak_ptr<Client> m_node;
};

// The method objects of API version V1 over the node.
std::unique_ptr<rpc::RpcApi> makeRpcApi(const std::shared_ptr<RpcNode>& node);

}  // namespace dev::core
