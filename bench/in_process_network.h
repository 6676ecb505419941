#pragma once

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/genesis.h"
#include "chain/vote.h"
#include "crypto/gkey.h"
#include "node/client.h"
#include "p2p/discovery/node.h"
#include "test/support/free_port.h"
#include "utils/timestamp.h"

namespace dev::bench {

// Nodes of one chain in this process, for the benchmarks: fresh keys, free
// loopback ports, in-memory stores, HTTP off. The genesis block's time lies
// `genesisDelay` seconds ahead (behind when negative); the first `sealers` members vote in it, and
// the members named in `bootNodes` are the ones every node dials first.
// Built by the constructor, started by start(); stop() (also run by the
// destructor) stops and releases every node. Construct, start and stop from
// one thread.
struct InProcessNetwork {
    InProcessNetwork(int members, int sealers, const std::vector<int>& bootNodes, int slotSeconds,
                     int64_t genesisDelay, uint32_t blockTxLimit) {
        core::Genesis genesis;
        genesis.meta.timestamp =
            static_cast<uint64_t>(static_cast<int64_t>(utils::nowSecondTimestamp()) + genesisDelay);
        genesis.meta.slotSeconds = slotSeconds;
        genesis.meta.extraData = "0x" + std::string(64, '0');
        for (int i = 0; i < members; ++i) {
            keys.emplace_back(crypto::newKey());
            keys.back()->randomInit();
            ports.push_back(test::freePort());
        }
        for (int i = 0; i < sealers; ++i)
            genesis.meta.votes.push_back(std::make_shared<core::Vote>(keys[i].get(), "1"));
        for (const int i : bootNodes)
            genesis.meta.bootNodes.push_back(p2p::NodeInfo::calculateEnodeID(
                p2p::Node::calculateNodeID(*keys[i]), p2p::c_localhostIp, ports[i], ports[i]));
        for (int i = 0; i < members; ++i) {
            core::Genesis copy = genesis;
            copy.key = keys[i].get();
            nodes.push_back(std::make_shared<core::Client>(
                ports[i], ports[i], false, "127.0.0.1", 0, keys[i].get(), "", "", copy,
                db::DatabaseKind::MemoryDB, blockTxLimit));
        }
    }
    ~InProcessNetwork() { stop(); }
    InProcessNetwork(const InProcessNetwork&) = delete;
    InProcessNetwork& operator=(const InProcessNetwork&) = delete;

    void start() {
        for (auto& node : nodes) node->start_network(false);
    }
    // Stopped together first, so that no node waits on a peer that is gone.
    void stop() {
        for (auto& node : nodes) node->stop();
        nodes.clear();
    }

    std::vector<std::unique_ptr<crypto::KeyFace>> keys;
    std::vector<uint16_t> ports;
    std::vector<std::shared_ptr<core::Client>> nodes;
};

// The main of a benchmark program: log lines from `minLogLevel` up go to
// stderr, the benchmarks run, then `atEnd` stops what they left running
// (nodes still running while the statics die crash the exit).
inline int runBenchmarks(int argc, char** argv, int minLogLevel,
                         const std::function<void()>& atEnd) {
    google::InitGoogleLogging(argv[0]);
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = minLogLevel;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    atEnd();
    return 0;
}

}  // namespace dev::bench
