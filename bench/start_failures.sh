#!/usr/bin/env bash
# What an operator sees when the test network cannot start, by hand (not in
# CI; the read-only case needs root for its mount):
#   [FAIL_TCP_BASE=port] [FAIL_HTTP_BASE=port] bench/start_failures.sh [program]
# Runs bench_soak_network (default build-release/bench/bench_soak_network)
# on loopback ports from FAIL_TCP_BASE (default 21300) and FAIL_HTTP_BASE
# (default 21500) against each start-up fault in turn: its TCP port taken by
# a running copy, its UDP port taken, node 2's data directory a regular file,
# on a read-only file system, locked by another process, and a data root
# whose path is too long. For each it prints the exit status, the time to
# it, and the lines that say why, which must be one. Output in build-start/.
set -uo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build-release/bench/bench_soak_network}")
tcp=${FAIL_TCP_BASE:-21300}
http=${FAIL_HTTP_BASE:-21500}
out=$(realpath -m build-start)
rm -rf "$out"
mkdir -p "$out"
data=$out/data
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    mountpoint -q "$data/node2" && umount "$data/node2"
}
trap cleanup EXIT

# One run against a fault: status, time, and every line about the failure.
attempt() {
    local name=$1 root=$2
    local began ended status
    began=$(date +%s.%N)
    timeout 60 "$program" --data "$root" --tcp-base "$tcp" --http-base "$http" \
        >"$out/$name.out" 2>"$out/$name.log"
    status=$?
    ended=$(date +%s.%N)
    printf '%s: status %s after %.2f s\n' "$name" "$status" "$(echo "$ended - $began" | bc)"
    grep -hE "did not start|cannot be used|terminate called|Check failure|Aborted|FATAL" \
        "$out/$name.out" "$out/$name.log" | sed 's/^/    /'
}

# A root and its stores, made by a first run that is then stopped.
"$program" --data "$data" --tcp-base "$tcp" --http-base "$http" 2>"$out/first.log" >/dev/null &
first=$!
pids+=("$first")
sleep 8
attempt tcp-port-taken "$data"
kill -TERM "$first"
wait "$first"

python3 -c "
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('0.0.0.0', $tcp + 2))
time.sleep(30)" &
pids+=("$!")
sleep 0.5
attempt udp-port-taken "$data"
{ kill -9 "${pids[-1]}" && wait "${pids[-1]}"; } 2>/dev/null

mv "$data/node2" "$out/node2.kept"
echo x >"$data/node2"
attempt data-dir-a-file "$data"
rm "$data/node2"

mkdir "$data/node2"
if mount -t tmpfs -o ro tmpfs "$data/node2" 2>/dev/null; then
    attempt data-dir-read-only "$data"
    umount "$data/node2"
fi
rmdir "$data/node2"
mv "$out/node2.kept" "$data/node2"

lock=$(find "$data/node2" -path '*/blocks/LOCK')
python3 -c "
import fcntl, time
f = open('$lock', 'r+')
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
time.sleep(30)" &
pids+=("$!")
sleep 0.5
attempt data-dir-in-use "$data"
{ kill -9 "${pids[-1]}" && wait "${pids[-1]}"; } 2>/dev/null

attempt data-root-too-long "$out/$(printf 'n%.0s' {1..300})"
