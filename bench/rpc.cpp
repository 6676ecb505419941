// The JSON-RPC paths that cost the most, measured in-process:
// - oru_sendTransaction through the dispatcher and the chain methods (one SM2
//   signature per call), and through the HTTP endpoint over one keep-alive
//   loopback connection, each against raw OpenSSL SM2 signing of the same
//   kind on one core (EVP_DigestSign with SM3 and the default signer id).
//   The "vsRawSign" counter is calls per second / raw signatures per second,
//   both measured in the same benchmark; the target is at least 0.8.
// - oru_sendTransaction over HTTP into a real node (one sealer, no peers),
//   with one and with four connections, on the in-memory store and on
//   LevelDB: what the node's own transaction path (the seal checked again
//   before pooling, the transaction index, and on LevelDB the journal
//   write before the answer) adds to the endpoint's cost.
// - oru_getBlocksByHeight of a block holding 8192 transactions, read from its
//   stored record as the ledger does, answered as the full JSON line, built
//   anew each time (not from the cache of block answers); the target is at
//   most 100 ms.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_node.h"
#include "bench/raw_signer.h"
#include "chain/block.h"
#include "chain/genesis.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "crypto/gkey.h"
#include "db/database_kind.h"
#include "node/client.h"
#include "rpc/net.h"
#include "rpc/oru.h"
#include "rpc/rpc_api.h"
#include "rpc/server.h"
#include "test/support/free_port.h"
#include "utils/timestamp.h"

namespace {

using namespace dev;
using dev::bench::BenchNode;
using dev::bench::makeApi;
using dev::bench::startServing;

const std::string kSendBody =
    R"({"jsonrpc":"2.0","method":"oru_sendTransaction","params":{"data":")" +
    std::string(128, 'a') + R"("},"id":1})";

using dev::bench::RawSigner;

double secondsOf(const std::chrono::steady_clock::time_point& start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Raw signatures per second over a short burst.
double rawSignRate(RawSigner& signer, int count) {
    unsigned char message[32] = {1};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        message[0] = static_cast<unsigned char>(i);
        benchmark::DoNotOptimize(signer.sign(message));
    }
    return count / secondsOf(start);
}

void BM_RawSm2Sign(benchmark::State& state) {
    RawSigner signer;
    unsigned char message[32] = {1};
    for (auto _ : state) benchmark::DoNotOptimize(signer.sign(message));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSm2Sign)->Unit(benchmark::kMicrosecond);

// Rounds of 200 calls alternated with 200 raw signatures, so both rates come
// from the same stretch of a busy machine.
void BM_SendTransactionCall(benchmark::State& state) {
    auto node = std::make_shared<BenchNode>();
    auto api = makeApi(node);
    RawSigner signer;
    double callSeconds = 0;
    double rawSeconds = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(api->answer(kSendBody));
        callSeconds += secondsOf(start);
        calls += 200;
        rawSeconds += 200 / rawSignRate(signer, 200);
    }
    state.counters["callsPerSecond"] = calls / callSeconds;
    state.counters["vsRawSign"] = rawSeconds / callSeconds;
}
BENCHMARK(BM_SendTransactionCall)->Unit(benchmark::kMillisecond)->Iterations(10);

// One keep-alive loopback connection to the endpoint, one request at a time.
class Connection {
public:
    explicit Connection(uint16_t port) : m_socket(m_io) {
        m_socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    }
    std::string call(const std::string& body) {
        const std::string request =
            "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::asio::write(m_socket, boost::asio::buffer(request));
        boost::asio::read_until(m_socket, m_buffer, "\r\n\r\n");
        std::istream in(&m_buffer);
        std::string line;
        std::size_t length = 0;
        while (std::getline(in, line) && line != "\r") {
            if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        }
        if (m_buffer.size() < length) {
            boost::asio::read(m_socket, m_buffer,
                              boost::asio::transfer_exactly(length - m_buffer.size()));
        }
        std::string answer(length, '\0');
        in.read(answer.data(), static_cast<std::streamsize>(length));
        return answer;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::streambuf m_buffer;
};

void BM_SendTransactionHttp(benchmark::State& state) {
    auto node = std::make_shared<BenchNode>();
    rpc::RpcServer server(makeApi(node), "127.0.0.1", 0);
    startServing(server);
    Connection connection(server.boundPort());
    RawSigner signer;
    double callSeconds = 0;
    double rawSeconds = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) {
            if (connection.call(kSendBody).size() != 103) throw std::runtime_error("bad answer");
        }
        callSeconds += secondsOf(start);
        calls += 200;
        rawSeconds += 200 / rawSignRate(signer, 200);
    }
    state.counters["callsPerSecond"] = calls / callSeconds;
    state.counters["vsRawSign"] = rawSeconds / callSeconds;
}
BENCHMARK(BM_SendTransactionHttp)->Unit(benchmark::kMillisecond)->Iterations(10);

