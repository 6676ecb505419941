#pragma once

// The shared temporary directory under its older name, for the tests that
// still spell it so.
#include "test/support/temp_dir.h"

namespace dev::db::test {
using dev::test::TempDir;
}  // namespace dev::db::test
