#!/usr/bin/env bash
# Soak run of the test network, by hand (not in CI):
#   [SOAK_HTTP_BASE=port] [SOAK_ARGS="..."] [SOAK_P99=seconds] bench/soak.sh [program] [seconds] [rate]
# Starts the program (default build-release/korvalith, which
# scripts/run-network.sh builds) with the extra arguments SOAK_ARGS (default
# none), waits until the four RPC nodes (127.0.0.1, SOAK_HTTP_BASE to
# SOAK_HTTP_BASE + 3, default 8545) are in sync with a first block past
# genesis, submits transactions to them at a steady total rate (default 500
# per second, one client process per node) for the given time (default
# 1800), reports at the end of every minute the submission rate,
# the inclusion latency (p50 and p99, from the moment a hash was returned to
# the moment a block holding it was first read from the first node over
# RPC, polled every quarter second), the program's resident memory (VmRSS,
# and RssAnon, which leaves out mapped files such as LevelDB's tables) and
# thread count, then reads every block from the four nodes.
# Targets, each judged in the closing PASS or FAIL line (exit status 0 or 1):
# - the program runs to the end, and logs no FATAL line;
# - the four nodes hold the same blocks below the top two heights;
# - every returned transaction hash is in a block;
# - the p99 inclusion latency of the whole run is under SOAK_P99 seconds
#   (default 12);
# - from minute five on, the thread count does not change and, on disk
#   stores, RssAnon stays within 10% of its figure at minute five. Judged
#   only from two samples on, so on runs of more than 5 minutes; the verdict
#   of a shorter run says it was not judged. RssAnon is the process's own
#   memory: the pages of LevelDB's mapped table files are the kernel's cache
#   of the chain on disk, come and go with reads and compactions, and say
#   nothing about a leak. With in-memory stores (the program, or
#   bench_soak_network --memory) every node's chain lives in the process and
#   memory grows with it by design: the growth per transaction is printed,
#   and the verdict says memory was not judged.
# When the program ends early (a port taken, an option refused), its own
# error is printed. Loopback only; everything is bounded in time and the
# program is stopped at the end. Output and the program's log go to
# build-soak/.
# The test network on disk (bench_soak_network needs --data; a missing or
# empty directory gives a new network, one kept by an earlier run is
# reopened), on ports of its own beside one on the default ports:
#   SOAK_ARGS="--data build-soak/data --tcp-base 26303 --http-base 26545" SOAK_HTTP_BASE=26545 \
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
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)) || ! [[ $rate =~ ^[0-9]+(\.[0-9]+)?$ ]]; then
    echo "usage: bench/soak.sh [program] [seconds, at least 1] [rate, transactions per second]" >&2
    exit 2
fi
out=build-soak
mkdir -p "$out"

exec python3 - "$program" "$seconds" "$rate" "$out" "$http_base" "${SOAK_P99:-12}" "${SOAK_ARGS:-}" <<'PY'
import http.client, json, multiprocessing, os, re, shlex, signal, subprocess, sys, threading, time

sys.path.insert(0, "bench")
from fault_run import LOG_LEVEL, ended_early, verdict  # noqa: E402

program, seconds, rate, out = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
ports = [int(sys.argv[5]) + i for i in range(4)]
p99_target = float(sys.argv[6])
extra = shlex.split(sys.argv[7])
log = os.path.join(out, "korvalith.log")
HOST = "127.0.0.1"  # never anything but loopback
MEMORY_FROM = 5  # the minute from which memory is judged
say = lambda text: print(text, flush=True)

try:
    with open(log, "wb") as errors:
        proc = subprocess.Popen([program, *extra], stdout=subprocess.DEVNULL, stderr=errors)
except OSError as error:  # not there, not executable: the system's own words
    sys.exit(verdict(say, "", [f"the program {program} did not start: {error.strerror}"]))


def stop_program():
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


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
    if proc.poll() is not None:
        return None
    try:
        with open(f"/proc/{proc.pid}/status") as f:
            status = dict(line.split(":", 1) for line in f if ":" in line)
        kb = lambda name: int(status[name].split()[0])
        return kb("VmRSS"), int(status["Threads"]), kb("RssAnon")
    except (OSError, KeyError):
        return None

def in_sync():
    # Waits (bounded) until every node answers, is in sync and has a block
    # past genesis (height 1): before the first slot nothing is sealed, and
    # what was sent then would only measure the wait for the genesis time.
    deadline = time.time() + 180
    while True:
        try:
            states = [call(connect(p), "oru_syncing", []) for p in ports]
            if all(s["status"] == "synced" and int(s["currentBlockHeight"]) >= 2 for s in states):
                return None
        except (OSError, RuntimeError, ValueError, http.client.HTTPException):
            pass
        if proc.poll() is not None:
            return ended_early("the program", proc, log)
        if time.time() > deadline:
            return f"the nodes on JSON-RPC ports {ports[0]}-{ports[-1]} were not in sync past genesis within 180 s"
        time.sleep(1)

