#!/usr/bin/env python3
"""A stop of every node at once, on LevelDB, by hand (not in CI).

    bench/full_stop.py [--program PATH] [--rate TX_PER_S] [--load-seconds N]
                       [--stops "TERM KILL"] [--tcp-base PORT] [--http-base PORT]
                       [--groups "0,1 2 3,4"] [--settle N] [--out DIR]

Runs bench_soak_network (default build-release/bench/bench_soak_network) as one
process per group of node numbers on one new data root, waits until it
seals, then for each stop in --stops (default "TERM KILL": SIGTERM, a clean
stop, then SIGKILL, the crash): submits oru_sendTransaction at the given
total rate (default 1500) to the four sealers for --load-seconds (default
60), sends the signal to every process at once while the load still runs,
starts every process again 2 s after the last one ended, and waits until
every sealer stored a block above the highest the network held at the stop
("sealing again"). Then --settle seconds (default 60) without load, and the
chain of the highest RPC node is read.

Counted, for every acknowledged hash (a returned oru_sendTransaction), per
stop: those missing from that chain (target 0), and over the whole chain
the hashes held by two or more of its blocks (target 0). The missing
hashes go to missing.txt with the second of their acknowledgement
relative to their stop. Both targets, and every stop's sealing again, are
judged in the closing line, PASS or FAIL, with exit status 0 or 1 to match
(3 when the watchdog ended the run). A process that ends by itself is named
with its own error.

Loopback only; everything is bounded in time and every process started is
stopped at the end. Output (full_stop.txt, missing.txt, the logs, the data
root) goes to --out, default build-full-stop/ in the repository. Uses the
load and process helpers of bench/fault_run.py.
"""
import http.client
import multiprocessing as mp
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_run  # noqa: E402
from fault_run import HOST, SEALERS, heights, load_processes, load_threads, rpc  # noqa: E402

RESTART_DELAY = 2.0
STOP_WAIT = 60.0
SEAL_AGAIN_WAIT = 120.0


def read_chain(port):
    """The chain the node follows (down from the block of greatest index,
    then greatest height) as a list of transaction-hash lists, and the
    number of stored blocks."""
    conn = http.client.HTTPConnection(HOST, port, timeout=120)
    top = int(rpc(conn, "oru_syncing", [])["currentBlockHeight"])
    blocks, head, best = {}, None, (0, 0)
    for h in range(1, top + 1):
        for b in rpc(conn, "oru_getBlocksByHeight", [h]) or []:
            hd = b["header"]
            blocks[hd["hash"]] = (hd["parentHash"], int(hd["height"]),
                                  [t["hash"] for t in (b.get("transactions") or [])])
            key = (int(hd["index"]), int(hd["height"]))
            if key > best:
                best, head = key, hd["hash"]
    conn.close()
    chain, at = [], head
    while at in blocks:
        parent, height, txs = blocks[at]
        chain.append(txs)
        if height <= 1:
            break
        at = parent
    return chain, len(blocks)


