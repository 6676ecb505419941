#!/usr/bin/env bash
# A clean stop of the test network on SIGTERM, timed, by hand (not in CI):
#   [STOP_TCP_BASE=port] [STOP_HTTP_BASE=port] bench/stop_run.sh [program] [seconds]
# Starts bench_soak_network (default build-release/bench/bench_soak_network)
# on a new data root in build-stop/ with the status report in
# build-stop/report.json, on loopback ports from STOP_TCP_BASE (default
# 21300) and STOP_HTTP_BASE (default 21500), lets it seal for the given time
# (default 40 s), sends SIGTERM and prints how long the process took to end,
# its status, its two stop lines and the last report. Targets, judged in the
# closing PASS or FAIL line (exit status 0 or 1): the program runs until the
# SIGTERM, then ends with status 0 within 5 s, logs both stop lines ("Stopping
# the test network on SIGTERM", "The test network stopped in"), and its last
# report holds the five nodes, each "stopped": true. When the program ends
# before the SIGTERM, its own error is printed. The program is killed at the
# end whatever happens.
set -uo pipefail
cd "$(dirname "$0")/.."
source bench/verdict.sh
program=${1:-build-release/bench/bench_soak_network}
seconds=${2:-40}
tcp_base=${STOP_TCP_BASE:-21300}
http_base=${STOP_HTTP_BASE:-21500}
out=build-stop
rm -rf "$out"
mkdir -p "$out"
"$program" --data "$out/data" --tcp-base "$tcp_base" --http-base "$http_base" \
    --report "$out/report.json" 2>"$out/log.txt" >/dev/null &
pid=$!
trap 'kill -9 "$pid" 2>/dev/null || true' EXIT
for ((i = 0; i < seconds * 10; ++i)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid"
    status=$?
    echo "the program ended before the SIGTERM, with status $status:"
    program_error "$out/log.txt"
    verdict "" "the program ended before the SIGTERM (status $status)"
fi
curl -s --max-time 2 --json '{"jsonrpc":"2.0","method":"oru_syncing","params":[],"id":1}' \
    "http://127.0.0.1:$http_base" || true
echo
echo "load before the stop: $(cut -d' ' -f1-3 /proc/loadavg)"
began=$(date +%s%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
ended=$(date +%s%N)
trap - EXIT
took=$(printf '%d.%02d' $(((ended - began) / 1000000000)) $(((ended - began) / 10000000 % 100)))
echo "ended with status $status, $took s after SIGTERM"
grep -E "Stopping the test network|The test network stopped in" "$out/log.txt" | sed 's/\x1b\[[0-9;]*m//g'
cat "$out/report.json" 2>/dev/null || echo "no report at $out/report.json"
failures=()
((status == 0)) || failures+=("status $status, not 0")
(((ended - began) < 5000000000)) || failures+=("took $took s, not under 5 s")
for line in "Stopping the test network on SIGTERM" "The test network stopped in"; do
    grep -q "$line" "$out/log.txt" || failures+=("no line \"$line\"")
done
stopped=$(python3 -c '
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    report = {}
print(sum(1 for v in report.values() if v.get("stopped") is True))' "$out/report.json")
((stopped == 5)) || failures+=("the last report says $stopped of 5 nodes stopped")
verdict "status 0 after $took s (under 5 s), both stop lines, the last report says all 5 nodes stopped" \
    ${failures[@]+"${failures[@]}"}
