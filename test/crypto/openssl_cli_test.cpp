// Cross-checks with the openssl command line: signatures must interoperate
// with a standard SM2 implementation (e = SM3(Z || digest), signer ID
// "1234567812345678").
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto/gkey.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using dev::crypto::GKey;
using dev::utils::bytes;

// The -pkeyopt form of the signer ID from the header comment, used when signing and when verifying
// on the command line.
const char c_distinguishingId[] = "distid:1234567812345678";

// std::system returns 0 only when the shell ran the command and it exited with 0, so a missing
// binary gives a nonzero result.
bool haveOpensslBinary() {
    return std::system("openssl version >/dev/null 2>&1") == 0;
}

// Single quotes keep a path that contains spaces as one shell argument.
std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

void writeBytes(const fs::path& path, const uint8_t* data, std::size_t size) {
    std::ofstream out(path.string(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A missing file gives an empty vector, which fromDer then fails to decode.
std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The key pair in the library's PEM forms, for the command line.
void writePemFiles(const GKey& key, const fs::path& privatePem, const fs::path& publicPem) {
    // Uncompressed point form: the 0x04 byte, then x and y of 32 bytes each.
    uint8_t point[65] = {0x04};
    std::copy(key.getPublicKey().data(), key.getPublicKey().data() + 64, point + 1);
    // The private key read as a big-endian number for the PRIV_KEY parameter.
    BIGNUM* d = BN_bin2bn(key.getPrivateKey().data(), 32, nullptr);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point));
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY* pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
    FILE* out = std::fopen(privatePem.c_str(), "w");
    ASSERT_NE(out, nullptr);
    // No cipher and no passphrase, so the command line reads the key without prompting.
    EXPECT_EQ(PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
    std::fclose(out);
    out = std::fopen(publicPem.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(PEM_write_PUBKEY(out, pkey), 1);
    std::fclose(out);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(d);
}

// Decodes the DER sequence of r and s into 64 bytes, each left-padded to 32. When decoding fails,
// the result is returned as constructed.
bytes<64> fromDer(const std::vector<uint8_t>& der) {
    bytes<64> out;
    const uint8_t* cursor = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
    if (sig == nullptr) return out;
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
}

// The inverse of fromDer; a failed encoding yields an empty vector.
std::vector<uint8_t> toDer(const bytes<64>& signature) {
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                   BN_bin2bn(signature.data() + 32, 32, nullptr));
    uint8_t* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig, &der);
    std::vector<uint8_t> out(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

class OpensslCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so a machine without the tool skips rather
        // than fails.
        if (!haveOpensslBinary()) GTEST_SKIP() << "no openssl binary on PATH";
        ASSERT_TRUE(m_key.randomInit());
        writePemFiles(m_key, m_dir / "key.pem", m_dir / "pub.pem");
    }

    // The command's exit status; its output is discarded.
    int run(const std::string& arguments) {
        // std::system gives a raw wait status, which the tests only compare with 0.
        return std::system(("openssl " + arguments + " >/dev/null 2>&1").c_str());
    }

    dev::test::TempDir m_temp{"crypto-cli"};
    const fs::path m_dir = m_temp.path();
    GKey m_key;
};

TEST_F(OpensslCommandLine, TheirSignatureVerifiesHere) {
    for (int i = 0; i < 4; ++i) {
        bytes<32> digest;
        // With -rawin and -digest sm3, openssl hashes the input itself together with Z. The file
        // therefore holds the 32-byte digest as the message, just as m_key.sign takes it.
        RAND_bytes(digest.data(), 32);
        writeBytes(m_dir / "digest.bin", digest.data(), digest.size());
        ASSERT_EQ(run("pkeyutl -sign -rawin -digest sm3 -inkey " + quoted(m_dir / "key.pem") +
                      " -in " + quoted(m_dir / "digest.bin") + " -out " +
                      quoted(m_dir / "sig.der") + " -pkeyopt " + c_distinguishingId),
                  0);
        const bytes<64> signature = fromDer(readBytes(m_dir / "sig.der"));
        EXPECT_TRUE(m_key.verify(signature, digest));
        // Checked both by the key itself and through verifyExternal given the key's own public
        // key, which goes the external-key way.
        EXPECT_TRUE(m_key.verifyExternal(signature, digest, m_key.getPublicKey()));
    }
}

TEST_F(OpensslCommandLine, OurSignatureVerifiesThere) {
    bytes<32> digest;
    RAND_bytes(digest.data(), 32);
    writeBytes(m_dir / "digest.bin", digest.data(), digest.size());
    // sign gives r then s as 64 bytes, while the command reads DER.
    const std::vector<uint8_t> der = toDer(m_key.sign(digest));
    writeBytes(m_dir / "sig.der", der.data(), der.size());
    const std::string verify = "pkeyutl -verify -rawin -digest sm3 -pubin -inkey " +
                               quoted(m_dir / "pub.pem") + " -in " + quoted(m_dir / "digest.bin") +
                               " -sigfile " + quoted(m_dir / "sig.der") + " -pkeyopt ";
    EXPECT_EQ(run(verify + c_distinguishingId), 0);
    // The command does check: another signer ID fails there.
    EXPECT_NE(run(verify + "distid:1234567812345679"), 0);
}

}  // namespace
