// A load generator for a running network (the program korvalith serves
// JSON-RPC on 127.0.0.1:8545-8548). It is not part of the test suite: start
// the network, wait until it seals, then run this program.
//
//   RPC_LOAD_PORTS    comma-separated loopback ports to drive (default 8545);
//                     connections are spread over them in turn, blocks are
//                     read from the first
//   RPC_LOAD_SECONDS  seconds of load per run (default 60)
//   RPC_LOAD_WAIT     seconds to wait for every hash to be in a block
//                     (default 60)
// The same settings are taken as flags --ports=, --seconds=, --wait=.
//
// Runs, in order:
// - BM_RawSm2Sign: raw OpenSSL SM2 signing on one core (EVP_DigestSign with
//   SM3 and the default signer id), what one oru_sendTransaction costs.
// - BM_SubmitLoad/connections:N/busy:B: N keep-alive connections, each on
//   its own thread with one request in flight, submit oru_sendTransaction
//   with distinct data for the given time, while B shell busy loops
//   (`while :; do :; done`, children of this program) spin beside them, as
//   other work on a node's machine would. The runs go quiet and busy side by
//   side for each N. Raw signing is measured for two seconds right before,
//   under the same loops. Counters: submissionsPerSecond, rawSignPerSecond,
//   vsRawSign (target at least 0.9 quiet), vsQuiet (a busy run against the
//   quiet run of the same N, target at least 0.5), load1 (the one-minute
//   load average at the start), poolFull (answers "Transaction pool is
//   full": the chain seals at most one block limit per slot, so a faster
//   client is held back; the same data is sent again 5 ms later), then,
//   after waiting for the chain, found / total of the returned hashes seen
//   in a block, and sealedTwice: the transaction hashes held by two or more
//   blocks of the first node's chain (every block from height 1 read; the
//   chain followed down from its head, the block of greatest index and then
//   greatest height, so a side block does not count), target 0, with
//   sealedTwiceReturned, those of them this run returned.
// - BM_GetBlocksByHeightFullest: the round trip of oru_getBlocksByHeight for
//   the height of the fullest block seen (target: 8192 transactions within
//   100 ms).
// Exits at once with an error when no node answers on a port; exits with
// status 3 when any run found a hash sealed twice.
//
// On the test network all five nodes share one process: every submission is
// signed once, then its seal is checked by every node's pool and again in
// every received block, so the process spends several SM2 operations per
// submission. bench_rpc measures the endpoint alone and against a single
// node for comparison.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/busy_loops.h"
#include "bench/main_chain.h"
#include "bench/raw_signer.h"
#include "bench/rpc_connection.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Settings {
    std::vector<uint16_t> ports{8545};
    double seconds = 60;
    double wait = 60;
};
Settings g_settings;

std::vector<uint16_t> parsePorts(const std::string& text) {
    std::vector<uint16_t> ports;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const unsigned long port = std::stoul(item);
        if (port == 0 || port > 65535) throw std::invalid_argument("bad port " + item);
        ports.push_back(static_cast<uint16_t>(port));
    }
    if (ports.empty()) throw std::invalid_argument("no port given");
    return ports;
}

using dev::bench::Connection;
using dev::bench::request;
using dev::bench::resultOf;

uint64_t currentHeight(Connection& connection) {
    return resultOf(connection.call(request("oru_syncing", "[]")))["currentBlockHeight"].asUInt64();
}

using dev::bench::RawSigner;

// Raw signatures per second on this thread over about `seconds`.
double rawSignRate(double seconds) {
    RawSigner signer;
    unsigned char message[32] = {1};
    const auto start = Clock::now();
    int64_t count = 0;
    while (secondsSince(start) < seconds) {
        for (int i = 0; i < 50; ++i, ++count) {
            message[0] = static_cast<unsigned char>(count);
            message[1] = static_cast<unsigned char>(count >> 8);
            benchmark::DoNotOptimize(signer.sign(message));
        }
    }
    return static_cast<double>(count) / secondsSince(start);
}

// The fullest block seen by any run, for the read benchmark.
struct Fullest {
    uint64_t height = 0;
    std::size_t transactions = 0;
};
Fullest g_fullest;