// Four keep-alive connections, each on its own client thread, as a load
// generator drives the endpoint: the worker always has a request waiting.
void BM_SendTransactionHttpFourConnections(benchmark::State& state) {
    auto node = std::make_shared<BenchNode>();
    rpc::RpcServer server(makeApi(node), "127.0.0.1", 0);
    startServing(server);
    RawSigner signer;
    double callSeconds = 0;
    double rawSeconds = 0;
    int64_t calls = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&server] {
                Connection connection(server.boundPort());
                for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(connection.call(kSendBody));
            });
        }
        for (auto& client : clients) client.join();
        callSeconds += secondsOf(start);
        calls += 400;
        rawSeconds += 400 / rawSignRate(signer, 400);
    }
    state.counters["callsPerSecond"] = calls / callSeconds;
    state.counters["vsRawSign"] = rawSeconds / callSeconds;
}
BENCHMARK(BM_SendTransactionHttpFourConnections)->Unit(benchmark::kMillisecond)->Iterations(10);

using dev::test::freePort;

// One node that is the only sealer of its chain, serving JSON-RPC; on
// LevelDB in a temporary directory, removed at the end.
struct SoleSealer {
    std::unique_ptr<crypto::KeyFace> key{crypto::newKey()};
    uint16_t port = freePort();
    uint16_t httpPort = freePort();
    boost::filesystem::path dataDir;
    std::shared_ptr<core::Client> node;

    explicit SoleSealer(db::DatabaseKind kind) {
        if (kind != db::DatabaseKind::MemoryDB)
            dataDir = boost::filesystem::temp_directory_path() /
                      boost::filesystem::unique_path("bench-rpc-%%%%%%");
        if (!key->randomInit()) throw std::runtime_error("key generation failed");
        core::Genesis genesis;
        genesis.meta.timestamp = utils::nowSecondTimestamp() + 1;
        genesis.meta.slotSeconds = 4;
        genesis.meta.extraData = "0x" + std::string(64, '0');
        genesis.meta.votes.push_back(std::make_shared<core::Vote>(key.get(), "1"));
        genesis.key = key.get();
        node = std::make_shared<core::Client>(port, port, true, "127.0.0.1", httpPort, key.get(),
                                              "", dataDir, genesis, kind, 8192);
        node->start_network(false);
    }
    ~SoleSealer() {
        node->stop();
        node.reset();
        if (!dataDir.empty()) boost::filesystem::remove_all(dataDir);
    }
};

void BM_SendTransactionHttpNode(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    SoleSealer sealer(state.range(1) ? db::DatabaseKind::LevelDB : db::DatabaseKind::MemoryDB);
    RawSigner signer;
    double callSeconds = 0;
    double rawSeconds = 0;
    int64_t calls = 0;
    int64_t round = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < connections; ++c) {
            clients.emplace_back([&, c] {
                Connection connection(sealer.httpPort);
                for (int i = 0; i < 400 / connections; ++i) {
                    // Distinct data: equal transactions within a second are one.
                    std::string data = std::to_string(round) + "0" + std::to_string(c) + "0" +
                                       std::to_string(i) + "0";
                    // Whole bytes: the node takes nothing else.
                    if (data.size() % 2 != 0) data.insert(0, "0");
                    const std::string body =
                        R"({"jsonrpc":"2.0","method":"oru_sendTransaction","params":{"data":")" +
                        data + R"("},"id":1})";
                    if (connection.call(body).size() != 103) throw std::runtime_error("bad answer");
                }
            });
        }
        for (auto& client : clients) client.join();
        callSeconds += secondsOf(start);
        calls += 400;
        ++round;
        rawSeconds += 400 / rawSignRate(signer, 400);
    }
    state.counters["callsPerSecond"] = calls / callSeconds;
    state.counters["vsRawSign"] = rawSeconds / callSeconds;
}
BENCHMARK(BM_SendTransactionHttpNode)
    ->ArgNames({"connections", "leveldb"})
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

void BM_GetBlocksByHeight8192(benchmark::State& state) {
    auto node = std::make_shared<BenchNode>();
    node->storeFullBlock();
    const std::string body =
        R"({"jsonrpc":"2.0","method":"oru_getBlocksByHeight","params":[2],"id":1})";
    std::size_t size = 0;
    for (auto _ : state) {
        // A fresh endpoint each time: its cache of block answers starts empty.
        state.PauseTiming();
        auto api = makeApi(node);
        state.ResumeTiming();
        const std::string answer = api->answer(body);
        size = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["answerBytes"] = static_cast<double>(size);
}
BENCHMARK(BM_GetBlocksByHeight8192)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
