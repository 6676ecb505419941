#!/usr/bin/env python3
"""Store faults of the test network on LevelDB, by hand (not in CI).

    bench/store_fault_run.py --fault full-disk|full-journal|damaged-table|missing-table [--node N]
                             [--program PATH] [--tcp-base PORT] [--http-base PORT]
                             [--rate TX_PER_S] [--height H] [--disk-mb MB] [--hold S]
                             [--out DIR]

Runs bench_soak_network (default build-release/bench/bench_soak_network) on a
new data root under --out (default build-store-fault/ in the repository),
submits oru_sendTransaction at the given total rate (default 50) to the
sealers other than the faulty node, and once the network is at --height
(default 40) breaks the store of one node (--node, default 3, a sealer that
serves JSON-RPC):

full-disk (needs root, for mount -t tmpfs): all five nodes in one process;
  the node's data directory moved onto a tmpfs of --disk-mb MB (default 40);
  once the network seals, the tmpfs is filled to the last byte and held full
  for --hold seconds (default 40), then the filler is removed. Printed: when
  the node stopped storing, what it answered meanwhile (its sync state, a
  submission), how far the other nodes sealed meanwhile, and how long after
  the space came back it was at the network's height again.
full-journal (needs root, as full-disk): the same, with only the node's
  transaction journal on the tmpfs (--disk-mb, default 40); once it is full,
  four clients submit to the node itself as fast as they go for --hold
  seconds. Printed: the answers by kind (a hash, -32001, any other), the
  journal's lines saying it cannot be written, and whether the node went on
  storing blocks; after the filler is removed, the node's next answer and
  its line that it takes writes again.
damaged-table: the node in a process of its own; once the network seals, the
  node is stopped cleanly, started and stopped again (its log is then in a
  table file), bits are flipped a quarter into its largest table file, and it
  is started on the damaged store for --hold seconds (default 40; 0 skips
  this): printed is what it logged and whether its process went on (while it
  runs, it may fetch the damaged records again from its peers, so that the
  repair loses nothing). Then it is stopped, its
  store repaired with `bench_soak_network --repair --nodes N` (the line
  quoted) and started again: printed is how long until it was back at the
  network's height.
missing-table: as damaged-table without the run on the damaged store: the
  node's largest table file deleted, then the repair. Printed: the node's
  head index before, the blocks the repair says it lost and removed, and the
  blocks of its chain its peers had to send again (from the repaired head's
  index up to the head index before).

At the end, after a quiet 20 s: the acknowledged transactions against those
in the chain of the highest sealer, and the heights at which the sealers'
chains disagree below the top two. Loopback only; every wait is bounded, a
watchdog ends everything after 15 minutes, and every process started (and the
tmpfs) is stopped and removed at the end, also on an error or Ctrl-C. Output:
store_fault.txt, summary.json and each process's log in --out. The targets
(nothing acknowledged lost, the chains agree, the faulty node back within
60 s; for full-disk also: it stopped storing, its process ran on and the
other nodes sealed on meanwhile; for full-journal: every submission while
full answered -32001, one line about it, the node stored blocks meanwhile
and took a submission once the space was back; for damaged-table and
missing-table: the repair ended with status 0; for missing-table also: it
reported at least as many blocks lost and removed as the peers sent again) are judged in the closing line, PASS or FAIL, with exit status 0
or 1 to match (3 when the watchdog ended the run). A process that ends by
itself is named with its own error.

Needs Python 3.11 or later; shares its load and chain readers with
bench/fault_run.py.
"""
import argparse
import http.client
import json
import multiprocessing as mp
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_run  # noqa: E402  (the load, the chain reader and the process group)

SEALERS = fault_run.SEALERS
CALL_ERRORS = fault_run.CALL_ERRORS
BACK_TARGET = 60.0
QUIET = 20.0
WATCHDOG = 900.0


