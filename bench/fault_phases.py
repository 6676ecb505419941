#!/usr/bin/env python3
"""Three faults of the test network on LevelDB, by hand (not in CI): an
overload, a sealer whose clock is behind, a full block that reaches one node
late.

    bench/fault_phases.py [--program PATH] [--tcp-base PORT] [--http-base PORT]
                          [--phases overload,clock,late] [--out DIR] [options below]

Each phase runs a new network of its own: bench_soak_network (default
build-release/bench/bench_soak_network) as five processes, one per node, on a new
data root under --out/PHASE/, started like bench/fault_run.py starts its
groups. The phases, in the order given:

overload  Every node's process confined to two cores with taskset (--cores,
          default the last two this script may use), and --busy (2) shell
          busy loops on the same cores while the overload lasts. Submissions
          at --overload-rate (6144 tx/s: three times the block limit of 8192
          per 4-second slot) for --overload-seconds (180), then at
          --after-rate (200 tx/s) for --after-seconds (300), then a quiet
          --quiet seconds (40). The load generator runs on the other cores,
          one connection per thread, each thread sending to one sealer.
          The four sealers' chains are read all along on a thread of their
          own, a reading 2 s after the last one ended. Printed: the heights
          every 10 s of the overload with the latest reading; from the
          overload's end, every reading until the chains agree: when it
          ended, how long it took and the heights below the highest top two
          at which the chains disagree (a sealer left behind disagrees);
          whether they all agreed within 60 s of the end (target) and when;
          at the end the acknowledged transactions missing from the final
          chain (target: none).
clock     Sealer --skew-node (3) started with its clock --skew seconds (2)
          behind through libfaketime (the Debian package faketime: its
          libfaketimeMT.so.1 preloaded with FAKETIME, so the node is its own
          process like the others, only its clock differs); --clock-rate
          (200) tx/s. Over --clock-heights (40) heights from the first one
          after every sealer sealed: the orphaned heights (some sealer holds
          a block there that is not on the final chain; target at most 1),
          the heights without a block on the final chain, and the heights
          below the highest top two where the sealers' chains disagree
          (target none); acknowledged transactions missing from the final chain.
late      Load at --late-rate (3000) tx/s to the sealers other than
          --late-node (3), so that blocks are full. --late-trials (4) times:
          wait until the latest block holds --late-full (8192) transactions,
          stop the late node's process (SIGSTOP) just before a slot and
          continue it (SIGCONT) --late-delay (7) seconds after that slot
          began, so the blocks of the slots begun meanwhile reach it that
          late. The late block is the first of those proposed by another
          sealer. Printed per trial: its height, its place in a round of
          four, its transactions and how late it came; whether the late node
          stored it and when; the seconds from SIGCONT until the late node is
          as high as the other sealers and on their chain (target: stored
          and back within 10 s).
          Trials aim at successive places in the round, its last slot first.
          After the trials and a quiet --quiet seconds: disagreement below
          the top two.

Every phase also prints the 1-minute load average, sampled every 5 s
(lowest, mean, highest per stage), the rates offered, attempted and
acknowledged, and counts of the nodes' log lines (blocks refused as not at
this round or from another proposer, missing parents, sync rounds entered,
FATAL).

Loopback only; ports as bench/fault_run.py (node i: TCP --tcp-base + i, JSON-
RPC --http-base + i). Everything is bounded in time: a watchdog ends the run
and all it started after the phases' time plus ten minutes, and every
process started (nodes, busy loops, load) is stopped at the end of its
phase, also on an error or Ctrl-C. Output: this text's figures in
fault_phases.txt and summary.json in --out (default build-fault-phases/),
each phase's data root, node logs (group<i>.log), acknowledgements and the
lost transactions (lost.txt) in --out/PHASE/. The closing line says PASS
when every target of the phases run holds, FAIL and the phases that failed
otherwise; exit status 0 or 1 to match, 2 on bad options, 3 when the
watchdog ended the run.

Needs Python 3.11 or later (standard library only), util-linux's taskset
and, for the clock phase, the package faketime (apt-get install faketime).
"""
import argparse
import http.client
import json
import math
import multiprocessing as mp
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import fault_run  # noqa: E402 (after the line above)
from fault_run import CALL_ERRORS, HOST, SEALERS, Network, rpc

NODES = 5
SLOT = 4.0
BLOCK_LIMIT = 8192
AGREE_WITHIN = 60.0
LATE_BACK_WITHIN = 10.0
ORPHANS_ALLOWED = 1
FAKETIME_LIBRARIES = ["/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                      "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                      "/usr/lib/faketime/libfaketimeMT.so.1"]
# Blocks reach a node with a round already closed, from a proposer it does not
# expect, without their parent; the synchroniser starts; something fatal.
LOG_COUNTS = {"not at this round": "is not at this round",
              "another proposer": "proposed by an another proposer",
              "parent missing": "parent is not exist",
              "sync rounds": "进入同步状态"}
