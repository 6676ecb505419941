// How long a block waits at a node whose transaction loop is busy: three
// nodes of one chain in this process (loopback, free ports; member 0 is the
// only sealer, and the slot of height 2 began a minute ago and lasts an
// hour, so that its engine proposes once, at the start, and the blocks sent
// here are taken as that slot's). Each
// iteration, member 0 sends member 1 16384 freshly sealed transactions at
// once, four times what member 1's transaction queue holds, each costing
// member 1 an SM2 check. `BehindTransactions` then sends a block of member 0
// on the same session; `FromAnotherSession` has member 2 send it instead,
// 300 ms later, when the flood has filled the queue. The manual time runs
// from the block's send to its storage at member 1; the counter `pooled` is
// how many of the transactions member 1 had checked and pooled by then (a
// block that waits for its turn behind them comes only after all but a
// queue's worth). Between iterations member 1's loop is let run dry. Each
// run reports the load average it started under; busy:4 adds four shell
// busy loops beside it.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/busy_loops.h"
#include "bench/in_process_network.h"
#include "chain/block.h"
#include "chain/transaction.h"
#include "p2p/tcp_message.h"
#include "utils/rando.h"

namespace {

using namespace dev;
using Clock = std::chrono::steady_clock;

constexpr int c_nodes = 3;
// Room in the pool for every transaction of every iteration.
constexpr uint32_t c_blockTxLimit = 16384;
constexpr size_t c_transactions = 16384;

// Member 0 seals; member 1, the boot node, receives.
struct Network : bench::InProcessNetwork {
    std::shared_ptr<core::Block> genesisBlock;

    Network() : InProcessNetwork(c_nodes, 1, {1}, 3600, -3660, c_blockTxLimit) {
        start();
        genesisBlock = nodes[1]->blockchain->getLedger()->getHighestBlocks().front();
        // Members 0 and 2 dial member 1, their boot node.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!(session(0) && session(2)) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Member i's session with member 1, or null.
    std::shared_ptr<p2p::Session> session(int i) {
        auto weak = nodes[i]->host->peerSession(nodes[1]->host->ownId());
        return weak ? weak->lock() : nullptr;
    }
    core::Pool<core::Transaction>& pool() { return *nodes[1]->blockchain->getTxPool(); }

    // Fresh transactions sealed by `signer`, as packets.
    static std::vector<p2p::Session::Packet> transactionPackets(crypto::KeyFace* signer) {
        std::vector<p2p::Session::Packet> packets;
        for (size_t i = 0; i < c_transactions; ++i) {
            p2p::NewTransactionMsg m;
            m.transaction = std::make_shared<core::Transaction>();
            m.transaction->data = utils::bytes<64>(utils::rando.generateRandom256BitHexString() +
                                                   utils::rando.generateRandom256BitHexString());
            m.transaction->seal(signer);
            packets.push_back(m.serialized());
        }
        return packets;
    }
    // A block of member 0 at height 2 on the genesis block, another one each
    // time (they differ in their extra data).
    p2p::Session::Packet nextBlock(std::shared_ptr<core::Block>* made) {
        core::Blockheader header(genesisBlock->getHeight() + 1, genesisBlock->getIndex() + 1,
                                 keys[0]->getPublicKey());
        header.setParentHash(genesisBlock->header->getHash());
        header.setTimestamp(genesisBlock->header->getTimestamp() + 1);
        header.setExtraData("0x" + utils::rando.generateRandom256BitHexString());
        *made = std::make_shared<core::Block>(header);
        (*made)->seal(keys[0].get());
        p2p::NewBlockMsg m;
        m.block = *made;
        return m.serialized();
    }
    bool stored(const core::Block& block) {
        return nodes[1]->blockchain->getLedger()->getBlock(block.header->getHash()) != nullptr;
    }
    // Until member 1's pool has not grown for a while: its loop ran dry.
    void settle() {
        size_t last = pool().size();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const size_t now = pool().size();
            if (now == last) return;
            last = now;
        }
    }
};

// Built by the first benchmark, stopped by main once all have run.
std::unique_ptr<Network> g_network;

Network& network() {
    if (!g_network) g_network = std::make_unique<Network>();
    return *g_network;
}

void measure(benchmark::State& state, int blockSender) {
    Network& net = network();
    const auto flood = net.session(0), sender = net.session(blockSender);
    if (!flood || !sender) {
        state.SkipWithError("the nodes did not connect");
        return;
    }
    state.counters["load1"] = bench::loadAverage();
    bench::BusyLoops loops(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto packets = net.transactionPackets(net.keys[2].get());
        std::shared_ptr<core::Block> block;
        auto blockPacket = net.nextBlock(&block);
        const size_t before = net.pool().size();
        for (auto& packet : packets) flood->send(std::move(packet));
        // From another session, once the flood has filled member 1's queue.
        if (sender != flood) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto sent = Clock::now();
        sender->send(std::move(blockPacket));
        const auto deadline = sent + std::chrono::seconds(60);
        bool stored = false;
        while (!(stored = net.stored(*block)) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const size_t pooled = net.pool().size() - before;
        if (!stored) {
            state.SkipWithError("the block was not stored within 60 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - sent).count());
        state.counters["pooled"] = static_cast<double>(pooled);
        net.settle();
    }
}

void BehindTransactions(benchmark::State& state) {
    measure(state, 0);
}
void FromAnotherSession(benchmark::State& state) {
    measure(state, 2);
}

BENCHMARK(BehindTransactions)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FromAnotherSession)
    ->ArgName("busy")
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv, 1, [] { g_network.reset(); });
}