// Scans the blocks from `from` to the current height again and again until
// every hash is found or the wait is over; returns how many were found.
std::size_t countFound(Connection& connection, uint64_t from,
                       const std::unordered_set<std::string>& hashes, double waitSeconds) {
    std::unordered_set<std::string> found;
    const auto start = Clock::now();
    uint64_t scanned = from;  // heights below are read
    for (;;) {
        const uint64_t top = currentHeight(connection);
        // A sibling may still arrive for the last heights read: read them again.
        for (uint64_t height = scanned > from + 2 ? scanned - 2 : from; height <= top; ++height) {
            const Json::Value blocks = resultOf(connection.call(
                request("oru_getBlocksByHeight", "[" + std::to_string(height) + "]")));
            for (const Json::Value& block : blocks) {
                const Json::Value& transactions = block["transactions"];
                if (transactions.size() > g_fullest.transactions)
                    g_fullest = {height, transactions.size()};
                for (const Json::Value& transaction : transactions) {
                    const std::string hash = transaction["hash"].asString();
                    if (hashes.count(hash) != 0) found.insert(hash);
                }
            }
        }
        scanned = top + 1;
        if (found.size() == hashes.size() || secondsSince(start) >= waitSeconds) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return found.size();
}

// What the chain of the first node holds more than once.
struct Doubles {
    std::size_t blocks = 0;       // on the chain followed
    std::size_t sealedTwice = 0;  // hashes in two or more of them
    std::size_t inclusions = 0;   // their blocks, counted per hash
    std::size_t returned = 0;     // of sealedTwice, hashes of the run
    std::string example;
};
std::size_t g_sealedTwice = 0;

// Follows the chain down from its head and counts the transaction hashes it
// holds more than once.
Doubles countSealedTwice(Connection& connection, const std::unordered_set<std::string>& returned) {
    Doubles doubles;
    std::unordered_map<std::string, std::size_t> held;
    for (const auto& block : dev::bench::readMainChain(connection)) {
        ++doubles.blocks;
        for (const auto& transaction : block.transactions) ++held[transaction];
    }
    for (const auto& [hash, count] : held) {
        if (count < 2) continue;
        ++doubles.sealedTwice;
        doubles.inclusions += count;
        if (returned.count(hash) != 0) ++doubles.returned;
        if (doubles.example.empty()) doubles.example = hash;
    }
    return doubles;
}

void BM_RawSm2Sign(benchmark::State& state) {
    RawSigner signer;
    unsigned char message[32] = {1};
    for (auto _ : state) benchmark::DoNotOptimize(signer.sign(message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSm2Sign)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The quiet rate of each connection count, for the busy runs beside it.
std::map<int, double> g_quietRate;

void runLoad(benchmark::State& state, int connections, int busy, uint64_t run) {
    // Connections are opened where they are used: the node drops idle ones.
    const uint64_t startHeight = [] {
        Connection reader(g_settings.ports[0], std::chrono::seconds(30));
        return currentHeight(reader);
    }();
    const double load = dev::bench::loadAverage();
    std::cout << "connections " << connections << ", busy loops " << busy << ", load average "
              << dev::bench::loadAverages() << std::endl;
    // Only while submitting: the chain's catching up afterwards is not measured.
    std::optional<dev::bench::BusyLoops> loops(std::in_place, busy);
    const double raw = rawSignRate(2.0);

    std::vector<std::vector<std::string>> returned(connections);
    std::vector<uint64_t> poolFull(connections, 0);
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::string failure;
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back([&, c] {
            try {
                Connection connection(g_settings.ports[c % g_settings.ports.size()],
                                      std::chrono::seconds(30));
                char data[129];
                while (!stop.load(std::memory_order_relaxed)) {
                    // Numbered by the hashes returned so far: a refused
                    // submission is sent again with the same data.
                    const uint64_t n = returned[c].size();
                    std::snprintf(data, sizeof data, "%016llx%08x%016llx%088d",
                                  static_cast<unsigned long long>(run), static_cast<unsigned>(c),
                                  static_cast<unsigned long long>(n), 0);
                    const std::string answer = connection.call(
                        request("oru_sendTransaction", std::string(R"({"data":")") + data + "\"}"));
                    // The chain seals at most one block limit per slot; a
                    // faster client fills the pool and is told so. That is
                    // the node's backpressure: wait a moment and send the
                    // same data again.
                    if (answer.find("Transaction pool is full") != std::string::npos) {
                        ++poolFull[c];
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    const std::size_t at = answer.find("\"result\":\"0x");
                    if (at == std::string::npos || answer.size() < at + 76)
                        throw std::runtime_error("unexpected answer: " + answer);
                    returned[c].push_back(answer.substr(at + 10, 66));
                }
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (failure.empty()) failure = e.what();
                stop = true;
            }
        });
    }
    while (!stop.load() && secondsSince(start) < g_settings.seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& client : clients) client.join();
    const double elapsed = secondsSince(start);
    loops.reset();
    if (!failure.empty()) throw std::runtime_error("submission failed: " + failure);

    std::unordered_set<std::string> hashes;
    std::size_t total = 0;
    for (const auto& list : returned) {
        total += list.size();
        hashes.insert(list.begin(), list.end());
    }
    const double rate = static_cast<double>(total) / elapsed;
    uint64_t refused = 0;
    for (const uint64_t count : poolFull) refused += count;
    if (busy == 0) g_quietRate[connections] = rate;
    const auto quiet = g_quietRate.find(connections);
    const double vsQuiet =
        quiet != g_quietRate.end() && quiet->second > 0 ? rate / quiet->second : 0;
    std::cout << "connections " << connections << ", busy loops " << busy << ": " << total
              << " submitted in " << elapsed << " s, " << rate << "/s, raw sign " << raw
              << "/s, ratio " << rate / raw << ", against quiet " << vsQuiet << ", " << refused
              << " answers of a full pool; waiting for the blocks" << std::endl;
    Connection reader(g_settings.ports[0], std::chrono::seconds(30));
    const std::size_t found = countFound(reader, startHeight, hashes, g_settings.wait);
    state.counters["submissions"] = static_cast<double>(total);
    state.counters["distinct"] = static_cast<double>(hashes.size());
    state.counters["submissionsPerSecond"] = rate;
    state.counters["rawSignPerSecond"] = raw;
    state.counters["vsRawSign"] = rate / raw;
    state.counters["vsQuiet"] = vsQuiet;
    state.counters["load1"] = load;
    state.counters["poolFull"] = static_cast<double>(refused);
    state.counters["found"] = static_cast<double>(found);
    state.counters["foundRatio"] = hashes.empty() ? 0.0 : double(found) / hashes.size();
    const Doubles doubles = countSealedTwice(reader, hashes);
    // Each run reads the whole chain: the last one counts what all did.
    g_sealedTwice = std::max(g_sealedTwice, doubles.sealedTwice);
    state.counters["sealedTwice"] = static_cast<double>(doubles.sealedTwice);
    state.counters["sealedTwiceReturned"] = static_cast<double>(doubles.returned);
    std::cout << "connections " << connections << ": found " << found << "/" << hashes.size()
              << "; the chain of " << doubles.blocks << " blocks holds " << doubles.sealedTwice
              << " hashes more than once (" << doubles.inclusions << " inclusions, "
              << doubles.returned << " of this run)"
              << (doubles.example.empty() ? "" : ", one: " + doubles.example) << std::endl;
}

void BM_SubmitLoad(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int busy = static_cast<int>(state.range(1));
    // Data distinct across runs and connections: two submissions of the same
    // data within one second would be one transaction.
    const uint64_t run = std::random_device{}() ^ static_cast<uint64_t>(::time(nullptr)) << 20;
    for (auto _ : state) {
        try {
            runLoad(state, connections, busy, run);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

BENCHMARK(BM_SubmitLoad)
    ->ArgNames({"connections", "busy"})
    ->ArgsProduct({{1, 4}, {0, 4}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_GetBlocksByHeightFullest(benchmark::State& state) {
    if (g_fullest.transactions == 0) {
        state.SkipWithError("no block with transactions seen (run BM_SubmitLoad first)");
        for (auto _ : state) {
        }
        return;
    }
    std::unique_ptr<Connection> open;
    try {
        open = std::make_unique<Connection>(g_settings.ports[0], std::chrono::seconds(30));
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        for (auto _ : state) {
        }
        return;
    }
    Connection& connection = *open;
    const std::string body =
        request("oru_getBlocksByHeight", "[" + std::to_string(g_fullest.height) + "]");
    std::size_t bytes = 0;
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        try {
            bytes = connection.call(body).size();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        worst = std::max(worst, secondsSince(start));
    }
    state.counters["height"] = static_cast<double>(g_fullest.height);
    state.counters["transactions"] = static_cast<double>(g_fullest.transactions);
    state.counters["answerBytes"] = static_cast<double>(bytes);
    state.counters["worstMs"] = worst * 1000;
}
BENCHMARK(BM_GetBlocksByHeightFullest)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Takes --ports=, --seconds= and --wait= out of the command line; the rest is
// for the benchmark library.
void readSettings(int& argc, char** argv) {
    if (const char* text = std::getenv("RPC_LOAD_PORTS")) g_settings.ports = parsePorts(text);
    if (const char* text = std::getenv("RPC_LOAD_SECONDS")) g_settings.seconds = std::stod(text);
    if (const char* text = std::getenv("RPC_LOAD_WAIT")) g_settings.wait = std::stod(text);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--ports=", 0) == 0) {
            g_settings.ports = parsePorts(arg.substr(8));
        } else if (arg.rfind("--seconds=", 0) == 0) {
            g_settings.seconds = std::stod(arg.substr(10));
        } else if (arg.rfind("--wait=", 0) == 0) {
            g_settings.wait = std::stod(arg.substr(7));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        readSettings(argc, argv);
        for (const uint16_t port : g_settings.ports) {
            Connection probe(port, std::chrono::seconds(3));
            std::cout << "node on 127.0.0.1:" << port << " at height " << currentHeight(probe)
                      << std::endl;
        }
    } catch (const std::exception& e) {
        std::cerr << "bench_rpc_load: no node answers JSON-RPC: " << e.what() << std::endl;
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_sealedTwice != 0) {
        std::cerr << "bench_rpc_load: hashes sealed more than once: " << g_sealedTwice << std::endl;
        return 3;
    }
    return 0;
}