FATAL = re.compile(r"(\x1b\[[0-9;]*m)?F\d{4}")
# Per thread: one request in flight, so a slow answer caps a thread's rate;
# the JSON-RPC endpoint admits 256 connections per node.
THREAD_RATE = 7.5
THREADS_PER_NODE = 200
THREADS_PER_PROCESS = 64


def call(port, method, params, timeout=5):
    return fault_run.call_once(port, method, params, timeout=timeout)


def tops(ports, sealers):
    # Nodes under load answer slowly.
    return fault_run.heights(ports, sealers, timeout=5)


def tops_text(chains, split):
    return (f"final tops {{{', '.join(f'{i}: {c[1]}' for i, c in chains.items())}}}, heights in disagreement "
            f"below the top two: {'unread' if split is None else len(split)}"
            + (f" (first {split[:6]})" if split else ""))


class LoadSampler:
    """The 1-minute load average every 5 s, under the stage named last.
    Owns a daemon thread that ends with close()."""

    def __init__(self):
        self.stage, self.samples, self.lock = "start", {}, threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            with open("/proc/loadavg") as f:
                one = float(f.read().split()[0])
            with self.lock:
                self.samples.setdefault(self.stage, []).append(one)
            self.done.wait(5)

    def enter(self, stage):
        with self.lock:
            self.stage = stage

    def text(self, stage):
        with self.lock:
            s = list(self.samples.get(stage, []))
        if not s:
            return "no sample"
        return f"{min(s):.1f} / {statistics.fmean(s):.1f} / {max(s):.1f} ({len(s)} samples)"

    def close(self):
        self.done.set()
        self.thread.join(timeout=10)


def submitter(index, threads, targets, ports, plan, cpus, stop, out):
    """One load process: `threads` threads, thread w sending to sealer
    targets[(index * threads + w) % len(targets)] on one keep-alive
    connection. `plan` is a list of (until, interval): until the absolute
    time `until` each thread sends once per `interval` seconds. Writes one
    line per call to out: "ack <time> <node> <hash>", "full <time> <node>"
    (the pool was full) or "fail <time> <node>"."""
    if cpus:
        os.sched_setaffinity(0, cpus)
    lines, lock = [], threading.Lock()
    run = int.from_bytes(os.urandom(4), "big")

    def worker(w):
        node = targets[(index * threads + w) % len(targets)]
        conn, n, stage = None, 0, 0
        next_at = time.time() + (w / threads) * plan[0][1]
        while not stop.is_set():
            while stage < len(plan) and time.time() >= plan[stage][0]:
                stage += 1
            if stage == len(plan):
                break
            data = f"{run:08x}{index:04x}{w:04x}{n:016x}"
            n += 1
            try:
                conn = conn or http.client.HTTPConnection(HOST, ports[node], timeout=10)
                record = f"ack {time.time():.3f} {node} {rpc(conn, 'oru_sendTransaction', {'data': data})}\n"
            except RuntimeError as e:  # an error answer: the connection stays usable
                record = f"{'full' if 'pool is full' in str(e) else 'fail'} {time.time():.3f} {node}\n"
            except CALL_ERRORS:
                record = f"fail {time.time():.3f} {node}\n"
                if conn:
                    conn.close()
                conn = None
            with lock:
                lines.append(record)
            next_at += plan[stage][1]
            delay = next_at - time.time()
            if delay > 0:
                time.sleep(min(delay, max(0.0, plan[stage][0] - time.time()) + 0.01))
            elif delay < -1:
                next_at = time.time()  # falling behind: do not burst

    pool = [threading.Thread(target=worker, args=(w,), daemon=True) for w in range(threads)]
    for t in pool:
        t.start()
    for t in pool:  # a call in flight ends within its 10 s timeout
        t.join(timeout=plan[-1][0] - time.time() + 15)
    with lock, open(out, "w") as f:
        f.writelines(lines)


