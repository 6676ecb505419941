#!/usr/bin/env python3
"""Faults of the test network on LevelDB, by hand (not in CI): an overload,
clocks that are off, a full block that reaches one node late, partitions
healed with and without a kill of every process, a slow link, and a node
far behind.

    bench/fault_phases.py [--program PATH] [--tcp-base PORT] [--http-base PORT]
                          [--phases overload,clock,late,skew,partition,delay,catch-up]
                          [--out DIR] [options below]

Each phase runs a new network of its own: bench_soak_network (default
build-release/bench/bench_soak_network) as five processes, one per node, on a new
data root under --out/PHASE/, started like bench/fault_run.py starts its
groups. Run as root, every phase runs in a network namespace of its own: the
script runs itself again under `unshare -n` for each, brings lo up there and
sets its iptables rules there, so nothing touches the machine's own
interfaces, and the namespace and its rules end with the phase. Without
root only overload, clock and late run, on the machine's loopback. The
phases, in the order given (--phases; default overload,clock,late):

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
          process like the others, only its wall clock differs); --clock-rate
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
skew      Two networks in turn, each with clocks off through libfaketime
          (its wall clock only: FAKETIME_DONT_FAKE_MONOTONIC=1, as a machine
          whose time synchronisation is off keeps a true monotonic clock),
          --skew-rate (200) tx/s for --skew-seconds (300) each. First
          sealer --skew-ahead-node (0) --skew-ahead (3) s ahead and sealer
          --skew-behind-node (1) --skew-behind (5) s behind: the behind
          node's head is read every --sample-seconds (2) s, then the other
          sealers' heads; after its first minute it must be on the chain of
          the best of theirs (head rule), no more blocks below it than
          slots begin within its lag (two for 5 s and 4-s slots: it takes a
          block only once its slot begins on its clock), in at least 90% of
          the samples, and log the clock warning ("check
          the clock's time synchronisation"); at least 80% of the blocks the
          ahead node proposed (held by any sealer) must be on the final
          chain. Then the pair --skew-pair-nodes (2,3) at +/- --skew-pair
          (1.5) s: none of their blocks off the final chain. The two far
          off run apart from the pair: a node ahead by more than the
          tolerance proposes before its predecessor in a round does, and
          orphans that block, whoever proposed it.
partition Each process its own owner (uids 23101 to 23105, no account
          needed); iptables in the namespace drops, by owner, a side's
          packets to the other side's peer ports and its answers on
          connections the other side opened. --partition-rate (200) tx/s
          to every sealer all along. One network: 0,1|2,3,4 and then
          0,1,2,4|3 for --partition-seconds (120) each, healed: the seconds
          until every sealer reads one head, and per sealer the first of
          its blocks on the final chain in the two rounds of slots after
          the one under way at the heal (target: every sealer has one).
          Another network, --kill-runs (5) times: 0,1|2,3,4 for
          --kill-partition-seconds (75), healed, every process SIGKILLed at
          a random moment within the second after the heal (--seed), all
          started again 2 s later: the seconds from the start until every
          sealer reads one head (target within 60 s each time).
delay     --delay (1) s one-way on the peer ports (TCP and UDP, both ways;
          JSON-RPC is not delayed) for --delay-seconds (240), by
          --delayer (build-release/bench/net_delay: the kernel here has no
          netem, so iptables queues those packets to it with NFQUEUE and it
          holds each for the delay), set once the network sealed for a
          round and --delay-rate (200) tx/s run. Once a slot, --delay-sample
          (3) s after it began, the four sealers' heads are read. Targets:
          at least 0.8 blocks a slot on the final chain in the delayed
          slots, and the four on one head in at least 80% of the samples;
          printed too: heights undone once the delay cleared.
catch-up  --catch-rate (1500) tx/s to the sealers; node 4 (it serves no
          JSON-RPC, and every sealer goes on sealing) stopped cleanly for
          --catch-stop (600) s, then started: the seconds until its log says
          it stored a block of the index of the sealers' best head (target
          within 60 s; printed: how many blocks it lacked and their
          transactions). Then every node stopped at once (SIGTERM) and
          started 2 s later: the seconds from the start to the first block
          above the height before the stop (target within 8 s).

Every phase also prints the 1-minute load average, sampled every 5 s
(lowest, mean, highest per stage), the rates offered, attempted and
acknowledged, and counts of the nodes' log lines (blocks refused as not at
this round or from another proposer, missing parents, sync rounds entered,
FATAL). The phases skew, partition, delay and catch-up count, after a quiet
--quiet seconds, the acknowledged transactions missing from the final chain
and the transactions it holds more than once (target none and none).

Loopback only; ports as bench/fault_run.py (node i: TCP --tcp-base + i, JSON-
RPC --http-base + i). Everything is bounded in time: a watchdog ends a phase
and all it started after its time plus a margin, and every process started
(nodes, busy loops, load, the delayer) is stopped at the end of its phase,
also on an error or Ctrl-C. Output: this text's figures in fault_phases.txt
and summary.json in --out (default build-fault-phases/; a phase run in a
namespace writes its own fault_phases-PHASE.txt and summary-PHASE.json
too), each network's data root, node logs (group<i>.log), acknowledgements
and the lost transactions (lost.txt) in --out/NETWORK/ (the phase's name,
or skew-far, skew-pair, partition-heal, partition-kill). Each phase ends
with a PASS or FAIL line of its own; the closing line says PASS when every
target of the phases run holds, FAIL and the phases that failed otherwise;
exit status 0 or 1 to match, 2 on bad options, 3 when a watchdog ended the
run.

Needs Python 3.11 or later (standard library only), util-linux's taskset and
unshare, for clock and skew the package faketime (apt-get install faketime),
for partition and delay iptables, and for delay the target net_delay,
built where libnetfilter_queue is found (apt-get install
libnetfilter-queue-dev).
"""
import argparse
import collections
import http.client
import json
import math
import multiprocessing as mp
import os
import random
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
        self.status = {}  # node -> its oru_syncing "status" when last read

    def learn(self, block):
        head = block["header"]
        self.known[head["hash"]] = (int(head["height"]), int(head["index"]), head["parentHash"],
                                    head["proposerPubKey"], len(block.get("transactions") or []),
                                    int(head["timestamp"]))
        return head["hash"]

    def head(self, conn, node):
        """The node's head: the block of the greatest index, then height."""
        answer = rpc(conn, "oru_syncing", [])
        top = int(answer["currentBlockHeight"])
        self.status[node] = answer.get("status")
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


