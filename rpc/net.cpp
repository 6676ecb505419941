/*
 * Serves the one "net" method, listening, by reading ports from the shared node; any throw from
 * the node becomes INTERNAL_ERROR.
 */
#include "rpc/net.h"

#include <utility>

namespace dev::rpc {

NetV1::NetV1(std::shared_ptr<NetNodeFace> node) : m_node(std::move(node)) {}

RpcResponse NetV1::call(std::string method, Json::Value params) {
    if (method != "listening") return RpcResponse(METHOD_NOT_FOUND);
    try {
        return listening(params);
    } catch (...) {
        // The node gone: never past this call.
        return RpcResponse(INTERNAL_ERROR);
    }
}

RpcResponse NetV1::listening(const Json::Value&) {
    Json::Value result(Json::objectValue);
    result["TCP"] = m_node->tcpPort();
    result["UDP"] = m_node->udpPort();
    // When HTTP is off, the two HTTP members are left out entirely rather than set to null.
    if (m_node->httpEnabled()) {
        result["HTTP Addr"] = m_node->httpAddress();
        result["HTTP Port"] = m_node->httpPort();
    }
    return RpcResponse(result);
}

}  // namespace dev::rpc