def height(port):
    try:
        return int(fault_run.call_once(port, "oru_syncing", [], timeout=2)["currentBlockHeight"])
    except CALL_ERRORS:
        return None


def network_height(ports, node):
    hs = [h for i, p in enumerate(ports) if i != node for h in [height(p)] if h is not None]
    return max(hs) if hs else None


def wait_until(what, limit, step=0.5):
    end = time.time() + limit
    while time.time() < end:
        if what():
            return True
        time.sleep(step)
    return False


def back_at_network_height(ports, node, since, limit):
    """Seconds from `since` until the node is within one height of the others."""
    def back():
        own, top = height(ports[node]), network_height(ports, node)
        return own is not None and top is not None and own + 1 >= top
    return time.time() - since if wait_until(back, limit) else None


def table_files(blocks):
    return sorted((os.path.join(blocks, f) for f in os.listdir(blocks) if f.endswith(".ldb")),
                  key=os.path.getsize)


def flip_bits(path, at, count=4):
    with open(path, "r+b") as f:
        for k in range(count):
            f.seek(at + 97 * k)
            byte = f.read(1)
            f.seek(at + 97 * k)
            f.write(bytes([byte[0] ^ 0x10]))


def log_lines(path, pattern, since=0):
    with open(path, errors="replace") as f:
        f.seek(since)
        return [line.rstrip() for line in f if re.search(pattern, line)]


def head_index(port):
    top = int(fault_run.call_once(port, "oru_syncing", [])["currentBlockHeight"])
    blocks = fault_run.call_once(port, "oru_getBlocksByHeight", [top]) or []
    return max((b["header"]["index"] for b in blocks), default=0)


