#!/usr/bin/env python3
"""Fault run of the test network on LevelDB, by hand (not in CI).

    bench/fault_run.py [--program PATH] [--seconds N] [--rate TX_PER_S]
                       [--tcp-base PORT] [--http-base PORT] [--groups "0,1 2 3,4"]
                       [--no-faults] [--seed N] [--out DIR]

Runs bench_soak_network (default build-release/bench/bench_soak_network) as three
processes on one new data root, one per group of node numbers, and submits
oru_sendTransaction at the given total rate to the sealers whose process is
up, for the given time. Meanwhile, every 30 to 60 s at random, one process is
killed with SIGKILL and started again 2 s later; once, near the middle, all
processes are stopped cleanly (SIGTERM) and started again 2 s after the last
one ended. After the time a quiet minute follows (no load, no fault), then
the chains of the four RPC nodes are read and every process is stopped.

Printed per event: the seconds from the fault, and from the restart, until
every running sealer stored a block above the highest one the network held
at the fault. At the end: the number of heights below the top two at which
the four RPC nodes' chains disagree (node 4 serves no JSON-RPC), and the
acknowledged transactions against those included in the agreed chain (the
chain of the highest RPC node), with the lost ones acknowledged within the
last second before a SIGKILL of their node counted apart. --no-faults runs
the same load without any kill or restart.

Loopback only. Everything is bounded in time: a watchdog ends the run and
everything it started after the run's time plus ten minutes. Every process
started is stopped at the end, also on an error or Ctrl-C. Output (this
text's figures in fault_run.txt and summary.json, the lost transactions in
lost.txt with the second of their acknowledgement, the data root, each
process's log) goes to --out, default build-fault/ in the repository, never
the source tree. The targets (each event at most 32 s, no disagreement, no
RPC node more than two heights behind the highest, no loss outside the last
second before a kill) are judged in the closing line, PASS or FAIL, with exit
status 0 or 1 to match (3 when the watchdog ended the run). A process that
ends by itself is named with its own error.

Needs Python 3.11 or later, standard library only. A fresh Debian 12 has it
only when installed (apt-get install python3; scripts/setup.sh does not).
"""
import argparse
import http.client
import json
import multiprocessing as mp
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"  # never anything but loopback
SEALERS = 4
TARGET_SECONDS = 32.0  # two rounds of four 4-second slots
KILL_WINDOW = 1.0
RESTART_DELAY = 2.0
STOP_WAIT = 30.0
QUIET = 60.0


def rpc(conn, method, params):
    body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params, "id": 1})
    conn.request("POST", "/", body, {"Content-Type": "application/json"})
    answer = json.loads(conn.getresponse().read())
    if "error" in answer:
        raise RuntimeError(f"{method}: {answer['error']}")
    return answer["result"]


def call_once(port, method, params, timeout=5):
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        return rpc(conn, method, params)
    finally:
        conn.close()


CALL_ERRORS = (OSError, RuntimeError, ValueError, KeyError, http.client.HTTPException)


def submitter(index, threads, interval, ports, up, stop, out):
    """One load process: `threads` threads, each sending one transaction
    every `interval` seconds to the up sealers in turn. Writes one line per call
    to out: "ack <time> <node> <hash>" or "fail <time> <node>"."""
    lines, lock = [], threading.Lock()
    run = random.getrandbits(32)

    def worker(w):
        conns, n, turn = {}, 0, w
        next_at = time.time() + random.random() * interval
        while not stop.is_set():
            live = [i for i in range(SEALERS) if up[i]]
            if live:
                node = live[turn % len(live)]
                turn += 1
                port = ports[node]
                data = f"{run:08x}{index:04x}{w:04x}{n:016x}"
                n += 1
                try:
                    conn = conns.get(port) or http.client.HTTPConnection(HOST, port, timeout=10)
                    conns[port] = conn
                    h = rpc(conn, "oru_sendTransaction", {"data": data})
                    with lock:
                        lines.append(f"ack {time.time():.3f} {node} {h}\n")
                except CALL_ERRORS:
                    with lock:
                        lines.append(f"fail {time.time():.3f} {node}\n")
                    conns.pop(port, None)
            next_at += interval
            delay = next_at - time.time()
            if delay > 0:
                time.sleep(delay)
            elif delay < -1:
                next_at = time.time()  # falling behind: do not burst

    pool = [threading.Thread(target=worker, args=(w,), daemon=True) for w in range(threads)]
    for t in pool:
        t.start()
    stop.wait()
    # A call in flight ends within its 10 s timeout.
    for t in pool:
        t.join(timeout=15)
    with lock, open(out, "w") as f:
        f.writelines(lines)