def held_at(ports, blocks, h):
    """The hashes of the blocks at height h that some sealer holds."""
    held = set()
    for i in range(SEALERS):
        try:
            held.update(blocks.learn(b) for b in call(ports[i], "oru_getBlocksByHeight", [h], 30) or [])
        except CALL_ERRORS:
            pass
    return held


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

    def __init__(self, run, name, launch, users=None):
        """users: per process the uid it runs as (iptables then tells their
        packets apart by owner), or None to run them as this user."""
        self.run, self.name = run, name
        self.out = os.path.join(run.out, name)
        if os.path.isdir(self.out):
            shutil.rmtree(self.out)  # a phase directory of an earlier run
        os.makedirs(self.out)
        self.data = os.path.join(self.out, "data")
        groups = [[i] for i in range(NODES)]
        if users:
            os.chmod(self.out, 0o777)
            self.net = OwnedNetwork(run.args, groups, self.data, self.out, launch, users)
        else:
            self.net = Network(run.args, groups, self.data, self.out, launch)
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
        if isinstance(self.net, OwnedNetwork):
            self.net.share_root()
        for g in range(1, NODES):
            self.net.start(g)
        self.started = time.time()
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
        t = self.transactions(records, chains, reference)
        return t["acknowledged"], t["missing"], t["offChain"], t["reference"]

    def transactions(self, records, chains, reference=None):
        """The acknowledged transactions against the final chain of the
        reference node (default: the highest head): acknowledged, missing
        from it, those of the missing in a stored block off it, and the
        transaction hashes it holds more than once. Writes lost.txt."""
        ref = reference if reference is not None else max(chains, key=lambda i: (chains[i][1], -i))
        chain, top = chains[ref]
        on_chain = set(chain.values())
        held = all_blocks(self.ports[ref], top)
        agreed, stored, times = set(), set(), {}
        for h, (_, txs) in held.items():
            (agreed if h in on_chain else stored).update(txs)
            if h in on_chain:
                for x in txs:
                    times[x] = times.get(x, 0) + 1
        lost = sorted((t, node, h) for kind, t, node, h in records if kind == "ack" and h not in agreed)
        began = self.load.began if self.load else 0
        with open(os.path.join(self.out, "lost.txt"), "w") as f:
            for t, node, h in lost:
                f.write(f"{t - began:.3f} {node} {h}{' off-chain' if h in stored else ''}\n")
        return {"acknowledged": sum(1 for r in records if r[0] == "ack"), "missing": len(lost),
                "offChain": sum(1 for x in lost if x[2] in stored),
                "twice": sum(1 for c in times.values() if c > 1), "reference": ref}


class Run:
    def __init__(self, args, report="fault_phases.txt"):
        self.args = args
        self.out = os.path.realpath(args.out)
        self.ports = [args.http_base + i for i in range(SEALERS)]
        os.makedirs(self.out, exist_ok=True)
        self.say = fault_run.reporter(os.path.join(self.out, report))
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


def skewed_clock(offset):
    """The environment of a process whose wall clock is `offset` seconds off.
    Its monotonic clock stays true, as on a machine whose time
    synchronisation is off: libfaketime would shift it as well, and every
    timed wait would last that much longer or end at once."""
    return {"LD_PRELOAD": faketime_library(), "FAKETIME": f"{offset:+g}", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def clock(run):
    a = run.args
    skewed = skewed_clock(-a.skew)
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
            held = held_at(run.ports, blocks, h)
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


# The phases that run in a network namespace of their own: skew, partition,
# delay and catch-up. Each process of a network is one node; partitions tell
# the processes apart by owner, the delay by port.

USERS = tuple(23101 + i for i in range(NODES))  # one uid per process, no account needed
MARK_CHAIN, CUT_CHAIN = "FAULT_PHASES_MARK", "FAULT_PHASES_CUT"
DELAY_QUEUE = 7
CLOCK_WARNING = "check the clock's time synchronisation"
STORED = re.compile(r"🔗 storage new block height: (\d+), index: (\d+)")
SKEW_ON_CHAIN = 0.9
SKEW_AHEAD_KEPT = 0.8
HEAL_ROUNDS = 2
KILL_ONE_HEAD_WITHIN = 60.0
DELAY_BLOCKS_A_SLOT = 0.8
DELAY_ONE_HEAD = 0.8
CATCH_UP_WITHIN = 60.0
RESTART_SEALS_WITHIN = 8.0


def iptables(*rule, table=None, check=True):
    cmd = ["iptables", *(("-t", table) if table else ()), *rule]
    return subprocess.run(cmd, check=check, stderr=None if check else subprocess.DEVNULL)


class OwnedNetwork(Network):
    """fault_run's processes, process g as user users[g] (no account
    needed), so that iptables tells their packets apart by owner; launch
    prefixes and environments as Network's."""

    def __init__(self, args, groups, data, out, launch, users):
        super().__init__(args, groups, data, out, launch)
        self.users = users

    def start(self, g):
        log = open(self.log(g), "ab")
        prefix, extra = self.launch[g]
        cmd = [*prefix, self.args.program, "--data", self.data, "--tcp-base", str(self.args.tcp_base),
               "--http-base", str(self.args.http_base), "--nodes", ",".join(map(str, self.groups[g]))]
        uid = self.users[g]

        def become():
            os.umask(0)
            os.setgid(uid)
            os.setuid(uid)

        self.procs[g] = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=log,
                                         env={**os.environ, **extra}, preexec_fn=become)
        log.close()

    def share_root(self):
        """Opens the data root the first process made to every owner: it
        writes every node's key readable by its own user only."""
        time.sleep(0.5)
        for root, dirs, files in os.walk(self.data):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o777 if name in dirs else 0o666)
        os.chmod(self.data, 0o777)


