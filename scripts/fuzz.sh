#!/usr/bin/env bash
# Long fuzzing run of one harness with libFuzzer (clang, ASan, UBSan):
#   scripts/fuzz.sh <harness> [seconds] [extra libFuzzer flags...]
# e.g. scripts/fuzz.sh codec 1800. New inputs go to build-fuzz/corpus/<harness>
# (the committed seeds in fuzz/corpus/<harness> are only read); crash, leak
# and timeout inputs are written to build-fuzz/findings/<harness>/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 <harness> [seconds] [libFuzzer flags...]" >&2
  ls fuzz/*.cpp | sed -e 's|fuzz/||' -e 's|\.cpp$||' | grep -v -e replay_main -e make_corpus >&2
  exit 2
fi
harness=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
build=build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNODE_FUZZ=ON -DNODE_TESTS=OFF -DNODE_BENCH=OFF >/dev/null
cmake --build "$build" -j"${FUZZ_JOBS:-3}" --target "fuzz_$harness"
mkdir -p "$build/corpus/$harness" "$build/findings/$harness"
export ASAN_OPTIONS=detect_stack_use_after_return=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$PWD/test/lsan.supp
exec "$build/fuzz/fuzz_$harness" "$build/corpus/$harness" "fuzz/corpus/$harness" \
  -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
  -artifact_prefix="$build/findings/$harness/" -print_final_stats=1 "$@"
