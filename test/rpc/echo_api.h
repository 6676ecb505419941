/*
 * Test doubles for the two method spaces that RpcApi dispatches to. Each double's call method
 * hands the method name and params straight back through echo, tagged with its space, so a
 * dispatcher test can see which space got the call and what was passed on. Every named per-method
 * override returns an empty RpcResponse, which leaves call as the only path that answers with
 * content. makeEchoApi builds an RpcApi that owns one of each double.
 */
#pragma once

#include <json/json.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "rpc/net.h"
#include "rpc/oru.h"
#include "rpc/rpc_api.h"

namespace dev::rpc::test {

// Answers every call with {"space", "method", "params"} so a test sees what
// the dispatcher handed on; the method name "throw" throws instead.
inline RpcResponse echo(const char* space, const std::string& method, const Json::Value& params) {
    // Lets a dispatcher test check how an exception escaping a method object is turned into an
    // answer.
    if (method == "throw") throw std::runtime_error("thrown by a method object");
    Json::Value result(Json::objectValue);
    result["space"] = space;
    result["method"] = method;
    result["params"] = params;
    return RpcResponse(result);
}

class EchoOru : public OruFace {
public:
    RpcResponse call(std::string method, Json::Value params) override {
        return echo("oru", method, params);
    }
    // The dispatcher is expected to go through call; these overrides only satisfy the interface
    // and answer with a default RpcResponse.
    RpcResponse version(const Json::Value&) override { return {}; }
    RpcResponse syncing(const Json::Value&) override { return {}; }
    RpcResponse sendTransaction(const Json::Value&) override { return {}; }
    RpcResponse getBlocksByHeight(const Json::Value&) override { return {}; }
    RpcResponse getBlocksByIndex(const Json::Value&) override { return {}; }
    RpcResponse getBlockByHash(const Json::Value&) override { return {}; }
    RpcResponse getBlockTransactionCountByHash(const Json::Value&) override { return {}; }
    RpcResponse getBlockVoteCountByHash(const Json::Value&) override { return {}; }
    RpcResponse getBlockPunishCountByHash(const Json::Value&) override { return {}; }
    RpcResponse getTransactionByBlockHashAndIndex(const Json::Value&) override { return {}; }
    RpcResponse getVoteByBlockHashAndIndex(const Json::Value&) override { return {}; }
    RpcResponse getPunishByBlockHashAndIndex(const Json::Value&) override { return {}; }
};

class EchoNet : public NetFace {
public:
    RpcResponse call(std::string method, Json::Value params) override {
        return echo("net", method, params);
    }
    RpcResponse listening(const Json::Value&) override { return {}; }
};

inline std::unique_ptr<RpcApi> makeEchoApi() {
    return std::make_unique<RpcApi>(std::make_unique<EchoOru>(), std::make_unique<EchoNet>());
}

}  // namespace dev::rpc::test