class Cut:
    """Partitions of the processes by owner, in iptables chains of their
    own in the namespace. Every connection is marked with the node that
    opened it; a cut drops a side's packets to the other sides' peer ports
    (TCP and UDP) and its answers on connections the other sides opened."""

    def __init__(self, tcp_base):
        self.tcp_base = tcp_base
        for chain in (MARK_CHAIN, CUT_CHAIN):
            iptables("-N", chain, check=False)
            iptables("-F", chain)
            iptables("-D", "OUTPUT", "-j", chain, check=False)
        iptables("-A", "OUTPUT", "-j", MARK_CHAIN)
        iptables("-A", "OUTPUT", "-j", CUT_CHAIN)
        for n, uid in enumerate(USERS):
            iptables("-A", MARK_CHAIN, "-m", "conntrack", "--ctstate", "NEW", "-m", "owner", "--uid-owner",
                     str(uid), "-j", "CONNMARK", "--set-mark", str(n + 1))

    def cut(self, sides):
        """sides: lists of node numbers; each side reaches only its own."""
        self.heal()
        for k, side in enumerate(sides):
            others = [m for j, s in enumerate(sides) if j != k for m in s]
            ports = ",".join(str(self.tcp_base + m) for m in others)
            for n in side:
                owner = ("-m", "owner", "--uid-owner", str(USERS[n]))
                for proto in ("tcp", "udp"):
                    iptables("-A", CUT_CHAIN, *owner, "-p", proto, "-m", "multiport", "--dports", ports, "-j", "DROP")
                for m in others:
                    iptables("-A", CUT_CHAIN, *owner, "-m", "connmark", "--mark", str(m + 1), "-j", "DROP")

    def heal(self):
        iptables("-F", CUT_CHAIN)


class Delay:
    """A one-way delay on the peer ports (TCP and UDP, both ways), by
    net_delay on NFQUEUE. On loopback every packet passes PREROUTING once,
    after lo has sent it and released it from its socket: held there, the
    packets do not count against the sender's own queue limit (TCP small
    queues), which held in OUTPUT they would, capping a connection at two
    packets a delay as no real link does. Owns the delayer: clear() removes
    the rules, then ends it, which lets every packet it holds go at once."""

    def __init__(self, program, tcp_base, delay_ms, out):
        self.program, self.delay_ms, self.out = program, delay_ms, out
        self.ports = f"{tcp_base}:{tcp_base + NODES - 1}"
        self.proc, self.rules = None, []

    def set(self):
        log = open(os.path.join(self.out, "net_delay.log"), "ab")
        self.proc = subprocess.Popen([self.program, "--queue", str(DELAY_QUEUE), "--delay-ms", str(self.delay_ms)],
                                     stdout=log, stderr=log)
        log.close()
        time.sleep(0.5)
        if self.proc.poll() is not None:
            raise fault_run.Failed(f"net_delay ended at once (status {self.proc.returncode}): "
                                   + open(os.path.join(self.out, "net_delay.log"), errors="replace").read().strip())
        for proto in ("tcp", "udp"):
            rule = ("PREROUTING", "-p", proto, "-m", "multiport", "--ports", self.ports, "-j", "NFQUEUE",
                    "--queue-num", str(DELAY_QUEUE), "--queue-bypass")
            iptables("-A", *rule, table="mangle")
            self.rules.append(rule)

    def clear(self):
        """Returns the delayer's line of counts."""
        for rule in self.rules:
            iptables("-D", *rule, table="mangle", check=False)
        self.rules = []
        if not self.proc:
            return ""
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None
        with open(os.path.join(self.out, "net_delay.log"), errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
        return lines[-1] if lines else ""


class Heads:
    """The sealers' heads as they are now, on keep-alive connections, and
    the chains below them, read through a Blocks of its own. One thread's
    alone."""

    def __init__(self, ports):
        self.blocks, self.conns = Blocks(ports), {}

    def conn(self, node):
        if node not in self.conns:
            self.conns[node] = http.client.HTTPConnection(HOST, self.blocks.ports[node], timeout=5)
        return self.conns[node]

    def read(self, node):
        """The node's head hash, or None when it does not answer; a
        connection the node closed while idle is opened again once."""
        for attempt in range(2):
            try:
                return self.blocks.head(self.conn(node), node)
            except CALL_ERRORS:
                conn = self.conns.pop(node, None)
                if conn:
                    conn.close()
        return None

    def read_all(self, nodes):
        """Node -> head hash of those that answer."""
        found = {}
        for i in nodes:
            h = self.read(i)
            if h:
                found[i] = h
        return found

    def best(self, hashes):
        """The head rule: the greatest index, then height."""
        return max(hashes, key=lambda h: self.blocks.known[h][1::-1])

    def height(self, h):
        return self.blocks.known[h][0]

    def descends(self, tip, base, via):
        """Whether `base` is `tip` or one of its ancestors; blocks not read
        yet are asked of node `via`."""
        floor = self.blocks.known[base][0]
        at = tip
        while at:
            if at == base:
                return True
            if at not in self.blocks.known:
                b = rpc(self.conn(via), "oru_getBlockByHash", [at])
                if not b:
                    return False
                self.blocks.learn(b)
            height, _, parent, _, _, _ = self.blocks.known[at]
            if height <= floor:
                return False
            at = parent
        return False

    def close(self):
        for c in self.conns.values():
            c.close()
        self.conns = {}


def proposals(phase, blocks, first, last, final):
    """Per node the blocks it proposed at heights first to last that some
    sealer holds: (held, on the final chain, heights of those off it)."""
    found = {i: [0, 0, []] for i in range(NODES)}
    for h in range(first, last + 1):
        held = held_at(phase.ports, blocks, h)
        for x in held:
            who = run_key(phase, blocks.known[x][3])
            if who in found:
                found[who][0] += 1
                if final.get(h) == x:
                    found[who][1] += 1
                else:
                    found[who][2].append(h)
    return found


def count_lines(path, text):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if text in line)
    except OSError:
        return 0


def slot_at(phase, t):
    """The slot under way at time t (true time)."""
    return math.floor((t - phase.genesis) / SLOT) + 1


def sleep_until(t):
    time.sleep(max(0.0, t - time.time()))


