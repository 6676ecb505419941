#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "rpc/base_api.h"
#include "rpc/net_node_face.h"

namespace dev::rpc {

// The "net" namespace.
class NetFace : public BaseApi {
public:
    // The node's ports: {"HTTP Addr", "HTTP Port" (when HTTP is on), "TCP",
    // "UDP"}. The parameters are ignored.
    virtual RpcResponse listening(const Json::Value& params) = 0;
};

// Threads: called from the HTTP worker only; keeps no state of its own.
class NetV1 : public NetFace {
public:
    explicit NetV1(std::shared_ptr<NetNodeFace> node);

    // "listening"; any other name answers METHOD_NOT_FOUND.
    RpcResponse call(std::string method, Json::Value params) override;
    RpcResponse listening(const Json::Value& params) override;

private:
    std::shared_ptr<NetNodeFace> m_node;
};

}  // namespace dev::rpc
