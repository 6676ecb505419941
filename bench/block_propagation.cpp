// How fast a block reaches every node: a five-node network in this process
// (four sealers, one plain node, loopback, free ports, two-second slots),
// timed from the proposer's "proposed new block" line to the "storage new
// block" line of each of the other four nodes. Each iteration waits for one
// proposal; its manual time is the slowest of the four (of those that stored
// it within 15 s: a block that comes after its round is refused, and the
// counter `missed` counts those nodes). The full case first
// puts 8192 sealed transactions into one sealer's pool and times that
// sealer's next block. The relayed case puts them into every node's pool, as
// once a sealer has passed on what clients submitted to it, and times the
// next block: the other nodes then check only the hashes. The full case runs
// quiet and then with four shell busy loops (`while :; do :; done`) beside
// the network, as other work on the machine would be (busy:4); each run
// reports the load average it started under. The full case runs on the
// node's own curve arithmetic (library:0) and again on the library's, the
// one the node verified on before (library:1), for the comparison in one
// run. Target: a full block on all five nodes in at most 0.4 s quiet.
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/arithmetic.h"
#include "bench/busy_loops.h"
#include "bench/in_process_network.h"
#include "chain/transaction.h"
#include "crypto/sm2_verifier.h"
#include "node/client.h"
#include "utils/rando.h"

namespace {

using namespace dev;
using Clock = std::chrono::steady_clock;

constexpr int c_nodes = 5;
constexpr int c_sealers = 4;
constexpr uint32_t c_blockTxLimit = 8192;

// Notes the moment of every proposal and storage line, by block hash prefix.
class BlockLines : public google::LogSink {
public:
    struct Seen {
        Clock::time_point proposed{};
        int proposer = 0;
        size_t transactions = 0;
        std::map<int, Clock::time_point> stored;  // port -> moment
    };

    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
              const char* message, size_t length) override {
        const auto now = Clock::now();
        static const std::regex line(
            R"((\d+) \S+ (proposed new block,|storage new block) height: \d+, index: \d+, votes count: \d+, transaction count: (\d+).*#([0-9a-f]+))");
        const std::string text(message, length);
        std::smatch m;
        if (!std::regex_search(text, m, line)) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        Seen& seen = m_blocks[m[4]];
        const int port = std::stoi(m[1]);
        if (m[2].str()[0] == 'p') {
            seen.proposed = now;
            seen.proposer = port;
            seen.transactions = std::stoul(m[3]);
            m_order.push_back(m[4]);
        } else if (port != seen.proposer || seen.proposer == 0) {
            seen.stored.emplace(port, now);
        }
        m_changed.notify_all();
    }

    // Waits for the first block proposed after `after` proposals (by
    // `proposer`, any when 0) to be stored by the four other nodes, or for
    // `limit`; the slowest delay in seconds among the nodes that stored it
    // (`reached` of them), or < 0 when none did.
    double nextDelay(size_t after, int proposer, std::chrono::seconds limit, size_t* transactions,
                     size_t* reached) {
        std::unique_lock<std::mutex> lock(m_mutex);
        const Seen* found = nullptr;
        m_changed.wait_for(lock, limit, [&] {
            found = nullptr;
            for (size_t i = after; i < m_order.size() && !found; ++i) {
                const Seen& seen = m_blocks[m_order[i]];
                if (proposer == 0 || seen.proposer == proposer) found = &seen;
            }
            if (!found) return false;
            size_t others = 0;
            for (const auto& entry : found->stored) others += entry.first != found->proposer;
            return others >= c_nodes - 1;
        });
        if (!found) return -1;
        *transactions = found->transactions;
        *reached = 0;
        double slowest = -1;
        for (const auto& [port, moment] : found->stored) {
            if (port == found->proposer) continue;
            ++*reached;
            slowest =
                std::max(slowest, std::chrono::duration<double>(moment - found->proposed).count());
        }
        return slowest;
    }
    size_t proposals() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Seen> m_blocks;
    std::vector<std::string> m_order;
};

