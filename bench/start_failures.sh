#!/usr/bin/env bash
# What an operator sees when the test network cannot start, by hand (not in
# CI; the read-only case needs root for its mount and is left out without):
#   [FAIL_TCP_BASE=port] [FAIL_HTTP_BASE=port] bench/start_failures.sh [program]
# Runs bench_soak_network (default build-release/bench/bench_soak_network)
# on loopback ports from FAIL_TCP_BASE (default 21300) and FAIL_HTTP_BASE
# (default 21500) against each start-up fault in turn: its TCP port taken by
# a running copy, node 1's JSON-RPC port taken, node 2's UDP port taken,
# node 2's data directory a regular file, on a read-only file system, locked
# by another process, and a data root whose path is too long. A port or lock
# is taken by a holder process, and the case runs only once the holder says
# it holds it. For each case it prints the exit status, the time to it, and
# the lines that say why. Target of every case, judged in the closing PASS
# or FAIL line (exit status 0 or 1): the program ends within 5 s with the
# status of the case (1; 2 for the data root, refused before any node is
# built), exactly one line that says why ("The test network did not start:
# ...", or "... cannot be used: ..." for the data root) and names the cause,
# and no crash (no "terminate called", "Check failure", "Aborted", "FATAL").
# Output in build-start/.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/verdict.sh
program=$(realpath "${1:-build-release/bench/bench_soak_network}")
tcp=${FAIL_TCP_BASE:-21300}
http=${FAIL_HTTP_BASE:-21500}
out=$(realpath -m build-start)
rm -rf "$out"
mkdir -p "$out"
data=$out/data
pids=()
failures=()
cases=0
cleanup() {
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    mountpoint -q "$data/node2" && umount "$data/node2"
}
trap cleanup EXIT

# hold WHAT TARGET: a holder process that takes a port ("tcp HOST:PORT",
# "udp PORT") or the lock of a file ("lock PATH") for at most 60 s; returns
# once it holds it, non-zero when it did not within 10 s.
hold() {
    local ready=$out/held.$BASHPID.$RANDOM
    python3 - "$1" "$2" "$ready" <<'PY' &
import fcntl, socket, sys, time
what, target, ready = sys.argv[1:4]
if what == "tcp":
    host, port = target.rsplit(":", 1)
    held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Past connections in TIME_WAIT do not stop it; a listener does.
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind((host, int(port)))
    held.listen()
elif what == "udp":
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.bind(("0.0.0.0", int(target)))
else:
    held = open(target, "r+")
    fcntl.lockf(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
open(ready, "w").close()
time.sleep(60)
PY
    pids+=("$!")
    for ((i = 0; i < 100; ++i)); do
        [[ -e $ready ]] && return 0
        kill -0 "${pids[-1]}" 2>/dev/null || break
        sleep 0.1
    done
    return 1
}

# Ends the last holder.
release() {
    { kill -9 "${pids[-1]}" && wait "${pids[-1]}"; } 2>/dev/null
}

# attempt NAME ROOT STATUS TEXT: one run against a fault; its status, time,
# and every line about the failure, judged against the expected status and
# a line that says TEXT.
attempt() {
    local name=$1 root=$2 expected=$3 text=$4
    local began ended status took said
    cases=$((cases + 1))
    began=$(date +%s%N)
    timeout 60 "$program" --data "$root" --tcp-base "$tcp" --http-base "$http" \
        >"$out/$name.out" 2>"$out/$name.log"
    status=$?
    ended=$(date +%s%N)
    took=$(((ended - began) / 10000000))
    printf '%s: status %s after %d.%02d s\n' "$name" "$status" $((took / 100)) $((took % 100))
    said=$(grep -haE "did not start|cannot be used" "$out/$name.out" "$out/$name.log")
    grep -haE "did not start|cannot be used|terminate called|Check failure|Aborted|FATAL" \
        "$out/$name.out" "$out/$name.log" | sed 's/\x1b\[[0-9;]*m//g; s/^/    /'
    ((status == expected)) || failures+=("$name: status $status, not $expected")
    ((took < 500)) || failures+=("$name: ended after $((took / 100)) s, not within 5 s")
    if [[ $(grep -c . <<<"$said") != 1 ]] || ! grep -qF -- "$text" <<<"$said"; then
        failures+=("$name: not one line naming \"$text\"")
    fi
    if grep -qaE "terminate called|Check failure|Aborted|FATAL" "$out/$name.out" "$out/$name.log"; then
        failures+=("$name: crashed")
    fi
}

# A root and its stores, made by a first run that then holds every port.
"$program" --data "$data" --tcp-base "$tcp" --http-base "$http" --report "$out/first.json" \
    2>"$out/first.log" >/dev/null &
first=$!
pids+=("$first")
for ((i = 0; i < 300; ++i)); do
    [[ -e $out/first.json ]] && break
    kill -0 "$first" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -e $out/first.json ]]; then
    echo "the first run, which makes the data root, did not start:"
    program_error "$out/first.log"
    verdict "" "the first run did not start, no case ran"
fi
attempt tcp-port-taken "$data" 1 "uses TCP port $tcp"
kill -TERM "$first"
wait "$first"

if hold tcp "127.0.0.1:$((http + 1))"; then
    attempt json-rpc-port-taken "$data" 1 "JSON-RPC on TCP port $((http + 1))"
else
    failures+=("json-rpc-port-taken: the holder did not hold 127.0.0.1:$((http + 1))")
fi
release

if hold udp "$((tcp + 2))"; then
    attempt udp-port-taken "$data" 1 "uses UDP port $((tcp + 2))"
else
    failures+=("udp-port-taken: the holder did not hold UDP port $((tcp + 2))")
fi
release

mv "$data/node2" "$out/node2.kept"
echo x >"$data/node2"
attempt data-dir-a-file "$data" 1 "$data/node2 is not a directory"
rm "$data/node2"

mkdir "$data/node2"
if mount -t tmpfs -o ro tmpfs "$data/node2" 2>/dev/null; then
    attempt data-dir-read-only "$data" 1 "$data/node2 is on a read-only file system"
    umount "$data/node2"
else
    echo "data-dir-read-only: left out, mounting a tmpfs needs root"
fi
rmdir "$data/node2"
mv "$out/node2.kept" "$data/node2"

lock=$(find "$data/node2" -path '*/blocks/LOCK')
if [[ -n $lock ]] && hold lock "$lock"; then
    attempt data-dir-in-use "$data" 1 "in use by another node"
else
    failures+=("data-dir-in-use: the holder did not hold ${lock:-the LOCK file of node 2}")
fi
release

attempt data-root-too-long "$out/$(printf 'n%.0s' {1..300})" 2 "File name too long"

verdict "each of the $cases cases ended within 5 s with its status and one line naming its cause" \
    ${failures[@]+"${failures[@]}"}