def settle(run, phase, say, exclude=()):
    """Ends the load, waits --quiet seconds, then reads the sealers' chains
    and counts the acknowledged transactions against the final one: the
    chain of the highest head among the sealers not excluded. Says the
    counts and the load averages; returns the Blocks read, the chains, the
    heights in disagreement and the counts."""
    phase.load.stop()
    run.load.enter(f"{phase.name}: quiet")
    time.sleep(run.args.quiet)
    blocks = Blocks(run.ports)
    chains = blocks.chains(range(SEALERS))
    if len(chains) < SEALERS:
        raise fault_run.Failed(f"only sealers {sorted(chains)} could be read at the end")
    split = disagreement(chains)
    records = phase.load.records()
    for line in phase.load.rates(records):
        say(f"rate: {line}")
    reference = max((i for i in chains if i not in exclude), key=lambda i: (chains[i][1], -i))
    tx = phase.transactions(records, chains, reference)
    say(tops_text(chains, split))
    say(f"acknowledged {tx['acknowledged']}, missing from the final chain (node {tx['reference']}'s) {tx['missing']} "
        f"({tx['offChain']} of them in a stored block off it), held more than once {tx['twice']} "
        f"(target none and none: {'holds' if not tx['missing'] and not tx['twice'] else 'FAILS'})")
    say(f"load average (1 min, lowest / mean / highest): start {run.load.text(phase.name + ': start')}; "
        f"measured {run.load.text(phase.name)}")
    return blocks, chains, split, tx


def skew_network(run, name, offsets, intro):
    """A network whose nodes in `offsets` run with their clocks that many
    seconds off (libfaketime); measured for --skew-seconds under load."""
    launch = [((), skewed_clock(offsets[i]) if i in offsets else {}) for i in range(NODES)]
    phase = Phase(run, name, launch)
    phase.open(intro + f"; {run.args.skew_rate:.0f} tx/s for {run.args.skew_seconds:.0f} s")
    return phase


def skew(run):
    a = run.args
    say = lambda text: run.say(f"[skew] {text}")
    ahead, behind = a.skew_ahead_node, a.skew_behind_node
    results = {}
    # The two far off in a network of their own: a node ahead by more than
    # the tolerance orphans whatever its predecessor in a round proposes
    # after it, so it would orphan the pair's blocks too.
    phase = skew_network(run, "skew-far", {ahead: a.skew_ahead, behind: -a.skew_behind},
                         f"node {ahead} with its clock {a.skew_ahead:g} s ahead, node {behind} "
                         f"{a.skew_behind:g} s behind")
    try:
        first = max(tops(run.ports, range(SEALERS)).values()) + 1
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)), [(a.skew_seconds, a.skew_rate)], None)
        heads = Heads(run.ports)
        samples = []  # (time, on the network's head chain, its status, its height, the network's, lag)
        lag_allowed = math.ceil(a.skew_behind / SLOT)
        end = time.time() + a.skew_seconds
        while time.time() < end:
            at = time.time()
            try:
                mine = heads.read(behind)
                status = heads.blocks.status.get(behind)
                theirs = list(heads.read_all([i for i in range(SEALERS) if i != behind]).values())
                if mine and theirs:
                    best = heads.best(theirs)
                    # On the chain, and no further below its head than the
                    # slots that begin on the true clock before they begin
                    # on the node's: a node whose clock is behind takes each
                    # block only once its slot begins there.
                    lag = heads.blocks.known[best][1] - heads.blocks.known[mine][1]
                    on = lag <= lag_allowed and heads.descends(best, mine, behind)
                    samples.append((at, on, status, heads.height(mine), heads.height(best), lag))
            except CALL_ERRORS:
                pass
            sleep_until(at + a.sample_seconds)
        heads.close()
        last = max(tops(run.ports, range(SEALERS)).values()) - 2
        blocks, chains, split, tx = settle(run, phase, say, exclude=(behind,))
        final = chains[tx["reference"]][0]
        made = proposals(phase, blocks, first, last, final)
        counted = [s for s in samples if s[0] >= phase.started + 60]
        on = sum(1 for s in counted if s[1])
        synced_off = sum(1 for s in counted if not s[1] and s[2] == "synced")
        lag = statistics.fmean(s[5] for s in counted) if counted else float("nan")
        share = on / len(counted) if counted else 0.0
        warned = count_lines(phase.net.log(behind), CLOCK_WARNING)
        held, kept, off = made[ahead]
        kept_share = kept / held if held else 0.0
        lags = collections.Counter(min(s[5], lag_allowed + 1) for s in counted)
        say(f"node {behind} ({a.skew_behind:g} s behind) on the network's head chain, at most {lag_allowed} "
            f"blocks below its head, in {on} of {len(counted)} "
            f"samples after its first minute ({share:.0%}; target at least {SKEW_ON_CHAIN:.0%}: "
            f"{'holds' if share >= SKEW_ON_CHAIN else 'FAILS'}); off it while answering \"synced\": {synced_off}; "
            f"mean blocks behind the network's head {lag:.1f}; samples by blocks behind: "
            + ", ".join(f"{k if k <= lag_allowed else str(lag_allowed + 1) + ' or more'}: {lags[k]}"
                        for k in sorted(lags)))
        say(f"node {behind}'s clock warnings: {warned} (target at least one: {'holds' if warned else 'FAILS'}); "
            f"node {ahead}'s: {count_lines(phase.net.log(ahead), CLOCK_WARNING)}")
        say(f"heights {first} to {last}: node {ahead} ({a.skew_ahead:g} s ahead) proposed {held} blocks, {kept} on "
            f"the final chain ({kept_share:.0%}; target at least {SKEW_AHEAD_KEPT:.0%}: "
            f"{'holds' if kept_share >= SKEW_AHEAD_KEPT else 'FAILS'})" + (f", off it at {off}" if off else ""))
        say("blocks on the final chain / proposed, per node: "
            + ", ".join(f"{i}: {made[i][1]}/{made[i][0]}" for i in range(SEALERS)))
        say(f"refused early blocks that name their proposer and lead: "
            f"{sum(count_lines(phase.net.log(g), 'proposed by') for g in range(NODES))}; "
            f"held early: {sum(count_lines(phase.net.log(g), 'held until then') for g in range(NODES))}")
        ok = (share >= SKEW_ON_CHAIN and warned > 0 and kept_share >= SKEW_AHEAD_KEPT
              and not tx["missing"] and not tx["twice"])
        results["far"] = {"samples": len(counted), "onChain": on, "syncedOff": synced_off, "warnings": warned,
                          "aheadHeld": held, "aheadKept": kept, "aheadOff": off, "disagree": split, **tx, "ok": ok}
    finally:
        phase.close()

    pair = (a.skew_pair_nodes[0], a.skew_pair_nodes[1])
    phase = skew_network(run, "skew-pair", {pair[0]: a.skew_pair, pair[1]: -a.skew_pair},
                         f"node {pair[0]} with its clock {a.skew_pair:g} s ahead, node {pair[1]} {a.skew_pair:g} s "
                         f"behind")
    try:
        first = max(tops(run.ports, range(SEALERS)).values()) + 1
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)), [(a.skew_seconds, a.skew_rate)], None)
        time.sleep(a.skew_seconds)
        last = max(tops(run.ports, range(SEALERS)).values()) - 2
        blocks, chains, split, tx = settle(run, phase, say)
        final = chains[tx["reference"]][0]
        made = proposals(phase, blocks, first, last, final)
        orphaned = {i: made[i][2] for i in pair}
        count = sum(len(v) for v in orphaned.values())
        say(f"heights {first} to {last}: the pair's blocks orphaned {count} (target none: "
            f"{'holds' if not count else 'FAILS'}); on the final chain / proposed, per node: "
            + ", ".join(f"{i}: {made[i][1]}/{made[i][0]}" for i in range(SEALERS))
            + "".join(f"; node {i} off it at {v}" for i, v in orphaned.items() if v))
        ok = not count and not tx["missing"] and not tx["twice"]
        results["pair"] = {"orphaned": orphaned, "disagree": split, **tx, "ok": ok}
    finally:
        phase.close()
    run.summary["skew"] = results
    return all(r["ok"] for r in results.values())


