/*
 * Tests OruV1's methods through a full RpcApi over a MemoryChain of three blocks. Answers are
 * compared either as whole lines built by RpcResponse with id 1, or by members picked out of the
 * parsed answer. A table of reads checks results, null for missing items and invalid-params
 * errors. Further tests cover syncing states, version parsing, sendTransaction's handling of data,
 * each refusal the chain can report, and a gone node.
 */
#include "rpc/oru.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rpc/rpc_api.h"
#include "test/rpc/echo_api.h"
#include "test/rpc/memory_chain.h"
#include "utils/options/flag.h"

namespace dev::rpc {
namespace {

// Prefixes the method with oru_ and splices params in raw, so an empty method yields the bare name
// oru_.
std::string request(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","method":"oru_)" + method + R"(","params":)" + params +
           R"(,"id":1})";
}

// The expected line for a result, with id 1 to match request().
std::string resultLine(const Json::Value& result) {
    RpcResponse response(result);
    response.id = 1;
    return response.toJsonString();
}

std::string errorLine(const RpcResponseError& error) {
    RpcResponse response(error);
    response.id = 1;
    return response.toJsonString();
}

// A one-block list, in the form getBlocksByHeight and getBlocksByIndex answer with.
Json::Value listOf(const std::shared_ptr<core::Block>& block) {
    Json::Value list;
    list.append(block->toJson());
    return list;
}

class OruMethods : public ::testing::Test {
protected:
    // The genesis block sits at height 1, index 1. m_full sits at height 3, index 2, with 26
    // transactions, 2 votes and 1 punishment. m_sibling shares m_full's height and index, so a
    // lookup by either gives both, in the order they were added. Height 2 is left empty.
    OruMethods()
        : m_chain(std::make_shared<test::MemoryChain>()),
          m_api(std::make_unique<OruV1>(m_chain), std::make_unique<test::EchoNet>()) {
        m_genesis = m_chain->addBlock(1, 1);
        m_full = m_chain->addBlock(3, 2, 26, 2, 1);
        m_sibling = m_chain->addBlock(3, 2);
    }

    std::string answer(const std::string& method, const std::string& params) {
        return m_api.answer(request(method, params));
    }
    std::string hashText(const std::shared_ptr<core::Block>& block) const {
        return block->header->getHash().toString(true);
    }

