// A full block of 8192 transactions: building, sealing, serialising, parsing
// and verifying its seal, against 8192 raw OpenSSL SM2 verifications of the
// same signatures on one core. Target: verifySeal at most 1.3 x (raw time /
// cores); the "ratio" counter of BM_VerifySealAgainstRaw is verifySeal x
// cores / raw, so the target is ratio <= 1.3. verifySeal runs on the node's
// own curve arithmetic; BM_VerifySeal/library:1 and the counters
// verifySeal_library_ms and to_library of BM_VerifySealAgainstRaw give the
// same on the library's arithmetic, the one the node used before.

#include "chain/block.h"

#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/arithmetic.h"
#include "crypto/gkey.h"
#include "crypto/key_face.h"
#include "crypto/sm2_verifier.h"

namespace {

using dev::core::Block;
using dev::core::Blockheader;
using dev::core::Transaction;
using dev::core::Transactions;
using dev::utils::bytes;

constexpr int kTransactions = 8192;
constexpr int kSigners = 4;  // transactions come from a few nodes' keys

// One signature as the raw library checks it: key and DER form prepared once.
struct RawCheck {
    EVP_PKEY* key;
    std::vector<unsigned char> der;
    bytes<32> digest;
};

EVP_PKEY* importPublic(bytes<64> const& point) {
    unsigned char encoded[65];
    encoded[0] = 0x04;
    std::copy_n(point.data(), 64, encoded + 1);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata_init(context) != 1 ||
        EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        throw std::runtime_error("public key import failed");
    }
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return key;
}

std::vector<unsigned char> derOf(bytes<64> const& signature) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    unsigned char* out = nullptr;
    int const length = i2d_ECDSA_SIG(sig, &out);
    std::vector<unsigned char> der(out, out + length);
    OPENSSL_free(out);
    ECDSA_SIG_free(sig);
    return der;
}

bool rawVerify(RawCheck const& check) {
    static unsigned char const id[] = "1234567812345678";
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(check.key, nullptr);
    EVP_PKEY_CTX_set1_id(context, id, 16);
    EVP_MD_CTX_set_pkey_ctx(digest, context);
    bool const ok =
        EVP_DigestVerifyInit(digest, nullptr, EVP_sm3(), nullptr, check.key) == 1 &&
        EVP_DigestVerify(digest, check.der.data(), check.der.size(), check.digest.data(), 32) == 1;
    EVP_MD_CTX_free(digest);
    EVP_PKEY_CTX_free(context);
    return ok;
}

// Built once: the signers, a sealed block of 8192 transactions and the raw
// form of each transaction's signature.
struct FullBlock {
    std::vector<std::unique_ptr<dev::crypto::KeyFace>> keys;
    std::vector<EVP_PKEY*> rawKeys;
    Transactions transactions;
    std::shared_ptr<Block> block;
    std::string record;
    std::vector<RawCheck> raw;

    FullBlock() {
        for (int i = 0; i < kSigners; ++i) {
            keys.emplace_back(dev::crypto::newKey());
            if (!keys.back()->randomInit()) throw std::runtime_error("key generation failed");
            rawKeys.push_back(importPublic(keys.back()->getPublicKey()));
        }
        for (int i = 0; i < kTransactions; ++i) {
            auto item = std::make_shared<Transaction>();
            for (int b = 0; b < 64; ++b) item->data.data()[b] = static_cast<uint8_t>(i * 7 + b);
            item->seal(keys[i % kSigners].get());
            transactions.push_back(item);
            raw.push_back({rawKeys[i % kSigners], derOf(item->signature), item->hash});
        }
        block = build();
        block->seal(keys[0].get());
        record = block->toProto(true)->SerializeAsString();
        if (!block->verifySeal(keys[1].get())) throw std::runtime_error("block does not verify");
    }
    ~FullBlock() {
        for (EVP_PKEY* key : rawKeys) EVP_PKEY_free(key);
    }

    std::shared_ptr<Block> build() const {
        Blockheader header(100, 90, keys[0]->getPublicKey());
        header.setParentHash(bytes<32>(std::string(64, 'a')));
        header.setExtraData(std::string(64, 'e'));
        auto made = std::make_shared<Block>(header);
        made->setTransactions(transactions);
        return made;
    }
};

FullBlock& fullBlock() {
    static FullBlock instance;
    return instance;
}

