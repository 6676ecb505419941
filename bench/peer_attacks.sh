#!/usr/bin/env bash
# Runs the attacks of bench_peer_attacks that need a running network against
# a fresh test network of bench_soak_network, in four rounds:
#   all five nodes: BM_IdleConnectionFlood (8 threads, at node 1),
#     BM_FindnodeAmplification (node 1, with the process's CPU time) and
#     BM_DiscoveryPoisoning (node 2);
#   node 3, a member, down: BM_SlotFill at node 0, node 3 coming back in the
#     bench's process, then BM_IdClaimDuringRestart for node 3;
#   all five nodes again: BM_PeerTransactionFlood at the four sealers;
#   all five nodes in a network namespace of their own (unshare -n, as root):
#     BM_ForgedSourceDiscovery at node 0, node 2's endpoint forged.
# Usage: bench/peer_attacks.sh [NETWORK_PROGRAM [ATTACKS_PROGRAM]]
#   defaults build-release/bench/bench_soak_network and build-release/bench/bench_peer_attacks
# Settings (environment): ATTACKS_TCP_BASE (24300) and ATTACKS_HTTP_BASE
# (24500): node i uses base + i, TCP and UDP.
# Output: the benchmarks' tables on standard output, the load beside them;
# the network's data and logs in build-attacks/.
set -euo pipefail

# The last round runs this script again inside a new network namespace.
forged_round=
if [ "${1:-}" = --forged-round ]; then
    forged_round=1
    shift
fi
network=${1:-build-release/bench/bench_soak_network}
attacks=${2:-build-release/bench/bench_peer_attacks}
tcp_base=${ATTACKS_TCP_BASE:-24300}
http_base=${ATTACKS_HTTP_BASE:-24500}
out=build-attacks
if [ -z "$forged_round" ]; then
    rm -rf "$out"
    mkdir -p "$out"
fi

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

# The forged-source round, inside the namespace: a loopback of its own.
if [ -n "$forged_round" ]; then
    ip link set lo up
    start_network "$out/forged.log" ""
    echo "load: $(uptime)"
    ATTACK_UDP=$tcp_base ATTACK_FORGED_NODE=2 ATTACK_DATA=$out/net "$attacks" \
        --benchmark_filter=ForgedSourceDiscovery
    stop_network
    exit 0
fi

start_network "$out/all.log" ""
echo "load: $(uptime)"
ATTACK_TCP=$((tcp_base + 1)) ATTACK_UDP=$((tcp_base + 1)) ATTACK_PID=$pid "$attacks" \
    --benchmark_filter='IdleConnectionFlood/8|FindnodeAmplification'
ATTACK_UDP=$((tcp_base + 2)) "$attacks" --benchmark_filter=DiscoveryPoisoning
stop_network

start_network "$out/without3.log" 0,1,2,4
echo "load: $(uptime)"
ATTACK_TCP=$tcp_base ATTACK_DATA=$out/net ATTACK_MEMBER_NODE=3 "$attacks" \
    --benchmark_filter='SlotFill|IdClaimDuringRestart'
stop_network

start_network "$out/flood.log" ""
echo "load: $(uptime)"
ATTACK_SEALERS=$tcp_base,$((tcp_base + 1)),$((tcp_base + 2)),$((tcp_base + 3)) \
    ATTACK_RPC=$http_base,$((http_base + 1)),$((http_base + 2)),$((http_base + 3)) \
    ATTACK_PID=$pid "$attacks" --benchmark_filter=PeerTransactionFlood
stop_network
echo "load: $(uptime)"

rm -rf "$out/net"
unshare -n "$0" --forged-round "$network" "$attacks"
echo "load: $(uptime)"
