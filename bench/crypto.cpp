// SM2 and SM3 through the node key against the same work done directly on
// OpenSSL, in one program so that the ratios hold on a noisy machine.
//
// Verification: the node's own curve arithmetic without and with the key's
// table (BM_VerifyWithoutKeyTable, BM_VerifyWithKeyTable), the library's
// arithmetic it replaced (the same two on Sm2Arithmetic::Library), OpenSSL's
// raw SM2 verification (BM_RawVerify) and, as the reference for a curve of
// the same size with a dedicated implementation, OpenSSL's P-256
// verification (BM_RawVerifyP256). Through the node key's verifyExternal,
// the path of every received item: a key seen before (BM_VerifyExternal)
// and a key seen for the first time (BM_VerifyExternalFreshKey).
// BM_VerifyRatios alternates all of them in batches and reports each one's
// time and the ratios, the figures to read on a busy machine. Targets:
// without the key table and for a key seen once through verifyExternal at
// most 0.25 of raw SM2; with the table and for a repeated key at most 0.15.
//
// "Raw" signing and verifying use a key imported once. The rows marked
// process_time give the CPU time of the whole process per operation, so
// that signing on nonces made ahead shows what their thread costs. Two raw forms are
// measured: the ordinary one (a fresh digest context per message, signer ID
// set on it) and the fastest one the library offers (a copy of a context
// prepared once with the signer ID and Z absorbed).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/arithmetic.h"
#include "crypto/gkey.h"
#include "crypto/public_key_cache.h"
#include "crypto/sm2_context.h"
#include "crypto/sm2_signer.h"
#include "crypto/sm2_verifier.h"

namespace {

using dev::bench::ScopedArithmetic;
using dev::crypto::GKey;
using dev::utils::bytes;

constexpr char c_id[] = "1234567812345678";
constexpr std::size_t c_idLength = 16;

struct Fixture {
    GKey key;
    EVP_PKEY* pkey = nullptr;  // the same key pair, imported into the library once
    EVP_PKEY* publicOnly = nullptr;
    std::vector<bytes<32>> digests;
    std::vector<bytes<64>> signatures;
    std::vector<std::vector<uint8_t>> derSignatures;
    // A P-256 key, its public half alone, and SHA-256 signatures of the
    // same digests.
    EVP_PKEY* p256 = nullptr;
    EVP_PKEY* p256Public = nullptr;
    std::vector<std::vector<uint8_t>> p256Signatures;

    Fixture() {
        key.randomInit();
        pkey = importPair();
        publicOnly = importPublic();
        p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        p256Public = importP256Public();
        for (int i = 0; i < 64; ++i) {
            digests.push_back(key.hash(std::to_string(i)));
            signatures.push_back(key.sign(digests.back()));
            derSignatures.push_back(rawSignDer(digests.back()));
            p256Signatures.push_back(p256SignDer(digests.back()));
        }
    }

    EVP_PKEY* importFrom(OSSL_PARAM* params, int selection, const char* type = "SM2") {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
        EVP_PKEY* out = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &out, selection, params);
        EVP_PKEY_CTX_free(ctx);
        return out;
    }
    std::vector<uint8_t> point() const {
        std::vector<uint8_t> p(65, 0x04);
        std::copy(key.getPublicKey().data(), key.getPublicKey().data() + 64, p.begin() + 1);
        return p;
    }
    EVP_PKEY* importPair() {
        std::vector<uint8_t> p = point();
        BIGNUM* d = BN_bin2bn(key.getPrivateKey().data(), 32, nullptr);
        char group[] = "SM2";
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size());
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY* out = importFrom(params, EVP_PKEY_KEYPAIR);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        BN_free(d);
        return out;
    }
    EVP_PKEY* importPublic() {
        std::vector<uint8_t> p = point();
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"),
                                             0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size()),
            OSSL_PARAM_construct_end()};
        return importFrom(params, EVP_PKEY_PUBLIC_KEY);
    }

    EVP_PKEY* importP256Public() {
        std::vector<uint8_t> p(65);
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(p256, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &length);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"),
                                             0),
            OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, p.data(), length),
            OSSL_PARAM_construct_end()};
        return importFrom(params, EVP_PKEY_PUBLIC_KEY, "EC");
    }

    std::vector<uint8_t> p256SignDer(const bytes<32>& digest) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::vector<uint8_t> der(80);
        std::size_t length = der.size();
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, p256);
        EVP_DigestSign(ctx, der.data(), &length, digest.data(), digest.size());
        EVP_MD_CTX_free(ctx);
        der.resize(length);
        return der;
    }

    std::vector<uint8_t> rawSignDer(const bytes<32>& digest) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        std::vector<uint8_t> der(80);
        std::size_t length = der.size();
        EVP_DigestSignInit(ctx, &pctx, EVP_sm3(), nullptr, pkey);
        EVP_PKEY_CTX_set1_id(pctx, c_id, c_idLength);
        EVP_DigestSign(ctx, der.data(), &length, digest.data(), digest.size());
        EVP_MD_CTX_free(ctx);
        der.resize(length);
        return der;
    }
};