class Load:
    """The load processes of one phase. Owns them: stop() ends every one."""

    def __init__(self, out, ports, targets, stages, cpus):
        """stages: (seconds, total tx/s) in order, from now."""
        self.out, self.stop_event, self.procs = out, mp.Event(), []
        self.began = time.time()
        self.stages = []  # (name, start, end, rate)
        at = self.began
        peak = max(rate for _, rate in stages)
        total = min(len(targets) * THREADS_PER_NODE, max(8, math.ceil(peak / THREAD_RATE)))
        nproc = math.ceil(total / THREADS_PER_PROCESS)
        threads = math.ceil(total / nproc)
        plan = []
        for seconds, rate in stages:
            plan.append((at + seconds, nproc * threads / rate))
            self.stages.append((at, at + seconds, rate))
            at += seconds
        self.end, self.connections = at, nproc * threads
        self.stopped = at
        for k in range(nproc):
            p = mp.Process(target=submitter, args=(k, threads, targets, ports, plan, cpus,
                                                   self.stop_event, os.path.join(out, f"acks{k}.txt")))
            p.start()
            self.procs.append(p)

    def stop(self):
        self.stopped = min(self.stopped, time.time())
        self.stop_event.set()
        for p in self.procs:
            p.join(timeout=30)
            if p.is_alive():
                p.kill()
                p.join()

    def records(self):
        """(kind, time, node, hash or None) of every call, in no order."""
        found = []
        for k in range(len(self.procs)):
            path = os.path.join(self.out, f"acks{k}.txt")
            if os.path.exists(path):
                for line in open(path):
                    parts = line.split()
                    found.append((parts[0], float(parts[1]), int(parts[2]), parts[3] if len(parts) > 3 else None))
        return found

    def rates(self, records):
        """One line per stage: offered, attempted, acknowledged, pool full."""
        out = []
        for k, (start, end, rate) in enumerate(self.stages):
            # A call under way at the stage's end counts in it.
            last = k + 1 == len(self.stages)
            inside = [r for r in records if start <= r[1] and (last or r[1] < end)]
            count = lambda kind: sum(1 for r in inside if r[0] == kind)
            span = max(1.0, min(end, self.stopped) - start)
            out.append(f"{span:.0f} s offered {rate:.0f} tx/s: attempted {len(inside) / span:.0f} tx/s, "
                       f"acknowledged {count('ack') / span:.0f} tx/s, pool full {count('full')}, "
                       f"failed {count('fail')}")
        return out


class Blocks:
    """Headers of the blocks the sealers hold, read once each by hash and
    shared between nodes (a hash names the same block everywhere)."""

    def __init__(self, ports):
        self.ports, self.known = ports, {}  # hash -> (height, index, parent, proposer, transactions, time stamp)
        self.heads = {}  # node -> (its height, its head) when last read

    def learn(self, block):
        head = block["header"]
        self.known[head["hash"]] = (int(head["height"]), int(head["index"]), head["parentHash"],
                                    head["proposerPubKey"], len(block.get("transactions") or []),
                                    int(head["timestamp"]))
        return head["hash"]

    def head(self, conn, node):
        """The node's head: the block of the greatest index, then height."""
        top = int(rpc(conn, "oru_syncing", [])["currentBlockHeight"])
        # Full blocks are costly to read from a loaded node: while its
        # height stays and no block of a greater index came, its head is the
        # one read last (a sibling of the same index and height taken
        # meanwhile shows with the next height).
        best = self.heads.get(node, (None, None))[1] if self.heads.get(node, (None,))[0] == top else None
        if best is None:
            found = [self.learn(b) for b in rpc(conn, "oru_getBlocksByHeight", [top]) or []]
            if not found:
                return None
            best = max(found, key=lambda x: self.known[x][1::-1])
        self.heads[node] = (top, best)
        while True:
            more = [self.learn(b) for b in rpc(conn, "oru_getBlocksByIndex", [self.known[best][1] + 1]) or []]
            if not more:
                return best
            best = max(more, key=lambda x: self.known[x][1::-1])
            self.heads[node] = (top, best)

    def chain(self, node, timeout=30):
        """Height -> hash along the node's head chain, and the head's height."""
        conn = http.client.HTTPConnection(HOST, self.ports[node], timeout=timeout)
        try:
            at, chain = self.head(conn, node), {}
            top = self.known[at][0] if at else 0
            while at:
                if at not in self.known:
                    b = rpc(conn, "oru_getBlockByHash", [at])
                    if not b:
                        break
                    self.learn(b)
                height, _, parent, _, _, _ = self.known[at]
                chain[height] = at
                at = parent if height > 1 else None
            return chain, top
        finally:
            conn.close()

    def chains(self, nodes):
        """Node -> (chain, top) of those that answer."""
        found = {}
        for i in nodes:
            try:
                found[i] = self.chain(i)
            except CALL_ERRORS:
                pass
        return found


class ChainWatch:
    """Reads the four sealers' chains over and over, `pause` seconds apart,
    on a thread of its own; each reading is (began, ended, node -> head
    height, heights in disagreement or None). Owns the thread, which
    close() ends after the reading under way; the Blocks are its alone
    until then."""

    def __init__(self, blocks):
        self.blocks, self.readings, self.pause = blocks, [], 2.0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            began = time.time()
            chains = self.blocks.chains(range(SEALERS))
            self.readings.append((began, time.time(), {i: c[1] for i, c in chains.items()},
                                  disagreement(chains)))
            self.done.wait(self.pause)

    def close(self):
        self.done.set()
        self.thread.join(timeout=300)


def disagreement(chains):
    """Heights below the highest head's top two at which the chains differ
    (a sealer left behind differs at every height it lacks); None when not
    every sealer was read."""
    if len(chains) < SEALERS:
        return None
    high = max(top for _, top in chains.values())
    return [h for h in range(1, high - 1) if len({c.get(h) for c, _ in chains.values()}) != 1]


def all_blocks(port, top):
    """Every block a node holds up to `top`: hash -> (height, transaction hashes)."""
    conn = http.client.HTTPConnection(HOST, port, timeout=60)
    found = {}
    try:
        for h in range(1, top + 1):
            for b in rpc(conn, "oru_getBlocksByHeight", [h]) or []:
                found[b["header"]["hash"]] = (h, [t["hash"] for t in (b.get("transactions") or [])])
    finally:
        conn.close()
    return found