// Four sealers, which serve as boot nodes, and one plain node.
struct Network : bench::InProcessNetwork {
    BlockLines lines;

    Network() : InProcessNetwork(c_nodes, c_sealers, {0, 1, 2, 3}, 2, 3, c_blockTxLimit) {
        google::AddLogSink(&lines);
        start();
        // Let the sessions form and a first round pass.
        std::this_thread::sleep_for(std::chrono::seconds(12));
    }
    ~Network() {
        stop();
        google::RemoveLogSink(&lines);
    }

    // 8192 fresh transactions, sealed by `signer`.
    static core::Transactions makeTransactions(crypto::KeyFace* signer) {
        core::Transactions txs;
        for (uint32_t i = 0; i < c_blockTxLimit; ++i) {
            auto tx = std::make_shared<core::Transaction>();
            tx->data = utils::bytes<64>(utils::rando.generateRandom256BitHexString() +
                                        utils::rando.generateRandom256BitHexString());
            tx->seal(signer);
            txs.push_back(std::move(tx));
        }
        return txs;
    }
};

// Built by the first benchmark, stopped by main once all have run: nodes
// left running while the statics die crash the exit.
std::unique_ptr<Network> g_network;

Network& network() {
    if (!g_network) g_network = std::make_unique<Network>();
    return *g_network;
}

enum class Fill { None, Proposer, Everyone };

void measure(benchmark::State& state, Fill fill, int busy = 0, bool library = false) {
    Network& net = network();
    const bench::ScopedArithmetic arithmetic(library ? crypto::Sm2Arithmetic::Library
                                                     : crypto::Sm2Arithmetic::Dedicated);
    state.counters["load1"] = bench::loadAverage();
    // Spinning from the first fill on: the turn it waits for comes under load.
    bench::BusyLoops loops(busy);
    int round = 0;
    size_t missed = 0;  // nodes that never stored the block of an iteration
    for (auto _ : state) {
        int proposer = 0;
        if (fill != Fill::None) {
            // One sealer's pool, filled before its turn comes; or every
            // node's, as when the sealer has passed them on to its peers.
            const int sealer = round++ % c_sealers;
            state.PauseTiming();
            const core::Transactions txs = net.makeTransactions(net.keys[sealer].get());
            // Sealed just now by a good key: put in whole, without checking
            // each seal again, so the pool is full before the turn comes.
            for (int i = 0; i < c_nodes; ++i) {
                if (fill == Fill::Everyone || i == sealer)
                    net.nodes[i]->blockchain->getTxPool()->returnItems(txs);
            }
            state.ResumeTiming();
            // Pooled everywhere, they go into whichever sealer's turn is next.
            if (fill == Fill::Proposer) proposer = net.ports[sealer];
        }
        const size_t before = net.lines.proposals();
        size_t transactions = 0;
        size_t reached = 0;
        // A block that comes after its round has closed is refused: the
        // nodes that stored it within the limit still tell the delay.
        const double delay = net.lines.nextDelay(before, proposer, std::chrono::seconds(15),
                                                 &transactions, &reached);
        if (delay < 0) {
            state.SkipWithError("no block reached another node");
            return;
        }
        state.SetIterationTime(delay);
        state.counters["transactions"] = static_cast<double>(transactions);
        missed += c_nodes - 1 - reached;
        state.counters["missed"] = static_cast<double>(missed);
    }
}

void EmptyBlock(benchmark::State& state) {
    measure(state, Fill::None);
}
void FullBlock(benchmark::State& state) {
    measure(state, Fill::Proposer, static_cast<int>(state.range(0)), state.range(1) == 1);
}
void FullBlockOfRelayedTransactions(benchmark::State& state) {
    measure(state, Fill::Everyone);
}

BENCHMARK(EmptyBlock)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(FullBlock)
    ->ArgNames({"busy", "library"})
    ->ArgsProduct({{0, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FullBlockOfRelayedTransactions)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench::runBenchmarks(argc, argv, 0, [] { g_network.reset(); });
}