// The machine is shared: the fastest repetition is the one least disturbed,
// so ratios are best read from the "_min" rows (--benchmark_repetitions=N).
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

EVP_MD_CTX* prepared(EVP_PKEY* pkey, bool signing) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (signing) {
        EVP_DigestSignInit(ctx, &pctx, EVP_sm3(), nullptr, pkey);
        EVP_PKEY_CTX_set1_id(pctx, c_id, c_idLength);
        EVP_DigestSignUpdate(ctx, nullptr, 0);
    } else {
        EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), nullptr, pkey);
        EVP_PKEY_CTX_set1_id(pctx, c_id, c_idLength);
        EVP_DigestVerifyUpdate(ctx, nullptr, 0);
    }
    return ctx;
}

void BM_RawSign(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        const bytes<32>& digest = f.digests[i++ % f.digests.size()];
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_PKEY_CTX* pctx = nullptr;
        uint8_t der[80];
        std::size_t length = sizeof(der);
        EVP_DigestSignInit(ctx, &pctx, EVP_sm3(), nullptr, f.pkey);
        EVP_PKEY_CTX_set1_id(pctx, c_id, c_idLength);
        benchmark::DoNotOptimize(EVP_DigestSign(ctx, der, &length, digest.data(), digest.size()));
        EVP_MD_CTX_free(ctx);
    }
}
BENCHMARK(BM_RawSign)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RawSign)->MeasureProcessCPUTime()->UseRealTime()->ComputeStatistics("min", fastest);

void BM_RawSignPreparedContext(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_MD_CTX* base = prepared(f.pkey, true);
    std::size_t i = 0;
    for (auto _ : state) {
        const bytes<32>& digest = f.digests[i++ % f.digests.size()];
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(ctx, base);
        EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_FINALISE);
        uint8_t der[80];
        std::size_t length = sizeof(der);
        EVP_DigestSignUpdate(ctx, digest.data(), digest.size());
        benchmark::DoNotOptimize(EVP_DigestSignFinal(ctx, der, &length));
        EVP_MD_CTX_free(ctx);
    }
    EVP_MD_CTX_free(base);
}
BENCHMARK(BM_RawSignPreparedContext)->ComputeStatistics("min", fastest);

void BM_Sign(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.key.sign(f.digests[i++ % f.digests.size()]));
    }
}
BENCHMARK(BM_Sign)->ComputeStatistics("min", fastest);
// The CPU of the whole process per signature, the pool's thread making
// nonces included.
BENCHMARK(BM_Sign)->MeasureProcessCPUTime()->UseRealTime()->ComputeStatistics("min", fastest);

