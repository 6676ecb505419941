// The JSON-RPC endpoint of a running node: three sealers on loopback take
// turns in one-second slots, the first serves JSON-RPC, and every answer read
// over real HTTP is checked against that node's own ledger.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/json_form.h"
#include "node/client.h"
#include "rpc/rpc_message.h"
#include "rpc/server.h"
#include "test/node/node_fixture.h"
#include "test/rpc/http_client.h"
#include "utils/hex.h"
#include "utils/options/flag.h"

namespace dev::rpc {
namespace {

using namespace std::chrono_literals;
using dev::test::eventually;

// The whole suite shares one static network, so the nodes keep sealing between tests and each test
// waits for the height it needs instead of assuming a fresh chain.
class NodeRpcTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        utils::setVersion();
        s_network = std::make_unique<core::test::TestNetwork>(3, 3, 1, 2);
        s_httpPort = core::test::freePort();
        auto& net = *s_network;
        // The served node gets a copy of the network's genesis that carries the first key, which
        // is also the key passed to its Client.
        core::Genesis copy = net.genesis;
        copy.key = net.keys[0].get();
        // Node 0 is built here rather than by the network so that it takes an HTTP port for
        // JSON-RPC. It is then pushed into net.nodes, and its networking starts before the network
        // starts nodes 1 and 2.
        s_node = std::make_shared<core::Client>(net.ports[0], net.ports[0], true, "127.0.0.1",
                                                s_httpPort, net.keys[0].get(), "", "", copy,
                                                db::DatabaseKind::MemoryDB, 64);
        net.nodes.push_back(s_node);
        s_node->start_network(false);
        net.start(1);
        net.start(2);
    }
    // The test's own handle is dropped first; the network still holds the node until the network
    // itself is reset.
    static void TearDownTestSuite() {
        s_node.reset();
        s_network.reset();
    }

    // The node's own ledger, read in-process to build the answer each request must get.
    static const core::Ledger& ledger() { return *s_node->blockchain->getLedger(); }

    // The answer body to one request on a fresh connection.
    static std::string post(const std::string& method, const std::string& params) {
        // The id is fixed at 7 so that line() can build the expected answer with the same id.
        const std::string body =
            R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":7})";
        // Connects to the port the server reports having bound, on a new connection for every
        // request.
        test::HttpClient client(s_node->rpcServer->boundPort());
        client.send(test::jsonPost(body));
        const std::optional<test::HttpReply> reply = client.reply(5s);
        // A missing answer is recorded as a failure, and an empty body is returned so the test
        // carries on and its comparisons fail visibly.
        if (!reply) {
            ADD_FAILURE() << method << " got no answer";
            return {};
        }
        EXPECT_EQ(reply->status, 200u) << method;
        return reply->body;
    }

    // The answer line the endpoint must give for a result.
    static std::string line(const Json::Value& result) {
        // The expected text is built through RpcResponse itself, so it has exactly the endpoint's
        // serialisation and differs only if the result differs.
        RpcResponse response(result);
        response.id = 7;
        return response.toJsonString();
    }

    // Parses a body and returns its result member. A parse failure or an error member marks the
    // test failed but still returns, giving the caller a null Value.
    static Json::Value result(const std::string& body) {
        Json::Value root;
        Json::Reader reader;
        EXPECT_TRUE(reader.parse(body, root)) << body;
        EXPECT_FALSE(root.isMember("error")) << body;
        return root["result"];
    }

    // When no block is appended the list stays a null Value, which matches the endpoint's null
    // answer for an empty height.
    static Json::Value listOf(const core::Ledger::Blocks& blocks) {
        Json::Value list;
        for (const auto& block : blocks) list.append(block->toJson());
        return list;
    }

    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }
    // Upper-cases the hex digits, to check that hash lookup ignores case.
    static std::string upper(std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    static std::unique_ptr<core::test::TestNetwork> s_network;
    static std::shared_ptr<core::Client> s_node;
    static uint16_t s_httpPort;
};

std::unique_ptr<core::test::TestNetwork> NodeRpcTest::s_network;
std::shared_ptr<core::Client> NodeRpcTest::s_node;
uint16_t NodeRpcTest::s_httpPort = 0;

