#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dev::rpc {

// An error as a client sees it. Codes are text, not numbers.
struct RpcResponseError {
    std::string code;
    std::string message;

    // {"code": code, "message": message}
    Json::Value toJson() const;
};

extern const RpcResponseError PARSE_ERROR;       // "-32700": the body is not JSON
extern const RpcResponseError INVALID_REQUEST;   // "-32600": JSON, but not a request
extern const RpcResponseError METHOD_NOT_FOUND;  // "-32601": unknown namespace or method
extern const RpcResponseError INVALID_PARAMS;    // "-32602": params do not fit the method
extern const RpcResponseError INTERNAL_ERROR;    // "-32603": a method failed unexpectedly

// One request read from a body. When the body is not a usable request,
// `jsonrpc` holds the error's code and `method` its message; every error code
// starts with '-', and usable() tests exactly that character.
struct RpcRequest {
    std::string jsonrpc;
    std::string method;
    Json::Value params;  // any type; null by default
    int32_t id = 0;

    RpcRequest() = default;
    // Reads the body up to its first NUL byte. Never throws: bad input becomes
    // PARSE_ERROR (id 0) or INVALID_REQUEST (with the request's id when it has
    // a usable one). Nesting deeper than 1000 levels is a parse error.
    explicit RpcRequest(const std::string& body);

    bool usable() const { return jsonrpc.empty() || jsonrpc[0] != '-'; }
};

// Written JSON text that answers share instead of copying (a block's form,
// built once for many clients). Never changed once made.
using SharedText = std::shared_ptr<const std::string>;
// An answer's text in pieces, to be sent one after the other.
using AnswerText = std::vector<SharedText>;

// The pieces as one text.
std::string joined(const AnswerText& pieces);

// One answer: a result, or an error when error.code is not empty. Neither
// constructor sets the id; the caller copies it from the request.
struct RpcResponse {
    std::string jsonrpc = "2.0";
    Json::Value result;
    // When not empty, the result as compact JSON text in pieces, written in
    // place of `result` (which then stays null).
    AnswerText resultText;
    RpcResponseError error;
    int32_t id = 0;

    RpcResponse() = default;
    explicit RpcResponse(Json::Value result);
    explicit RpcResponse(RpcResponseError error);

    bool isError() const { return !error.code.empty(); }

    // {"id", "jsonrpc", and "error" or "result" (never both)}.
    Json::Value toJson() const;
    // toJson() written compactly on one line, keys in byte order, then "\n".
    // Writes the result in place, without copying it into an envelope.
    std::string toJsonString() const;
    // The same text in pieces: the pieces of resultText are shared, not
    // copied.
    AnswerText toJsonPieces() const;
};

}  // namespace dev::rpc
