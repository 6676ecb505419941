#pragma once

#include <json/json.h>

#include <memory>
#include <string>

#include "rpc/base_api.h"
#include "rpc/block_answer_cache.h"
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

// Threads: called from the HTTP worker only, one request at a time; keeps no
// state of its own beyond the cache of block answers. sendTransaction waits
// until the node takes the new transaction.
class OruV1 : public OruFace {
public:
    explicit OruV1(std::shared_ptr<OruNodeFace> node);

    // One of the twelve names (exact, case-sensitive); any other answers
    // METHOD_NOT_FOUND. Anything unexpected answers INTERNAL_ERROR.
    RpcResponse call(std::string method, Json::Value params) override;

    // The version banner, one member per "key: value" line.
    RpcResponse version(const Json::Value& params) override;
    // {"currentBlockHeight": ledger height, "status": "synced" | "unsynced" |
    // "syncing" | "unknown"}.
    RpcResponse syncing(const Json::Value& params) override;
    // {"data": text}: seals a transaction of that data with the node key,
    // hands it to the node and answers its "0x" hash; "-32000" when the pool
    // is full, "-32001" while the node's block store cannot be written.
    RpcResponse sendTransaction(const Json::Value& params) override;
    // [height or index, ...]: the JSON forms of the blocks there, or null.
    RpcResponse getBlocksByHeight(const Json::Value& params) override;
    RpcResponse getBlocksByIndex(const Json::Value& params) override;
    // [hash text, ...]: the block's JSON form, or null.
    RpcResponse getBlockByHash(const Json::Value& params) override;
    // [hash text, ...]: "0x" + the item count in hex, or null.
    RpcResponse getBlockTransactionCountByHash(const Json::Value& params) override;
    RpcResponse getBlockVoteCountByHash(const Json::Value& params) override;
    RpcResponse getBlockPunishCountByHash(const Json::Value& params) override;
    // [hash text, position]: the item's JSON form, or null.
    RpcResponse getTransactionByBlockHashAndIndex(const Json::Value& params) override;
    RpcResponse getVoteByBlockHashAndIndex(const Json::Value& params) override;
    RpcResponse getPunishByBlockHashAndIndex(const Json::Value& params) override;

private:
    std::shared_ptr<OruNodeFace> m_node;
    BlockAnswerCache m_blocks;
};

}  // namespace dev::rpc