TEST_F(NodeRpcTest, SubmittedTransactionLandsInABlock) {
    // A bound port of 0 means the RPC server is not listening.
    ASSERT_NE(s_node->rpcServer->boundPort(), 0);
    // Submitted once the chain runs, so a sealer is there to take it.
    ASSERT_TRUE(eventually([] { return ledger().ledgerHeight() >= 2; }, 15s));
    // 126 zeros plus two digits make 128 hex digits, which fill all 64 bytes of transaction data.
    const std::string data = std::string(126, '0') + "2a";
    const Json::Value sent = result(post("oru_sendTransaction", R"({"data":")" + data + R"("})"));
    ASSERT_TRUE(sent.isString());
    const std::string hash = sent.asString();
    // 66 characters: the 0x prefix plus 64 hex digits for a 32-byte hash.
    ASSERT_EQ(hash.size(), 66u);

    // Search every block from the submission height on, through the
    // endpoint, until one holds the transaction.
    std::string blockHash;
    Json::UInt64 position = 0;
    // Starts at height 2, the height already reached before submitting. next lives outside the
    // lambda, so retries by eventually do not fetch heights already searched.
    uint64_t next = 2;
    const bool found = eventually(
        [&] {
            // ledgerHeight is read again on each pass, so blocks sealed while the search runs are
            // covered.
            for (; next <= ledger().ledgerHeight(); ++next) {
                const Json::Value blocks =
                    result(post("oru_getBlocksByHeight", "[" + std::to_string(next) + "]"));
                for (const auto& block : blocks) {
                    const Json::Value& txs = block["transactions"];
                    for (Json::ArrayIndex i = 0; i < txs.size(); ++i) {
                        if (txs[i]["hash"].asString() != hash) continue;
                        blockHash = block["header"]["hash"].asString();
                        position = i;
                        return true;
                    }
                }
            }
            return false;
        },
        20s);
    ASSERT_TRUE(found) << hash << " in no block up to height " << ledger().ledgerHeight();

    // Cross-checks the block in the ledger: the data round-trips as unprefixed hex, and the
    // transaction was signed with the served node's key.
    const auto block = ledger().getBlock(utils::bytes<32>(blockHash));
    ASSERT_TRUE(block);
    ASSERT_LT(position, block->transactions.size());
    const auto& stored = block->transactions[position];
    EXPECT_EQ(stored->data.toString(false), data);
    EXPECT_EQ(stored->publicKey, s_node->key->getPublicKey());
    // Fetching by block hash and position must give exactly the ledger's own form of that
    // transaction.
    EXPECT_EQ(post("oru_getTransactionByBlockHashAndIndex",
                   "[" + quoted(blockHash) + "," + std::to_string(position) + "]"),
              line(stored->toJson()));
}

