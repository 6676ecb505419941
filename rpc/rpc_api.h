#pragma once

#include <memory>
#include <string>

#include "rpc/net.h"
#include "rpc/oru.h"
#include "rpc/rpc_message.h"

namespace dev::rpc {

// API versions offered; V1 selects OruV1 and NetV1.
enum class ApiVersion : int { V1 = 0 };

// Routes a request to the method object of its namespace: the method name is
// split at its first '_' into namespace ("oru" or "net", exact and
// case-sensitive) and method name. Keeps no state between requests.
//
// Threads: called from the HTTP worker only, one request at a time.
class RpcApi {
public:
    RpcApi(std::unique_ptr<OruFace> oru, std::unique_ptr<NetFace> net);

    // The answer to a usable request; never throws (anything a method object
    // lets escape becomes INTERNAL_ERROR). The id is left to the caller.
    RpcResponse handleCall(const RpcRequest& request);

    // The whole answer text to one request body: read, dispatch or turn into
    // its error answer, id copied from the request, one line plus "\n".
    std::string answer(const std::string& body);
    // The same answer in pieces, large results shared rather than copied.
    AnswerText answerText(const std::string& body);

private:
    std::unique_ptr<OruFace> m_oru;
    std::unique_ptr<NetFace> m_net;
};

}  // namespace dev::rpc
