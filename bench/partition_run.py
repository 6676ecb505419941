#!/usr/bin/env python3
"""Acknowledged transactions through a branch that loses, and one value sent
again and again, on the test network on LevelDB, by hand (not in CI).

    bench/partition_run.py partition [--runs 3] [--partition-seconds 75] [--burst 9000] [options]
    bench/partition_run.py resubmit [--resubmit-seconds 40] [--clients 4] [options]

Runs bench_soak_network (default build-release/bench/bench_soak_network) as
two processes, nodes 0,1 and nodes 2,3,4, inside a network namespace of its
own: started outside one, the script runs itself again under `unshare -n`
and brings lo up there, so the partition never touches the machine's own
interfaces. The two processes run as two users of their own (uids 23001 and
23002, no account needed) so that iptables can tell their packets apart by
owner.

partition  Per run, a new data root: once every sealer sealed, the two sides
           are cut apart (iptables, OUTPUT, by owner: a side's packets to the
           other side's ports, and its answers on connections the other side
           opened, which conntrack marks by their opener) for
           --partition-seconds; --burst submissions go to node 0 in the
           first seconds of the cut. After the time, the cut stays until the
           far side's head is ahead of node 0's (at most 30 s more), so that
           node 0's side loses; then it is lifted. At the first log line of
           blocks leaving the head chain in the process of nodes 0 and 1,
           both processes are SIGKILLed, then started again; after a quiet
           --quiet seconds the chains are read. Printed per run: the head
           indexes of the two sides at the heal, the acknowledged
           transactions missing from the final chain and the hashes the
           chain holds more than once (target 0 and 0).
resubmit   One new network; --clients threads send one and the same "data"
           to node 0 as fast as they go for --resubmit-seconds; then every
           malformed "data" of a table is sent once. After a quiet
           --quiet seconds: the hashes the chain holds more than once
           (target 0) and the malformed "data" that did not answer -32602
           (target none).

Loopback inside the namespace only; ports as bench/fault_run.py (below
32768). Everything is bounded in time (a watchdog per run) and every process
started is stopped at the end, also on an error; the namespace, with its
rules, ends with the script. The targets are judged in the closing line,
PASS or FAIL, with exit status 0 or 1 to match. Output in --out (default build-partition/):
partition_run.txt, summary.json, per run its data root and logs.

Needs Python 3.11 or later (standard library only), iptables and util-linux
(unshare), and root (for the namespace and the users).
"""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fault_run  # noqa: E402
from fault_run import CALL_ERRORS, HOST, SEALERS, heights, main_chain, rpc  # noqa: E402

USERS = (23001, 23002)
CHAIN = "PARTITION_RUN"
LEFT = re.compile(r"left the (head )?chain")
# Bytes stand for themselves inside the JSON string: b"\xff\xfe" is not UTF-8.
MALFORMED = ["zz", "g1", True, None, "", "0x", "abc", "hello", "0x" + "a" * 130, "1" * 900000,
             "\udcff\udcfe", b"\xff\xfe", b"ab\xc3", 12, " 12", "12 ", "-1", "0xg0", ["ab"], {"x": "ab"}]


