#!/usr/bin/env bash
# Soak run of the test network, by hand (not in CI):
#   [SOAK_HTTP_BASE=port] [SOAK_ARGS="..."] bench/soak.sh [program] [seconds] [rate]
# Starts the program (default build-release/korvalith, which
# scripts/run-network.sh builds) with the extra arguments SOAK_ARGS (default
# none), waits until the four RPC nodes (127.0.0.1, SOAK_HTTP_BASE to
# SOAK_HTTP_BASE + 3, default 8545) are in sync with a first block past
# genesis, submits transactions to them at a steady total rate (default 500
# per second, one client process per node) for the given time (default
# 1800), reports every minute the submission rate,
# the inclusion latency (p50 and p99, from the moment a hash was returned to
# the moment a block holding it was first read from the first node over
# RPC, polled every quarter second), the program's resident memory (VmRSS,
# and RssAnon, which leaves out mapped files such as LevelDB's tables) and
# thread count, then reads every block from the
# four nodes and checks that they hold the same blocks below the top two
# heights, that every returned transaction hash is in a block and that the
# p99 inclusion latency is under SOAK_P99 seconds (default 12). The
# memory target is judged on RssAnon, the process's own memory: the pages of
# LevelDB's mapped table files are the kernel's cache of the chain on disk,
# come and go with reads and compactions, and say nothing about a leak
# (with in-memory stores the two figures move together). Loopback only;
# everything is bounded in time and the program is stopped at the end. Exit
# status 0 when every target holds. Output and the program's log go to build-soak/.
# The test network on disk, beside one on the default ports (a missing or
# empty --data gives a new network; one kept by an earlier run is reopened):
#   SOAK_ARGS="--data /tmp/soakdb --tcp-base 40303 --http-base 9545" SOAK_HTTP_BASE=9545 \
#     bench/soak.sh build-release/bench/bench_soak_network 300 500
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build-release/korvalith}
seconds=${2:-1800}
rate=${3:-500}
http_base=${SOAK_HTTP_BASE:-8545}
if ! [[ $http_base =~ ^[0-9]+$ ]] || ((http_base < 1 || http_base > 65532)); then
    echo "SOAK_HTTP_BASE must be a port from 1 to 65532" >&2
    exit 2
fi
read -ra args <<<"${SOAK_ARGS:-}"
out=build-soak
mkdir -p "$out"
log="$out/korvalith.log"

"$program" ${args[@]+"${args[@]}"} 2>"$log" >/dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

python3 - "$pid" "$seconds" "$rate" "$log" "$out" "$http_base" "${SOAK_P99:-12}" <<'PY'
import http.client, json, multiprocessing, re, sys, threading, time

pid, seconds, rate, log, out = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
ports = [int(sys.argv[6]) + i for i in range(4)]
p99_target = float(sys.argv[7])
HOST = "127.0.0.1"  # never anything but loopback

def call(conn, method, params, ident=1):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": ident})
    conn.request("POST", "/", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]

def connect(port):
    return http.client.HTTPConnection(HOST, port, timeout=10)