def load_processes(rate):
    # Python serialises threads: one process per 250 tx/s, at most six.
    return max(1, min(6, int(rate // 250) + 1))


def load_threads(rate, processes):
    # One request in flight per thread: enough threads that a slow answer
    # (the node signs each one) does not cap the rate, one per 10 tx/s.
    return max(8, int(rate / 10 / processes) + 1)


class Network:
    """The processes of the run, one per group. Owns them: stop_all ends
    every one that is still running. `launch`, when given, holds per group a
    command prefix (such as taskset) and extra environment (such as
    libfaketime's), used at every start of that group."""

    def __init__(self, args, groups, data, out, launch=None):
        self.args, self.groups, self.data, self.out = args, groups, data, out
        self.procs = [None] * len(groups)
        self.launch = launch or [((), {})] * len(groups)

    def log(self, g):
        return os.path.join(self.out, f"group{g}.log")

    def start(self, g):
        log = open(self.log(g), "ab")
        prefix, extra = self.launch[g]
        cmd = [*prefix, self.args.program, "--data", self.data, "--tcp-base", str(self.args.tcp_base),
               "--http-base", str(self.args.http_base), "--nodes", ",".join(map(str, self.groups[g]))]
        env = {**os.environ, **extra} if extra else None
        self.procs[g] = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=log, env=env)
        log.close()

    def signal(self, g, sig):
        """SIGSTOP or SIGCONT to a running process."""
        if self.running(g):
            self.procs[g].send_signal(sig)

    def kill(self, g):
        p = self.procs[g]
        if p and p.poll() is None:
            p.send_signal(signal.SIGKILL)
            p.wait()

    def stop(self, g):
        """Clean stop; the time it took, or None when it had to be killed."""
        p = self.procs[g]
        if not p or p.poll() is not None:
            return 0.0
        began = time.time()
        p.send_signal(signal.SIGCONT)  # a stopped process would not see the SIGTERM
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=STOP_WAIT)
            return time.time() - began if p.returncode == 0 else None
        except subprocess.TimeoutExpired:
            self.kill(g)
            return None

    def running(self, g):
        p = self.procs[g]
        return p is not None and p.poll() is None

    def stop_all(self):
        return [self.stop(g) for g in range(len(self.groups))]

    def ended(self, g):
        """Why the process of group g, which ended by itself, is gone."""
        return ended_early(f"the process of nodes {self.groups[g]}", self.procs[g], self.log(g))

    def failed(self, what):
        """A Failed that says what did not happen, and why each process that
        ended by itself is gone."""
        gone = [self.ended(g) for g in range(len(self.groups))
                if self.procs[g] is not None and self.procs[g].poll() is not None]
        return Failed("; ".join([what, *gone]))


def heights(ports, sealers, timeout=2):
    """The heights of the sealers that answer within the timeout."""
    found = {}
    for i in sealers:
        try:
            found[i] = int(call_once(ports[i], "oru_syncing", [], timeout=timeout)["currentBlockHeight"])
        except CALL_ERRORS:
            pass
    return found


def wait_sealing(net, ports, above=1, limit=180):
    """Waits until every sealer answers at a height above `above`; returns
    their heights. Raises Failed when a process of the network ended by
    itself meanwhile, or after `limit` seconds."""
    deadline = time.time() + limit
    while True:
        hs = heights(ports, range(SEALERS))
        if len(hs) == SEALERS and min(hs.values()) > above:
            return hs
        if any(p is not None and p.poll() is not None for p in net.procs):
            raise net.failed("a process ended before the network sealed")
        if time.time() > deadline:
            raise net.failed(f"the network did not seal within {limit:.0f} s")
        time.sleep(1)


def main_chain(port):
    """All blocks of one node by hash, and its chain from its top block."""
    conn = http.client.HTTPConnection(HOST, port, timeout=60)
    top = int(rpc(conn, "oru_syncing", [])["currentBlockHeight"])
    blocks, first_at = {}, {}
    for h in range(1, top + 1):
        for b in rpc(conn, "oru_getBlocksByHeight", [h]) or []:
            head = b["header"]
            blocks[head["hash"]] = (h, head["parentHash"],
                                    [t["hash"] for t in (b.get("transactions") or [])])
            first_at.setdefault(h, head["hash"])
    conn.close()
    chain, at = {}, first_at.get(top)
    while at in blocks:
        h, parent, _ = blocks[at]
        chain[h] = at
        at = parent
    return top, blocks, chain


REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def network_arguments(description, out_name, rate):
    """An argument parser with the options every run of the network takes:
    --program, --rate, --tcp-base, --http-base, --groups and --out."""
    ap = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program", default=os.path.join(REPO, "build-release/bench/bench_soak_network"))
    ap.add_argument("--rate", type=float, default=rate)
    ap.add_argument("--tcp-base", type=int, default=23303)
    ap.add_argument("--http-base", type=int, default=23545)
    ap.add_argument("--groups", default="0,1 2 3,4")
    ap.add_argument("--out", default=os.path.join(REPO, out_name))
    return ap


def prepare_run(ap, args, leftovers):
    """Checks the common options; empties --out of an earlier run's data
    root and of the files matching `leftovers`. Returns (groups, out, data)."""
    groups = [[int(n) for n in g.split(",")] for g in args.groups.split()]
    if sorted(n for g in groups for n in g) != list(range(5)):
        ap.error("--groups must hold each node 0 to 4 exactly once")
    if not (1 <= args.tcp_base <= 65531 and 1 <= args.http_base <= 65532) or args.rate <= 0:
        ap.error("ports out of range or rate not positive")
    out = os.path.realpath(args.out)
    inside = os.path.relpath(out, os.path.realpath(REPO))
    if not inside.startswith("..") and not inside.startswith("build"):
        ap.error("--out must be a build directory, not the source tree")
    data = os.path.join(out, "data")
    os.makedirs(out, exist_ok=True)
    # Only a data root of an earlier run goes; anything else stays and the
    # tool refuses it.
    if os.path.exists(os.path.join(data, "network.json")):
        shutil.rmtree(data)
    for name in os.listdir(out):
        if re.fullmatch(leftovers, name):
            os.remove(os.path.join(out, name))
    return groups, out, data


def start_groups(net, groups, data):
    """Starts the first process, which makes the data root, then the others."""
    net.start(0)
    limit = time.time() + 30
    while not os.path.exists(os.path.join(data, "network.json")):
        if time.time() > limit or not net.running(0):
            raise net.failed("the first process did not make the data root")
        time.sleep(0.1)
    for g in range(1, len(groups)):
        net.start(g)


LOG_LEVEL = r"(\x1b\[[0-9;]*m)?([EF])\d{4}"  # glog's level letter, after its colour


def program_error(path):
    """The lines in which a program that ended early said why: its ERROR and
    FATAL log lines (at most five), or, when it logged none (it refused an
    option or its data root before logging began), its first line."""
    try:
        with open(path, errors="replace") as f:
            lines = [line.rstrip() for line in f]
    except OSError:
        return [f"no log at {path}"]
    said = [line for line in lines if re.match(LOG_LEVEL, line)][:5] or [line for line in lines if line][:1]
    return [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in said] or [f"nothing in {path}"]


def ended_early(name, proc, log):
    """Why a process of the run is gone: its status and its own error."""
    return f"{name} ended early (status {proc.poll()}): " + " | ".join(program_error(log))


class Failed(RuntimeError):
    """A run that could not go on; its text is what failed."""


def verdict(say, judged, failures):
    """The last line of a run: "PASS: judged" when `failures` is empty,
    otherwise "FAIL: " and the failures. Returns the matching exit status."""
    if failures:
        say("FAIL: " + "; ".join(failures))
        return 1
    say("PASS: " + judged)
    return 0


def reporter(path):
    """A function that prints a line and writes it to the file at path."""
    report = open(path, "w")

    def say(text):
        print(text, flush=True)
        report.write(text + "\n")
        report.flush()

    return say


def watch(net, loaders, seconds, stop_load=None):
    """Starts a watchdog that kills the load processes (the list as it is
    then) and every process of the network, and ends this program, unless
    the returned event is set within `seconds`. SIGTERM ends the program
    through its clean-up."""
    finished = threading.Event()

    def watchdog():
        if not finished.wait(seconds):
            if stop_load is not None:
                stop_load.set()
            for p in loaders:
                p.kill()
            for g in range(len(net.groups)):
                net.kill(g)
            print(f"FAIL: the run took longer than {seconds:.0f} s; the watchdog killed everything", flush=True)
            os._exit(3)

    threading.Thread(target=watchdog, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))
    return finished