def one_head_after(heads, since, limit):
    """Seconds from `since` until every sealer answers with one head, or None."""
    while time.time() < limit:
        at = time.time()
        found = heads.read_all(range(SEALERS))
        if len(found) == SEALERS and len(set(found.values())) == 1:
            return at - since
        sleep_until(at + 0.5)
    return None


def side_heads(heads, sides):
    found = heads.read_all(range(SEALERS))
    return [(max((heads.blocks.known[found[n]][1] for n in side if n in found), default=None)) for side in sides]


def partition(run):
    a = run.args
    say = lambda text: run.say(f"[partition] {text}")
    results = {}
    phase = Phase(run, "partition-heal", [((), {})] * NODES, USERS)
    cut = Cut(a.tcp_base)
    try:
        phase.open(f"each process its own owner; 2|2 and 3|1 cuts of {a.partition_seconds:.0f} s, healed; "
                   f"{a.partition_rate:.0f} tx/s to every sealer")
        budget = 2 * (a.partition_seconds + 200) + 60
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)), [(budget, a.partition_rate)], None)
        heads = Heads(run.ports)
        heals = []
        for sides in ([[0, 1], [2, 3, 4]], [[0, 1, 2, 4], [3]]):
            time.sleep(SLOT * SEALERS)
            cut.cut(sides)
            cut_at = time.time()
            sleep_until(cut_at + a.partition_seconds)
            before = side_heads(heads, sides)
            cut.heal()
            healed = time.time()
            heal_slot = slot_at(phase, healed)
            one = one_head_after(heads, healed, healed + 120)
            # Two rounds of slots after the one under way at the heal, and
            # the last block's time to arrive.
            through = heal_slot + HEAL_ROUNDS * SEALERS
            sleep_until(phase.slot_start(through + 1) + SLOT)
            chain, _ = heads.blocks.chain(max(range(SEALERS), key=lambda i: tops(run.ports, [i]).get(i, 0)))
            first_after = {}
            for h in range(heal_slot + 1, through + 1):
                if h in chain:
                    who = run_key(phase, heads.blocks.known[chain[h]][3])
                    first_after.setdefault(who, h)
            missed = [i for i in range(SEALERS) if i not in first_after]
            ok = one is not None and not missed
            text = "|".join(",".join(map(str, s)) for s in sides)
            say(f"{text} for {healed - cut_at:.0f} s, head indexes of the sides at the heal {before}; one head on "
                f"every sealer {'after ' + format(one, '.1f') + ' s' if one is not None else 'NOT within 120 s'}; "
                f"heights {heal_slot + 1} to {through} (two rounds after the heal): first block on the chain per "
                f"sealer {dict(sorted(first_after.items()))} (target every sealer: "
                f"{'holds' if not missed else 'FAILS, none by ' + str(missed)}); load {os.getloadavg()[0]:.1f}")
            heals.append({"sides": sides, "oneHead": one, "firstAfter": first_after, "missed": missed, "ok": ok})
        heads.close()
        _, _, split, tx = settle(run, phase, say)
        results["heal"] = {"cuts": heals, "disagree": split, **tx,
                           "ok": all(h["ok"] for h in heals) and not tx["missing"] and not tx["twice"]}
    finally:
        phase.close()
        cut.heal()

    phase = Phase(run, "partition-kill", [((), {})] * NODES, USERS)
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    try:
        phase.open(f"{a.kill_runs} times: 0,1|2,3,4 for {a.kill_partition_seconds:.0f} s, healed, every process "
                   f"SIGKILLed within a second of the heal (seed {seed}) and started again; "
                   f"{a.partition_rate:.0f} tx/s")
        budget = a.kill_runs * (a.kill_partition_seconds + KILL_ONE_HEAD_WITHIN + 60) + 60
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)), [(budget, a.partition_rate)], None)
        heads = Heads(run.ports)
        kills = []
        sides = [[0, 1], [2, 3, 4]]
        for k in range(a.kill_runs):
            time.sleep(SLOT * SEALERS)
            cut.cut(sides)
            cut_at = time.time()
            sleep_until(cut_at + a.kill_partition_seconds)
            before = side_heads(heads, sides)
            after = rnd.uniform(0.05, 0.95)
            cut.heal()
            healed = time.time()
            sleep_until(healed + after)
            for g in range(NODES):
                phase.net.procs[g].send_signal(signal.SIGKILL)
            killed = time.time()
            for g in range(NODES):
                phase.net.procs[g].wait()
            time.sleep(fault_run.RESTART_DELAY)
            for g in range(NODES):
                phase.net.start(g)
            restarted = time.time()
            heads.close()
            one = one_head_after(heads, restarted, restarted + KILL_ONE_HEAD_WITHIN + 60)
            ok = one is not None and one <= KILL_ONE_HEAD_WITHIN
            say(f"run {k + 1}: cut {healed - cut_at:.0f} s, head indexes of the sides at the heal {before}, SIGKILL "
                f"{killed - healed:.2f} s after the heal; one head on every sealer "
                f"{'after ' + format(one, '.1f') + ' s' if one is not None else 'NOT'} from the restart (target "
                f"within {KILL_ONE_HEAD_WITHIN:.0f} s: {'holds' if ok else 'FAILS'}); load {os.getloadavg()[0]:.1f}")
            kills.append({"killedAfter": killed - healed, "oneHead": one, "ok": ok})
        heads.close()
        time.sleep(SLOT * SEALERS)
        _, _, split, tx = settle(run, phase, say)
        results["kill"] = {"runs": kills, "disagree": split, **tx,
                           "ok": all(r["ok"] for r in kills) and split == [] and not tx["missing"]
                           and not tx["twice"]}
    finally:
        phase.close()
        cut.heal()
    run.summary["partition"] = results
    return all(r["ok"] for r in results.values())