def alive():
    try:
        with open(f"/proc/{pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        kb = lambda name: int(status[name].split()[0])
        return kb("VmRSS"), int(status["Threads"]), kb("RssAnon")
    except (OSError, KeyError):
        return None

# Wait (bounded) until every node answers, is in sync and has a block past
# genesis (height 1): before the first slot nothing is sealed, and what was
# sent then would only measure the wait for the genesis time.
deadline = time.time() + 180
while True:
    try:
        states = [call(connect(p), "oru_syncing", []) for p in ports]
        if all(s["status"] == "synced" and int(s["currentBlockHeight"]) >= 2 for s in states):
            break
    except (OSError, RuntimeError, ValueError, http.client.HTTPException):
        pass
    if alive() is None or time.time() > deadline:
        print("network never came into sync"); sys.exit(1)
    time.sleep(1)
print("in sync")

stop = time.time() + seconds
hashes, failures = [], [0]
returned_at = []  # the moment each of `hashes` was returned, same order
seen = {}  # hash -> the moment a block holding it was first read
lock = threading.Lock()
polling = threading.Event()

def poller():
    # Reads each new height of the first node as soon as it shows, and once
    # more when the next one shows (a sibling may have come meanwhile).
    conn, read_to = connect(ports[0]), 1
    while not polling.is_set():
        try:
            top = int(call(conn, "oru_syncing", [])["currentBlockHeight"])
            for h in range(max(1, read_to - 1), top + 1):
                found = call(conn, "oru_getBlocksByHeight", [h]) or []
                now = time.time()
                fresh = [t["hash"] for b in found for t in (b.get("transactions") or [])]
                with lock:
                    for x in fresh: seen.setdefault(x, now)
            read_to = max(read_to, top + 1)
        except (OSError, RuntimeError, ValueError, http.client.HTTPException):
            conn.close(); conn = connect(ports[0])
        time.sleep(0.25)

def percentile(values, q):
    return values[min(len(values) - 1, int(q * (len(values) - 1) + 0.5))] if values else float("nan")

def latencies(first, last):
    # Inclusion latencies of the hashes returned from index first to last.
    with lock:
        pairs = [(hashes[i], returned_at[i]) for i in range(first, last)]
        return sorted(seen[x] - at for x, at in pairs if x in seen)

def submitter(port, share, worker, batch, batch_lock):
    conn = connect(port)
    interval = 1.0 / share
    next_at, n = time.time(), 0
    while time.time() < stop:
        data = f"{port:04x}{worker:04x}{n:024x}"
        n += 1
        try:
            h = call(conn, "oru_sendTransaction", {"data": data})
            at = time.time()
            with batch_lock: batch.append((h, at))
        except (OSError, RuntimeError, ValueError, http.client.HTTPException):
            with batch_lock: batch.append((None, 0))
            conn.close(); conn = connect(port)
        next_at += interval
        delay = next_at - time.time()
        if delay > 0: time.sleep(delay)
        elif delay < -1: next_at = time.time()  # falling behind: do not burst

def submit_process(port, share, results):
    # One process per node: a single interpreter holds one core and cannot
    # keep up with the whole rate. Hashes go back in batches every half second.
    batch, batch_lock = [], threading.Lock()
    workers = [threading.Thread(target=submitter, args=(port, share, w, batch, batch_lock), daemon=True)
               for w in range(workers_per_node)]
    for w in workers: w.start()
    while any(w.is_alive() for w in workers):
        time.sleep(0.5)
        with batch_lock: taken, batch[:] = list(batch), []
        if taken: results.put(taken)
    with batch_lock: taken = list(batch)
    if taken: results.put(taken)
    results.put(None)

def collector(results, processes):
    ended = 0
    while ended < processes:
        taken = results.get()
        if taken is None:
            ended += 1
            continue
        with lock:
            for h, at in taken:
                if h is None:
                    failures[0] += 1
                else:
                    hashes.append(h); returned_at.append(at)

workers_per_node = 4
results = multiprocessing.Queue()
processes = [multiprocessing.Process(target=submit_process, args=(p, rate / len(ports) / workers_per_node, results),
                                     daemon=True) for p in ports]
gather = threading.Thread(target=collector, args=(results, len(processes)), daemon=True)
start = time.time()
for t in processes: t.start()  # before any thread of this process runs
watcher = threading.Thread(target=poller, daemon=True)
watcher.start()
gather.start()
samples, marks, last_sent, last_at = [], [0], 0, start
while time.time() < stop:
    time.sleep(min(60, max(0, stop - time.time())))
    sample = alive()
    if sample is None:
        print("program ended during the run"); break
    minute = round((time.time() - start) / 60)
    with lock: sent = len(hashes)
    now = time.time()
    window = latencies(last_sent, sent)
    samples.append((minute, sample[0], sample[1], sent, sample[2]))
    print(f"minute {minute}: {(sent - last_sent) / (now - last_at):.1f} tx/s, "
          f"latency p50 {percentile(window, 0.5):.2f} s p99 {percentile(window, 0.99):.2f} s "
          f"({len(window)} of {sent - last_sent} in a block so far), "
          f"rss {sample[0]} kB, anon {sample[2]} kB, threads {sample[1]}, transactions {sent}", flush=True)
    marks.append(sent); last_sent, last_at = sent, now
for t in processes: t.join(timeout=15)
gather.join(timeout=15)
elapsed = time.time() - start
# Let the last transactions reach a block: one that was not passed on (its
# second had turned) waits for its own node's turn, up to a whole rotation.
time.sleep(30)
polling.set(); watcher.join(timeout=30)
# Every minute again, now that its transactions had time to be sealed.
with lock: marks.append(len(hashes))
everything = latencies(0, len(hashes))
for m in range(1, len(marks)):
    window = latencies(marks[m - 1], marks[m])
    print(f"minute {m} settled: latency p50 {percentile(window, 0.5):.2f} s, "
          f"p99 {percentile(window, 0.99):.2f} s, {len(window)} of {marks[m] - marks[m - 1]} read in a block")
p99 = percentile(everything, 0.99)
print(f"inclusion latency of the whole run: p50 {percentile(everything, 0.5):.2f} s, p99 {p99:.2f} s, "
      f"max {everything[-1] if everything else float('nan'):.2f} s (target p99 under {p99_target} s)")

# Read every block from every node.
chains = {}
for p in ports:
    conn = connect(p)
    height = int(call(conn, "oru_syncing", [])["currentBlockHeight"])
    blocks = {}
    for h in range(0, height + 1):
        found = call(conn, "oru_getBlocksByHeight", [h]) or []
        blocks[h] = sorted(b["header"]["hash"] for b in found)
        if p == ports[0]:  # same block hashes on every node: one node's items suffice
            for b in found:
                for t in (b.get("transactions") or []):
                    chains.setdefault("tx", set()).add(t["hash"])
    chains[p] = (height, blocks)

ok = True
heights = [chains[p][0] for p in ports]
common = min(heights) - 2
for h in range(0, common + 1):
    if len({tuple(chains[p][1][h]) for p in ports}) != 1:
        print(f"nodes differ at height {h}"); ok = False
missing = [h for h in hashes if h not in chains.get("tx", set())]
with open(log, errors="replace") as f:
    lines = f.readlines()
# Errors and worse come coloured: the level letter follows the colour code.
fatal = sum(1 for line in lines if re.match(r"(\x1b\[[0-9;]*m)?F\d{4}", line))
# Backlog, not a leak: a peer that falls behind gets whole blocks streamed to
# it, and a session whose send queue overflows is closed.
syncs = sum(1 for line in lines if "进入同步状态" in line)
overflows = sum(1 for line in lines if "send queue limit exceeded" in line)
print(f"rate sustained: {len(hashes) / elapsed:.1f} tx/s (asked {rate}), failed calls: {failures[0]}")
print(f"heights: {heights}; transactions returned: {len(hashes)}, found in blocks: {len(hashes) - len(missing)}")
print(f"FATAL lines: {fatal}; sync rounds entered: {syncs}; sessions closed on a full send queue: {overflows}")
if missing: print(f"missing, first few: {missing[:5]}")
if alive() is None: print("program is gone"); ok = False
if fatal: ok = False
if missing: ok = False
if not everything or p99 >= p99_target: ok = False
five = [s for s in samples if s[0] >= 5]
if five:
    def spread(column):
        base = five[0][column]
        return base, max(abs(s[column] - base) / base for s in five)
    base, worst = spread(1)
    anon_base, anon_worst = spread(4)
    print(f"after minute five: rss within {worst * 100:.1f}% of {base} kB, "
          f"anon within {anon_worst * 100:.1f}% of {anon_base} kB")
    # With in-memory stores growth that the stored transactions explain is
    # data, not a leak; with disk stores it should be near zero.
    sent_at_five = five[0][3]
    if len(hashes) > sent_at_five:
        per_tx = lambda column: (samples[-1][column] - five[0][column]) * 1024 / (len(hashes) - sent_at_five)
        print(f"growth after minute five per transaction submitted: rss {per_tx(1):.0f} bytes, anon {per_tx(4):.0f} bytes")
    if anon_worst > 0.10: ok = False
    if len({s[2] for s in five}) != 1: print("thread count changed"); ok = False
with open(f"{out}/samples.json", "w") as f:
    json.dump({"samples": samples, "heights": heights, "returned": len(hashes), "missing": len(missing),
               "p50": percentile(everything, 0.5), "p99": p99}, f)
sys.exit(0 if ok else 1)
PY
