/*
 * Turns one request body into its answer. answerText reads the body and lets handleCall route a
 * usable request to the oru or net method object by the text before the first '_'. It then copies
 * the request's id into the response and writes it as shared pieces, which answer joins.
 */
#include "rpc/rpc_api.h"

#include <exception>
#include <utility>

namespace dev::rpc {

RpcApi::RpcApi(std::unique_ptr<OruFace> oru, std::unique_ptr<NetFace> net)
    : m_oru(std::move(oru)), m_net(std::move(net)) {}

RpcResponse RpcApi::handleCall(const RpcRequest& request) {
    // For "oru_getBlock", split is 3, giving namespace "oru" and name "getBlock".
    const std::size_t split = request.method.find('_');
    if (split == std::string::npos) return RpcResponse(METHOD_NOT_FOUND);
    const std::string space = request.method.substr(0, split);
    std::string name = request.method.substr(split + 1);

    BaseApi* target = nullptr;
    if (space == "oru") {
        target = m_oru.get();
    } else if (space == "net") {
        target = m_net.get();
    }
    if (target == nullptr) return RpcResponse(METHOD_NOT_FOUND);
    try {
        return target->call(std::move(name), request.params);
    } catch (const std::exception&) {
        return RpcResponse(INTERNAL_ERROR);
    } catch (...) {
        return RpcResponse(INTERNAL_ERROR);
    }
}

std::string RpcApi::answer(const std::string& body) {
    return joined(answerText(body));
}

AnswerText RpcApi::answerText(const std::string& body) {
    const RpcRequest request(body);
    // An unusable request holds its error's code and message in jsonrpc and method.
    RpcResponse response = request.usable()
                               ? handleCall(request)
                               : RpcResponse(RpcResponseError{request.jsonrpc, request.method});
    response.id = request.id;
    try {
        return response.toJsonPieces();
    } catch (const std::exception&) {
        // If writing fails, the answer becomes INTERNAL_ERROR, keeping the request's id.
        RpcResponse failed(INTERNAL_ERROR);
        failed.id = request.id;
        return failed.toJsonPieces();
    }
}

}  // namespace dev::rpc
