#!/usr/bin/env bash
# bench_rpc_load against a test network of its own, by hand (not in CI):
#   [LOAD_TCP_BASE=port] [LOAD_HTTP_BASE=port] [LOAD_MEMORY=1] [LOAD_PROGRAM=path] \
#     bench/load_run.sh [seconds per run] [bench_rpc_load flags...]
# Starts LOAD_PROGRAM (default build-release/bench/bench_soak_network) on a new data root in
# build-load/ (on LevelDB with the journal; with LOAD_MEMORY=1 the chains
# in memory, as the delivered program keeps them), with TCP and UDP on
# LOAD_TCP_BASE to +4 (default 23303) and JSON-RPC on LOAD_HTTP_BASE to +3
# (default 23545), waits (at most 180 s) until the four sealers are past
# height 1, runs build-release/bench/bench_rpc_load over the four JSON-RPC ports
# with the given seconds per run (default 20) and any further flags, then
# stops the network. Targets, judged in the closing PASS or FAIL line (exit
# status 0 or 1): the network seals, bench_rpc_load runs to its end (status
# 0; 3 is a hash sealed twice), every run finds each hash it was returned in
# a block ("found N/N"), and no hash is held by two blocks of the chain. Its
# speed figures (vsRawSign, vsQuiet, the fullest block's round trip) are
# printed with their targets but not judged here: they depend on the
# machine's load, printed before and after. When the network ends early, its
# own error is printed. Output and the network's log go to build-load/.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/verdict.sh
seconds=${1:-20}
shift || true
tcp=${LOAD_TCP_BASE:-23303}
http=${LOAD_HTTP_BASE:-23545}
out=build-load
rm -rf "$out/data"
mkdir -p "$out"
args=(--data "$out/data" --tcp-base "$tcp" --http-base "$http")
if [[ ${LOAD_MEMORY:-0} == 1 ]]; then args+=(--memory); fi
"${LOAD_PROGRAM:-build-release/bench/bench_soak_network}" "${args[@]}" 2>"$out/network.log" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
ports="$http,$((http + 1)),$((http + 2)),$((http + 3))"
if ! python3 - "$http" "$pid" <<'PY'; then
import http.client, json, os, sys, time
base, pid = int(sys.argv[1]), int(sys.argv[2])
deadline = time.time() + 180
while time.time() < deadline:
    try:
        tops = []
        for port in range(base, base + 4):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/", json.dumps({"jsonrpc": "2.0", "method": "oru_syncing", "params": [], "id": 1}),
                         {"Content-Type": "application/json"})
            tops.append(int(json.loads(conn.getresponse().read())["result"]["currentBlockHeight"]))
        if min(tops) >= 2:
            sys.exit(0)
    except (OSError, ValueError, KeyError, http.client.HTTPException):
        pass
    if not os.path.exists(f"/proc/{pid}"):
        break
    time.sleep(1)
sys.exit(1)
PY
    if kill -0 "$pid" 2>/dev/null; then
        verdict "" "the network did not seal within 180 s"
    fi
    wait "$pid"
    status=$?
    echo "the network ended early, with status $status:"
    program_error "$out/network.log"
    verdict "" "the network ended early (status $status)"
fi
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$out/load.txt"
status=0
build-release/bench/bench_rpc_load --ports="$ports" --seconds="$seconds" "$@" | tee "$out/rpc_load.txt" || status=$?
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/load.txt"
failures=()
case $status in
0) ;;
3) failures+=("a hash was sealed twice (bench_rpc_load status 3)") ;;
*) failures+=("bench_rpc_load ended with status $status") ;;
esac
runs=$(grep -cE '^connections [0-9]+: found ' "$out/rpc_load.txt")
short=$(grep -E '^connections [0-9]+: found ' "$out/rpc_load.txt" |
    awk '{ v = $4; sub(/;$/, "", v); split(v, n, "/"); if (n[1] != n[2]) print $2 v }' | tr '\n' ' ')
((runs > 0)) || failures+=("no run counted its hashes in the blocks")
[[ -z $short ]] || failures+=("hashes returned but in no block, connections:found ${short% }")
if ! kill -0 "$pid" 2>/dev/null; then
    echo "the network ended during the load:"
    program_error "$out/network.log"
    failures+=("the network ended during the load")
fi
verdict "$runs runs, every returned hash in a block, none sealed twice" ${failures[@]+"${failures[@]}"}
