#include "rpc/rpc_message.h"

#include <limits>
#include <memory>
#include <utility>

#include "chain/json_form.h"

namespace dev::rpc {

const RpcResponseError PARSE_ERROR{"-32700", "Parse error"};
const RpcResponseError INVALID_REQUEST{"-32600", "Invalid request"};
const RpcResponseError METHOD_NOT_FOUND{"-32601", "Method not found"};
const RpcResponseError INVALID_PARAMS{"-32602", "Invalid params"};
const RpcResponseError INTERNAL_ERROR{"-32603", "Internal error"};

namespace {

// The reader's defaults (trailing commas, any root, byte-order mark skipped,
// text after the value ignored, depth limit 1000) with comments dropped.
std::unique_ptr<Json::CharReader> makeReader() {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 1000;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

void setError(RpcRequest& request, const RpcResponseError& error) {
    request.jsonrpc = error.code;
    request.method = error.message;
}

}  // namespace

Json::Value RpcResponseError::toJson() const {
    Json::Value out(Json::objectValue);
    out["code"] = code;
    out["message"] = message;
    return out;
}

RpcRequest::RpcRequest(const std::string& body) {
    // The body is taken as NUL-terminated text.
    const std::size_t end = body.find('\0');
    const char* begin = body.data();
    const char* stop = begin + (end == std::string::npos ? body.size() : end);

    Json::Value parsedRoot;
    bool parsed = false;
    try {
        std::string errors;
        parsed = makeReader()->parse(begin, stop, &parsedRoot, &errors);
    } catch (const std::exception&) {
        // The reader throws when the depth limit is passed.
        parsed = false;
    }
    if (!parsed) {
        setError(*this, PARSE_ERROR);
        return;
    }

    // Read through a const reference so that looking at a member never adds it.
    const Json::Value& root = parsedRoot;
    const bool isObject = root.isObject();
    const Json::Value null;
    const Json::Value& idValue = isObject ? root["id"] : null;
    // isInt() holds for integral numbers that fit 32 bits, 2.0 included.
    const bool idFits = idValue.isInt();
    const bool valid = isObject && root["jsonrpc"].isString() && root["method"].isString() &&
                       root.isMember("params") && idFits;
    if (!valid) {
        setError(*this, INVALID_REQUEST);
        if (idFits) id = idValue.asInt();
        return;
    }
    jsonrpc = root["jsonrpc"].asString();
    method = root["method"].asString();
    params = root["params"];
    id = idValue.asInt();
}

RpcResponse::RpcResponse(Json::Value result) : result(std::move(result)) {}

RpcResponse::RpcResponse(RpcResponseError error) : error(std::move(error)) {}

std::string joined(const AnswerText& pieces) {
    std::size_t size = 0;
    for (const auto& piece : pieces) size += piece->size();
    std::string out;
    out.reserve(size);
    for (const auto& piece : pieces) out += *piece;
    return out;
}

Json::Value RpcResponse::toJson() const {
    Json::Value out(Json::objectValue);
    out["jsonrpc"] = jsonrpc;
    out["id"] = id;
    if (isError()) {
        out["error"] = error.toJson();
    } else if (!resultText.empty()) {
        const std::string text = joined(resultText);
        Json::CharReaderBuilder builder;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(text.data(), text.data() + text.size(), &out["result"], nullptr);
    } else {
        out["result"] = result;
    }
    return out;
}

std::string RpcResponse::toJsonString() const {
    return joined(toJsonPieces());
}

AnswerText RpcResponse::toJsonPieces() const {
    // Members in byte order of their keys: "error" or "id", "jsonrpc", "result".
    // The result is written in place, never copied into an envelope value.
    std::string out = "{";
    if (isError()) {
        out += "\"error\":";
        core::appendCompactJson(error.toJson(), out);
        out += ',';
    }
    out += "\"id\":" + std::to_string(id) + ",\"jsonrpc\":";
    core::appendCompactJson(Json::Value(jsonrpc), out);
    if (isError() || resultText.empty()) {
        if (!isError()) {
            out += ",\"result\":";
            core::appendCompactJson(result, out);
        }
        out += "}\n";
        return {std::make_shared<const std::string>(std::move(out))};
    }
    out += ",\"result\":";
    static const SharedText end = std::make_shared<const std::string>("}\n");
    AnswerText pieces;
    pieces.reserve(resultText.size() + 2);
    pieces.push_back(std::make_shared<const std::string>(std::move(out)));
    pieces.insert(pieces.end(), resultText.begin(), resultText.end());
    pieces.push_back(end);
    return pieces;
}

}  // namespace dev::rpc