def in_namespace():
    if os.environ.get("PARTITION_RUN_NS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    if os.geteuid() != 0:
        raise SystemExit("needs root: a network namespace and two users of its own")
    env = {**os.environ, "PARTITION_RUN_NS": "1"}
    os.execvpe("unshare", ["unshare", "-n", sys.executable, *sys.argv], env)


def iptables(*rule):
    subprocess.run(["iptables", *rule], check=True)


class Cut:
    """The partition's rules, in a chain of their own in the namespace."""

    def __init__(self, sides):
        self.sides = sides  # per side its ports (TCP and UDP are the same numbers)
        subprocess.run(["iptables", "-F", CHAIN], stderr=subprocess.DEVNULL)
        subprocess.run(["iptables", "-N", CHAIN], stderr=subprocess.DEVNULL)
        subprocess.run(["iptables", "-D", "OUTPUT", "-j", CHAIN], stderr=subprocess.DEVNULL)
        iptables("-I", "OUTPUT", "-j", CHAIN)
        self.marks()

    def marks(self):
        for side, uid in enumerate(USERS):
            iptables("-A", CHAIN, "-m", "conntrack", "--ctstate", "NEW", "-m", "owner", "--uid-owner",
                     str(uid), "-j", "CONNMARK", "--set-mark", str(side + 1))

    def cut(self):
        for side, uid in enumerate(USERS):
            other = ",".join(map(str, self.sides[1 - side]))
            for proto in ("tcp", "udp"):
                iptables("-A", CHAIN, "-m", "owner", "--uid-owner", str(uid), "-p", proto, "-m",
                         "multiport", "--dports", other, "-j", "DROP")
            iptables("-A", CHAIN, "-m", "owner", "--uid-owner", str(uid), "-m", "connmark", "--mark",
                     str(2 - side), "-j", "DROP")

    def heal(self):
        iptables("-F", CHAIN)
        self.marks()


class Network(fault_run.Network):
    """fault_run's processes, each group as its own user."""

    def start(self, g):
        log = open(os.path.join(self.out, f"group{g}.log"), "ab")
        cmd = [self.args.program, "--data", self.data, "--tcp-base", str(self.args.tcp_base),
               "--http-base", str(self.args.http_base), "--nodes", ",".join(map(str, self.groups[g]))]
        uid = USERS[g]

        def become():
            os.umask(0)
            os.setgid(uid)
            os.setuid(uid)

        self.procs[g] = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=log, preexec_fn=become)
        log.close()


def send(port, data, timeout=10):
    """One oru_sendTransaction; (hash, None) or (None, error object). Data
    given as bytes goes into the JSON string as those very bytes."""
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        if isinstance(data, bytes):
            body = b'{"jsonrpc":"2.0","method":"oru_sendTransaction","params":{"data":"' + data + b'"},"id":1}'
        else:
            body = json.dumps({"jsonrpc": "2.0", "method": "oru_sendTransaction", "params": {"data": data},
                               "id": 1}).encode()
        conn.request("POST", "/", body, {"Content-Type": "application/json"})
        answer = json.loads(conn.getresponse().read())
        return answer.get("result"), answer.get("error")
    finally:
        conn.close()


