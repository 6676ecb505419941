#!/usr/bin/env bash
# Builds an optimised binary and runs the five-node test network in this process.
# It runs until killed; the status report is rewritten in /tmp every five seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNODE_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target korvalith
exec "./$build/korvalith"
