#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "crypto/gkey.h"
#include "test/crypto/busy_key.h"

namespace {

// A process that exits while its key's pool makes nonces ends normally:
// the pool stops before the library cleans up after itself.
TEST(NoncePoolExit, ExitWithABusyKeyEndsNormally) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    for (int run = 0; run < 3; ++run) {
        EXPECT_EXIT(
            {
                ::alarm(30);  // a hang ends the child, and so fails the test
                // Left alive, as a node's key is when the process ends.
                static auto* key = new dev::crypto::GKey();
                if (!key->randomInit()) std::abort();
                dev::crypto::test::keepPoolBusy(*key);
                std::exit(0);
            },
            testing::ExitedWithCode(0), "")
            << "run " << run;
    }
}

}  // namespace
