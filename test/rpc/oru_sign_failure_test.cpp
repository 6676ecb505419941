#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "rpc/oru.h"
#include "rpc/rpc_api.h"
#include "test/crypto/zero_signing_key.h"
#include "test/rpc/echo_api.h"
#include "test/rpc/memory_chain.h"

namespace dev::rpc {
namespace {

// A node whose key cannot sign.
class ZeroSigningChain : public test::MemoryChain {
public:
    crypto::KeyFace* key() const override { return &m_zero; }

private:
    mutable crypto::test::ZeroSigningKey m_zero;
};

// A transaction whose signature came back as zeros is neither submitted nor
// answered with a hash.
TEST(OruSignFailure, ZeroSignatureAnswersAnError) {
    auto chain = std::make_shared<ZeroSigningChain>();
    RpcApi api(std::make_unique<OruV1>(chain), std::make_unique<test::EchoNet>());
    Json::Value answered;
    ASSERT_TRUE(Json::Reader().parse(
        api.answer(R"({"jsonrpc":"2.0","method":"oru_sendTransaction","params":{"data":"ab"},)"
                   R"("id":1})"),
        answered));
    EXPECT_TRUE(answered.isMember("error")) << answered;
    EXPECT_FALSE(answered.isMember("result")) << answered;
    EXPECT_TRUE(chain->submitted.empty());
}

}  // namespace
}  // namespace dev::rpc