double secondsOf(std::function<void()> const& work) {
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void rawAll() {
    for (RawCheck const& check : fullBlock().raw) {
        if (!rawVerify(check)) throw std::runtime_error("raw verification failed");
    }
}

void BM_RawVerifyOneCore(benchmark::State& state) {
    fullBlock();
    for (auto _ : state) rawAll();
    state.SetItemsProcessed(state.iterations() * kTransactions);
}
BENCHMARK(BM_RawVerifyOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same raw checks split over one plain thread per core: what the machine
// gives at best right now (on a busy machine far less than cores x one core).
void rawAllCores() {
    std::vector<RawCheck> const& raw = fullBlock().raw;
    unsigned const cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < cores; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = t; i < raw.size(); i += cores) {
                if (!rawVerify(raw[i])) throw std::runtime_error("raw verification failed");
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

void BM_RawVerifyAllCores(benchmark::State& state) {
    fullBlock();
    for (auto _ : state) rawAllCores();
    state.SetItemsProcessed(state.iterations() * kTransactions);
}
BENCHMARK(BM_RawVerifyAllCores)->Unit(benchmark::kMillisecond)->UseRealTime();

// verifySeal on one arithmetic; the node's own again afterwards.
bool verifySealOn(dev::crypto::Sm2Arithmetic arithmetic) {
    FullBlock& full = fullBlock();
    const dev::bench::ScopedArithmetic on(arithmetic);
    return full.block->verifySeal(full.keys[1].get());
}

void BM_VerifySeal(benchmark::State& state) {
    const auto arithmetic = state.range(0) == 1 ? dev::crypto::Sm2Arithmetic::Library
                                                : dev::crypto::Sm2Arithmetic::Dedicated;
    // The keys' tables are built by the first verifications, before timing.
    verifySealOn(arithmetic);
    for (auto _ : state) {
        if (!verifySealOn(arithmetic)) state.SkipWithError("block refused");
    }
    state.SetItemsProcessed(state.iterations() * kTransactions);
}
BENCHMARK(BM_VerifySeal)
    ->ArgName("library")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Both, alternated in one run so that the ratio holds on a busy machine.
void BM_VerifySealAgainstRaw(benchmark::State& state) {
    FullBlock& full = fullBlock();
    double raw = 0;
    double rawCores = 0;
    double seal = 0;
    double library = 0;
    verifySealOn(dev::crypto::Sm2Arithmetic::Library);
    for (auto _ : state) {
        raw += secondsOf(rawAll);
        rawCores += secondsOf(rawAllCores);
        seal += secondsOf(
            [&] { benchmark::DoNotOptimize(full.block->verifySeal(full.keys[1].get())); });
        library += secondsOf(
            [] { benchmark::DoNotOptimize(verifySealOn(dev::crypto::Sm2Arithmetic::Library)); });
    }
    double const cores = std::max(1u, std::thread::hardware_concurrency());
    double const n = static_cast<double>(state.iterations());
    state.counters["raw_one_core_ms"] = raw / n * 1000;
    state.counters["raw_all_cores_ms"] = rawCores / n * 1000;
    state.counters["verifySeal_ms"] = seal / n * 1000;
    state.counters["cores"] = cores;
    state.counters["ratio"] = seal * cores / raw;
    // verifySeal against the raw checks on all cores in the same moment.
    state.counters["ratio_to_raw_all_cores"] = seal / rawCores;
    state.counters["verifySeal_library_ms"] = library / n * 1000;
    state.counters["to_library"] = seal / library;
}
BENCHMARK(BM_VerifySealAgainstRaw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BuildBlock(benchmark::State& state) {
    FullBlock& full = fullBlock();
    for (auto _ : state) benchmark::DoNotOptimize(full.build());
}
BENCHMARK(BM_BuildBlock)->Unit(benchmark::kMillisecond);

void BM_SealBlock(benchmark::State& state) {
    FullBlock& full = fullBlock();
    auto const block = full.build();
    for (auto _ : state) block->seal(full.keys[0].get());
}
BENCHMARK(BM_SealBlock)->Unit(benchmark::kMillisecond);

void BM_SerialiseBlock(benchmark::State& state) {
    FullBlock& full = fullBlock();
    for (auto _ : state) benchmark::DoNotOptimize(full.block->toProto(true)->SerializeAsString());
    state.SetBytesProcessed(state.iterations() * full.record.size());
}
BENCHMARK(BM_SerialiseBlock)->Unit(benchmark::kMillisecond);

void BM_ParseBlock(benchmark::State& state) {
    FullBlock& full = fullBlock();
    for (auto _ : state) benchmark::DoNotOptimize(Block(full.record));
    state.SetBytesProcessed(state.iterations() * full.record.size());
}
BENCHMARK(BM_ParseBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
