#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rpc/http_connection.h"
#include "rpc/rpc_api.h"

namespace dev::rpc {

// The node's JSON-RPC endpoint over plain HTTP on one address and port.
//
// start_hv() opens the listening socket and starts one worker thread, owned
// by the server, that runs an I/O context of its own: every connection is
// served by that one event loop, so requests are answered strictly one at a
// time, while an idle or slow connection only costs a pending read. A
// connection that has sent nothing of a request is closed after
// HttpLimits::idleTimeout, one with an unfinished request after
// HttpLimits::timeout. At the cap a new connection is admitted by closing
// the one idle longest; answers waiting to be written are bounded in total
// by HttpLimits::answerMemory, the slowest readers dropped past it.
//
// The destructor stops the loop and joins the worker; a request still being
// answered (a submitted transaction waiting for the node's transaction loop)
// is finished first, so close the node's channels before or while
// destroying the server, never after.
//
// Threads: construct, start_hv() and destroy from one thread (the node's);
// boundPort() from any thread after start_hv() returned.
class RpcServer {
public:
    RpcServer(std::unique_ptr<RpcApi> api, std::string address, uint16_t port,
              HttpLimits limits = {});
    ~RpcServer();

    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;

    // Starts serving without blocking, logs "RPC server listening on
    // http://address:port" and returns an empty text; when it cannot listen,
    // logs nothing, serves nothing and returns why (the system's reason, such
    // as "Address already in use"), for the caller to report. Call once.
    [[nodiscard]] std::string start_hv() const;

    // The port actually listened on (useful with port 0); 0 when not serving.
    uint16_t boundPort() const;

private:
    class Worker;

    std::string m_address;
    uint16_t m_port;
    std::unique_ptr<RpcApi> m_api;
    std::unique_ptr<Worker> m_worker;
};

}  // namespace dev::rpc