def log_counts(out, nodes=range(NODES)):
    """The counts of LOG_COUNTS's lines and FATAL lines in the nodes' logs."""
    counts = dict.fromkeys(list(LOG_COUNTS) + ["FATAL"], 0)
    for name in sorted(os.listdir(out)):
        if re.fullmatch(r"group(\d)\.log", name) and int(name[5]) in nodes:
            with open(os.path.join(out, name), errors="replace") as f:
                for line in f:
                    for key, text in LOG_COUNTS.items():
                        counts[key] += text in line
                    counts["FATAL"] += bool(FATAL.match(line))
    return ", ".join(f"{k} {v}" for k, v in counts.items())


class Phase:
    """One phase's network: five processes, one per node, and whatever else
    the phase starts (busy loops). Owns them all: close() ends every one."""

    def __init__(self, run, name, launch):
        self.run, self.name = run, name
        self.out = os.path.join(run.out, name)
        if os.path.isdir(self.out):
            shutil.rmtree(self.out)  # a phase directory of an earlier run
        os.makedirs(self.out)
        self.data = os.path.join(self.out, "data")
        self.net = Network(run.args, [[i] for i in range(NODES)], self.data, self.out, launch)
        self.ports = run.ports
        self.busy, self.load, self.watch = [], None, None
        self.genesis = None
        run.current = self  # for the watchdog

    def open(self, intro):
        """Says what the phase does, starts the network and waits until it seals."""
        self.run.load.enter(f"{self.name}: start")
        self.run.say(f"[{self.name}] {intro}")
        self.run.say(f"[{self.name}] sealing at heights {self.start()}")
        self.run.load.enter(self.name)

    def start(self):
        self.net.start(0)  # makes the data root; the others open it
        limit = time.time() + 30
        while not os.path.exists(os.path.join(self.data, "network.json")):
            if time.time() > limit or not self.net.running(0):
                raise self.net.failed("the first process did not make the data root")
            time.sleep(0.1)
        for g in range(1, NODES):
            self.net.start(g)
        with open(os.path.join(self.data, "network.json")) as f:
            root = json.load(f)
        self.genesis = int(root["genesisTimestamp"])
        self.keys = {v["publicKey"]: i for i, v in enumerate(root["votes"])}
        limit = time.time() + 180
        while True:
            hs = tops(self.ports, range(SEALERS))
            if len(hs) == SEALERS and min(hs.values()) >= 2:
                return hs
            if time.time() > limit:
                raise self.net.failed(f"the network did not seal within 180 s: {hs}")
            if not all(self.net.running(g) for g in range(NODES)):
                raise self.net.failed("a process ended before the network sealed")
            time.sleep(1)

    def slot_start(self, height):
        # Slot k begins at the genesis time plus (k - 1) slots; height k is its block.
        return self.genesis + (height - 1) * SLOT

    def start_busy(self, count, cpus):
        for _ in range(count):
            self.busy.append(subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)),
                                               "sh", "-c", "while :; do :; done"]))

    def stop_busy(self):
        for p in self.busy:
            p.kill()
            p.wait()
        self.busy = []

    def close(self):
        if self.watch:
            self.watch.close()
        if self.load:
            self.load.stop()
        self.stop_busy()
        for g in range(NODES):
            self.net.signal(g, signal.SIGCONT)
        took = self.net.stop_all()
        self.run.say(f"[{self.name}] stopped: " + ", ".join("killed" if s is None else f"{s:.1f} s" for s in took))

    def missing(self, records, chains, reference=None):
        """Acknowledged transactions not on the chain of the reference node
        (default: the highest head): the count, those in a stored block off
        that chain, and which node it is."""
        ref = reference if reference is not None else max(chains, key=lambda i: (chains[i][1], -i))
        chain, top = chains[ref]
        on_chain = set(chain.values())
        held = all_blocks(self.ports[ref], top)
        agreed, stored = set(), set()
        for h, (_, txs) in held.items():
            (agreed if h in on_chain else stored).update(txs)
        lost = sorted((t, node, h) for kind, t, node, h in records if kind == "ack" and h not in agreed)
        with open(os.path.join(self.out, "lost.txt"), "w") as f:
            for t, node, h in lost:
                f.write(f"{t - self.load.began:.3f} {node} {h}{' off-chain' if h in stored else ''}\n")
        acked = sum(1 for r in records if r[0] == "ack")
        return acked, len(lost), sum(1 for x in lost if x[2] in stored), ref


class Run:
    def __init__(self, args):
        self.args = args
        self.out = os.path.realpath(args.out)
        self.ports = [args.http_base + i for i in range(SEALERS)]
        os.makedirs(self.out, exist_ok=True)
        self.say = fault_run.reporter(os.path.join(self.out, "fault_phases.txt"))
        self.load = LoadSampler()
        self.summary = {}
        self.current = None  # the phase running

    def other_cpus(self, cpus):
        rest = sorted(set(os.sched_getaffinity(0)) - set(cpus))
        return rest or None