def poller(polling, seen, lock):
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

def submitter(port, share, worker, batch, batch_lock, stop):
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

WORKERS_PER_NODE = 4

def submit_process(port, share, results, stop):
    # One process per node: a single interpreter holds one core and cannot
    # keep up with the whole rate. Hashes go back in batches every half second.
    batch, batch_lock = [], threading.Lock()
    workers = [threading.Thread(target=submitter, args=(port, share, w, batch, batch_lock, stop), daemon=True)
               for w in range(WORKERS_PER_NODE)]
    for w in workers: w.start()
    while any(w.is_alive() for w in workers):
        time.sleep(0.5)
        with batch_lock: taken, batch[:] = list(batch), []
        if taken: results.put(taken)
    with batch_lock: taken = list(batch)
    if taken: results.put(taken)
    results.put(None)

def run():
    early = in_sync()
    if early:
        return verdict(say, "", [early])
    say("in sync")
    stop = time.time() + seconds
    hashes, failures = [], [0]
    returned_at = []  # the moment each of `hashes` was returned, same order
    seen = {}  # hash -> the moment a block holding it was first read
    lock = threading.Lock()
    polling = threading.Event()

    def latencies(first, last):
        # Inclusion latencies of the hashes returned from index first to last.
        with lock:
            pairs = [(hashes[i], returned_at[i]) for i in range(first, last)]
            return sorted(seen[x] - at for x, at in pairs if x in seen)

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

    results = multiprocessing.Queue()
    processes = [multiprocessing.Process(target=submit_process,
                                         args=(p, rate / len(ports) / WORKERS_PER_NODE, results, stop), daemon=True)
                 for p in ports]
    gather = threading.Thread(target=collector, args=(results, len(processes)), daemon=True)
    start = time.time()
    for t in processes: t.start()  # before any thread of this process runs
    watcher = threading.Thread(target=poller, args=(polling, seen, lock), daemon=True)
    watcher.start()
    gather.start()
    # One sample at the end of each minute from the start, and one at the
    # end of a last, shorter stretch; each labelled with its own minute.
    samples, marks, last_sent, last_at, minute = [], [0], 0, start, 0
    while time.time() < stop and proc.poll() is None:
        minute += 1
        time.sleep(max(0, min(start + 60 * minute, stop) - time.time()))
        sample = alive()
        if sample is None:
            break
        with lock: sent = len(hashes)
        now = time.time()
        window = latencies(last_sent, sent)
        whole = now - start >= 60 * minute - 1
        samples.append((minute, sample[0], sample[1], sent, sample[2]))
        label = f"minute {minute}" + ("" if whole else f" (its first {now - start - 60 * (minute - 1):.0f} s)")
        say(f"{label}: {(sent - last_sent) / (now - last_at):.1f} tx/s, "
            f"latency p50 {percentile(window, 0.5):.2f} s p99 {percentile(window, 0.99):.2f} s "
            f"({len(window)} of {sent - last_sent} in a block so far), "
            f"rss {sample[0]} kB, anon {sample[2]} kB, threads {sample[1]}, transactions {sent}")
        marks.append(sent); last_sent, last_at = sent, now
    ran_through = proc.poll() is None
    for t in processes: t.join(timeout=15)
    gather.join(timeout=15)
    elapsed = time.time() - start
    if not ran_through:
        polling.set(); watcher.join(timeout=30)
        return verdict(say, "", [ended_early(f"the program, {elapsed:.0f} s into the load,", proc, log)])
    # Let the last transactions reach a block: one that was not passed on (its
    # second had turned) waits for its own node's turn, up to a whole rotation.
    time.sleep(30)
    polling.set(); watcher.join(timeout=30)
    # Every minute again, now that its transactions had time to be sealed; a
    # last stretch holds what was returned after the last sample.
    with lock: marks.append(len(hashes))
    everything = latencies(0, len(hashes))
    for m in range(1, len(marks)):
        if m > len(samples) and marks[m] == marks[m - 1]:
            continue
        window = latencies(marks[m - 1], marks[m])
        label = f"minute {m}" if m <= len(samples) else "after the last minute"
        say(f"{label} settled: latency p50 {percentile(window, 0.5):.2f} s, "
            f"p99 {percentile(window, 0.99):.2f} s, {len(window)} of {marks[m] - marks[m - 1]} read in a block")
    p99 = percentile(everything, 0.99)
    say(f"inclusion latency of the whole run: p50 {percentile(everything, 0.5):.2f} s, p99 {p99:.2f} s, "
        f"max {everything[-1] if everything else float('nan'):.2f} s (target p99 under {p99_target} s)")

    # Read every block from every node.
    chains, in_blocks = {}, set()
    for p in ports:
        conn = connect(p)
        height = int(call(conn, "oru_syncing", [])["currentBlockHeight"])
        blocks = {}
        for h in range(0, height + 1):
            found = call(conn, "oru_getBlocksByHeight", [h]) or []
            blocks[h] = sorted(b["header"]["hash"] for b in found)
            if p == ports[0]:  # same block hashes on every node: one node's items suffice
                for b in found:
                    in_blocks.update(t["hash"] for t in (b.get("transactions") or []))
        chains[p] = (height, blocks)

    failed = []
    heights = [chains[p][0] for p in ports]
    common = min(heights) - 2
    differ = [h for h in range(0, common + 1) if len({tuple(chains[p][1][h]) for p in ports}) != 1]
    missing = [h for h in hashes if h not in in_blocks]
    with open(log, errors="replace") as f:
        lines = f.readlines()
    fatal = sum(1 for line in lines if (m := re.match(LOG_LEVEL, line)) and m.group(2) == "F")
    # Backlog, not a leak: a peer that falls behind gets whole blocks streamed to
    # it, and a session whose send queue overflows is closed.
    syncs = sum(1 for line in lines if "进入同步状态" in line)
    overflows = sum(1 for line in lines if "send queue limit exceeded" in line)
    say(f"rate sustained: {len(hashes) / elapsed:.1f} tx/s (asked {rate}), failed calls: {failures[0]}")
    say(f"heights: {heights}; transactions returned: {len(hashes)}, found in blocks: {len(hashes) - len(missing)}")
    say(f"FATAL lines: {fatal}; sync rounds entered: {syncs}; sessions closed on a full send queue: {overflows}")
    if missing: say(f"missing, first few: {missing[:5]}")
    if differ: failed.append(f"nodes differ at {len(differ)} heights, first {differ[:5]}")
    if alive() is None: failed.append(ended_early("the program", proc, log))
    if fatal: failed.append(f"{fatal} FATAL lines")
    if missing: failed.append(f"{len(missing)} returned hashes in no block")
    if not everything: failed.append("no returned hash was read in a block")
    elif not p99 < p99_target: failed.append(f"p99 inclusion latency {p99:.2f} s, not under {p99_target} s")
    judged = [s for s in samples if s[0] >= MEMORY_FROM]
    memory = (f"memory not judged: it takes two samples from minute {MEMORY_FROM} on (a run of more than "
              f"{MEMORY_FROM} minutes), this run had {len(judged)}")
    if len(judged) >= 2:
        def spread(column):
            base = judged[0][column]
            return base, max(abs(s[column] - base) / base for s in judged)
        base, worst = spread(1)
        anon_base, anon_worst = spread(4)
        # In-memory stores hold every node's chain in the process, so its
        # memory grows with each block by design; only on disk stores is a
        # growth beyond the target a leak.
        in_memory = any("Open database, type: MemoryDB" in line for line in lines)
        say(f"from minute {MEMORY_FROM}: rss within {worst * 100:.1f}% of {base} kB, "
            f"anon within {anon_worst * 100:.1f}% of {anon_base} kB "
            + ("(not judged: the chains are in memory)" if in_memory else "(target 10%)"))
        sent_then, sent_last = judged[0][3], judged[-1][3]
        if sent_last > sent_then:
            per_tx = lambda column: (judged[-1][column] - judged[0][column]) * 1024 / (sent_last - sent_then)
            say(f"growth from minute {MEMORY_FROM} per transaction submitted: rss {per_tx(1):.0f} bytes, "
                f"anon {per_tx(4):.0f} bytes")
        if in_memory:
            memory = (f"threads steady from minute {MEMORY_FROM}; memory not judged: the chains are in memory "
                      f"and grow with every block (judge it on LevelDB)")
        else:
            memory = f"anon memory within {anon_worst * 100:.1f}% and threads steady from minute {MEMORY_FROM}"
            if anon_worst > 0.10:
                failed.append(f"anon memory moved {anon_worst * 100:.1f}% from minute {MEMORY_FROM}")
        if len({s[2] for s in judged}) != 1:
            failed.append(f"thread count changed from minute {MEMORY_FROM}: {sorted({s[2] for s in judged})}")
    with open(f"{out}/samples.json", "w") as f:
        json.dump({"samples": samples, "heights": heights, "returned": len(hashes), "missing": len(missing),
                   "p50": percentile(everything, 0.5), "p99": p99}, f)
    return verdict(say, f"{len(hashes)} returned hashes all in blocks, nodes agree below the top two heights, "
                        f"p99 {p99:.2f} s under {p99_target} s, no FATAL line; {memory}", failed)

try:
    status = run()
finally:
    stop_program()
sys.exit(status)
PY