def main():
    ap = fault_run.network_arguments(__doc__, "build-full-stop", 1500)
    ap.add_argument("--load-seconds", type=float, default=60)
    ap.add_argument("--stops", default="TERM KILL")
    ap.add_argument("--settle", type=float, default=60)
    args = ap.parse_args()
    stops = args.stops.split()
    if not stops or any(s not in ("TERM", "KILL") for s in stops):
        ap.error("--stops takes TERM and KILL")
    groups, out, data = fault_run.prepare_run(ap, args, r"group\d+\.log|acks[-\d]+\.txt")
    say = fault_run.reporter(os.path.join(out, "full_stop.txt"))
    ports = [args.http_base + i for i in range(SEALERS)]
    net = fault_run.Network(args, groups, data, out)
    up = mp.Array("b", [1] * SEALERS, lock=False)
    loaders = []  # the load processes of the stop under way
    finished = fault_run.watch(
        net, loaders, len(stops) * (args.load_seconds + STOP_WAIT + SEAL_AGAIN_WAIT) + args.settle + 900)
    say(f"full stop: {args.rate:.0f} tx/s for {args.load_seconds:.0f} s before each of {stops}, "
        f"groups {args.groups}, program {args.program}, load {os.getloadavg()[0]:.1f}")
    failures, judged = [], ""
    try:
        fault_run.start_groups(net, groups, data)

        def wait_above(top, wait):
            deadline = time.time() + wait
            while time.time() < deadline:
                hs = heights(ports, range(SEALERS))
                if len(hs) == SEALERS and min(hs.values()) > top:
                    return hs
                time.sleep(0.5)
            return None

        fault_run.wait_sealing(net, ports)
        nproc = load_processes(args.rate)
        threads = load_threads(args.rate, nproc)
        acks_by_stop = []
        for n, kind in enumerate(stops):
            stop_load = mp.Event()
            loaders.clear()
            files = [os.path.join(out, f"acks{n}-{k}.txt") for k in range(nproc)]
            for k in range(nproc):
                p = mp.Process(target=fault_run.submitter,
                               args=(k, threads, nproc * threads / args.rate, ports, up, stop_load, files[k]))
                p.start()
                loaders.append(p)
            time.sleep(args.load_seconds)
            hs = heights(ports, range(SEALERS))
            top = max(hs.values()) if hs else 0
            at = time.time()
            sig = signal.SIGTERM if kind == "TERM" else signal.SIGKILL
            live = [p for p in net.procs if p and p.poll() is None]
            for p in live:
                p.send_signal(sig)
            clean = []
            for p in live:
                try:
                    p.wait(timeout=STOP_WAIT)
                    clean.append(p.returncode)
                except Exception:
                    p.kill()
                    p.wait()
                    clean.append("killed")
            stop_load.set()
            for p in loaders:
                p.join(timeout=60)
            time.sleep(RESTART_DELAY)
            for g in range(len(groups)):
                net.start(g)
            restarted = time.time()
            again = wait_above(top, SEAL_AGAIN_WAIT)
            if not again:
                failures.append(net.failed(f"after SIG{kind} {n + 1}, no new block on every sealer within "
                                           f"{SEAL_AGAIN_WAIT:.0f} s of the restart").args[0])
            acks = []
            for path in files:
                if os.path.exists(path):
                    for line in open(path):
                        parts = line.split()
                        if parts[0] == "ack":
                            acks.append((float(parts[1]) - at, int(parts[2]), parts[3]))
            acks_by_stop.append((kind, acks))
            rate = len([a for a in acks if -args.load_seconds <= a[0] <= 0]) / args.load_seconds
            say(f"stop {n + 1}, SIG{kind} of every process at height {top}: exit statuses {clean}; "
                f"{len(acks)} acknowledged ({rate:.0f} tx/s); "
                + (f"sealing again {again and max(again.values())} after {time.time() - restarted:.1f} s "
                   f"from the restart" if again else f"no new block on every sealer within {SEAL_AGAIN_WAIT:.0f} s"))

        say(f"settling {args.settle:.0f} s without load")
        time.sleep(args.settle)
        hs = heights(ports, range(SEALERS))
        ref = max(hs, key=lambda i: (hs[i], -i)) if hs else 0
        chain, stored = read_chain(ports[ref])
        held = {}
        for txs in chain:
            for h in txs:
                held[h] = held.get(h, 0) + 1
        twice = sum(1 for c in held.values() if c > 1)
        if twice:
            failures.append(f"{twice} hashes sealed more than once")
        with open(os.path.join(out, "missing.txt"), "w") as f:
            for kind, acks in acks_by_stop:
                missing = [a for a in acks if a[2] not in held]
                late = [a for a in missing if a[0] > -1.0]
                say(f"SIG{kind}: acknowledged {len(acks)}, missing from the chain {len(missing)}"
                    f" ({len(late)} of them acknowledged within the last second before the stop)")
                if missing:
                    failures.append(f"SIG{kind}: {len(missing)} acknowledged transactions missing from the chain")
                for a in sorted(missing):
                    f.write(f"SIG{kind} {a[0]:.3f} {a[1]} {a[2]}\n")
        say(f"chain of node {ref}: {len(chain)} blocks of {stored} stored; hashes sealed more than once: {twice}")
        say(f"load at the end {os.getloadavg()[0]:.1f}")
        judged = (f"{len(stops)} stops ({' '.join(stops)}): sealing again after each, no acknowledged "
                  f"transaction missing, none sealed twice")
    except fault_run.Failed as e:
        failures.append(str(e))
    except fault_run.CALL_ERRORS as e:
        failures.append(f"the run broke off: {e!r}")
    finally:
        fault_run.end_run(net, loaders, say, finished)
    return fault_run.verdict(say, judged, failures)


if __name__ == "__main__":
    sys.exit(main())