// The signing thread's share of a signature once the key's nonces are made
// ahead: what the caller waits for while the pool keeps up. Timing stops
// while the stock fills.
void BM_SignFromStock(benchmark::State& state) {
    Fixture& f = fixture();
    auto signer = dev::crypto::Sm2Signer::create(
        f.key.getPublicKey(), f.key.getPrivateKey(),
        reinterpret_cast<const uint8_t*>(dev::crypto::c_signerId), dev::crypto::c_signerIdLength);
    bytes<64> signature;
    for (unsigned i = 0; i < dev::crypto::Sm2Signer::c_poolAfterSigns; ++i) {
        signer->sign(f.digests[0], signature);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        while (!signer->sign(f.digests[i % f.digests.size()], signature)) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            state.ResumeTiming();
        }
        ++i;
    }
}
BENCHMARK(BM_SignFromStock)->Iterations(1000)->ComputeStatistics("min", fastest);

// One raw SM2 verification as the library's users make it: a fresh
// digest-verify context with the signer ID, on a key imported once.
bool rawVerify(const Fixture& f, std::size_t k) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), nullptr, f.publicOnly);
    EVP_PKEY_CTX_set1_id(pctx, c_id, c_idLength);
    const std::vector<uint8_t>& der = f.derSignatures[k];
    const bool ok = EVP_DigestVerify(ctx, der.data(), der.size(), f.digests[k].data(),
                                     f.digests[k].size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The same for P-256 with SHA-256.
bool rawVerifyP256(const Fixture& f, std::size_t k) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.p256Public);
    const std::vector<uint8_t>& der = f.p256Signatures[k];
    const bool ok = EVP_DigestVerify(ctx, der.data(), der.size(), f.digests[k].data(),
                                     f.digests[k].size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

void BM_RawVerify(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        if (!rawVerify(f, i++ % f.digests.size())) state.SkipWithError("raw verification failed");
    }
}
BENCHMARK(BM_RawVerify)->ComputeStatistics("min", fastest);

void BM_RawVerifyP256(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        if (!rawVerifyP256(f, i++ % f.digests.size())) {
            state.SkipWithError("P-256 verification failed");
        }
    }
}
BENCHMARK(BM_RawVerifyP256)->ComputeStatistics("min", fastest);

void BM_RawVerifyPreparedContext(benchmark::State& state) {
    Fixture& f = fixture();
    EVP_MD_CTX* base = prepared(f.publicOnly, false);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % f.digests.size();
        const bytes<32>& digest = f.digests[k];
        const std::vector<uint8_t>& der = f.derSignatures[k];
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(ctx, base);
        EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_FINALISE);
        EVP_DigestVerifyUpdate(ctx, digest.data(), digest.size());
        if (EVP_DigestVerifyFinal(ctx, der.data(), der.size()) != 1) {
            state.SkipWithError("raw verification failed");
        }
        EVP_MD_CTX_free(ctx);
    }
    EVP_MD_CTX_free(base);
}
BENCHMARK(BM_RawVerifyPreparedContext)->ComputeStatistics("min", fastest);

void BM_Verify(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % f.digests.size();
        if (!f.key.verify(f.signatures[k], f.digests[k])) state.SkipWithError("verify failed");
    }
}
BENCHMARK(BM_Verify)->ComputeStatistics("min", fastest);

// The chain hands over the sender's 64-byte public key with every item.
void BM_VerifyExternal(benchmark::State& state) {
    Fixture& f = fixture();
    GKey verifier;
    const bytes<64> publicKey = f.key.getPublicKey();
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % f.digests.size();
        if (!verifier.verifyExternal(f.signatures[k], f.digests[k], publicKey)) {
            state.SkipWithError("verifyExternal failed");
        }
    }
}
BENCHMARK(BM_VerifyExternal)->ComputeStatistics("min", fastest);

// Twice as many keys as the shared cache holds, each with a signature of
// its own: taken in turn, every key has left the cache by the time it comes
// again, so each verifyExternal meets a key it has not seen.
struct FreshKeys {
    std::vector<bytes<64>> keys;
    std::vector<bytes<32>> digests;
    std::vector<bytes<64>> signatures;
    std::size_t next = 0;

