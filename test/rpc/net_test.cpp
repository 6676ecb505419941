/*
 * Drives NetV1's net_listening through a full RpcApi, with FakePorts standing in for the node, and
 * compares whole answer lines byte for byte. The test covers params being ignored, the HTTP fields
 * dropping out when HTTP is off, exact matching of the method name, and a throwing node turned
 * into an internal error.
 */
#include "rpc/net.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "rpc/rpc_api.h"
#include "test/rpc/echo_api.h"

namespace dev::rpc {
namespace {

// Only tcpPort checks gone, so a gone node shows up as soon as net_listening asks for that port.
struct FakePorts : NetNodeFace {
    bool http = true;
    bool gone = false;
    uint16_t tcpPort() const override {
        if (gone) throw std::runtime_error("node gone");
        return 30303;
    }
    uint16_t udpPort() const override { return 30304; }
    bool httpEnabled() const override { return http; }
    std::string httpAddress() const override { return "127.0.0.1"; }
    uint16_t httpPort() const override { return 8545; }
};

// The params text is spliced in raw, so a test can send arrays, objects, null or scalars alike;
// the id is always 1.
std::string request(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":1})";
}

TEST(NetMethods, ListeningReportsThePortsWhateverTheParams) {
    auto ports = std::make_shared<FakePorts>();
    RpcApi api(std::make_unique<test::EchoOru>(), std::make_unique<NetV1>(ports));
    const std::string withHttp =
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"HTTP Addr\":\"127.0.0.1\",\"HTTP "
        "Port\":8545,\"TCP\":30303,\"UDP\":30304}}\n";
    // Array, object, null and scalar params all give the same answer.
    for (const char* params : {"[]", "{}", "null", "[1,2]", "\"x\""}) {
        EXPECT_EQ(api.answer(request("net_listening", params)), withHttp) << params;
    }

    ports->http = false;
    EXPECT_EQ(api.answer(request("net_listening", "[]")),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"TCP\":30303,\"UDP\":30304}}\n");

    const std::string notFound =
        "{\"error\":{\"code\":\"-32601\",\"message\":\"Method not found\"},\"id\":1,"
        "\"jsonrpc\":\"2.0\"}\n";
    // Names that differ only in case, by a suffix or by a missing part are not matched.
    for (const char* name : {"net_Listening", "net_listening2", "net_", "net_listening_"}) {
        EXPECT_EQ(api.answer(request(name, "[]")), notFound) << name;
    }

    ports->gone = true;
    EXPECT_EQ(api.answer(request("net_listening", "[]")),
              "{\"error\":{\"code\":\"-32603\",\"message\":\"Internal error\"},\"id\":1,"
              "\"jsonrpc\":\"2.0\"}\n");
}

}  // namespace
}  // namespace dev::rpc
