#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "rpc/base_api.h"
#include "rpc/oru_node_face.h"

namespace dev::rpc {

// The "oru" namespace: chain reads, the sync state, the version banner and
// transaction submission. Each method takes the request's params and answers
// a result, INVALID_PARAMS when they do not fit, or null for what the ledger
// does not hold.
class OruFace : public BaseApi {
public:
    virtual RpcResponse version(const Json::Value& params) = 0;
    virtual RpcResponse syncing(const Json::Value& params) = 0;
    virtual RpcResponse sendTransaction(const Json::Value& params) = 0;
    virtual RpcResponse getBlocksByHeight(const Json::Value& params) = 0;
    virtual RpcResponse getBlocksByIndex(const Json::Value& params) = 0;
    virtual RpcResponse getBlockByHash(const Json::Value& params) = 0;
    virtual RpcResponse getBlockTransactionCountByHash(const Json::Value& params) = 0;
    virtual RpcResponse getBlockVoteCountByHash(const Json::Value& params) = 0;
    virtual RpcResponse getBlockPunishCountByHash(const Json::Value& params) = 0;
    virtual RpcResponse getTransactionByBlockHashAndIndex(const Json::Value& params) = 0;
    virtual RpcResponse getVoteByBlockHashAndIndex(const Json::Value& params) = 0;
    virtual RpcResponse getPunishByBlockHashAndIndex(const Json::Value& params) = 0;
};

}  // namespace dev::rpc