    std::shared_ptr<test::MemoryChain> m_chain;
    RpcApi m_api;
    std::shared_ptr<core::Block> m_genesis;
    std::shared_ptr<core::Block> m_full;
    std::shared_ptr<core::Block> m_sibling;
};

// One table row: the method without its oru_ prefix, the raw params text and the whole answer line
// expected.
struct MethodCase {
    std::string method;
    std::string params;
    std::string line;
};

TEST_F(OruMethods, AnswersReadsAndParameterErrors) {
    const std::string invalid = errorLine(INVALID_PARAMS);
    const std::string null = resultLine(Json::Value());
    const std::string full = hashText(m_full);
    // The hash digits without 0x, upper-cased, used with an upper-case 0X prefix to test lookup
    // that ignores case.
    std::string upper = full.substr(2);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Json::Value both;
    both.append(m_full->toJson());
    both.append(m_sibling->toJson());

    // Params rules shown by the rows: extra array members are ignored, and a whole real like 1.0
    // counts as an integer. Fractions, negatives, strings, booleans, objects and bare scalars are
    // invalid. The largest 64-bit height is accepted and answers null. 26 transactions give 0x1a,
    // so index 25 is the last and 26 answers null. Method names are matched exactly, case
    // included.
    const MethodCase cases[] = {
        {"getBlocksByHeight", "[1]", resultLine(listOf(m_genesis))},
        {"getBlocksByHeight", "[1.0, \"ignored\"]", resultLine(listOf(m_genesis))},
        {"getBlocksByHeight", "[3]", resultLine(both)},
        {"getBlocksByHeight", "[2]", null},
        {"getBlocksByHeight", "[18446744073709551615]", null},
        {"getBlocksByHeight", "[]", invalid},
        {"getBlocksByHeight", "[-1]", invalid},
        {"getBlocksByHeight", "[1.5]", invalid},
        {"getBlocksByHeight", "[\"1\"]", invalid},
        {"getBlocksByHeight", "{\"0\":1}", invalid},
        {"getBlocksByHeight", "1", invalid},
        {"getBlocksByIndex", "[2]", resultLine(both)},
        {"getBlocksByIndex", "[3]", null},
        {"getBlocksByIndex", "[true]", invalid},
        {"getBlockByHash", "[\"" + full + "\"]", resultLine(m_full->toJson())},
        {"getBlockByHash", "[\"" + full.substr(2) + "\", 7]", resultLine(m_full->toJson())},
        {"getBlockByHash", "[\"0X" + upper + "\"]", resultLine(m_full->toJson())},
        {"getBlockByHash", "[\"0x1234\"]", null},
        {"getBlockByHash", "[]", invalid},
        {"getBlockByHash", "[12]", invalid},
        {"getBlockByHash", "\"" + full + "\"", invalid},
        {"getBlockTransactionCountByHash", "[\"" + full + "\"]", resultLine("0x1a")},
        {"getBlockTransactionCountByHash", "[\"" + hashText(m_genesis) + "\"]", resultLine("0x0")},
        {"getBlockTransactionCountByHash", "[\"0x1234\"]", null},
        {"getBlockTransactionCountByHash", "[null]", invalid},
        {"getBlockVoteCountByHash", "[\"" + full + "\"]", resultLine("0x2")},
        {"getBlockPunishCountByHash", "[\"" + full + "\"]", resultLine("0x1")},
        {"getBlockPunishCountByHash", "{}", invalid},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\", 0]",
         resultLine(m_full->getTransactions()[0]->toJson())},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\", 25.0]",
         resultLine(m_full->getTransactions()[25]->toJson())},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\", 26]", null},
        {"getTransactionByBlockHashAndIndex", "[\"0x1234\", 0]", null},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\", 0, 1]", invalid},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\"]", invalid},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\", \"0\"]", invalid},
        {"getTransactionByBlockHashAndIndex", "[\"" + full + "\", -1]", invalid},
        {"getTransactionByBlockHashAndIndex", "[0, 0]", invalid},
        {"getVoteByBlockHashAndIndex", "[\"" + full + "\", 1]",
         resultLine(m_full->getVotes()[1]->toJson())},
        {"getVoteByBlockHashAndIndex", "[\"" + full + "\", 2]", null},
        {"getPunishByBlockHashAndIndex", "[\"" + full + "\", 0]",
         resultLine(m_full->getPunishes()[0]->toJson())},
        {"getPunishByBlockHashAndIndex", "[\"" + hashText(m_genesis) + "\", 0]", null},
        {"Version", "[]", errorLine(METHOD_NOT_FOUND)},
        {"getblockbyhash", "[]", errorLine(METHOD_NOT_FOUND)},
        {"", "[]", errorLine(METHOD_NOT_FOUND)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.method, c.params), c.line) << c.method << " " << c.params;
    }
}

TEST_F(OruMethods, SyncingNamesTheStateAndHeight) {
    // States 0, 1 and 2 have names; any other value, negative included, reads as unknown. The
    // height is 3, the tallest block in the fixture.
    const struct {
        int state;
        const char* status;
    } cases[] = {{0, "synced"}, {1, "unsynced"}, {2, "syncing"}, {3, "unknown"}, {-1, "unknown"}};
    for (const auto& c : cases) {
        m_chain->sync = c.state;
        EXPECT_EQ(answer("syncing", "null"),
                  std::string("{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"currentBlockHeight\":3,"
                              "\"status\":\"") +
                      c.status + "\"}}\n");
    }
}

