/*
 * Implements the "oru" JSON-RPC methods over an OruNodeFace. call looks the method name up in a
 * fixed table, runs the matching member and turns any exception into INTERNAL_ERROR. Each method
 * checks the shape of its params first, answering INVALID_PARAMS on a mismatch, and only then
 * reads the node. Block reads answer with the shared texts of the BlockAnswerCache member; counts
 * and single items come from one of the block's three lists, chosen by a function pointer.
 * sendTransaction validates hex data, seals it with the node key and maps the node's Submission
 * verdict to a hash or an error.
 */
#include "rpc/oru.h"

#include <glog/logging.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <map>
#include <utility>

#include "chain/block.h"
#include "chain/transaction.h"
#include "utils/bytes.h"
#include "utils/hex.h"
#include "utils/options/flag.h"

namespace dev::rpc {

namespace {

// A server error of the range JSON-RPC leaves to the implementation.
const RpcResponseError c_poolFull{"-32000", "Transaction pool is full"};
// Shares the code -32001 with c_journalUnwritable; only the message tells a client which of the
// two writes fails.
const RpcResponseError c_storeUnwritable{
    "-32001", "The node's block store cannot be written: it takes no transactions until it can"};
const RpcResponseError c_journalUnwritable{
    "-32001",
    "The node's transaction journal cannot be written: it takes no transactions until it can"};

// The most "data" holds: 64 bytes.
constexpr std::size_t c_dataDigits = 2 * 64;

// What is wrong with the "data" of oru_sendTransaction, empty when nothing
// is: a string of hex digits, "0x" in front or not, at most 64 whole bytes.
// Checked before it is read, so that no text stands for data other than its
// own.
std::string dataProblem(const Json::Value& data) {
    // The checks run in this order and the first failure is reported. "0xabc" passes until the odd
    // count of its 3 digits; "0x" alone fails as holding no digits.
    if (!data.isString()) return "\"data\" must be a string of hex digits";
    const char* begin = nullptr;
    const char* end = nullptr;
    data.getString(&begin, &end);
    // The prefix is stripped only when at least two characters exist, so "0" alone stays one digit
    // and fails as odd.
    if (end - begin >= 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) begin += 2;
    const auto digits = static_cast<std::size_t>(end - begin);
    if (digits == 0) return "\"data\" holds no hex digits";
    if (digits > c_dataDigits) return "\"data\" holds more than 128 hex digits (64 bytes)";
    if (!std::all_of(begin, end,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return "\"data\" holds a character that is not a hex digit";
    if (digits % 2 != 0) return "\"data\" holds an odd number of hex digits: give whole bytes";
    return std::string();
}

const Json::ArrayIndex c_first = 0;
const Json::ArrayIndex c_second = 1;

// An array whose first element is an unsigned 64-bit integer (5 and 5.0 do;
// -1, 1.5 and "5" do not).
bool firstIsUnsigned(const Json::Value& params) {
    return params.isArray() && !params.empty() && params[c_first].isUInt64();
}

// An array whose first element is a string.
bool firstIsString(const Json::Value& params) {
    return params.isArray() && !params.empty() && params[c_first].isString();
}

// Exactly [string, unsigned integer].
bool isHashAndPosition(const Json::Value& params) {
    return params.isArray() && params.size() == 2 && params[c_first].isString() &&
           params[c_second].isUInt64();
}

// Every caller runs firstIsString or isHashAndPosition first, so element 0 is a string here.
utils::bytes<32> hashOf(const Json::Value& params) {
    return utils::bytes<32>(params[c_first].asString());
}

// The blocks' JSON forms as an array, null when there are none; each form
// is the cache's shared text.
RpcResponse blockListAnswer(BlockAnswerCache& cache,
                            const std::vector<std::shared_ptr<core::Block>>& blocks) {
    // These are static, so every answer reuses the same bracket and comma pieces instead of
    // allocating them per call.
    static const SharedText open = std::make_shared<const std::string>("[");
    static const SharedText comma = std::make_shared<const std::string>(",");
    static const SharedText close = std::make_shared<const std::string>("]");
    // The result stays null and the answer is carried as text pieces. Blocks A and B give five
    // pieces: "[", A, ",", B, "]". Empty pointers are skipped, and a list with no real block
    // leaves resultText empty, so the null result stands.
    RpcResponse answer{Json::Value()};
    for (const auto& block : blocks) {
        if (!block) continue;
        answer.resultText.push_back(answer.resultText.empty() ? open : comma);
        answer.resultText.push_back(cache.text(*block));
    }
    if (!answer.resultText.empty()) answer.resultText.push_back(close);
    return answer;
}

// Shared by the three count methods: pick chooses which of the block's lists is counted, and an
// absent block answers null.
template <typename List>
RpcResponse countAnswer(const std::shared_ptr<core::Block>& block,
                        const List& (*pick)(const core::Block&)) {
    if (!block) return RpcResponse(Json::Value());
    return RpcResponse(Json::Value(utils::uint64ToHex(pick(*block).size(), true)));
}

// The position is zero-based. With two items, position 1 gives the second and position 2 answers
// null; so does an empty item pointer at a valid position.
template <typename List>
RpcResponse itemAnswer(const std::shared_ptr<core::Block>& block, uint64_t position,
                       const List& (*pick)(const core::Block&)) {
    if (!block) return RpcResponse(Json::Value());
    const List& list = pick(*block);
    if (position >= list.size() || !list[position]) return RpcResponse(Json::Value());
    return RpcResponse(list[position]->toJson());
}

// Plain functions matching the pick parameter of countAnswer and itemAnswer. Each returns a
// reference into a block that the caller's shared pointer keeps alive.
const core::Transactions& transactionsOf(const core::Block& block) {
    return block.getTransactions();
}
const core::Votes& votesOf(const core::Block& block) {
    return block.getVotes();
}
const core::Punishes& punishesOf(const core::Block& block) {
    return block.getPunishes();
}

}  // namespace

OruV1::OruV1(std::shared_ptr<OruNodeFace> node) : m_node(std::move(node)) {}

RpcResponse OruV1::call(std::string method, Json::Value params) {
    using Method = RpcResponse (OruV1::*)(const Json::Value&);
    // A function-local static, built once on the first call. Lookup is exact and case-sensitive,
    // so "Version" is not found.
    static const std::map<std::string, Method> methods = {
        {"version", &OruV1::version},
        {"syncing", &OruV1::syncing},
        {"sendTransaction", &OruV1::sendTransaction},
        {"getBlocksByHeight", &OruV1::getBlocksByHeight},
        {"getBlocksByIndex", &OruV1::getBlocksByIndex},
        {"getBlockByHash", &OruV1::getBlockByHash},
        {"getBlockTransactionCountByHash", &OruV1::getBlockTransactionCountByHash},
        {"getBlockVoteCountByHash", &OruV1::getBlockVoteCountByHash},
        {"getBlockPunishCountByHash", &OruV1::getBlockPunishCountByHash},
        {"getTransactionByBlockHashAndIndex", &OruV1::getTransactionByBlockHashAndIndex},
        {"getVoteByBlockHashAndIndex", &OruV1::getVoteByBlockHashAndIndex},
        {"getPunishByBlockHashAndIndex", &OruV1::getPunishByBlockHashAndIndex},
    };
    const auto found = methods.find(method);
    if (found == methods.end()) return RpcResponse(METHOD_NOT_FOUND);
    try {
        // Every exception from the method or the node is caught here, so none escapes to the
        // caller.
        return (this->*(found->second))(params);
    } catch (...) {
        // The node gone, a store read failing, memory: never past this call.
        return RpcResponse(INTERNAL_ERROR);
    }
}

RpcResponse OruV1::version(const Json::Value&) {
    Json::Value result(Json::objectValue);
    // Splits the banner at each newline and keeps only lines with a colon followed by a non-blank
    // value. "Build :  debug" becomes member "Build" with value "debug", with the blanks on both
    // sides of the colon trimmed.
    const std::string& banner = utils::version;
    std::size_t start = 0;
    // The <= lets the last line run even without a trailing newline. A banner ending in a newline
    // yields an empty final line, which has no colon and is skipped.
    while (start <= banner.size()) {
        std::size_t end = banner.find('\n', start);
        if (end == std::string::npos) end = banner.size();
        const std::string line = banner.substr(start, end - start);
        start = end + 1;

        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::size_t valueStart = line.find_first_not_of(" \t", colon + 1);
        if (valueStart == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        key.erase(key.find_last_not_of(" \t") + 1);
        result[key] = line.substr(valueStart);
    }
    return RpcResponse(result);
}

RpcResponse OruV1::syncing(const Json::Value&) {
    Json::Value result(Json::objectValue);
    // Only 0, 1 and 2 have names; any other status answers "unknown" rather than failing.
    switch (m_node->syncStatus()) {
        case 0:
            result["status"] = "synced";
            break;
        case 1:
            result["status"] = "unsynced";
            break;
        case 2:
            result["status"] = "syncing";
            break;
        default:
            result["status"] = "unknown";
            break;
    }
    result["currentBlockHeight"] = Json::UInt64(m_node->ledgerHeight());
    return RpcResponse(result);
}

RpcResponse OruV1::sendTransaction(const Json::Value& params) {
    // Here params must be an object, unlike the array params of the block reads. A missing "data"
    // answers plain INVALID_PARAMS with no reason.
    if (!params.isObject() || !params.isMember("data")) return RpcResponse(INVALID_PARAMS);
    const Json::Value& data = params["data"];
    const std::string problem = dataProblem(data);
    // The reason from dataProblem is appended to the message of INVALID_PARAMS after ": ", and its
    // code is kept.
    if (!problem.empty())
        return RpcResponse(
            RpcResponseError{INVALID_PARAMS.code, INVALID_PARAMS.message + ": " + problem});

    // Shorter data is right-aligned: zero bytes in front.
    auto transaction = std::make_shared<core::Transaction>();
    transaction->data = utils::bytes<64>(data.asString());
    // A seal failure is logged and answered INTERNAL_ERROR before the node ever sees the
    // transaction.
    if (!transaction->seal(m_node->key())) {
        LOG(ERROR) << "Signing a submitted transaction failed";
        return RpcResponse(INTERNAL_ERROR);
    }
    // The hash text is taken before the pointer is moved into submitTransaction, because the move
    // leaves transaction empty.
    const std::string hash = transaction->hash.toString(true);
    switch (m_node->submitTransaction(std::move(transaction))) {
        case OruNodeFace::Submission::Accepted:
        case OruNodeFace::Submission::Sealed:
            // A transaction sealed already is answered as it was the
            // first time.
            return RpcResponse(Json::Value(hash));
        case OruNodeFace::Submission::PoolFull:
            // A hash would promise a transaction that nobody holds.
            return RpcResponse(c_poolFull);
        case OruNodeFace::Submission::StoreUnwritable:
            return RpcResponse(c_storeUnwritable);
        case OruNodeFace::Submission::JournalUnwritable:
            return RpcResponse(c_journalUnwritable);
        // Refused, among others, lands here and answers INTERNAL_ERROR.
        default:
            return RpcResponse(INTERNAL_ERROR);
    }
}

RpcResponse OruV1::getBlocksByHeight(const Json::Value& params) {
    // Only element 0 is read; any further elements are ignored.
    if (!firstIsUnsigned(params)) return RpcResponse(INVALID_PARAMS);
    return blockListAnswer(m_blocks, m_node->blocksByHeight(params[c_first].asUInt64()));
}

RpcResponse OruV1::getBlocksByIndex(const Json::Value& params) {
    if (!firstIsUnsigned(params)) return RpcResponse(INVALID_PARAMS);
    return blockListAnswer(m_blocks, m_node->blocksByIndex(params[c_first].asUInt64()));
}

RpcResponse OruV1::getBlockByHash(const Json::Value& params) {
    if (!firstIsString(params)) return RpcResponse(INVALID_PARAMS);
    const auto block = m_node->blockByHash(hashOf(params));
    // A found block adds one text piece to the null result; a missing block adds none, and the
    // answer is null.
    RpcResponse answer{Json::Value()};
    if (block) answer.resultText.push_back(m_blocks.text(*block));
    return answer;
}

RpcResponse OruV1::getBlockTransactionCountByHash(const Json::Value& params) {
    if (!firstIsString(params)) return RpcResponse(INVALID_PARAMS);
    return countAnswer(m_node->blockByHash(hashOf(params)), &transactionsOf);
}

RpcResponse OruV1::getBlockVoteCountByHash(const Json::Value& params) {
    if (!firstIsString(params)) return RpcResponse(INVALID_PARAMS);
    return countAnswer(m_node->blockByHash(hashOf(params)), &votesOf);
}

RpcResponse OruV1::getBlockPunishCountByHash(const Json::Value& params) {
    if (!firstIsString(params)) return RpcResponse(INVALID_PARAMS);
    return countAnswer(m_node->blockByHash(hashOf(params)), &punishesOf);
}

RpcResponse OruV1::getTransactionByBlockHashAndIndex(const Json::Value& params) {
    if (!isHashAndPosition(params)) return RpcResponse(INVALID_PARAMS);
    // isHashAndPosition requires exactly two elements, unlike the count methods, which accept
    // extra ones.
    return itemAnswer(m_node->blockByHash(hashOf(params)), params[c_second].asUInt64(),
                      &transactionsOf);
}

RpcResponse OruV1::getVoteByBlockHashAndIndex(const Json::Value& params) {
    if (!isHashAndPosition(params)) return RpcResponse(INVALID_PARAMS);
    return itemAnswer(m_node->blockByHash(hashOf(params)), params[c_second].asUInt64(), &votesOf);
}

RpcResponse OruV1::getPunishByBlockHashAndIndex(const Json::Value& params) {
    if (!isHashAndPosition(params)) return RpcResponse(INVALID_PARAMS);
    return itemAnswer(m_node->blockByHash(hashOf(params)), params[c_second].asUInt64(),
                      &punishesOf);
}

}  // namespace dev::rpc