def overload(run, phase_cpus):
    a = run.args
    taskset = ("taskset", "-c", ",".join(map(str, phase_cpus)))
    phase = Phase(run, "overload", [(taskset, {})] * NODES)
    say = lambda text: run.say(f"[overload] {text}")
    try:
        phase.open(f"network on cores {phase_cpus}, {a.busy} busy loops there during the overload; "
                   f"{a.overload_rate:.0f} tx/s for {a.overload_seconds:.0f} s, then {a.after_rate:.0f} tx/s for "
                   f"{a.after_seconds:.0f} s")
        phase.start_busy(a.busy, phase_cpus)
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)),
                          [(a.overload_seconds, a.overload_rate), (a.after_seconds, a.after_rate)],
                          run.other_cpus(phase_cpus))
        ended = phase.load.began + a.overload_seconds
        say(f"load: {len(phase.load.procs)} processes, {phase.load.connections} connections")
        # The chains are read all along, so that after the overload only the
        # newest blocks are left to read (at once, the full blocks of three
        # minutes take the slowed nodes longer than the minute the agreement
        # is given), and on a thread of their own, so the phase keeps its times.
        blocks = Blocks(run.ports)
        watch = phase.watch = ChainWatch(blocks)
        while time.time() < ended:
            time.sleep(max(0, min(10, ended - time.time())))
            latest = watch.readings[-1] if watch.readings else None
            read = ("no reading yet" if latest is None else
                    f"{'unread' if latest[3] is None else len(latest[3])} heights in disagreement as read "
                    f"{latest[1] - phase.load.began:.0f} s")
            say(f"{time.time() - phase.load.began:5.0f} s heights {tops(run.ports, range(SEALERS))}, {read}, "
                f"load {os.getloadavg()[0]:.1f}")
        phase.stop_busy()
        run.load.enter("overload: after")
        say(f"overload ended; busy loops stopped; {a.after_rate:.0f} tx/s")
        # Every reading begun after the end, until the chains agree; then
        # once a minute: agreement is a state, the figure is when a reading
        # first found it (when that reading ended).
        agreed_at, last, seen = None, None, len(watch.readings)
        while time.time() < phase.load.end:
            time.sleep(0.5)
            for began, done, heads, split in watch.readings[seen:]:
                seen += 1
                if began < ended:
                    continue
                since = done - ended
                state = "unread" if split is None else (f"{len(split)} heights in disagreement"
                                                        + (f" (first {split[:6]})" if split else ""))
                if split == [] and agreed_at is None:
                    agreed_at = since
                    watch.pause = 60
                if agreed_at is None or state != last or split:
                    say(f"{since:5.1f} s after the overload (read in {done - began:.1f} s): tops {heads}, {state}")
                last = state
        watch.close()
        run.load.enter("overload: quiet")
        phase.load.stop()
        say(f"load ended; quiet {a.quiet:.0f} s")
        time.sleep(a.quiet)
        chains = blocks.chains(range(SEALERS))
        split = disagreement(chains)
        records = phase.load.records()
        acked, lost, off_chain, ref = phase.missing(records, chains)
        for line in phase.load.rates(records):
            say(f"rate: {line}")
        within = agreed_at is not None and agreed_at <= AGREE_WITHIN
        say(f"agreement below the top two on all four sealers: "
            + ("never during the run" if agreed_at is None else f"first at {agreed_at:.1f} s after the overload's end")
            + f" (target within {AGREE_WITHIN:.0f} s: {'holds' if within else 'FAILS'})")
        say(tops_text(chains, split))
        say(f"acknowledged {acked}, missing from the final chain (node {ref}'s) {lost}, "
            f"{off_chain} of them in a stored block off it (target none missing: {'holds' if not lost else 'FAILS'})")
        say(f"load average (1 min, lowest / mean / highest): start {run.load.text('overload: start')}; "
            f"overload {run.load.text('overload')}; after {run.load.text('overload: after')}")
        say(f"log lines: {log_counts(phase.out)}")
        ok = within and lost == 0 and split == []
        run.summary["overload"] = {"agreedAfter": agreed_at, "disagreeFinal": split, "acknowledged": acked,
                                   "missing": lost, "missingOffChain": off_chain,
                                   "rates": phase.load.rates(records), "ok": ok}
        return ok
    finally:
        phase.close()


def faketime_library():
    for path in FAKETIME_LIBRARIES:
        if os.path.exists(path):
            return path
    raise RuntimeError("libfaketimeMT.so.1 not found: apt-get install faketime")