def delay(run):
    a = run.args
    say = lambda text: run.say(f"[delay] {text}")
    phase = Phase(run, "delay", [((), {})] * NODES)
    delayer = Delay(a.delayer, a.tcp_base, round(a.delay * 1000), phase.out)
    try:
        phase.open(f"{a.delay:g} s one-way on the peer ports for {a.delay_seconds:.0f} s, by {a.delayer}; "
                   f"{a.delay_rate:.0f} tx/s")
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)),
                          [(a.delay_seconds + 2 * SLOT * SEALERS + 60, a.delay_rate)], None)
        time.sleep(SLOT * SEALERS)
        delayer.set()
        set_at = time.time()
        first = slot_at(phase, set_at) + 1
        last = slot_at(phase, set_at + a.delay_seconds) - 1
        heads = Heads(run.ports)
        samples = []  # per slot: whether every sealer had one head, its heights
        for s in range(first, last + 1):
            sleep_until(phase.slot_start(s) + a.delay_sample)
            found = heads.read_all(range(SEALERS))
            samples.append((s, len(found) == SEALERS and len(set(found.values())) == 1,
                            {i: heads.height(h) for i, h in found.items()}))
        sleep_until(phase.slot_start(last + 1))
        # The chain as the network held it when the delay ended.
        found = heads.read_all(range(SEALERS))
        held = heads.blocks.chain(max(found, key=lambda i: heads.blocks.known[found[i]][1::-1]))[0] if found else {}
        counts = delayer.clear()
        cleared = time.time()
        say(f"delay cleared after {cleared - set_at:.0f} s: {counts}")
        heads.close()
        time.sleep(SLOT * SEALERS)
        blocks, chains, split, tx = settle(run, phase, say)
        final = chains[tx["reference"]][0]
        sealed = sum(1 for h in range(first, last + 1) if h in final)
        slots = last - first + 1
        one = sum(1 for s in samples if s[1])
        undone = [h for h in range(first, last + 1) if h in held and final.get(h) != held[h]]
        per_slot = sealed / slots if slots > 0 else 0.0
        share = one / len(samples) if samples else 0.0
        say(f"slots {first} to {last} under the delay: {sealed} blocks on the final chain in {slots} slots, "
            f"{per_slot:.2f} a slot (target at least {DELAY_BLOCKS_A_SLOT}: "
            f"{'holds' if per_slot >= DELAY_BLOCKS_A_SLOT else 'FAILS'})")
        say(f"the sealers on one head {a.delay_sample:g} s into the slot in {one} of {len(samples)} samples "
            f"({share:.0%}; target at least {DELAY_ONE_HEAD:.0%}: {'holds' if share >= DELAY_ONE_HEAD else 'FAILS'}); "
            f"heights undone once the delay cleared: {len(undone)}" + (f" {undone[:10]}" if undone else ""))
        ok = per_slot >= DELAY_BLOCKS_A_SLOT and share >= DELAY_ONE_HEAD and not tx["missing"] and not tx["twice"]
        run.summary["delay"] = {"slots": slots, "sealed": sealed, "samples": len(samples), "oneHead": one,
                                "undone": undone, "disagree": split, **tx, "ok": ok}
        return ok
    finally:
        delayer.clear()
        phase.close()


def stored_index(path, offset):
    """The highest index of the blocks the node's log says it stored after
    `offset`, and the log's end."""
    best = None
    with open(path, "rb") as f:
        f.seek(offset)
        data = f.read()
    for m in STORED.finditer(data.decode("utf-8", "replace")):
        best = max(best or 0, int(m.group(2)))
    return best, offset + len(data)