TEST_F(OruMethods, VersionSplitsTheBannerAtTheFirstColon) {
    const std::string saved = utils::version;
    // Lines are split at their first colon. A line with no colon, or with a value that is only
    // blanks, is dropped. The key loses trailing blanks but keeps leading ones, so " Lead" stays
    // as it is. The value loses leading blanks but keeps trailing ones, so "Key \t: a: b " gives
    // "Key" with "a: b ". A repeated key keeps the last value, here "two", and ":bare" gives an
    // empty key.
    utils::version =
        "Name: one\nno colon here\nEmpty:  \t\nKey \t: a: b \nName: two\n Lead:x\n:bare";
    EXPECT_EQ(answer("version", "[]"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"\":\"bare\",\" Lead\":\"x\",\"Key\":"
              "\"a: b \",\"Name\":\"two\"}}\n");

    // utils::version is global, so the real banner is rebuilt here and the saved text is put back
    // at the end of the test.
    utils::setVersion();
    Json::Value result;
    Json::Reader().parse(answer("version", "{}"), result);
    EXPECT_EQ(result["result"].size(), 9u);
    EXPECT_EQ(result["result"]["Korvalith Version"].asString(), "0.0.1");
    EXPECT_EQ(result["result"]["RPC"].asString(), "Supported");
    EXPECT_EQ(result["result"]["Crypto Library"].asString(), "OpenSSL");
    utils::version = saved;
}

TEST_F(OruMethods, SendTransactionSealsAndHandsOverTheData) {
    // 128 hex digits fill all 64 bytes of data.
    const std::string hex(128, 'a');
    utils::bytes<64> shortData;
    // "abcd" lands in bytes 62 and 63, the last two of 64, with zeros in front.
    shortData.data()[62] = 0xab;
    shortData.data()[63] = 0xcd;
    const struct {
        std::string data;
        utils::bytes<64> expected;
    } cases[] = {
        {"\"" + hex + "\"", utils::bytes<64>(hex)},
        {"\"0x" + hex + "\"", utils::bytes<64>(hex)},
        // Shorter data is right-aligned, zero bytes in front.
        {"\"abcd\"", shortData},
        {"\"0XABCD\"", shortData},
        {"\"00abcd\"", shortData},
    };
    for (const auto& c : cases) {
        m_chain->submitted.clear();
        Json::Value answered;
        Json::Reader().parse(answer("sendTransaction", "{\"data\":" + c.data + "}"), answered);
        ASSERT_EQ(m_chain->submitted.size(), 1u) << c.data;
        const auto& tx = *m_chain->submitted[0];
        EXPECT_EQ(tx.data, c.expected) << c.data;
        EXPECT_EQ(tx.publicKey, m_chain->key()->getPublicKey());
        EXPECT_TRUE(tx.verifySeal(m_chain->key()));
        // The result is the sealed transaction's hash: 0x plus 64 digits, 66 characters.
        EXPECT_EQ(answered["result"].asString(), tx.hash.toString(true));
        EXPECT_EQ(answered["result"].asString().size(), 66u);
    }

    const std::string invalid = errorLine(INVALID_PARAMS);
    // Params must be an object with a lower-case "data" member; arrays, other names, scalars and
    // null are invalid.
    for (const char* params :
         {"[{\"data\":\"ab\"}]", "{}", "{\"Data\":\"ab\"}", "\"ab\"", "12", "null"}) {
        EXPECT_EQ(answer("sendTransaction", params), invalid) << params;
    }

    // The same data within one second is the same transaction.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_chain->submitted.clear();
        const std::string first = answer("sendTransaction", "{\"data\":\"ab\"}");
        const std::string second = answer("sendTransaction", "{\"data\":\"ab\"}");
        // Two submissions whose timestamps differ are different transactions, so a pair split by a
        // clock tick is retried. After three split pairs nothing is compared.
        if (m_chain->submitted[0]->timestamp != m_chain->submitted[1]->timestamp) continue;
        EXPECT_EQ(first, second);
        break;
    }

    // One the chain holds already is answered with its hash, as the first
    // time.
    m_chain->sealed = true;
    // A submission the chain already holds still answers a hash and no error, though MemoryChain
    // does not store it again.
    Json::Value again;
    Json::Reader().parse(answer("sendTransaction", "{\"data\":\"ab\"}"), again);
    EXPECT_EQ(again["result"].asString().size(), 66u);
    EXPECT_FALSE(again.isMember("error"));
    m_chain->sealed = false;

    // A full pool answers code -32000 with no result.
    m_chain->full = true;
    const std::string refused = answer("sendTransaction", "{\"data\":\"ab\"}");
    EXPECT_NE(refused.find("\"code\":\"-32000\""), std::string::npos) << refused;
    EXPECT_EQ(refused.find("\"result\""), std::string::npos) << refused;

    // A node whose store cannot be written says so rather than promise a hash.
    m_chain->unwritable = true;
    // full is still set here, but MemoryChain checks the store flag first, so the store error is
    // the one answered.
    const std::string unwritable = answer("sendTransaction", "{\"data\":\"ab\"}");
    EXPECT_NE(unwritable.find("\"code\":\"-32001\""), std::string::npos) << unwritable;
    EXPECT_NE(unwritable.find("block store cannot be written"), std::string::npos) << unwritable;
    EXPECT_EQ(unwritable.find("\"result\""), std::string::npos) << unwritable;
    m_chain->unwritable = false;

    // closed is checked before full, and its Refused answer is a plain internal error.
    m_chain->closed = true;
    EXPECT_EQ(answer("sendTransaction", "{\"data\":\"ab\"}"), errorLine(INTERNAL_ERROR));
}