def clock(run):
    a = run.args
    skewed = {"LD_PRELOAD": faketime_library(), "FAKETIME": f"{-a.skew:+g}"}
    launch = [((), skewed if i == a.skew_node else {}) for i in range(NODES)]
    phase = Phase(run, "clock", launch)
    say = lambda text: run.say(f"[clock] {text}")
    try:
        phase.open(f"node {a.skew_node} with its clock {a.skew:g} s behind (FAKETIME={skewed['FAKETIME']}); "
                   f"{a.clock_rate:.0f} tx/s; {a.clock_heights} heights measured")
        first = max(tops(run.ports, range(SEALERS)).values()) + 1
        last = first + a.clock_heights - 1
        # The measured heights plus the top two, with room for slots lost.
        seconds = (a.clock_heights + 3) * SLOT * 2 + 60
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)), [(seconds, a.clock_rate)], None)
        limit = time.time() + seconds
        while True:
            hs = tops(run.ports, range(SEALERS))
            # The highest decides: a sealer left behind is a disagreement.
            if hs and max(hs.values()) >= last + 2:
                break
            if time.time() > limit:
                say(f"the sealers did not pass height {last + 1} within {seconds:.0f} s: {hs}")
                break
            time.sleep(2)
        phase.load.stop()
        run.load.enter("clock: quiet")
        time.sleep(a.quiet)
        blocks = Blocks(run.ports)
        chains = blocks.chains(range(SEALERS))
        split = disagreement(chains)
        records = phase.load.records()
        acked, lost, off_chain, ref = phase.missing(records, chains)
        final, _ = chains[ref]
        # Orphaned: a height at which some sealer holds a block that is not
        # on the final chain.
        orphaned, empty = [], []
        for h in range(first, last + 1):
            if h not in final:
                empty.append(h)
            held = set()
            for i in range(SEALERS):
                try:
                    held.update(blocks.learn(b) for b in call(run.ports[i], "oru_getBlocksByHeight", [h], 30) or [])
                except CALL_ERRORS:
                    pass
            off = [x for x in held if x != final.get(h)]
            if off:
                orphaned.append((h, [run_key(phase, blocks.known[x][3]) for x in off]))
        for line in phase.load.rates(records):
            say(f"rate: {line}")
        say(f"heights {first} to {last}: orphaned {len(orphaned)} (target at most {ORPHANS_ALLOWED}: "
            f"{'holds' if len(orphaned) <= ORPHANS_ALLOWED else 'FAILS'})"
            + (": " + ", ".join(f"{h} by node {'/'.join(map(str, who))}" for h, who in orphaned) if orphaned else ""))
        say(f"heights without a block on the final chain: {len(empty)}" + (f" {empty}" if empty else ""))
        say(tops_text(chains, split) + f" (target none: {'holds' if split == [] else 'FAILS'})")
        say(f"acknowledged {acked}, missing from the final chain (node {ref}'s) {lost}, {off_chain} of them off it")
        say(f"load average (1 min, lowest / mean / highest): start {run.load.text('clock: start')}; "
            f"measured {run.load.text('clock')}")
        say(f"log lines: {log_counts(phase.out)}; skewed node's: {log_counts(phase.out, [a.skew_node])}")
        ok = len(orphaned) <= ORPHANS_ALLOWED and split == []
        run.summary["clock"] = {"first": first, "last": last, "orphaned": orphaned, "empty": empty,
                                "disagree": split, "acknowledged": acked, "missing": lost, "ok": ok}
        return ok
    finally:
        phase.close()


def run_key(phase, key):
    """The node number of a proposer's key, or -1."""
    return phase.keys.get(key, -1)


def late_block(phase, blocks, first, resumed, others, late_node):
    """The first block proposed by another node in a slot begun while the
    late node was stopped, as the other sealers hold it; asked again for a
    few seconds, as blocks reach them late under load too. None when there
    is none."""
    for attempt in range(4):
        for h in range(first, first + 4):
            if phase.slot_start(h) > resumed:
                break
            theirs = blocks_by_others(phase, blocks, h, others, late_node)
            if theirs:
                return max(theirs, key=lambda x: blocks.known[x][4])
        time.sleep(2)
    return None


def blocks_by_others(phase, blocks, height, others, late_node):
    """The hashes of the blocks at a height that the first of the other
    sealers to hold any holds, leaving out the late node's own."""
    for node in others:
        try:
            found = [blocks.learn(b) for b in call(phase.ports[node], "oru_getBlocksByHeight", [height], 30) or []]
        except CALL_ERRORS:
            continue
        theirs = [x for x in found if run_key(phase, blocks.known[x][3]) != late_node]
        if theirs:
            return theirs
    return []


