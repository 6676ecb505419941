/*
 * Checks that each raw request body sent through the echo API from makeEchoApi comes back as one
 * exact newline-terminated JSON line, and that RpcResponse prints result and error answers in the
 * same form. Every expected line puts its keys in alphabetical order. The echo result splits the
 * method at its first underscore: the part before becomes space and the rest becomes method. When
 * a request is rejected, its id is kept only where it is an integer that fits in 32 bits, and is 0
 * otherwise.
 */
#include "rpc/rpc_message.h"

#include <gtest/gtest.h>

#include <string>

#include "rpc/rpc_api.h"
#include "test/rpc/echo_api.h"

namespace dev::rpc {
namespace {

// Builds depth opening brackets followed by depth closing ones, e.g. 3 gives "[[[]]]", so the
// nesting depth equals the argument; the cases use it to probe the limit that lies between 1000
// and 1001 levels.
std::string nestedArrays(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// For example ("-32601", "Method not found", 7) gives {"error":{"code":"-32601","message":"Method
// not found"},"id":7,"jsonrpc":"2.0"} and a newline. The code is a quoted string here, not a JSON
// number.
std::string errorLine(const char* code, const char* message, int id) {
    return std::string("{\"error\":{\"code\":\"") + code + "\",\"message\":\"" + message +
           "\"},\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\"}\n";
}

// One table row: name labels a failed expectation, body is the raw text given to answer, and line
// is the exact expected output, trailing newline included.
struct BodyCase {
    const char* name;
    std::string body;
    std::string line;
};

// The echo of net_listening with empty params and id 3, shared by every case that must parse to
// that same request in spite of comments, a byte-order mark, trailing text, an embedded NUL, a
// repeated id or a jsonrpc other than "2.0".
const std::string c_echoListening =
    "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"listening\",\"params\":[],"
    "\"space\":\"net\"}}\n";

TEST(RpcEnvelope, AnswersEveryBodyWithItsExactLine) {
    // Some rows show less obvious rules. An id of 2.0 is accepted and printed as 2, while 1.5 or
    // 4294967296 become 0. A body that is JSON but not an object is an invalid request, whereas
    // unparsable text is a parse error. A jsonrpc text starting with a minus comes back as an
    // error with that text as the code and the method as the message, with the message
    // JSON-escaped.
    const BodyCase cases[] = {
        {"valid request", R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":3})",
         c_echoListening},
        {"params missing", R"({"jsonrpc":"2.0","method":"net_listening","id":3})",
         errorLine("-32600", "Invalid request", 3)},
        {"params null", R"({"jsonrpc":"2.0","method":"oru_x","params":null,"id":3})",
         "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"x\",\"params\":null,"
         "\"space\":\"oru\"}}\n"},
        {"id as string", R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":"3"})",
         errorLine("-32600", "Invalid request", 0)},
        {"id 2.0", R"({"jsonrpc":"2.0","method":"oru_","params":1,"id":2.0})",
         "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"\",\"params\":1,"
         "\"space\":\"oru\"}}\n"},
        {"id 1.5", R"({"jsonrpc":"2.0","method":"oru_x","params":1,"id":1.5})",
         errorLine("-32600", "Invalid request", 0)},
        {"id beyond 32 bits", R"({"jsonrpc":"2.0","method":"oru_x","params":1,"id":4294967296})",
         errorLine("-32600", "Invalid request", 0)},
        {"id true", R"({"jsonrpc":"2.0","method":"oru_x","params":1,"id":true})",
         errorLine("-32600", "Invalid request", 0)},
        {"id missing", R"({"jsonrpc":"2.0","method":"oru_x","params":1})",
         errorLine("-32600", "Invalid request", 0)},
        {"negative id", R"({"jsonrpc":"2.0","method":"zzz","params":1,"id":-5})",
         errorLine("-32601", "Method not found", -5)},
        {"jsonrpc not a string", R"({"jsonrpc":2,"method":"oru_x","params":1,"id":4})",
         errorLine("-32600", "Invalid request", 4)},
        {"method not a string", R"({"jsonrpc":"2.0","method":["oru_x"],"params":1,"id":4})",
         errorLine("-32600", "Invalid request", 4)},
        {"root array", "[1,2]", errorLine("-32600", "Invalid request", 0)},
        {"root number", "5", errorLine("-32600", "Invalid request", 0)},
        {"root string", "\"x\"", errorLine("-32600", "Invalid request", 0)},
        {"root null", "null", errorLine("-32600", "Invalid request", 0)},
        {"empty body", "", errorLine("-32700", "Parse error", 0)},
        {"cut object", R"({"jsonrpc":"2.0","method":)", errorLine("-32700", "Parse error", 0)},
        {"single quotes", R"({'jsonrpc':'2.0'})", errorLine("-32700", "Parse error", 0)},
        {"1000 levels", nestedArrays(1000), errorLine("-32600", "Invalid request", 0)},
        {"1001 levels", nestedArrays(1001), errorLine("-32700", "Parse error", 0)},
        {"very deep", nestedArrays(200000), errorLine("-32700", "Parse error", 0)},
        {"text after the value",
         R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":3} trailing {)",
         c_echoListening},
        {"cut at NUL",
         std::string(R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":3})") +
             std::string(1, '\0') + "garbage",
         c_echoListening},
        {"NUL first", std::string(1, '\0') + R"({"jsonrpc":"2.0"})",
         errorLine("-32700", "Parse error", 0)},
        {"comments and trailing comma",
         "/* c */ {\"jsonrpc\":\"2.0\", // c\n\"method\":\"net_listening\",\"params\":[],"
         "\"id\":3,}",
         c_echoListening},
        {"byte-order mark",
         "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"method\":\"net_listening\",\"params\":[],\"id\":3}",
         c_echoListening},
        {"repeated key keeps the last",
         R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":1,"id":3})",
         c_echoListening},
        {"jsonrpc text not checked",
         R"({"jsonrpc":"1.0","method":"net_listening","params":[],"id":3})", c_echoListening},
        {"jsonrpc with minus", R"({"jsonrpc":"-123","method":"oru_version","params":[],"id":9})",
         errorLine("-123", "oru_version", 9)},
        {"no underscore", R"({"jsonrpc":"2.0","method":"version","params":[],"id":1})",
         errorLine("-32601", "Method not found", 1)},
        {"underscore first", R"({"jsonrpc":"2.0","method":"_version","params":[],"id":1})",
         errorLine("-32601", "Method not found", 1)},
        {"namespace o", R"({"jsonrpc":"2.0","method":"o_version","params":[],"id":1})",
         errorLine("-32601", "Method not found", 1)},
        {"namespace or", R"({"jsonrpc":"2.0","method":"or_version","params":[],"id":1})",
         errorLine("-32601", "Method not found", 1)},
        {"namespace Oru", R"({"jsonrpc":"2.0","method":"Oru_version","params":[],"id":1})",
         errorLine("-32601", "Method not found", 1)},
        {"namespace oru2", R"({"jsonrpc":"2.0","method":"oru2_version","params":[],"id":1})",
         errorLine("-32601", "Method not found", 1)},
        {"rest keeps underscores", R"({"jsonrpc":"2.0","method":"net_a_b","params":{},"id":1})",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"method\":\"a_b\",\"params\":{},"
         "\"space\":\"net\"}}\n"},
        {"method object throws", R"({"jsonrpc":"2.0","method":"oru_throw","params":[],"id":6})",
         errorLine("-32603", "Internal error", 6)},
        {"message escaped", R"({"jsonrpc":"-1","method":"a\"b\u00e9","params":[],"id":1})",
         "{\"error\":{\"code\":\"-1\",\"message\":\"a\\\"b\\u00e9\"},\"id\":1,"
         "\"jsonrpc\":\"2.0\"}\n"},
    };
    // One API answers every row in turn, so each case also runs after all the earlier ones on the
    // same instance.
    auto api = test::makeEchoApi();
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so every row is tried, and the streamed name shows which one
        // failed.
        EXPECT_EQ(api->answer(c.body), c.line) << c.name;
    }
}

TEST(RpcEnvelope, ResultAnswerPrintsNullResult) {
    // A default Json::Value is null, and the expected line shows that a null result is still
    // printed as "result":null rather than left out.
    RpcResponse response{Json::Value()};
    response.id = 7;
    EXPECT_EQ(response.toJsonString(), "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":null}\n");
    // Built from the error constant alone, this prints the same line that errorLine builds for a
    // failed lookup.
    RpcResponse error(METHOD_NOT_FOUND);
    error.id = 7;
    EXPECT_EQ(error.toJsonString(), errorLine("-32601", "Method not found", 7));
}

}  // namespace
}  // namespace dev::rpc