def fill(directory):
    """Fills the file system of the directory to its last byte."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    for size in (1 << 20, 4096, 1):
        try:
            while True:
                os.write(fd, b"\0" * size)
        except OSError:
            pass
    os.close(fd)


def submit_flood(port, seconds, clients=4):
    """Distinct submissions to one node from `clients` threads as fast as they
    go; the hashes answered and the count of each error code."""
    hashes, codes, lock = [], {}, threading.Lock()
    stop = threading.Event()
    run = os.getpid()

    def client(c):
        n = 0
        while not stop.is_set():
            n += 1
            try:
                conn = http.client.HTTPConnection(fault_run.HOST, port, timeout=10)
                body = json.dumps({"jsonrpc": "2.0", "method": "oru_sendTransaction",
                                   "params": {"data": f"{run:08x}{c:04x}{n:052x}"}, "id": 1})
                conn.request("POST", "/", body, {"Content-Type": "application/json"})
                answer = json.loads(conn.getresponse().read())
                conn.close()
            except CALL_ERRORS:
                answer = {"error": {"code": "no answer"}}
            with lock:
                if "result" in answer:
                    hashes.append(answer["result"])
                else:
                    code = str(answer.get("error", {}).get("code"))
                    codes[code] = codes.get(code, 0) + 1

    pool = [threading.Thread(target=client, args=(c,), daemon=True) for c in range(clients)]
    for t in pool:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in pool:
        t.join(timeout=15)
    return hashes, codes


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--fault", choices=["full-disk", "full-journal", "damaged-table", "missing-table"],
                    required=True)
    ap.add_argument("--node", type=int, default=3)
    ap.add_argument("--program", default=os.path.join(repo, "build-release/bench/bench_soak_network"))
    ap.add_argument("--tcp-base", type=int, default=21300)
    ap.add_argument("--http-base", type=int, default=21500)
    ap.add_argument("--rate", type=float, default=50)
    ap.add_argument("--height", type=int, default=40)
    ap.add_argument("--disk-mb", type=int, default=40)
    ap.add_argument("--hold", type=float, default=40)
    ap.add_argument("--out", default=os.path.join(repo, "build-store-fault"))
    args = ap.parse_args()
    if not 0 <= args.node <= 4 or args.rate <= 0:
        ap.error("--node must be 0 to 4 and --rate positive")
    on_tmpfs = args.fault in ("full-disk", "full-journal")
    if on_tmpfs and os.geteuid() != 0:
        ap.error(f"{args.fault} mounts a tmpfs: run it as root")
    out = os.path.realpath(args.out)
    inside = os.path.relpath(out, os.path.realpath(repo))
    if not inside.startswith("..") and not inside.startswith("build"):
        ap.error("--out must be a build directory, not the source tree")
    os.makedirs(out, exist_ok=True)
    data = os.path.join(out, "data")
    node_dir = os.path.join(data, f"node{args.node}")
    for name in os.listdir(out):
        if re.fullmatch(r"group\d+\.log|acks\d+\.txt", name):
            os.remove(os.path.join(out, name))
    for root, _, _ in os.walk(node_dir) if os.path.isdir(node_dir) else ():
        if os.path.ismount(root):
            subprocess.run(["umount", root], check=False)
    if os.path.exists(os.path.join(data, "network.json")):
        shutil.rmtree(data)
    say = fault_run.reporter(os.path.join(out, "store_fault.txt"))
    groups = [list(range(5))] if on_tmpfs else [[n for n in range(5) if n != args.node], [args.node]]
    own_group = 0 if on_tmpfs else 1
    net = fault_run.Network(args, groups, data, out)
    ports = [args.http_base + i for i in range(SEALERS)]
    up = mp.Array("b", [int(i != args.node) for i in range(SEALERS)], lock=False)
    stop_load = mp.Event()
    loaders, summary = [], {"fault": args.fault, "node": args.node}
    # The tmpfs's mount point, once mounted.
    mounted = [None]
    # Hashes the faulty node answered itself, checked against the chain too.
    own_acks = []
    finished = threading.Event()

    def cleanup():
        stop_load.set()
        for p in loaders:
            p.join(timeout=15)
            if p.is_alive():
                p.kill()
        took = net.stop_all()
        if mounted[0]:
            subprocess.run(["umount", mounted[0]], check=False)
            mounted[0] = None
        return took

    def watchdog():
        if not finished.wait(WATCHDOG):
            for g in range(len(groups)):
                net.kill(g)
            if mounted[0]:
                subprocess.run(["umount", "-l", mounted[0]], check=False)
            print(f"FAIL: the run took longer than {WATCHDOG:.0f} s; the watchdog killed everything", flush=True)
            os._exit(3)

    threading.Thread(target=watchdog, daemon=True).start()
    say(f"store fault run: {args.fault} of node {args.node}, {args.rate:.0f} tx/s to nodes "
        f"{[i for i in range(SEALERS) if i != args.node]}, program {args.program}, "
        f"load {os.getloadavg()[0]:.1f}")
    failures, judged = [], ""
    try:
        # The root and the stores, made by a first run of every node.
        fault_run.start_groups(net, groups, data)
        fault_run.wait_sealing(net, ports, above=2)
        if on_tmpfs:
            net.stop_all()
            target = node_dir
            if args.fault == "full-journal":
                target = next((root for root, _, _ in os.walk(node_dir)
                               if os.path.basename(root) == "journal"), None)
                if target is None:
                    raise fault_run.Failed(f"no journal directory under {node_dir}")
            backup = os.path.join(out, f"node{args.node}.backup")
            shutil.rmtree(backup, ignore_errors=True)
            shutil.move(target, backup)
            os.makedirs(target)
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={args.disk_mb}m", "tmpfs", target],
                           check=True)
            mounted[0] = target
            for entry in os.listdir(backup):
                shutil.move(os.path.join(backup, entry), target)
            net.start(0)
            fault_run.wait_sealing(net, ports, above=2)

        nproc = fault_run.load_processes(args.rate)
        threads = fault_run.load_threads(args.rate, nproc)
        for k in range(nproc):
            p = mp.Process(target=fault_run.submitter,
                           args=(k, threads, nproc * threads / args.rate, ports, up, stop_load,
                                 os.path.join(out, f"acks{k}.txt")))
            p.start()
            loaders.append(p)
        if not wait_until(lambda: (network_height(ports, args.node) or 0) >= args.height,
                          8 * args.height + 60):
            raise net.failed(f"the network did not reach height {args.height}")
        log = os.path.join(out, f"group{own_group}.log")

        if args.fault == "full-disk":
            before = network_height(ports, args.node)
            filled = time.time()
            fill(node_dir)
            say(f"tmpfs of {args.disk_mb} MB full at network height {before}")
            # Until the node stopped storing: its line in the log.
            stopped = wait_until(lambda: log_lines(log, r"Error writing to blockchain database"), 60)
            stopped_at = time.time()
            own = height(ports[args.node]) if args.node < SEALERS else None
            lines = log_lines(log, r"Error writing to blockchain database")
            say(f"node stopped storing {stopped_at - filled:.1f} s after the disk filled: "
                + (lines[0] if lines else "no line"))
            time.sleep(args.hold)
            during = network_height(ports, args.node)
            answers = {}
            if args.node < SEALERS:
                answers["syncing"] = fault_run.call_once(ports[args.node], "oru_syncing", [])
                try:
                    answers["sendTransaction"] = fault_run.call_once(
                        ports[args.node], "oru_sendTransaction", {"data": "0f"})
                except RuntimeError as e:
                    answers["sendTransaction"] = str(e)
            alive = net.running(0)
            say(f"held full {args.hold:.0f} s: the other nodes sealed from {before} to {during}; "
                f"the node stayed at {own}; process {'running' if alive else 'ENDED'}; "
                f"the node answered {answers}")
            os.remove(os.path.join(node_dir, "filler"))
            freed = time.time()
            back = back_at_network_height(ports, args.node, freed, 120) if args.node < SEALERS else None
            resumed = log_lines(log, r"takes writes again")
            say(f"space back: the node at the network's height after "
                f"{'never' if back is None else f'{back:.1f} s'}; "
                + (resumed[0] if resumed else "no resume line"))
            summary.update({"stoppedAfter": stopped_at - filled if stopped else None,
                            "sealedMeanwhile": (during or 0) - (before or 0), "processAlive": alive,
                            "answers": answers, "backAfter": back})
            if not stopped:
                failures.append("the node did not stop storing on the full disk within 60 s")
            if not alive:
                failures.append(net.ended(0))
            if not (during or 0) > (before or 0):
                failures.append("the other nodes did not seal on while the disk was full")
        elif args.fault == "full-journal":
            if args.node >= SEALERS:
                raise fault_run.Failed("full-journal needs a node that serves JSON-RPC")
            own_before = height(ports[args.node])
            mark = os.path.getsize(log)
            fill(mounted[0])
            say(f"journal's tmpfs of {args.disk_mb} MB full at the node's height {own_before}")
            hashes, codes = submit_flood(ports[args.node], args.hold)
            own_acks += hashes
            own_after = height(ports[args.node])
            unwritable = log_lines(log, r"Transaction journal .* cannot be written", mark)
            alive = net.running(0)
            say(f"held full {args.hold:.0f} s, four clients submitting to node {args.node}: answered "
                f"{len(hashes)} hashes, errors by code {codes}; {len(unwritable)} lines that the journal "
                f"cannot be written: {unwritable[0] if unwritable else 'none'}; the node stored blocks from "
                f"height {own_before} to {own_after}; process {'running' if alive else 'ENDED'}")
            os.remove(os.path.join(mounted[0], "filler"))
            after, after_codes = submit_flood(ports[args.node], 1, clients=1)
            own_acks += after
            resumed = log_lines(log, r"Transaction journal .* takes writes again", mark)
            say(f"space back: {len(after)} hashes answered in 1 s, errors {after_codes}; "
                + (resumed[0] if resumed else "no resume line"))
            back = back_at_network_height(ports, args.node, time.time(), 60)
            summary.update({"hashesWhileFull": len(hashes), "codesWhileFull": codes,
                            "unwritableLines": len(unwritable), "heights": [own_before, own_after],
                            "hashesAfter": len(after), "resumed": bool(resumed)})
            if set(codes) - {"-32001"}:
                failures.append(f"answers other than a hash or -32001 while the journal was full: {codes}")
            if codes.get("-32001", 0) == 0:
                failures.append("no submission answered -32001 while the journal was full")
            if len(unwritable) != 1:
                failures.append(f"{len(unwritable)} lines that the journal cannot be written, not one")
            if not alive:
                failures.append(net.ended(0))
            if not (own_after or 0) > (own_before or 0):
                failures.append("the node stored no block while its journal was full")
            if not after or not resumed:
                failures.append("the node took no submission once the space was back")
        else:
            blocks_root = None
            index_before = None
            for g, step in ((1, "stop"), (1, "start"), (1, "stop")):
                if step == "stop":
                    if args.node < SEALERS:
                        try:
                            index_before = head_index(ports[args.node])
                        except CALL_ERRORS:
                            pass
                    took = net.stop(g)
                    say(f"node {args.node} stopped cleanly in "
                        f"{'(killed)' if took is None else f'{took:.1f} s'}")
                else:
                    net.start(g)
                    time.sleep(8)
            for root, dirs, files in os.walk(node_dir):
                if os.path.basename(root) == "blocks":
                    blocks_root = root
            tables = table_files(blocks_root) if blocks_root else []
            if not tables:
                raise fault_run.Failed(f"no table file in {blocks_root}")
            table = tables[-1]
            if args.fault == "missing-table":
                say(f"node {args.node} stopped at head index {index_before}; deleted {table} "
                    f"({os.path.getsize(table)} bytes), the largest of {len(tables)} table files")
                os.remove(table)
            else:
                flip_bits(table, os.path.getsize(table) // 4)
                say(f"flipped bits a quarter into {table} ({os.path.getsize(table)} bytes)")
            alive, status, damaged = None, None, []
            if args.hold > 0 and args.fault == "damaged-table":
                start_mark = os.path.getsize(log)
                net.start(1)
                time.sleep(args.hold)
                alive = net.running(1)
                status = None if alive else net.procs[1].returncode
                with open(log, errors="replace") as f:
                    f.seek(start_mark)
                    damaged = [line.rstrip() for line in f
                               if re.search(r"Unreadable|Error writing|did not start|Corruption", line)]
                say(f"on the damaged store for {args.hold:.0f} s: process "
                    f"{'running' if alive else f'ended with status {status}'}; {len(damaged)} lines "
                    f"about the damage, the first: {damaged[0] if damaged else 'none'}")
                net.stop(1)
            repaired = subprocess.run(
                [args.program, "--data", data, "--tcp-base", str(args.tcp_base), "--http-base",
                 str(args.http_base), "--nodes", str(args.node), "--repair"],
                capture_output=True, text=True, timeout=300)
            say(f"repair (status {repaired.returncode}): {repaired.stdout.strip()} {repaired.stderr.strip()}")
            restarted = time.time()
            net.start(1)
            back = back_at_network_height(ports, args.node, restarted, 120) if args.node < SEALERS else None
            say(f"started on the repaired store: at the network's height after "
                f"{'never' if back is None else f'{back:.1f} s'}")
            summary.update({"damagedRunAlive": alive, "damagedRunStatus": status,
                            "damageLines": len(damaged), "repair": repaired.stdout.strip(),
                            "backAfter": back})
            if repaired.returncode != 0:
                failures.append(f"the repair ended with status {repaired.returncode}")
            if args.fault == "missing-table":
                said = repaired.stdout
                number = lambda pattern: int(m.group(1)) if (m := re.search(pattern, said)) else 0
                reported = number(r"lost (\d+) records") + number(r"removed (\d+) blocks")
                kept_index = number(r"whole up to height \d+ \(index (\d+)\)")
                refilled = (index_before or 0) - kept_index
                index_after = head_index(ports[args.node]) if args.node < SEALERS else None
                say(f"the repair reported {reported} blocks lost or removed; kept up to index {kept_index}: "
                    f"its peers sent again the {refilled} blocks of its chain from index {kept_index + 1} to "
                    f"{index_before}; head index now {index_after}")
                summary.update({"indexBefore": index_before, "reported": reported, "keptIndex": kept_index,
                                "refilled": refilled})
                if index_before is None or reported < refilled:
                    failures.append(f"the repair reported {reported} blocks lost or removed, its peers "
                                    f"sent {refilled} again")

        stop_load.set()
        for p in loaders:
            p.join(timeout=60)
        time.sleep(QUIET)
        acks = []
        for k in range(nproc):
            path = os.path.join(out, f"acks{k}.txt")
            if os.path.exists(path):
                acks += [line.split() for line in open(path) if line.startswith("ack")]
        chains = {}
        for i in range(SEALERS):
            try:
                chains[i] = fault_run.main_chain(ports[i])
            except CALL_ERRORS as e:
                say(f"node {i} could not be read: {e}")
        tops = {i: c[0] for i, c in chains.items()}
        ref = max(chains, key=lambda i: (tops[i], -i))
        _, blocks, chain = chains[ref]
        on_chain = set(chain.values())
        sealed = {t for h, (_, _, txs) in blocks.items() if h in on_chain for t in txs}
        acks += [("ack", "", str(args.node), h) for h in own_acks]
        lost = [a for a in acks if a[3] not in sealed]
        disagree = [h for h in range(1, min(tops.values()) - 1)
                    if len({chains[i][2].get(h) for i in chains}) != 1] if len(chains) == SEALERS else ["unread"]
        say(f"acknowledged {len(acks)}, in the chain of node {ref} {len(acks) - len(lost)}, "
            f"lost {len(lost)}; tops {tops}; heights in disagreement below the top two: {len(disagree)}")
        summary.update({"acknowledged": len(acks), "lost": len(lost), "tops": tops,
                        "disagree": disagree})
        if back is None or back > BACK_TARGET:
            failures.append(f"node {args.node} was not back at the network's height within {BACK_TARGET:.0f} s")
        if lost:
            failures.append(f"{len(lost)} acknowledged transactions lost")
        if disagree:
            failures.append(f"the chains disagree at {len(disagree)} heights below the top two")
        summary["ok"] = not failures
        with open(os.path.join(out, "summary.json"), "w") as f:
            json.dump(summary, f)
        judged = (f"{args.fault} of node {args.node}: back at the network's height after "
                  f"{'never' if back is None else f'{back:.1f} s'} (within {BACK_TARGET:.0f} s), {len(acks)} acknowledged transactions all in the chain, "
                  f"the chains agree")
        if args.fault == "full-journal":
            judged += (f"; while the journal was full {summary['codesWhileFull'].get('-32001', 0)} submissions "
                       f"answered -32001 and nothing else, one line about it")
        elif args.fault == "missing-table":
            judged += (f"; the repair reported {summary['reported']} blocks lost or removed, its peers sent "
                       f"{summary['refilled']} again")
    except fault_run.Failed as e:
        failures.append(str(e))
    except CALL_ERRORS as e:
        failures.append(f"the run broke off: {e!r}")
    finally:
        took = cleanup()
        say("stopped: " + ", ".join("killed" if s is None else f"{s:.1f} s" for s in took)
            + f"; load {os.getloadavg()[0]:.1f}")
        finished.set()
    return fault_run.verdict(say, judged, failures)


if __name__ == "__main__":
    sys.exit(main())