def catch_up(run):
    a = run.args
    say = lambda text: run.say(f"[catch-up] {text}")
    v = NODES - 1  # the node without JSON-RPC: every sealer goes on sealing
    phase = Phase(run, "catch-up", [((), {})] * NODES)
    try:
        phase.open(f"node {v} stopped {a.catch_stop:.0f} s under {a.catch_rate:.0f} tx/s, then started; then every "
                   f"node stopped and started")
        budget = a.catch_stop + CATCH_UP_WITHIN + 4 * SLOT * SEALERS + 120
        phase.load = Load(phase.out, run.ports, list(range(SEALERS)), [(budget, a.catch_rate)], None)
        time.sleep(SLOT * SEALERS)
        log = phase.net.log(v)
        mine, _ = stored_index(log, 0)
        took = phase.net.stop(v)
        stopped = time.time()
        heads = Heads(run.ports)
        sleep_until(stopped + a.catch_stop)
        found = heads.read_all(range(SEALERS))
        head = heads.best(list(found.values()))
        behind = heads.blocks.known[head][1] - (mine or 0)
        offset = os.path.getsize(log)
        phase.net.start(v)
        started = time.time()
        reached, seen, index = None, offset, None
        while time.time() < started + CATCH_UP_WITHIN + 120:
            at = time.time()
            got, seen = stored_index(log, seen)
            if got is not None:
                index = got if index is None else max(index, got)
            found = heads.read_all(range(SEALERS))
            top = max((heads.blocks.known[h][1] for h in found.values()), default=None)
            if index is not None and top is not None and index >= top:
                reached = at - started
                break
            if not phase.net.running(v):
                raise phase.net.failed(f"node {v} ended while catching up")
            sleep_until(at + 0.5)
        lacked = (mine or 0, heads.blocks.known[head][1])
        ok_catch = reached is not None and reached <= CATCH_UP_WITHIN
        say(f"node {v} stopped for {started - stopped:.0f} s (its stop took "
            f"{'killed' if took is None else format(took, '.1f') + ' s'}): {behind} blocks behind the head when "
            f"started; at the head {'after ' + format(reached, '.1f') + ' s' if reached is not None else 'NOT'} "
            f"(target within {CATCH_UP_WITHIN:.0f} s: {'holds' if ok_catch else 'FAILS'}); load {os.getloadavg()[0]:.1f}")
        time.sleep(SLOT * SEALERS)

        # Every node at once, cleanly, and started again.
        top = max(tops(run.ports, range(SEALERS)).values())
        for g in range(NODES):
            phase.net.signal(g, signal.SIGCONT)
            phase.net.signal(g, signal.SIGTERM)
        for g in range(NODES):
            try:
                phase.net.procs[g].wait(timeout=fault_run.STOP_WAIT)
            except subprocess.TimeoutExpired:
                phase.net.kill(g)
        top = max([top, *tops(run.ports, range(SEALERS)).values()])
        time.sleep(fault_run.RESTART_DELAY)
        for g in range(NODES):
            phase.net.start(g)
        started = time.time()
        sealed_at, first_block = None, None
        while time.time() < started + 60:
            at = time.time()
            hs = fault_run.heights(run.ports, range(SEALERS), timeout=1)
            if hs and max(hs.values()) > top:
                sealed_at, first_block = at - started, max(hs.values())
                break
            sleep_until(at + 0.2)
        ok_restart = sealed_at is not None and sealed_at <= RESTART_SEALS_WITHIN
        say(f"every node stopped at height {top} and started again: the first new block "
            f"{'(height ' + str(first_block) + ') after ' + format(sealed_at, '.1f') + ' s' if sealed_at is not None else 'NOT within 60 s'}"
            f" of the start (target within {RESTART_SEALS_WITHIN:.0f} s: {'holds' if ok_restart else 'FAILS'}); "
            f"load {os.getloadavg()[0]:.1f}")
        heads.close()
        time.sleep(SLOT * SEALERS)
        blocks, chains, split, tx = settle(run, phase, say)
        txs = [blocks.known[x][4] for x in chains[tx["reference"]][0].values()
               if lacked[0] < blocks.known[x][1] <= lacked[1]]
        if txs:
            say(f"the {len(txs)} blocks node {v} lacked at its start: {min(txs)} to {max(txs)} transactions, "
                f"mean {statistics.fmean(txs):.0f}")
        ok = ok_catch and ok_restart and not tx["missing"] and not tx["twice"]
        run.summary["catch-up"] = {"behind": behind, "reached": reached, "firstBlock": sealed_at,
                                   "disagree": split, **tx, "ok": ok}
        return ok
    finally:
        phase.close()


PHASES = ("overload", "clock", "late", "skew", "partition", "delay", "catch-up")
# Phases that need a namespace of their own (iptables rules, fixed owners).
OWN_NAMESPACE = ("skew", "partition", "delay", "catch-up")
NS_ENV = "FAULT_PHASES_NS"


def phase_budget(a, name):
    """The most seconds a phase may take."""
    return 300 + {
        "overload": a.overload_seconds + a.after_seconds + a.quiet + 300,
        "clock": (a.clock_heights + 3) * SLOT * 2 + 60 + a.quiet + 300,
        "late": a.late_trials * 150 + 120 + a.quiet + 300,
        "skew": 2 * (a.skew_seconds + a.quiet + 400),
        "partition": 2 * (a.partition_seconds + 200) + a.kill_runs * (a.kill_partition_seconds + 180)
                     + 2 * a.quiet + 600,
        "delay": a.delay_seconds + 2 * SLOT * SEALERS + a.quiet + 400,
        "catch-up": a.catch_stop + CATCH_UP_WITHIN + 4 * SLOT * SEALERS + a.quiet + 600,
    }[name]


def arguments(repo, allowed):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(repo, "build-release/bench/bench_soak_network"))
    ap.add_argument("--tcp-base", type=int, default=23303)
    ap.add_argument("--http-base", type=int, default=23545)
    ap.add_argument("--phases", default="overload,clock,late")
    ap.add_argument("--out", default=os.path.join(repo, "build-fault-phases"))
    ap.add_argument("--quiet", type=float, default=40)
    ap.add_argument("--seed", type=int, default=None)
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
    ap.add_argument("--skew-ahead", type=float, default=3)
    ap.add_argument("--skew-ahead-node", type=int, default=0)
    ap.add_argument("--skew-behind", type=float, default=5)
    ap.add_argument("--skew-behind-node", type=int, default=1)
    ap.add_argument("--skew-pair", type=float, default=1.5)
    ap.add_argument("--skew-pair-nodes", default="2,3")
    ap.add_argument("--skew-rate", type=float, default=200)
    ap.add_argument("--skew-seconds", type=float, default=300)
    ap.add_argument("--sample-seconds", type=float, default=2)
    ap.add_argument("--partition-seconds", type=float, default=120)
    ap.add_argument("--partition-rate", type=float, default=200)
    ap.add_argument("--kill-runs", type=int, default=5)
    ap.add_argument("--kill-partition-seconds", type=float, default=75)
    ap.add_argument("--delay", type=float, default=1)
    ap.add_argument("--delay-seconds", type=float, default=240)
    ap.add_argument("--delay-rate", type=float, default=200)
    ap.add_argument("--delay-sample", type=float, default=3)
    ap.add_argument("--delayer", default=os.path.join(repo, "build-release/bench/net_delay"))
    ap.add_argument("--catch-stop", type=float, default=600)
    ap.add_argument("--catch-rate", type=float, default=1500)
    return ap