    FreshKeys() {
        GKey signer;
        for (std::size_t i = 0; i < 2 * dev::crypto::PublicKeyCache::c_sharedCapacity; ++i) {
            signer.randomInit();
            keys.push_back(signer.getPublicKey());
            digests.push_back(signer.hash("fresh " + std::to_string(i)));
            signatures.push_back(signer.sign(digests.back()));
        }
    }

    // verifyExternal of the next key; false when its good signature fails.
    bool verifyNext(const GKey& verifier) {
        const std::size_t k = next;
        next = (next + 1) % keys.size();
        return verifier.verifyExternal(signatures[k], digests[k], keys[k]);
    }
};

FreshKeys& freshKeys() {
    static FreshKeys* keys = new FreshKeys();
    return *keys;
}

void BM_VerifyExternalFreshKey(benchmark::State& state) {
    FreshKeys& fresh = freshKeys();
    GKey verifier;
    for (auto _ : state) {
        if (!fresh.verifyNext(verifier)) state.SkipWithError("verifyExternal failed");
    }
}
BENCHMARK(BM_VerifyExternalFreshKey)->ComputeStatistics("min", fastest);

// A verifier of the fixture's key that never builds the key's table (as
// for a key seen fewer than Sm2Verifier::c_tableAfterUses times), or one
// that has it from the start.
std::unique_ptr<dev::crypto::Sm2Verifier> verifierOf(const Fixture& f, bool withTable) {
    return dev::crypto::Sm2Verifier::create(f.key.getPublicKey(),
                                            reinterpret_cast<const uint8_t*>(c_id), c_idLength,
                                            withTable ? 0 : std::numeric_limits<unsigned>::max());
}

// Which arithmetic a run measures: arg 1 is the library's, the one the node
// used before its own.
dev::crypto::Sm2Arithmetic arithmeticOf(const benchmark::State& state) {
    return state.range(0) == 1 ? dev::crypto::Sm2Arithmetic::Library
                               : dev::crypto::Sm2Arithmetic::Dedicated;
}

void verifyLoop(benchmark::State& state, bool withTable) {
    Fixture& f = fixture();
    const ScopedArithmetic arithmetic(arithmeticOf(state));
    const auto verifier = verifierOf(f, withTable);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::size_t k = i++ % f.digests.size();
        if (!verifier->verify(f.signatures[k], f.digests[k])) state.SkipWithError("verify failed");
    }
}

// Each arithmetic in turn: the node's own (library:0), then the library's.
void onBothArithmetics(benchmark::internal::Benchmark* b) {
    b->ArgName("library")->Arg(0)->Arg(1)->ComputeStatistics("min", fastest);
}

void BM_VerifyWithoutKeyTable(benchmark::State& state) {
    verifyLoop(state, false);
}
BENCHMARK(BM_VerifyWithoutKeyTable)->Apply(onBothArithmetics);

void BM_VerifyWithKeyTable(benchmark::State& state) {
    verifyLoop(state, true);
}
BENCHMARK(BM_VerifyWithKeyTable)->Apply(onBothArithmetics);

// Batches of each verification in turn, each kind's fastest batch kept:
// the ratios of the same moments on a busy machine. A batch is short (a few
// milliseconds of raw SM2), so that on a loaded machine every kind has
// batches that no other process interrupted; each batch takes the next
// signatures of the fixture.
constexpr std::size_t c_ratioBatch = 8;