TEST_F(NodeRpcTest, ReadsBlocksCountsAndItemsAsTheLedgerHoldsThem) {
    // Waiting for height 4 makes several slots, and possibly missed ones, part of the walk.
    ASSERT_TRUE(eventually([] { return ledger().ledgerHeight() >= 4; }, 20s));
    const uint64_t top = ledger().ledgerHeight();
    bool sawVote = false;
    for (uint64_t height = 1; height <= top; ++height) {
        // Heights follow the slots, so a missed slot leaves a height empty
        // (answered null); a late sibling may be stored between the two reads.
        const auto blocks = ledger().getBlock(height);
        const std::string list = post("oru_getBlocksByHeight", "[" + std::to_string(height) + "]");
        // The answer is first compared with the ledger as read before the post. On a mismatch the
        // ledger is read again, so a sibling stored between the two reads does not count as a
        // failure.
        if (list != line(listOf(blocks))) {
            EXPECT_EQ(list, line(listOf(ledger().getBlock(height)))) << "height " << height;
        }
        for (const auto& block : blocks) {
            const std::string hash = block->header->getHash().toString(true);
            const std::string bare = block->header->getHash().toString(false);
            const std::string form = line(block->toJson());
            EXPECT_EQ(post("oru_getBlockByHash", "[" + quoted(hash) + "]"), form);
            // The same hash without its prefix and in upper case must find the same block.
            EXPECT_EQ(post("oru_getBlockByHash", "[" + quoted(upper(bare)) + "]"), form);
            // Counts come back as 0x-prefixed hex strings.
            EXPECT_EQ(result(post("oru_getBlockTransactionCountByHash", "[" + quoted(hash) + "]")),
                      utils::uint64ToHex(block->transactions.size(), true));
            EXPECT_EQ(result(post("oru_getBlockVoteCountByHash", "[" + quoted(hash) + "]")),
                      utils::uint64ToHex(block->votes.size(), true));
            EXPECT_EQ(result(post("oru_getBlockPunishCountByHash", "[" + quoted(hash) + "]")),
                      utils::uint64ToHex(block->punishes.size(), true));
            // An index equal to the vote count is one past the end and is answered null.
            const std::string votes = std::to_string(block->votes.size());
            EXPECT_EQ(
                post("oru_getVoteByBlockHashAndIndex", "[" + quoted(hash) + "," + votes + "]"),
                line(Json::Value()));
            if (!block->votes.empty()) {
                sawVote = true;
                EXPECT_EQ(post("oru_getVoteByBlockHashAndIndex", "[" + quoted(hash) + ",0]"),
                          line(block->votes[0]->toJson()));
            }
            const uint64_t index = block->getIndex();
            const std::string atIndex =
                post("oru_getBlocksByIndex", "[" + std::to_string(index) + "]");
            // Re-reads the ledger only on a mismatch, for the same late-sibling reason as at
            // heights.
            if (atIndex != line(listOf(ledger().getBlockByIndex(index)))) {
                EXPECT_EQ(atIndex, line(listOf(ledger().getBlockByIndex(index))))
                    << "index " << index;
            }
            // Whatever else shares its index, the block's compact form must appear within the
            // by-index answer.
            EXPECT_NE(atIndex.find(core::compactJson(block->toJson())), std::string::npos)
                << "index " << index << " lacks the block at height " << height;
        }
    }
    EXPECT_TRUE(sawVote) << "the genesis block carries the sealers' votes";

    // Heights and indexes past the chain, and a short hash that matches no block, answer null
    // rather than an error.
    const std::string none = line(Json::Value());
    EXPECT_EQ(post("oru_getBlocksByHeight", "[" + std::to_string(top + 1000) + "]"), none);
    EXPECT_EQ(post("oru_getBlocksByIndex", "[" + std::to_string(top + 1000) + "]"), none);
    EXPECT_EQ(post("oru_getBlockByHash", "[\"0x1234\"]"), none);
    EXPECT_EQ(post("oru_getPunishByBlockHashAndIndex", "[\"0x1234\",0]"), none);
}

TEST_F(NodeRpcTest, ReportsStateVersionAndPorts) {
    ASSERT_TRUE(eventually([] { return ledger().ledgerHeight() >= 2; }, 15s));
    const uint64_t before = ledger().ledgerHeight();
    const Json::Value syncing = result(post("oru_syncing", "[]"));
    EXPECT_EQ(syncing["status"], "synced");
    // The chain keeps growing, so the reported height must lie between the heights read just
    // before and just after the call.
    EXPECT_GE(syncing["currentBlockHeight"].asUInt64(), before);
    EXPECT_LE(syncing["currentBlockHeight"].asUInt64(), ledger().ledgerHeight());

    const Json::Value version = result(post("oru_version", "null"));
    // Counts the members the full version banner gives.
    EXPECT_EQ(version.size(), 9u) << version;
    EXPECT_EQ(version["Crypto Library"], "OpenSSL");
    EXPECT_TRUE(version.isMember("Korvalith Version")) << version;

    // The Client was given net.ports[0] for both of its ports, so TCP and UDP both report that one
    // value.
    const uint16_t port = s_network->ports[0];
    EXPECT_EQ(post("net_listening", "{}"),
              "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"HTTP Addr\":\"127.0.0.1\",\"HTTP "
              "Port\":" +
                  std::to_string(s_httpPort) + ",\"TCP\":" + std::to_string(port) +
                  ",\"UDP\":" + std::to_string(port) + "}}\n");
}

}  // namespace
}  // namespace dev::rpc
