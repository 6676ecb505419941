/*
 * Tests how Keystore either loads a hex private key file from a directory, or creates one and
 * writes it when the file is absent, filling a KeyFace made by newKey. Each test gets a fresh
 * temporary directory and, from SetUp, a new key. The Keystore constructor does the work, so
 * building one is the call under test. stderr is captured where the log must, or must not, mention
 * something. The tests pin the accepted file forms and the rejections that leave both key and file
 * untouched. They also pin the owner-only file mode and the order in which saveToFile writes its
 * two files.
 */
#include "crypto/keystore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto/gkey.h"
#include "test/support/temp_dir.h"

namespace {

namespace fs = boost::filesystem;
using dev::crypto::KeyFace;
using dev::crypto::Keystore;
using dev::crypto::newKey;
using dev::utils::bytes;

const std::string c_privateHex = "3945208f7b2144b13f36e38ac6d39f95889393692860b51a42fb81ef4df7c5b8";
const std::string c_publicHex =
    "09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020"
    "ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13";

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, which the
// comparisons then reject.
std::string slurp(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so each loop iteration replaces the previous case's text rather than appending
// to it.
void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << text;
}

// An empty string also passes, which is why each size is asserted before this is checked.
bool isLowerHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class KeystoreTest : public ::testing::Test {
protected:
    void SetUp() override { m_key.reset(newKey()); }
    // A test may take the directory's permissions away; they come back
    // before the directory goes.
    void TearDown() override { fs::permissions(m_dir, fs::owner_all); }

    dev::test::TempDir m_temp{"keystore"};
    // Initialized from m_temp, which works only because m_temp is declared above and members are
    // initialized in declaration order.
    const fs::path m_dir = m_temp.path();
    std::unique_ptr<KeyFace> m_key;
};

TEST_F(KeystoreTest, EmptyDirectoryKeepsTheSuppliedKeyAndTouchesNoFile) {
    ASSERT_TRUE(m_key->randomInit());
    const bytes<32> before = m_key->getPrivateKey();
    const fs::path previous = fs::current_path();
    // An empty path could resolve against the working directory. With it moved into m_dir, any
    // file written that way would make m_dir non-empty and fail the last check. The previous
    // directory is restored before the expectations.
    fs::current_path(m_dir);
    Keystore store(m_key.get(), fs::path());
    store.loadKey();
    fs::current_path(previous);
    EXPECT_EQ(m_key->getPrivateKey(), before);
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(KeystoreTest, FreshDirectoryWritesBothFilesOwnerOnly) {
    // Each umask runs on a fresh directory. 0 masks nothing, 022 masks only group and other write,
    // and 077 masks all but the owner bits. A 0600 result under every one must come from the code
    // setting the mode, not from the umask.
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        std::unique_ptr<KeyFace> key(newKey());
        const mode_t old = ::umask(mask);
        // Only the construction is captured, so the log checked below is exactly what creating the
        // key printed.
        testing::internal::CaptureStderr();
        Keystore store(key.get(), m_dir);
        const std::string log = testing::internal::GetCapturedStderr();
        ::umask(old);

        const std::string privateText = slurp(m_dir / "private_key.pem");
        const std::string publicText = slurp(m_dir / "public_key.pem");
        ASSERT_EQ(privateText.size(), 64u);
        EXPECT_TRUE(isLowerHex(privateText));
        // The file's text must equal toString(false) of the key now held, tying the written file
        // to the key in memory.
        EXPECT_EQ(privateText, key->getPrivateKey().toString(false));
        ASSERT_EQ(publicText.size(), 128u);
        EXPECT_TRUE(isLowerHex(publicText));
        EXPECT_EQ(publicText, key->getPublicKey().toString(false));
        EXPECT_NE(key->getPrivateKey(), bytes<32>());

        struct stat info {};
        ASSERT_EQ(::stat((m_dir / "private_key.pem").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(log.find(privateText), std::string::npos) << "the private key was logged";
    }
}

TEST_F(KeystoreTest, ReloadGivesTheSameKeyPair) {
    std::unique_ptr<KeyFace> first(newKey());
    Keystore created(first.get(), m_dir);
    // This second Keystore finds the files the first just wrote, so it loads rather than creates.
    // The signature check shows the loaded private key matches the first key's public key, not
    // only that the bytes compare equal.
    Keystore loaded(m_key.get(), m_dir);
    EXPECT_EQ(m_key->getPrivateKey(), first->getPrivateKey());
    EXPECT_EQ(m_key->getPublicKey(), first->getPublicKey());
    const bytes<32> digest = m_key->hash(std::string("reload"));
    EXPECT_TRUE(first->verify(m_key->sign(digest), digest));
}

TEST_F(KeystoreTest, AcceptedKeyFileForms) {
    const std::string upper = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
    // Every form must give the same key pair: an optional 0x or 0X prefix, either letter case, and
    // at most one trailing line end, \n or \r\n.
    for (const std::string& text : {c_privateHex, c_privateHex + "\n", c_privateHex + "\r\n",
                                    "0x" + c_privateHex, "0X" + upper, upper + "\n"}) {
        SCOPED_TRACE(text);
        put(m_dir / "private_key.pem", text);
        std::unique_ptr<KeyFace> key(newKey());
        Keystore store(key.get(), m_dir);
        EXPECT_EQ(key->getPrivateKey().toString(false), c_privateHex);
        EXPECT_EQ(key->getPublicKey().toString(false), c_publicHex);
    }
    // The public key file is neither read nor rewritten.
    EXPECT_FALSE(fs::exists(m_dir / "public_key.pem"));
}

TEST_F(KeystoreTest, BadKeyFileThrowsAndNamesTheFile) {
    struct Case {
        const char* name;
        std::string text;
    };
    // The two long values are n - 1 and n, with n as in recovered_nonce.h. n itself is out of
    // range. n - 1 is refused because with d = n - 1 the factor 1 + d equals n, which has no
    // inverse mod n, so s = (1 + d)^-1 · (k - r·d) cannot be formed.
    const Case cases[] = {
        {"empty", ""},
        {"zero", std::string(64, '0')},
        {"not hex", "not a key at all"},
        {"hex with junk", "0x12 34"},
        {"order minus one", "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54122"},
        {"order", "fffffffeffffffffffffffffffffffff7203df6b21c6052b53bbf40939d54123"},
        // Exactly 64 digits: anything shorter or longer would be padded or
        // cut into a key nobody chose.
        {"one digit", "1"},
        {"0x, one digit, line end", "0x02\n"},
        {"63 digits", c_privateHex.substr(1)},
        {"66 digits", c_privateHex + "00"},
        {"0x and 66 digits", "0x" + c_privateHex + "00"},
        {"two line ends", c_privateHex + "\n\n"},
        {"trailing space", c_privateHex + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(m_dir / "private_key.pem", c.text);
        // A fresh random key before each case, so the check below catches any case that overwrote
        // the key before throwing.
        ASSERT_TRUE(m_key->randomInit());
        const bytes<32> before = m_key->getPrivateKey();
        testing::internal::CaptureStderr();
        EXPECT_THROW(Keystore(m_key.get(), m_dir), std::runtime_error);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("private_key.pem"), std::string::npos) << log;
        EXPECT_EQ(m_key->getPrivateKey(), before);
        // A rejected file must not be rewritten with a generated key.
        EXPECT_EQ(slurp(m_dir / "private_key.pem"), c.text) << "the file was changed";
    }
}

TEST_F(KeystoreTest, UnreadableKeyFileThrows) {
    // A directory at the file's path exists but cannot be read as a file; this must be an error,
    // not a reason to generate a key.
    fs::create_directory(m_dir / "private_key.pem");
    EXPECT_THROW(Keystore(m_key.get(), m_dir), std::runtime_error);
    // The key stays as newKey left it: nothing was loaded or generated.
    EXPECT_EQ(m_key->getPrivateKey(), bytes<32>());
    fs::remove(m_dir / "private_key.pem");

    // Root ignores permission bits, so for root the second half would read the file and not throw.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file without permissions";
    put(m_dir / "private_key.pem", c_privateHex);
    fs::permissions(m_dir / "private_key.pem", fs::no_perms);
    EXPECT_THROW(Keystore(m_key.get(), m_dir), std::runtime_error);
    EXPECT_EQ(m_key->getPrivateKey(), bytes<32>());
}

TEST_F(KeystoreTest, MissingDirectoryKeepsTheNewKeyInMemory) {
    const fs::path missing = m_dir / "absent";
    testing::internal::CaptureStderr();
    // The directory is not created. The constructor logs the failed write and carries on with a
    // generated key that still signs.
    Keystore store(m_key.get(), missing);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unable to open file: "), std::string::npos) << log;
    EXPECT_NE(log.find("private_key.pem"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_NE(m_key->getPrivateKey(), bytes<32>());
    const bytes<32> digest = m_key->hash(std::string("in memory"));
    EXPECT_TRUE(m_key->verify(m_key->sign(digest), digest));
}

TEST_F(KeystoreTest, SymbolicLinkInPlaceOfTheKeyFileIsNotFollowed) {
    const fs::path target = m_dir / "elsewhere";
    // The link dangles, naming a file that does not exist. Writing through it would create that
    // file. Instead the link itself must be replaced by a regular file holding the key.
    fs::create_symlink(target, m_dir / "private_key.pem");
    Keystore store(m_key.get(), m_dir);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::is_symlink(m_dir / "private_key.pem"));
    EXPECT_EQ(slurp(m_dir / "private_key.pem"), m_key->getPrivateKey().toString(false));
}

TEST_F(KeystoreTest, SaveToFileWritesThePublicKeyOnlyAfterThePrivateKey) {
    ASSERT_TRUE(m_key->randomInit());
    fs::create_directory(m_dir / "private_key.pem");
    testing::internal::CaptureStderr();
    // With the private key path blocked, saving returns false and the public file must not be
    // written.
    EXPECT_FALSE(m_key->saveToFile(m_dir));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(m_dir / "public_key.pem"));
    fs::remove(m_dir / "private_key.pem");
    EXPECT_TRUE(m_key->saveToFile(m_dir));
    EXPECT_EQ(slurp(m_dir / "public_key.pem"), m_key->getPublicKey().toString(false));
}

}  // namespace