def late(run):
    a = run.args
    v = a.late_node
    phase = Phase(run, "late", [((), {})] * NODES)
    say = lambda text: run.say(f"[late] {text}")
    others = [i for i in range(SEALERS) if i != v]
    results = []
    try:
        phase.open(f"late node {v}, {a.late_rate:.0f} tx/s to nodes {others}, {a.late_trials} trials, "
                   f"SIGCONT {a.late_delay:g} s after the slot began")
        budget = a.late_trials * 150 + 120
        phase.load = Load(phase.out, run.ports, others, [(budget, a.late_rate)], None)
        blocks = Blocks(run.ports)
        ref = others[0]
        # Past the first rounds, where the sealers still find each other.
        limit = time.time() + 120
        while max(tops(run.ports, [ref]).values(), default=0) < 12 and time.time() < limit:
            time.sleep(1)
        for trial in range(a.late_trials):
            # Wait for a full block on the network, so the next is likely full too.
            limit, full = time.time() + 60, 0
            while time.time() < limit:
                chain, top = blocks.chain(ref)
                full = blocks.known[chain[top]][4] if top in chain else 0
                if full >= a.late_full:
                    break
                time.sleep(1)
            # Aim at the round's last slot first (rounds of four slots begin
            # at height 2), then at the other places in turn.
            place = (4 - trial) % 4 or 4  # 4, 3, 2, 1
            now = time.time()
            s = max(1, math.floor((now - phase.genesis) / SLOT) + 2)
            while s < 2 or (s - 2) % 4 + 1 != place or phase.slot_start(s) < now + 1.0:
                s += 1
            begun = phase.slot_start(s)
            time.sleep(max(0, begun - 0.3 - time.time()))
            phase.net.signal(v, signal.SIGSTOP)
            stopped = time.time()
            # No block by another sealer halfway: the slot is the late node's
            # own (or the proposer is slow); the next one's block is then the
            # late block, and as late.
            time.sleep(max(0, begun + a.late_delay / 2 - time.time()))
            if not blocks_by_others(phase, blocks, s, others, v):
                begun = phase.slot_start(s + 1)
            time.sleep(max(0, begun + a.late_delay - time.time()))
            phase.net.signal(v, signal.SIGCONT)
            resumed = time.time()
            target = late_block(phase, blocks, s, resumed, others, v)
            # Back: as high as every other sealer, on the same chain as the
            # reference up to the lower of the two heads.
            stored_at = back_at = None
            deadline, hs = resumed + 60, {}
            while time.time() < deadline and (stored_at is None or back_at is None):
                try:
                    if target and stored_at is None and call(run.ports[v], "oru_getBlockTransactionCountByHash",
                                                             [target], 2) is not None:
                        stored_at = time.time() - resumed
                    hs = tops(run.ports, range(SEALERS))
                    if back_at is None and len(hs) == SEALERS and hs[v] >= max(hs[i] for i in others):
                        (mine, my_top), (theirs, their_top) = blocks.chain(v), blocks.chain(ref)
                        if all(mine.get(h) == theirs.get(h) for h in range(1, min(my_top, their_top) + 1)):
                            back_at = time.time() - resumed
                except CALL_ERRORS:
                    pass
                time.sleep(0.25)
            on_chain = None
            if target:
                try:
                    on_chain = target in blocks.chain(v)[0].values()
                except CALL_ERRORS:
                    pass
            if target:
                h, _, _, proposer, txs, stamp = blocks.known[target]
                what = (f"height {h} (place {(h - 2) % 4 + 1} of its round of four) by node {run_key(phase, proposer)}, "
                        f"{txs} transactions, {resumed - phase.slot_start(h):.1f} s after its slot began and "
                        f"{resumed - stamp:.0f} s after its time stamp")
            else:
                what = "no block by another node in the slots begun while stopped"
            ok = target is not None and stored_at is not None and back_at is not None and back_at <= LATE_BACK_WITHIN
            say(f"trial {trial + 1}: stopped {resumed - stopped:.1f} s; late block {what}; "
                f"stored {'after ' + format(stored_at, '.1f') + ' s' if stored_at is not None else 'NOT within 60 s'}; "
                f"{'on its chain' if on_chain else 'not on its chain'}; back at the network's height and chain "
                f"{'after ' + format(back_at, '.1f') + ' s' if back_at is not None else f'NOT within 60 s (heights {hs})'}"
                f" (target stored and back within {LATE_BACK_WITHIN:.0f} s: {'holds' if ok else 'FAILS'}); "
                f"load {os.getloadavg()[0]:.1f}")
            results.append({"height": blocks.known[target][0] if target else None,
                            "transactions": blocks.known[target][4] if target else 0,
                            "stored": stored_at, "onChain": on_chain, "back": back_at, "ok": ok})
            time.sleep(2 * SLOT)
        phase.load.stop()
        run.load.enter("late: quiet")
        time.sleep(a.quiet)
        chains = blocks.chains(range(SEALERS))
        split = disagreement(chains)
        records = phase.load.records()
        for line in phase.load.rates(records):
            say(f"rate: {line}")
        say(tops_text(chains, split))
        full_trials = [r for r in results if r["transactions"] >= a.late_full]
        say(f"trials with a full late block: {len(full_trials)} of {len(results)}; stored and back within "
            f"{LATE_BACK_WITHIN:.0f} s: {sum(r['ok'] for r in results)} of {len(results)}")
        say(f"load average (1 min, lowest / mean / highest): start {run.load.text('late: start')}; "
            f"trials {run.load.text('late')}")
        say(f"log lines: {log_counts(phase.out)}; late node's: {log_counts(phase.out, [v])}")
        ok = bool(results) and all(r["ok"] for r in results) and split == []
        run.summary["late"] = {"trials": results, "disagree": split, "ok": ok}
        return ok
    finally:
        phase.close()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    allowed = sorted(os.sched_getaffinity(0))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(repo, "build-release/bench/bench_soak_network"))
    ap.add_argument("--tcp-base", type=int, default=23303)
    ap.add_argument("--http-base", type=int, default=23545)
    ap.add_argument("--phases", default="overload,clock,late")
    ap.add_argument("--out", default=os.path.join(repo, "build-fault-phases"))
    ap.add_argument("--quiet", type=float, default=40)
    ap.add_argument("--cores", default=",".join(map(str, allowed[-2:])))
    ap.add_argument("--busy", type=int, default=2)
    ap.add_argument("--overload-rate", type=float, default=3 * BLOCK_LIMIT / SLOT)
    ap.add_argument("--overload-seconds", type=float, default=180)
    ap.add_argument("--after-rate", type=float, default=200)
    ap.add_argument("--after-seconds", type=float, default=300)
    ap.add_argument("--skew", type=float, default=2)
    ap.add_argument("--skew-node", type=int, default=3)
    ap.add_argument("--clock-rate", type=float, default=200)
    ap.add_argument("--clock-heights", type=int, default=40)
    ap.add_argument("--late-node", type=int, default=3)
    ap.add_argument("--late-rate", type=float, default=3000)
    ap.add_argument("--late-trials", type=int, default=4)
    ap.add_argument("--late-delay", type=float, default=7)
    ap.add_argument("--late-full", type=int, default=BLOCK_LIMIT)
    args = ap.parse_args()
    phases = args.phases.split(",")
    if not phases or any(p not in ("overload", "clock", "late") for p in phases):
        ap.error("--phases takes overload, clock and late, comma-separated")
    if not (1 <= args.tcp_base <= 65535 - NODES and 1 <= args.http_base <= 65535 - SEALERS):
        ap.error("ports out of range")
    cpus = [int(c) for c in args.cores.split(",") if c]
    if len(cpus) < 1 or any(c not in allowed for c in cpus) or len(cpus) == len(allowed):
        ap.error(f"--cores must name cores of {allowed}, leaving one for the load")
    if not (0 <= args.skew_node < SEALERS and 0 <= args.late_node < SEALERS):
        ap.error("--skew-node and --late-node must be sealers with JSON-RPC, 0 to 3")
    if min(args.overload_rate, args.after_rate, args.clock_rate, args.late_rate) <= 0 or args.late_trials < 1 \
            or args.clock_heights < 1 or args.busy < 0 or args.late_delay <= 0:
        ap.error("rates, trials, heights and the delay must be positive")
    if "clock" in phases:
        try:
            faketime_library()
        except RuntimeError as e:
            ap.error(str(e))
    out = os.path.realpath(args.out)
    inside = os.path.relpath(out, os.path.realpath(repo))
    if not inside.startswith("..") and not inside.startswith("build"):
        ap.error("--out must be a build directory, not the source tree")

    run = Run(args)
    budget = 600
    budget += ("overload" in phases) * (args.overload_seconds + args.after_seconds + args.quiet + 300)
    budget += ("clock" in phases) * ((args.clock_heights + 3) * SLOT * 2 + 60 + args.quiet + 300)
    budget += ("late" in phases) * (args.late_trials * 150 + 120 + args.quiet + 300)
    finished = threading.Event()

    def watchdog():
        if not finished.wait(budget):
            phase = run.current
            if phase:
                if phase.load:
                    phase.load.stop_event.set()
                    for p in phase.load.procs:
                        p.kill()
                for p in phase.busy:
                    p.kill()
                for g in range(NODES):
                    phase.net.signal(g, signal.SIGCONT)
                    phase.net.kill(g)
            print(f"FAIL: the run took longer than {budget:.0f} s; the watchdog killed everything", flush=True)
            os._exit(3)

    threading.Thread(target=watchdog, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))
    run.say(f"fault phases {','.join(phases)}: program {args.program}, TCP from {args.tcp_base}, "
            f"JSON-RPC from {args.http_base}; load {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} "
            f"{os.getloadavg()[2]:.1f}")
    results = {}
    try:
        for name in phases:
            try:
                results[name] = {"overload": lambda: overload(run, cpus), "clock": lambda: clock(run),
                                 "late": lambda: late(run)}[name]()
            except CALL_ERRORS as e:
                run.say(f"[{name}] did not complete: {e}")
                results[name] = False
        with open(os.path.join(run.out, "summary.json"), "w") as f:
            json.dump({**run.summary, "results": results}, f, indent=1)
    finally:
        run.load.close()
        finished.set()
    return fault_run.verdict(run.say, f"the targets of {', '.join(results)} hold",
                             [f"a target of {n} failed" for n, ok in results.items() if not ok])


if __name__ == "__main__":
    sys.exit(main())