// "data" that is not whole bytes of hex text is refused, saying why, and
// nothing is submitted: no hash stands for data other than what was sent.
TEST_F(OruMethods, SendTransactionRefusesDataThatIsNotHex) {
    const struct {
        std::string data;
        std::string why;
    } cases[] = {
        {"\"zz\"", "not a hex digit"},
        {"\"g1\"", "not a hex digit"},
        {"\"hello\"", "not a hex digit"},
        {"\"0xab cd\"", "not a hex digit"},
        {"\" ab\"", "not a hex digit"},
        {"\"-1\"", "not a hex digit"},
        {"\"\\u00e9e9\"", "not a hex digit"},
        {"\"abc\"", "odd number of hex digits"},
        {"\"0x\"", "no hex digits"},
        {"\"\"", "no hex digits"},
        {"\"" + std::string(130, 'a') + "\"", "more than 128 hex digits"},
        {"\"0x" + std::string(130, 'a') + "\"", "more than 128 hex digits"},
        {"\"" + std::string(900000, '1') + "\"", "more than 128 hex digits"},
        {"true", "must be a string"},
        {"null", "must be a string"},
        {"12", "must be a string"},
        {"[\"ab\"]", "must be a string"},
        {"{}", "must be a string"},
    };
    // Each case must give code -32602, a message that starts with "Invalid params: " and names the
    // reason, no result, and nothing submitted.
    for (const auto& c : cases) {
        m_chain->submitted.clear();
        Json::Value answered;
        ASSERT_TRUE(
            Json::Reader().parse(answer("sendTransaction", "{\"data\":" + c.data + "}"), answered))
            << c.data.substr(0, 40);
        EXPECT_EQ(answered["error"]["code"].asString(), "-32602") << c.data.substr(0, 40);
        const std::string message = answered["error"]["message"].asString();
        EXPECT_EQ(message.rfind("Invalid params: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.why), std::string::npos)
            << c.data.substr(0, 40) << ": " << message;
        EXPECT_FALSE(answered.isMember("result"));
        EXPECT_TRUE(m_chain->submitted.empty());
    }
    // Bytes that are not UTF-8 are no hex digits either.
    const std::string body =
        "{\"jsonrpc\":\"2.0\",\"method\":\"oru_sendTransaction\",\"params\":"
        "{\"data\":\"\xff\xfe\"},\"id\":1}";
    // The raw bytes sit directly in the body text rather than as JSON escapes, so the parser
    // receives them as they are.
    EXPECT_NE(m_api.answer(body).find("\"-32602\""), std::string::npos);
    EXPECT_TRUE(m_chain->submitted.empty());
}

// A journal that cannot be written answers as a block store that cannot:
// -32001, and no hash.
TEST_F(OruMethods, SendTransactionSaysWhenTheJournalCannotBeWritten) {
    // The journal flag is checked after the store flag, so only this flag is set to reach its own
    // message.
    m_chain->journalUnwritable = true;
    const std::string refused = answer("sendTransaction", "{\"data\":\"ab\"}");
    EXPECT_NE(refused.find("\"code\":\"-32001\""), std::string::npos) << refused;
    EXPECT_NE(refused.find("transaction journal cannot be written"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("\"result\""), std::string::npos) << refused;
}

// Reads and submissions alike turn the throw from MemoryChain's check into INTERNAL_ERROR.
TEST_F(OruMethods, NodeGoneAnswersInternalError) {
    m_chain->gone = true;
    // The line field is left empty because every row expects the same error line.
    const MethodCase cases[] = {
        {"syncing", "[]", ""},
        {"getBlocksByHeight", "[1]", ""},
        {"getBlockByHash", "[\"0x01\"]", ""},
        {"getBlockVoteCountByHash", "[\"0x01\"]", ""},
        {"getVoteByBlockHashAndIndex", "[\"0x01\", 0]", ""},
        {"sendTransaction", "{\"data\":\"ab\"}", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer(c.method, c.params), errorLine(INTERNAL_ERROR)) << c.method;
    }
}

}  // namespace
}  // namespace dev::rpc
