// How a program takes its stop signals: one waited for, and, while it
// stops, a second one or a stop that takes too long ending it at once.

#include "utils/stop_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <string>
#include <thread>

#include "test/support/child_process.h"
#include "test/support/eventually.h"
#include "test/support/file_text.h"
#include "test/support/temp_dir.h"

namespace dev::utils {
namespace {

using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// Touches the file: the child is past the point the parent waits for.
void mark(const fs::path& file) {
    // The temporary stream writes and closes by the statement's end, so the file exists as soon as
    // the parent can see it.
    std::ofstream(file.string()) << "x";
}

// The child marks readiness only after StopSignals exists, so the SIGINT sent later reaches it;
// the value wait returns becomes the exit status, which must equal SIGINT.
TEST(StopSignals, WaitTakesTheSignal) {
    test::TempDir dir;
    const fs::path ready = dir.path() / "ready";
    test::ChildProcess child(
        [&] {
            StopSignals signals;
            mark(ready);
            return signals.wait(20s);
        },
        dir.path() / "errors");
    ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }, 10s));
    child.signal(SIGINT);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "did not end on the signal";
    EXPECT_EQ(WEXITSTATUS(*status), SIGINT);
}

// stopTakes is how long the stop function sleeps, limit the time given to stopWithin, status the
// expected exit code and says the text expected in the error file.
struct StopCase {
    const char* name;
    std::chrono::milliseconds stopTakes;
    std::chrono::milliseconds limit;
    bool secondSignal;
    int status;
    const char* says;
};

// Lets gtest print a case by its name.
void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopWithin : public ::testing::TestWithParam<StopCase> {};

// InTime finishes its 50 ms stop well inside 10 s and exits 0. SecondSignal gets SIGTERM during a
// 60 s stop and ends with 128 + SIGTERM. TooLong hits its 300 ms limit and exits 1.
TEST_P(StopWithin, EndsAsItShould) {
    const StopCase& c = GetParam();
    test::TempDir dir;
    const fs::path stopping = dir.path() / "stopping";
    const fs::path errors = dir.path() / "errors";
    test::ChildProcess child(
        [&] {
            StopSignals signals;
            signals.stopWithin(
                [&] {
                    mark(stopping);
                    std::this_thread::sleep_for(c.stopTakes);
                },
                c.limit, "The test");
            return 0;
        },
        errors);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(stopping); }, 10s));
    // Timed from here, so every case must end within 5 s; neither 60 s stop may run its full
    // length.
    const auto signalled = std::chrono::steady_clock::now();
    if (c.secondSignal) child.signal(SIGTERM);
    const auto status = child.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "still running";
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    const std::string text = test::fileText(errors);
    // For InTime the empty text is found at position 0, so only the exit status is checked.
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    StopSignals, StopWithin,
    ::testing::Values(StopCase{"InTime", 50ms, 10s, false, 0, ""},
                      StopCase{"SecondSignal", 60s, 60s, true, 128 + SIGTERM,
                               "Second stop signal (SIGTERM) while The test stops: ending at once"},
                      StopCase{"TooLong", 60s, 300ms, false, 1,
                               "The test did not stop within 0.3 s"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dev::utils