void BM_VerifyRatios(benchmark::State& state) {
    Fixture& f = fixture();
    const auto without = verifierOf(f, false);
    const auto with = verifierOf(f, true);
    std::unique_ptr<dev::crypto::Sm2Verifier> libraryWithout;
    std::unique_ptr<dev::crypto::Sm2Verifier> libraryWith;
    {
        const ScopedArithmetic library(dev::crypto::Sm2Arithmetic::Library);
        libraryWithout = verifierOf(f, false);
        libraryWith = verifierOf(f, true);
    }
    FreshKeys& fresh = freshKeys();
    GKey face;
    const bytes<64> repeatedKey = f.key.getPublicKey();
    // The repeated key has its table from here on, as a sealer's key does.
    for (std::size_t k = 0; k < f.digests.size(); ++k) {
        face.verifyExternal(f.signatures[k], f.digests[k], repeatedKey);
    }
    bool faceFailed = false;
    const std::size_t batch = c_ratioBatch;
    std::size_t first = 0;  // the batch's first signature
    // Each index of the batch, from first on.
    auto forBatch = [&first, &f, batch](const std::function<void(std::size_t)>& verifyOne) {
        for (std::size_t j = 0; j < batch; ++j) verifyOne((first + j) % f.digests.size());
    };
    auto own = [&](const dev::crypto::Sm2Verifier& verifier, dev::crypto::Sm2Arithmetic kind) {
        return [&verifier, kind, &f, &forBatch] {
            const ScopedArithmetic arithmetic(kind);
            forBatch([&](std::size_t k) {
                benchmark::DoNotOptimize(verifier.verify(f.signatures[k], f.digests[k]));
            });
        };
    };
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"without_key_table_us", own(*without, dev::crypto::Sm2Arithmetic::Dedicated)},
        {"with_key_table_us", own(*with, dev::crypto::Sm2Arithmetic::Dedicated)},
        {"library_without_key_table_us", own(*libraryWithout, dev::crypto::Sm2Arithmetic::Library)},
        {"library_with_key_table_us", own(*libraryWith, dev::crypto::Sm2Arithmetic::Library)},
        {"raw_sm2_us",
         [&] { forBatch([&](std::size_t k) { benchmark::DoNotOptimize(rawVerify(f, k)); }); }},
        {"raw_p256_us",
         [&] { forBatch([&](std::size_t k) { benchmark::DoNotOptimize(rawVerifyP256(f, k)); }); }},
        {"fresh_key_us",
         [&] {
             for (std::size_t j = 0; j < batch; ++j) faceFailed |= !fresh.verifyNext(face);
         }},
        {"repeated_key_us",
         [&] {
             forBatch([&](std::size_t k) {
                 faceFailed |= !face.verifyExternal(f.signatures[k], f.digests[k], repeatedKey);
             });
         }},
    };
    std::vector<double> best(kinds.size(), 1e30);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            kinds[i].second();
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - start;
            best[i] = std::min(best[i], took.count() / static_cast<double>(batch));
        }
        first = (first + batch) % f.digests.size();
    }
    if (faceFailed) state.SkipWithError("verifyExternal failed");
    for (std::size_t i = 0; i < kinds.size(); ++i) state.counters[kinds[i].first] = best[i];
    const double raw = best[4];
    const double p256 = best[5];
    state.counters["fresh_key_to_raw"] = best[6] / raw;
    state.counters["repeated_key_to_raw"] = best[7] / raw;
    state.counters["without_key_table_to_raw"] = best[0] / raw;
    state.counters["with_key_table_to_raw"] = best[1] / raw;
    state.counters["without_key_table_to_p256"] = best[0] / p256;
    state.counters["with_key_table_to_p256"] = best[1] / p256;
    state.counters["library_without_key_table_to_raw"] = best[2] / raw;
    state.counters["library_with_key_table_to_raw"] = best[3] / raw;
    state.counters["p256_to_raw"] = p256 / raw;
}
BENCHMARK(BM_VerifyRatios)->Iterations(160)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& message200() {
    static const std::string m(200, 'k');
    return m;
}

void BM_RawHash(benchmark::State& state) {
    const std::string& m = message200();
    for (auto _ : state) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        benchmark::DoNotOptimize(EVP_Digest(m.data(), m.size(), out, &length, EVP_sm3(), nullptr));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_RawHash)->ComputeStatistics("min", fastest);

void BM_Hash(benchmark::State& state) {
    GKey key;
    const std::string& m = message200();
    for (auto _ : state) benchmark::DoNotOptimize(key.hash(m));
}
BENCHMARK(BM_Hash)->ComputeStatistics("min", fastest);

}  // namespace

BENCHMARK_MAIN();
