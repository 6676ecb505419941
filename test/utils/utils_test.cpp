/*
 * Tests the file helpers makeDir, readFile and writeFile. makeDir creates missing parents and logs
 * why a blocked path fails. readFile gives the whole content, binary included, or empty text. The
 * writeFile cases show a file replaced whole: a failed write keeps the old content, no extra file
 * is left, a symlink is replaced rather than followed, the requested mode is narrowed by the
 * umask, and a concurrent reader sees only complete contents. CapturedLog collects glog's
 * standard-error output so failure messages can be matched.
 */
#include "utils/utils.h"

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "test/support/temp_dir.h"

namespace dev::utils {
namespace {

namespace fs = boost::filesystem;
using dev::test::TempDir;

// Captures what glog writes to standard error during its lifetime.
class CapturedLog {
public:
    CapturedLog() {
        // Set before capturing begins, so glog messages land in the capture; text() ends it, so it
        // is called once per object.
        FLAGS_logtostderr = true;
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

std::size_t entriesIn(const fs::path& dir) {
    // Counts directory entries, which shows no temporary file was left beside the target.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

mode_t permissionsOf(const fs::path& path) {
    // lstat reports a symlink itself rather than its target; masking with 07777 drops the
    // file-type bits.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

TEST(MakeDirTest, ExistingMissingAndBlocked) {
    TempDir dir;
    // An existing directory counts as success.
    EXPECT_TRUE(makeDir(dir.path()));
    EXPECT_EQ(entriesIn(dir.path()), 0u);

    const fs::path deep = dir.path() / "a" / "b" / "c";
    EXPECT_TRUE(makeDir(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // A trailing separator is accepted.
    EXPECT_TRUE(makeDir(dir.path() / "x" / "y" / ""));
    EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));

    ASSERT_TRUE(writeFile(dir.path() / "file", "x"));
    const fs::path blocked = dir.path() / "file" / "sub";
    CapturedLog log;
    EXPECT_FALSE(makeDir(blocked));
    // A regular file in the way, or at the path itself, fails; the message quotes the requested
    // path.
    EXPECT_FALSE(makeDir(dir.path() / "file"));
    const std::string text = log.text();
    EXPECT_NE(text.find("Create directory \"" + blocked.string() + "\" failed, error: "),
              std::string::npos)
        << text;
}

TEST(ReadFileTest, WholeContentOrEmpty) {
    TempDir dir;
    EXPECT_EQ(readFile(dir.path() / "missing"), "");
    EXPECT_EQ(readFile(dir.path()), "");  // a directory reads as nothing
    // The length is given explicitly because the literal holds NULs.
    const std::string binary("a\0b\0\0\xff\n", 7);
    ASSERT_TRUE(writeFile(dir.path() / "bin", binary));
    EXPECT_EQ(readFile(dir.path() / "bin"), binary);
    ASSERT_TRUE(writeFile(dir.path() / "empty", ""));
    EXPECT_EQ(readFile(dir.path() / "empty"), "");
}

TEST(WriteFileTest, ReplacesWholeAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path file = dir.path() / "report.json";
    ASSERT_TRUE(writeFile(file, "a much longer first text\n"));
    // A shorter second text leaves no tail of the first, and only one entry remains.
    ASSERT_TRUE(writeFile(file, "second"));
    EXPECT_EQ(readFile(file), "second");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(WriteFileTest, CannotOpenIsReported) {
    TempDir dir;
    // A missing parent, a directory, and an empty path all fail to open.
    const fs::path badPaths[] = {dir.path() / "missing" / "f", dir.path(), fs::path()};
    for (const fs::path& path : badPaths) {
        CapturedLog log;
        EXPECT_FALSE(writeFile(path, "text"));
        const std::string text = log.text();
        std::ostringstream quoted;
        quoted << path;  // the path library's quoted form
        EXPECT_NE(text.find("Unable to open file: " + quoted.str()), std::string::npos) << text;
    }
    // A quote or ampersand inside the path is escaped with an ampersand.
    CapturedLog log;
    EXPECT_FALSE(writeFile(dir.path() / "odd\"&name" / "f", "text"));
    // The path odd"&name appears escaped in the message.
    EXPECT_NE(log.text().find("odd&\"&&name"), std::string::npos);
}

TEST(WriteFileTest, FailedWriteKeepsTheOldFile) {
    TempDir dir;
    const fs::path file = dir.path() / "data";
    ASSERT_TRUE(writeFile(file, "old"));

    // A file-size limit makes the write itself fail (EFBIG) after the file
    // was created, as a full disk would. It leaves room for the captured log.
    struct sigaction ignore {
    }, previousAction{};
    // Ignoring SIGXFSZ makes going over the size limit return an error instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 4096;
    // 4096 bytes is below the 8192 written, so the write must fail; the limit and handler are
    // restored before the log is read.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CapturedLog log;
    const bool written = writeFile(file, std::string(8192, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::sigaction(SIGXFSZ, &previousAction, nullptr);
    const std::string text = log.text();

    EXPECT_FALSE(written);
    EXPECT_NE(text.find("Unable to write file: "), std::string::npos) << text;
    EXPECT_EQ(readFile(file), "old");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
}

// The link becomes a regular file with the new text while its target keeps "keep"; a dangling
// link's target is never created.
TEST(WriteFileTest, ReplacesASymlinkInsteadOfFollowingIt) {
    TempDir dir;
    const fs::path victim = dir.path() / "victim";
    const fs::path link = dir.path() / "private_key.pem";
    ASSERT_TRUE(writeFile(victim, "keep"));
    fs::create_symlink(victim, link);
    ASSERT_TRUE(writeFile(link, "secret", 0600));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link), "secret");
    EXPECT_EQ(readFile(victim), "keep");

    const fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    ASSERT_TRUE(writeFile(dangling, "x"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
    EXPECT_EQ(readFile(dangling), "x");
}

// The result is mode with umask bits cleared: 0600 under 0277 gives 0400, and 0666 under 022 gives
// 0644. The earlier chmod to 0666 shows an existing file's wider mode is not kept.
TEST(WriteFileTest, ModeIsNarrowedByUmaskNeverWidened) {
    const struct {
        mode_t umask;
        mode_t mode;
        mode_t expected;
    } cases[] = {
        {0, 0600, 0600},    {022, 0600, 0600}, {077, 0600, 0600},
        {0277, 0600, 0400}, {022, 0666, 0644}, {077, 0666, 0600},
    };
    TempDir dir;
    const fs::path file = dir.path() / "private_key.pem";
    ASSERT_TRUE(writeFile(file, "wide"));
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);  // an old file's mode is not kept
    for (const auto& c : cases) {
        const mode_t previous = ::umask(c.umask);
        const bool written = writeFile(file, "key", c.mode);
        ::umask(previous);
        ASSERT_TRUE(written);
        EXPECT_EQ(permissionsOf(file), c.expected)
            << std::oct << "umask " << c.umask << " mode " << c.mode;
    }
}

TEST(WriteFileTest, ReaderNeverSeesATornFile) {
    TempDir dir;
    const fs::path file = dir.path() / "status.json";
    const std::string first(64 * 1024, 'a');
    const std::string second(32 * 1024, 'b');
    ASSERT_TRUE(writeFile(file, first));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // A missing file reads as empty, which would count as torn, so the file must never be absent
    // between writes.
    std::thread reader([&] {
        while (!done) {
            const std::string seen = readFile(file);
            if (seen != first && seen != second) ++torn;
        }
    });
    // Alternates 100 times between 32 KiB of 'b' and 64 KiB of 'a', starting with 'b'.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writeFile(file, i % 2 ? first : second));
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace dev::utils
