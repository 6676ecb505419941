#!/usr/bin/env bash
# A clean stop of the test network on SIGTERM, timed, by hand (not in CI):
#   [STOP_TCP_BASE=port] [STOP_HTTP_BASE=port] bench/stop_run.sh [program] [seconds]
# Starts bench_soak_network (default build-release/bench/bench_soak_network)
# on a new data root in build-stop/ with the status report in
# build-stop/report.json, on loopback ports from STOP_TCP_BASE (default
# 21300) and STOP_HTTP_BASE (default 21500), lets it seal for the given time
# (default 40 s), sends SIGTERM and prints how long the process took to end,
# its status, its two stop lines and the last report. Exit status 0 when it
# ended with status 0 within 5 s and the report says every node stopped. The
# program is killed at the end whatever happens.
set -euo pipefail
cd "$(dirname "$0")/.."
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
sleep "$seconds"
curl -s --max-time 2 --json '{"jsonrpc":"2.0","method":"oru_syncing","params":[],"id":1}' \
    "http://127.0.0.1:$http_base" || true
echo
echo "load before the stop: $(cut -d' ' -f1-3 /proc/loadavg)"
began=$(date +%s.%N)
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
ended=$(date +%s.%N)
trap - EXIT
took=$(echo "$ended - $began" | bc)
echo "ended with status $status, $took s after SIGTERM"
grep -E "Stopping the test network|The test network stopped in" "$out/log.txt" || true
cat "$out/report.json"
python3 - "$out/report.json" "$status" "$took" <<'PY'
import json, sys
report, status, took = json.load(open(sys.argv[1])), int(sys.argv[2]), float(sys.argv[3])
ok = status == 0 and took < 5 and len(report) == 5 and all(v.get("stopped") for v in report.values())
sys.exit(0 if ok else 1)
PY