def burst(port, count, threads=16):
    """count submissions of distinct data to one node; the hashes acknowledged."""
    acks, lock, next_n = [], threading.Lock(), iter(range(count))
    run = os.getpid()

    def worker():
        conn = None
        while True:
            with lock:
                n = next(next_n, None)
            if n is None:
                return
            try:
                conn = conn or http.client.HTTPConnection(HOST, port, timeout=10)
                h = rpc(conn, "oru_sendTransaction", {"data": f"{run:08x}{n:056x}"})
                with lock:
                    acks.append(h)
            except CALL_ERRORS:
                conn = None

    pool = [threading.Thread(target=worker, daemon=True) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(timeout=300)
    return acks


def head_index(port):
    top = int(fault_run.call_once(port, "oru_syncing", [])["currentBlockHeight"])
    blocks = fault_run.call_once(port, "oru_getBlocksByHeight", [top]) or []
    return max((b["header"]["index"] for b in blocks), default=0)


def chain_counts(port):
    """The final chain of a node: per transaction hash the times it holds it."""
    _, blocks, chain = main_chain(port)
    held = {}
    for h in chain.values():
        for t in blocks[h][2]:
            held[t] = held.get(t, 0) + 1
    return held


def wait_sealing(ports, limit=180):
    end = time.time() + limit
    while time.time() < end:
        hs = heights(ports, range(SEALERS))
        if len(hs) == SEALERS and min(hs.values()) >= 2:
            return hs
        time.sleep(1)
    raise SystemExit("the network did not seal within the time")


def wait_log(paths, pattern, limit):
    """The first path whose log shows the pattern (only lines written from now)."""
    files = [open(p, errors="replace") for p in paths]
    for f in files:
        f.seek(0, os.SEEK_END)
    end = time.time() + limit
    try:
        while time.time() < end:
            for i, f in enumerate(files):
                for line in f:
                    if pattern.search(line):
                        return i, line.strip()
            time.sleep(0.005)
        return None, None
    finally:
        for f in files:
            f.close()


def fresh(run_out):
    """The directory of one run, emptied of an earlier run's data root and
    logs: a data root left there would be reopened, its chain and journals
    with it, and the logs would hold the earlier lines."""
    os.makedirs(run_out, exist_ok=True)
    data = os.path.join(run_out, "data")
    if os.path.exists(os.path.join(data, "network.json")):
        shutil.rmtree(data)
    for name in os.listdir(run_out):
        if re.fullmatch(r"group\d+\.log", name):
            os.remove(os.path.join(run_out, name))
    return run_out


def start(net, groups, data):
    """fault_run's start, with the data root opened to both users: the first
    process writes every node's key, readable by its own user only."""
    net.start(0)
    limit = time.time() + 30
    while not os.path.exists(os.path.join(data, "network.json")):
        if time.time() > limit or not net.running(0):
            raise SystemExit("the first process did not make the data root")
        time.sleep(0.1)
    time.sleep(0.5)
    for root, dirs, files in os.walk(data):
        for name in dirs + files:
            os.chmod(os.path.join(root, name), 0o777 if name in dirs else 0o666)
    os.chmod(data, 0o777)
    for g in range(1, len(groups)):
        net.start(g)


def partition_run(args, say, out, n):
    run_out = fresh(os.path.join(out, f"run{n}"))
    os.chmod(run_out, 0o777)
    data = os.path.join(run_out, "data")
    groups = [[0, 1], [2, 3, 4]]
    ports = [args.http_base + i for i in range(SEALERS)]
    sides = [[args.tcp_base + i for i in g] for g in groups]
    net = Network(args, groups, data, run_out)
    cut = Cut(sides)
    finished = fault_run.watch(net, [], args.partition_seconds + 600)
    try:
        start(net, groups, data)
        wait_sealing(ports)
        cut.cut()
        cut_at = time.time()
        acks = burst(ports[0], args.burst)
        say(f"run {n}: cut at height {heights(ports, [0])}, {len(acks)} of {args.burst} acknowledged by "
            f"node 0 in {time.time() - cut_at:.1f} s")
        time.sleep(max(0, cut_at + args.partition_seconds - time.time()))
        ahead_end = time.time() + 30
        while time.time() < ahead_end:
            try:
                if head_index(ports[2]) > head_index(ports[0]):
                    break
            except CALL_ERRORS:
                pass
            time.sleep(0.2)
        a, b = head_index(ports[0]), head_index(ports[2])
        # Node 0's side: the kill comes as its head leaves its own chain.
        logs = [os.path.join(run_out, "group0.log")]
        watcher = {}
        t = threading.Thread(target=lambda: watcher.update(
            zip(("side", "line"), wait_log(logs, LEFT, 60))), daemon=True)
        t.start()
        time.sleep(0.05)
        cut.heal()
        t.join()
        for g in range(len(groups)):
            net.kill(g)
        if watcher.get("side") is None:
            say(f"run {n}: healed after {time.time() - cut_at:.0f} s (head indexes {a} and {b}): "
                f"no block left a head chain within 60 s")
        else:
            say(f"run {n}: healed after {time.time() - cut_at:.0f} s (head indexes {a} and {b}); "
                f"SIGKILL of both at: {watcher['line'][-160:]}")
        time.sleep(2)
        for g in range(len(groups)):
            net.start(g)
        wait_sealing(ports)
        time.sleep(args.quiet)
        held = chain_counts(ports[2])
        missing = [h for h in acks if h not in held]
        twice = [h for h, c in held.items() if c > 1]
        say(f"run {n}: node 0's branch at index {a}, the other at {b}; acknowledged {len(acks)}, "
            f"missing from the final chain {len(missing)}, hashes held twice {len(twice)}")
        return {"acknowledged": len(acks), "missing": len(missing), "twice": len(twice),
                "indexes": [a, b], "killedAt": watcher.get("line")}
    finally:
        fault_run.end_run(net, [], say, finished)
        cut.heal()


def resubmit_run(args, say, out):
    run_out = fresh(os.path.join(out, "resubmit"))
    os.chmod(run_out, 0o777)
    data = os.path.join(run_out, "data")
    groups = [[0, 1], [2, 3, 4]]
    ports = [args.http_base + i for i in range(SEALERS)]
    net = Network(args, groups, data, run_out)
    finished = fault_run.watch(net, [], args.resubmit_seconds + 600)
    try:
        start(net, groups, data)
        wait_sealing(ports)
        stop, lock, answers = threading.Event(), threading.Lock(), {}
        value = "c0ffee" * 10

        def client():
            conn = None
            while not stop.is_set():
                try:
                    conn = conn or http.client.HTTPConnection(HOST, ports[0], timeout=10)
                    h = rpc(conn, "oru_sendTransaction", {"data": value})
                    with lock:
                        answers[h] = answers.get(h, 0) + 1
                except CALL_ERRORS:
                    conn = None

        pool = [threading.Thread(target=client, daemon=True) for _ in range(args.clients)]
        for t in pool:
            t.start()
        time.sleep(args.resubmit_seconds)
        stop.set()
        for t in pool:
            t.join(timeout=15)
        wrong, messages = [], {}
        for data_value in MALFORMED:
            result, error = send(ports[0], data_value)
            if not error or str(error.get("code")) != "-32602":
                wrong.append((repr(data_value)[:40], result, error))
            else:
                messages.setdefault(error.get("message"), []).append(repr(data_value)[:12])
        time.sleep(args.quiet)
        held = chain_counts(ports[0])
        twice = [h for h, c in held.items() if c > 1]
        calls = sum(answers.values())
        sealed = sum(1 for h in answers if h in held)
        say(f"resubmit: {calls} calls by {args.clients} clients in {args.resubmit_seconds:.0f} s, "
            f"{len(answers)} distinct hashes answered, {sealed} of them on the final chain, "
            f"hashes held twice {len(twice)}")
        say(f"malformed data: {len(MALFORMED)} sent, not answered -32602: {len(wrong)} {wrong[:3]}")
        for message, values in messages.items():
            say(f"  -32602 {message!r}: {', '.join(values)}")
        return {"calls": calls, "hashes": len(answers), "sealed": sealed, "twice": len(twice),
                "malformed": len(MALFORMED), "malformedWrong": len(wrong)}
    finally:
        fault_run.end_run(net, [], say, finished)


def main():
    ap = fault_run.network_arguments(__doc__, "build-partition", 1)
    ap.add_argument("mode", choices=["partition", "resubmit"])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--partition-seconds", type=float, default=75)
    ap.add_argument("--burst", type=int, default=9000)
    ap.add_argument("--resubmit-seconds", type=float, default=40)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--quiet", type=float, default=40)
    args = ap.parse_args()
    args.groups = "0,1 2,3,4"
    _, out, _ = fault_run.prepare_run(ap, args, r"partition_run\.txt|summary\.json")
    in_namespace()
    os.chmod(out, 0o777)
    say = fault_run.reporter(os.path.join(out, "partition_run.txt"))
    say(f"{args.mode}: load {os.getloadavg()[0]:.2f}, program {args.program}")
    if args.mode == "partition":
        results = [partition_run(args, say, out, n + 1) for n in range(args.runs)]
        failures = [f"run {n + 1}: {r['missing']} acknowledged missing, {r['twice']} held twice"
                    for n, r in enumerate(results) if r["missing"] or r["twice"]]
        judged = f"{len(results)} runs: no acknowledged transaction missing, none held twice"
    else:
        results = [resubmit_run(args, say, out)]
        failures = [f"{results[0]['twice']} hashes held twice, {results[0]['malformedWrong']} malformed data "
                    f"answered otherwise than -32602"] if results[0]["twice"] or results[0]["malformedWrong"] else []
        judged = "no hash held twice, every malformed data answered -32602"
    ok = not failures
    say(f"load at the end {os.getloadavg()[0]:.2f}")
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump({"mode": args.mode, "results": results, "ok": ok}, f)
    return fault_run.verdict(say, judged, failures)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(4))
    sys.exit(main())