def check_arguments(ap, args, repo, allowed):
    phases = args.phases.split(",")
    if not phases or any(p not in PHASES for p in phases):
        ap.error(f"--phases takes {', '.join(PHASES)}, comma-separated")
    if not (1 <= args.tcp_base <= 65535 - NODES and 1 <= args.http_base <= 65535 - SEALERS):
        ap.error("ports out of range")
    cpus = [int(c) for c in args.cores.split(",") if c]
    if len(cpus) < 1 or any(c not in allowed for c in cpus) or len(cpus) == len(allowed):
        ap.error(f"--cores must name cores of {allowed}, leaving one for the load")
    try:
        args.skew_pair_nodes = [int(n) for n in args.skew_pair_nodes.split(",")]
    except ValueError:
        ap.error("--skew-pair-nodes takes two node numbers, comma-separated")
    skewed = [args.skew_ahead_node, args.skew_behind_node]
    if not all(0 <= n < SEALERS for n in [args.skew_node, args.late_node, *skewed, *args.skew_pair_nodes]) \
            or len(set(skewed)) != 2 or len(set(args.skew_pair_nodes)) != 2 or len(args.skew_pair_nodes) != 2:
        ap.error("the skewed and late nodes must be sealers with JSON-RPC, 0 to 3, and the two of a pair apart")
    if min(args.overload_rate, args.after_rate, args.clock_rate, args.late_rate, args.skew_rate,
           args.partition_rate, args.delay_rate, args.catch_rate) <= 0 or args.late_trials < 1 \
            or args.clock_heights < 1 or args.busy < 0 or args.late_delay <= 0 or args.kill_runs < 1 \
            or min(args.skew_seconds, args.partition_seconds, args.kill_partition_seconds, args.delay_seconds,
                   args.catch_stop, args.sample_seconds, args.delay, args.delay_sample) <= 0:
        ap.error("rates, trials, runs, heights, times and the delays must be positive")
    if args.delay_sample >= SLOT:
        ap.error(f"--delay-sample must lie within the slot of {SLOT:g} s")
    if "clock" in phases or "skew" in phases:
        try:
            faketime_library()
        except RuntimeError as e:
            ap.error(str(e))
    if "delay" in phases and not os.access(args.delayer, os.X_OK):
        ap.error(f"no delayer at {args.delayer}: build the target net_delay (it needs libnetfilter-queue-dev)")
    if any(p in OWN_NAMESPACE for p in phases) and os.geteuid() != 0:
        ap.error(f"{', '.join(p for p in phases if p in OWN_NAMESPACE)} need root: a network namespace, iptables "
                 f"and owners of their own")
    out = os.path.realpath(args.out)
    inside = os.path.relpath(out, os.path.realpath(repo))
    if not inside.startswith("..") and not inside.startswith("build"):
        ap.error("--out must be a build directory, not the source tree")
    return phases, cpus


def run_phases(args, phases, cpus, report, summary):
    """Runs the phases here, in turn, under a watchdog; writes their summary
    and says the verdict. Returns the exit status."""
    run = Run(args, report)
    budget = 300 + sum(phase_budget(args, name) for name in phases)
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
                                 "late": lambda: late(run), "skew": lambda: skew(run),
                                 "partition": lambda: partition(run), "delay": lambda: delay(run),
                                 "catch-up": lambda: catch_up(run)}[name]()
            except CALL_ERRORS as e:
                run.say(f"[{name}] did not complete: {e}")
                results[name] = False
        with open(os.path.join(run.out, summary), "w") as f:
            json.dump({**run.summary, "results": results}, f, indent=1)
    finally:
        run.load.close()
        finished.set()
    return fault_run.verdict(run.say, f"the targets of {', '.join(results)} hold",
                             [f"a target of {n} failed" for n, ok in results.items() if not ok])


def run_in_namespaces(args, phases):
    """Runs each phase as this script again under `unshare -n`, in a network
    namespace of its own whose rules end with it; prints and keeps what each
    says. Returns the exit status."""
    out = os.path.realpath(args.out)
    os.makedirs(out, exist_ok=True)
    say = fault_run.reporter(os.path.join(out, "fault_phases.txt"))
    say(f"fault phases {','.join(phases)}, each in a network namespace of its own; load "
        f"{os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    results, summary = {}, {}
    for name in phases:
        cmd = ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--phases", name]
        child = subprocess.Popen(cmd, env={**os.environ, NS_ENV: "1"}, stdout=subprocess.PIPE, text=True,
                                 errors="replace", bufsize=1)
        # The child has a watchdog of its own; this one ends a child that hangs past it.
        timer = threading.Timer(phase_budget(args, name) + 600, child.kill)
        timer.start()
        try:
            for line in child.stdout:
                say(line.rstrip("\n"))
            child.wait()
        finally:
            timer.cancel()
            if child.poll() is None:
                child.kill()
                child.wait()
        results[name] = child.returncode == 0
        path = os.path.join(out, f"summary-{name}.json")
        if os.path.exists(path):
            with open(path) as f:
                summary.update({k: v for k, v in json.load(f).items() if k != "results"})
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump({**summary, "results": results}, f, indent=1)
    return fault_run.verdict(say, f"the targets of {', '.join(results)} hold",
                             [f"a target of {n} failed" for n, ok in results.items() if not ok])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(here)
    allowed = sorted(os.sched_getaffinity(0))
    ap = arguments(repo, allowed)
    args = ap.parse_args()
    phases, cpus = check_arguments(ap, args, repo, allowed)
    if os.environ.get(NS_ENV) == "1":
        # This script again, in a namespace of its own for one phase.
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return run_phases(args, phases, cpus, f"fault_phases-{phases[0]}.txt", f"summary-{phases[0]}.json")
    if os.geteuid() == 0:
        return run_in_namespaces(args, phases)
    # Without root, the phases that need no rules of their own run here, on
    # the machine's loopback.
    return run_phases(args, phases, cpus, "fault_phases.txt", "summary.json")


if __name__ == "__main__":
    sys.exit(main())
