#pragma once

// The chain a running node follows, read over its JSON-RPC, for benchmarks
// that check what got sealed: every block from height 1 to the top, then the
// chain followed down from its head (the block of greatest index, then of
// greatest height), so that a side block does not count.

#include <json/json.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/rpc_connection.h"

namespace dev::bench {

struct ChainBlock {
    std::string hash;
    std::string parent;
    uint64_t index = 0;
    uint64_t height = 0;
    uint64_t timestamp = 0;  // seconds, as the proposer stamped it
    std::vector<std::string> transactions;
};

// The blocks of the followed chain, head first, down to height 1.
inline std::vector<ChainBlock> readMainChain(Connection& connection) {
    std::unordered_map<std::string, ChainBlock> blocks;
    std::string head;
    uint64_t headIndex = 0, headHeight = 0;
    const uint64_t top =
        resultOf(connection.call(request("oru_syncing", "[]")))["currentBlockHeight"].asUInt64();
    for (uint64_t height = 1; height <= top; ++height) {
        const Json::Value found = resultOf(
            connection.call(request("oru_getBlocksByHeight", "[" + std::to_string(height) + "]")));
        for (const Json::Value& block : found) {
            const Json::Value& header = block["header"];
            ChainBlock read;
            read.hash = header["hash"].asString();
            read.parent = header["parentHash"].asString();
            read.index = header["index"].asUInt64();
            read.height = header["height"].asUInt64();
            read.timestamp = header["timestamp"].asUInt64();
            for (const Json::Value& transaction : block["transactions"])
                read.transactions.push_back(transaction["hash"].asString());
            if (read.index > headIndex || (read.index == headIndex && read.height > headHeight)) {
                head = read.hash;
                headIndex = read.index;
                headHeight = read.height;
            }
            blocks.emplace(read.hash, std::move(read));
        }
    }
    std::vector<ChainBlock> chain;
    for (auto at = blocks.find(head); at != blocks.end(); at = blocks.find(at->second.parent)) {
        chain.push_back(at->second);
        if (at->second.height <= 1) break;
    }
    return chain;
}

}  // namespace dev::bench
