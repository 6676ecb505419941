#!/usr/bin/env bash
# The attacks of bench_peer_attacks on the chain, against a network of its
# own, by hand (not in CI):
#   [ATTACK_BUILD=dir] [ATTACK_NETWORK=program] bench/chain_attacks.sh TCP_BASE HTTP_BASE [FILTER]
# For each benchmark named in FILTER ('|' between names, default
# "ForgedVotes|OrphanFlood|HeavyBlockResent|WrongHashFlood|QueuedBacklog";
# names joined by '+' run one after the other on one network, e.g.
# "PeerTransactionFlood+PeerTransactionFlood" for a second flood on what the
# first left), one after the other: starts DIR/bench/bench_soak_network (DIR is
# build-release unless ATTACK_BUILD names another build directory;
# ATTACK_NETWORK names another network program, an older build's say, to
# compare) on a fresh data root under build-chain-attacks/ (node i
# on TCP and UDP TCP_BASE + i, the four sealers' JSON-RPC on HTTP_BASE + i),
# waits until every sealer is in sync past the genesis block (at most
# 120 s), runs that benchmark of DIR/bench/bench_peer_attacks aimed at it,
# then stops the network: no attack meets a network an earlier one damaged.
# The load average is printed before and after each; the networks' logs
# (which BM_WrongHashFlood reads, as ATTACK_LOG) and the figures go to
# build-chain-attacks/. BM_WrongHashFlood runs busy loops on every core:
# run it alone on the machine. Build both programs first:
#   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DNODE_TESTS=OFF
#   cmake --build build-release --target bench_soak_network bench_peer_attacks
# Loopback only. The idle-connection and send-queue floods of the same
# program bind their own port 25307 and are left out unless FILTER names them.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# < 2)) || ! [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ ]]; then
    echo "usage: bench/chain_attacks.sh TCP_BASE HTTP_BASE [FILTER]" >&2
    exit 2
fi
tcp_base=$1
http_base=$2
filter=${3:-ForgedVotes|OrphanFlood|HeavyBlockResent|WrongHashFlood|QueuedBacklog}
build=${ATTACK_BUILD:-build-release}
network=${ATTACK_NETWORK:-$build/bench/bench_soak_network}
out=build-chain-attacks
mkdir -p "$out"
pid=
stop_network() {
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
    pid=
}
trap stop_network EXIT

# In sync past the genesis block on all four sealers.
ready() {
    local port answer
    for i in 0 1 2 3; do
        port=$((http_base + i))
        answer=$(curl -s --max-time 2 -H 'Content-Type: application/json' \
            -d '{"jsonrpc":"2.0","method":"oru_syncing","params":[],"id":1}' \
            "http://127.0.0.1:$port/") || return 1
        [[ $answer == *'"status":"synced"'* ]] || return 1
        [[ $answer =~ \"currentBlockHeight\":([0-9]+) ]] || return 1
        ((BASH_REMATCH[1] >= 3)) || return 1
    done
}

sealers=$tcp_base,$((tcp_base + 1)),$((tcp_base + 2)),$((tcp_base + 3))
rpc=$http_base,$((http_base + 1)),$((http_base + 2)),$((http_base + 3))
IFS='|' read -ra names <<<"$filter"
for name in "${names[@]}"; do
    rm -rf "$out/data"
    "$network" --data "$out/data" --tcp-base "$tcp_base" \
        --http-base "$http_base" 2>"$out/network-$name.log" >/dev/null &
    pid=$!
    for ((waited = 0; waited < 120; waited += 2)); do
        ready && break
        sleep 2
    done
    ready || { echo "the network did not seal within 120 s" >&2; exit 1; }
    IFS='+' read -ra parts <<<"$name"
    for ((p = 0; p < ${#parts[@]}; ++p)); do
        part=${parts[p]}
        figures=$out/figures-$name.json
        ((${#parts[@]} == 1)) || figures=$out/figures-$name-$((p + 1)).json
        echo "load before $part: $(uptime)"
        ATTACK_SEALERS=$sealers ATTACK_RPC=$rpc ATTACK_PID=$pid ATTACK_SLOT=4 \
            ATTACK_LOG="$out/network-$name.log" \
            "$build/bench/bench_peer_attacks" --benchmark_filter="$part" \
            --benchmark_out="$figures" --benchmark_out_format=json
        echo "load after $part: $(uptime)"
    done
    stop_network
done
