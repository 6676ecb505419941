#!/usr/bin/env bash
# Builds an optimised binary and runs the five-node test network in this process.
# It runs until Ctrl-C or SIGTERM, which stop it cleanly; the status report is
# written in /tmp at once and every five seconds (README, "Using the network").
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNODE_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target korvalith
exec "./$build/korvalith"
