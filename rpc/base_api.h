#pragma once

#include <json/json.h>

#include <string>

#include "rpc/rpc_message.h"

namespace dev::rpc {

// The root of the method objects: one object per namespace. call() answers
// every method name of its namespace, errors included, and throws nothing.
class BaseApi {
public:
    virtual ~BaseApi() = default;
    // Answers `method` (the name after the namespace and its '_').
    virtual RpcResponse call(std::string method, Json::Value params) = 0;
};

}  // namespace dev::rpc
