#!/usr/bin/env bash
# Runs the attacks of bench_peer_attacks that need a running network against
# a fresh test network of bench_soak_network, in two rounds:
#   all five nodes: BM_IdleConnectionFlood (8 threads, at node 1),
#     BM_FindnodeAmplification (node 1, with the process's CPU time) and
#     BM_DiscoveryPoisoning (node 2);
#   node 3, a member, down: BM_SlotFill at node 0, node 3 coming back in the
#     bench's process.
# Usage: bench/peer_attacks.sh [NETWORK_PROGRAM [ATTACKS_PROGRAM]]
#   defaults build-release/bench/bench_soak_network and build-release/bench/bench_peer_attacks
# Settings (environment): ATTACKS_TCP_BASE (24300) and ATTACKS_HTTP_BASE
# (24500): node i uses base + i, TCP and UDP.
# Output: the benchmarks' tables on standard output, the load beside them;
# the network's data and logs in build-attacks/.
set -euo pipefail

network=${1:-build-release/bench/bench_soak_network}
attacks=${2:-build-release/bench/bench_peer_attacks}
tcp_base=${ATTACKS_TCP_BASE:-24300}
http_base=${ATTACKS_HTTP_BASE:-24500}
out=build-attacks
rm -rf "$out"
mkdir -p "$out"

pid=
stop_network() {
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        pid=
    fi
}
trap stop_network EXIT

# Starts the nodes given (all when empty) and waits until they store blocks:
# the third of a new network, or a few of one reopened.
start_network() {
    local log=$1 nodes=$2
    "$network" --data "$out/net" --tcp-base "$tcp_base" --http-base "$http_base" \
        ${nodes:+--nodes "$nodes"} >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 90); do
        if grep -q "storage new block height: 3," "$log" ||
            [ "$(grep -c "storage new block" "$log")" -ge 12 ]; then
            return 0
        fi
        sleep 1
    done
    echo "no block in 90 s, see $log" >&2
    exit 1
}

start_network "$out/all.log" ""
echo "load: $(uptime)"
ATTACK_TCP=$((tcp_base + 1)) ATTACK_UDP=$((tcp_base + 1)) ATTACK_PID=$pid "$attacks" \
    --benchmark_filter='IdleConnectionFlood/8|FindnodeAmplification'
ATTACK_UDP=$((tcp_base + 2)) "$attacks" --benchmark_filter=DiscoveryPoisoning
stop_network

start_network "$out/without3.log" 0,1,2,4
echo "load: $(uptime)"
ATTACK_TCP=$tcp_base ATTACK_DATA=$out/net ATTACK_MEMBER_NODE=3 "$attacks" \
    --benchmark_filter=SlotFill
stop_network
echo "load: $(uptime)"