def end_run(net, loaders, say, finished, stop_load=None):
    """Stops the load processes and every process of the network."""
    if stop_load is not None:
        stop_load.set()
    for p in loaders:
        p.join(timeout=10)
        if p.is_alive():
            p.kill()
    took = net.stop_all()
    say("stopped: " + ", ".join("killed" if s is None else f"{s:.1f} s" for s in took))
    finished.set()


def main():
    ap = network_arguments(__doc__, "build-fault", 200)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--no-faults", action="store_true")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    groups, out, data = prepare_run(ap, args, r"group\d+\.log|acks\d+\.txt")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rnd = random.Random(seed)
    say = reporter(os.path.join(out, "fault_run.txt"))
    ports = [args.http_base + i for i in range(SEALERS)]
    group_of = {n: g for g, nodes in enumerate(groups) for n in nodes}
    net = Network(args, groups, data, out)
    up = mp.Array("b", [0] * SEALERS, lock=False)
    stop_load = mp.Event()
    loaders = []
    begun = time.time()
    finished = watch(net, loaders, args.seconds + QUIET + 600, stop_load)
    say(f"fault run: {args.seconds:.0f} s at {args.rate:.0f} tx/s, groups {args.groups}, "
        f"{'no faults' if args.no_faults else 'faults'}, seed {seed}, program {args.program}")
    failures, judged = [], ""
    try:
        def mark(g, value):
            for n in groups[g]:
                if n < SEALERS:
                    up[n] = value

        start_groups(net, groups, data)
        hs = wait_sealing(net, ports)
        for g in range(len(groups)):
            mark(g, 1)
        say(f"sealing at heights {hs}")

        nproc = load_processes(args.rate)
        threads = load_threads(args.rate, nproc)
        for k in range(nproc):
            p = mp.Process(target=submitter, args=(k, threads, nproc * threads / args.rate, ports, up, stop_load,
                                                   os.path.join(out, f"acks{k}.txt")))
            p.start()
            loaders.append(p)
        start = time.time()

        # The schedule: a kill every 30-60 s; the one nearest the middle is the
        # full restart; none after the run's time less 30 s.
        events, t = [], 0.0
        while not args.no_faults:
            t += rnd.uniform(30, 60)
            if t > args.seconds - 30:
                break
            events.append([t, "kill", rnd.randrange(len(groups))])
        if events:
            middle = min(events, key=lambda e: abs(e[0] - args.seconds / 2))
            middle[1] = "restart"
        kills, results = [], []
        def check_alive():
            for gg in range(len(groups)):
                if not net.running(gg):
                    say(f"{net.ended(gg)}; started again")
                    net.start(gg)

        for n, (at, kind, g) in enumerate(events):
            time.sleep(max(0, start + at - time.time()))
            check_alive()
            hs = heights(ports, range(SEALERS))
            top = max(hs.values()) if hs else 0
            fault = time.time()
            if kind == "kill":
                mark(g, 0)
                net.kill(g)
                kills.append((fault, set(groups[g])))
                time.sleep(RESTART_DELAY)
                net.start(g)
                mark(g, 1)
                what = f"SIGKILL of nodes {groups[g]}"
            else:
                for gg in range(len(groups)):
                    mark(gg, 0)
                took = net.stop_all()
                time.sleep(RESTART_DELAY)
                for gg in range(len(groups)):
                    net.start(gg)
                    mark(gg, 1)
                what = "clean stop of all (" + ", ".join(
                    "killed after 30 s" if s is None else f"{s:.1f} s" for s in took) + ")"
            restarted = time.time()
            # Until every sealer stored a block above the top at the fault, or
            # the next event is due.
            due = start + events[n + 1][0] if n + 1 < len(events) else start + args.seconds + QUIET
            behind = list(range(SEALERS))
            while time.time() < due:
                hs = heights(ports, range(SEALERS))
                behind = [i for i in range(SEALERS) if hs.get(i, 0) <= top]
                if not behind:
                    break
                time.sleep(0.5)
            done = time.time()
            if behind:
                results.append(None)
                say(f"event {n + 1} at {at:.0f} s, {what}: sealers {behind} stored no block above "
                    f"{top} within {done - fault:.1f} s")
            else:
                results.append((done - fault, done - restarted))
                say(f"event {n + 1} at {at:.0f} s, {what}: every sealer above {top} after "
                    f"{done - fault:.1f} s from the fault, {done - restarted:.1f} s from the restart")

        time.sleep(max(0, start + args.seconds - time.time()))
        check_alive()
        stop_load.set()
        for p in loaders:
            p.join(timeout=60)
        elapsed = time.time() - start
        say(f"load ended; quiet minute")
        time.sleep(QUIET)

        acks, fails = [], 0
        for k in range(nproc):
            path = os.path.join(out, f"acks{k}.txt")
            if os.path.exists(path):
                for line in open(path):
                    parts = line.split()
                    if parts[0] == "ack":
                        acks.append((float(parts[1]), int(parts[2]), parts[3]))
                    else:
                        fails += 1
        # The tops at one moment: the chains grow while they are read one by one.
        snapshot = heights(ports, range(SEALERS))
        chains = {}
        for i in range(SEALERS):
            try:
                chains[i] = main_chain(ports[i])
            except CALL_ERRORS as e:
                say(f"node {i} could not be read: {e}")
        tops = {i: c[0] for i, c in chains.items()}
        disagree = []
        if len(chains) == SEALERS:
            for h in range(1, min(tops.values()) - 1):
                # Heights are slots: a slot without a block on every chain agrees.
                if len({chains[i][2].get(h) for i in chains}) != 1:
                    disagree.append(h)
        else:
            disagree = ["unread"]
        ref = max(chains, key=lambda i: (tops[i], -i)) if chains else None
        agreed, stored = set(), set()
        if ref is not None:
            _, blocks, chain = chains[ref]
            on_chain = set(chain.values())
            for hsh, (_, _, txs) in blocks.items():
                (agreed if hsh in on_chain else stored).update(txs)
        lost = [(t, node, h) for t, node, h in acks if h not in agreed]
        excused = [x for x in lost if any(k - KILL_WINDOW <= x[0] <= k and x[1] in nodes
                                          for k, nodes in kills)]
        sibling_only = [x for x in lost if x[2] in stored]
        longest = max((r[0] for r in results if r), default=0.0)
        longest_restart = max((r[1] for r in results if r), default=0.0)
        said = len(acks) / elapsed if elapsed > 0 else 0
        fatal = 0
        for g in range(len(groups)):
            with open(os.path.join(out, f"group{g}.log"), errors="replace") as f:
                fatal += sum(1 for line in f if (m := re.match(LOG_LEVEL, line)) and m.group(2) == "F")
        say(f"rate sustained: {said:.1f} tx/s acknowledged (asked {args.rate:.0f}, "
            f"{nproc * threads} connections), failed calls: {fails}")
        say(f"events: {len(results)}, without a new block on every sealer: {results.count(None)}; "
            f"longest from the fault {longest:.1f} s, from the restart {longest_restart:.1f} s "
            f"(target {TARGET_SECONDS:.0f} s)")
        # Compared below the lowest top only: a node left behind is told apart.
        highest = max(snapshot.values(), default=0)
        behind = {i: highest - snapshot.get(i, 0) for i in range(SEALERS)
                  if highest - snapshot.get(i, 0) > 2}
        say(f"tops before the read: {snapshot}, as read: {tops}; heights in disagreement below the top two: {len(disagree)}"
            + (f"; more than two heights behind the highest: {behind}" if behind else ""))
        for h in disagree[:5]:
            if h != "unread":
                say(f"  height {h}: " + ", ".join(
                    f"node {i} {chains[i][2][h][:10] if h in chains[i][2] else 'none on its chain'}"
                    for i in chains))
        say(f"acknowledged {len(acks)}, included in the agreed chain {len(acks) - len(lost)}, "
            f"lost {len(lost)}: {len(excused)} acknowledged within {KILL_WINDOW:.0f} s before a "
            f"SIGKILL of their node, {len(lost) - len(excused)} otherwise; "
            f"{len(sibling_only)} of the lost are in a stored block off the agreed chain")
        say(f"FATAL log lines: {fatal}")
        if results.count(None):
            failures.append(f"{results.count(None)} events without a new block on every sealer")
        if longest > TARGET_SECONDS:
            failures.append(f"an event took {longest:.1f} s, over {TARGET_SECONDS:.0f} s")
        if disagree:
            failures.append(f"chains disagree at {len(disagree)} heights below the top two")
        if behind:
            failures.append(f"RPC nodes more than two heights behind the highest: {behind}")
        if len(lost) != len(excused):
            failures.append(f"{len(lost) - len(excused)} acknowledged transactions lost outside the last "
                            f"{KILL_WINDOW:.0f} s before a kill")
        ok = not failures
        with open(os.path.join(out, "lost.txt"), "w") as f:
            for t, node, h in sorted(lost):
                f.write(f"{t - start:.3f} {node} {h}{' off-chain' if h in stored else ''}\n")
        with open(os.path.join(out, "summary.json"), "w") as f:
            json.dump({"seed": seed, "seconds": args.seconds, "rate": args.rate,
                       "events": [{"at": e[0], "kind": e[1], "nodes": groups[e[2]], "result": r}
                                  for e, r in zip(events, results)],
                       "tops": tops, "behind": behind, "disagree": disagree, "acknowledged": len(acks),
                       "lost": len(lost), "lostBeforeKill": len(excused), "failed": fails,
                       "fatal": fatal, "ok": ok}, f)
        judged = (f"{len(results)} events each within {TARGET_SECONDS:.0f} s (longest {longest:.1f} s), "
                  f"chains agree, no RPC node behind, no acknowledged transaction lost outside the last "
                  f"{KILL_WINDOW:.0f} s before a kill")
    except Failed as e:
        failures.append(str(e))
    except CALL_ERRORS as e:
        failures.append(f"the run broke off: {e!r}")
    finally:
        end_run(net, loaders, say, finished, stop_load)
    return verdict(say, judged, failures)


if __name__ == "__main__":
    sys.exit(main())
