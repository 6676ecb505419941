#!/usr/bin/env python3
"""Damage to node 0's transaction journal, and what a restart reads back, on
the test network on LevelDB, by hand (not in CI).

    bench/journal_damage_run.py [--program PATH] [--count 600] [--tcp-base PORT]
                                [--http-base PORT] [--out DIR]

Makes a new network with bench_soak_network (default
build-release/bench/bench_soak_network), one process of all five nodes run
as a user of its own (uid 23001), inside a network namespace of its own
(the script runs itself again under `unshare -n`). Before the genesis time,
while nothing is sealed, --count transactions go to node 0 in --segments
parts, the process SIGKILLed after each and started again (a start begins
a new journal file): node 0's journal holds them all, unsealed, in that
many files. Then, per case, from a copy of that data root: the middle file
damaged as the case says, the process started again, and once node 0 has
read its journal, the process SIGKILLed. Printed per case: the transactions
read back (the journal's own line), the intact records the damage left in
all the files, and the journal's WARNING and ERROR lines about a file; for
the unreadable file, whether it is still there afterwards and whether a
start after it is made readable again reads every record back. Target:
every intact record read back, one line per damaged file, the unreadable
file kept and read once readable; judged in the closing line, PASS or FAIL,
with exit status 0 or 1 to match.

Cases: none; a byte of a record in the middle flipped; the length of a
record in the middle made huge; the first record's length zero; the file
cut inside its last record; 300 bytes of garbage appended; the file made
unreadable to the node's user (mode 000).

Loopback inside the namespace only, ports below 32768. Bounded in time; the
process is killed at the end of every case, also on an error. Output in
--out (default build-journal-damage/): journal_damage.txt, summary.json,
the data roots and logs. Needs Python 3.11 or later and root.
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
from fault_run import CALL_ERRORS, HOST, rpc  # noqa: E402
from partition_run import in_namespace  # noqa: E402

USER = 23001
MARKER = bytes([0xA7, 0x1E, 0x5C, 0x3D])
READ_BACK = re.compile(r"Transaction journal: (\d+) acknowledged transactions back in the pool, (\d+) already "
                       r"sealed, (\d+) with a bad seal")
ABOUT_FILE = re.compile(r"Transaction journal segment .*")


def as_user():
    os.umask(0o022)
    os.setgid(USER)
    os.setuid(USER)


def start(args, data, log_path):
    log = open(log_path, "ab")
    cmd = [args.program, "--data", data, "--tcp-base", str(args.tcp_base), "--http-base", str(args.http_base)]
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=log, preexec_fn=as_user)
    log.close()
    return proc


def kill(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def submit(port, numbers, threads=8):
    """Sends the data numbered so to the node; the hashes acknowledged."""
    acks, lock, numbers = [], threading.Lock(), iter(numbers)

    def worker():
        conn = None
        while True:
            with lock:
                n = next(numbers, None)
            if n is None:
                return
            try:
                conn = conn or http.client.HTTPConnection(HOST, port, timeout=10)
                h = rpc(conn, "oru_sendTransaction", {"data": f"{n:064x}"})
                with lock:
                    acks.append(h)
            except CALL_ERRORS:
                conn = None

    pool = [threading.Thread(target=worker, daemon=True) for _ in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(timeout=60)
    return acks


def layout(raw, at):
    """Bytes before a record's length field: the marker's 4, or none in files
    written before the marker existed."""
    return 4 if raw[at:at + 4] == MARKER else 0


def journal_files(data):
    """(path, offsets of its records, header bytes before each length) of each
    of node 0's journal files that holds records, in the order written."""
    journal = [os.path.join(r, f) for r, _, fs in os.walk(os.path.join(data, "node0")) for f in fs
               if r.endswith("journal") and f.endswith(".log")]
    found = []
    for path in sorted(journal):
        raw = open(path, "rb").read()
        lead = layout(raw, 0)
        offsets, at = [], 0
        while at + lead + 8 <= len(raw):
            offsets.append(at)
            at += lead + 8 + int.from_bytes(raw[at + lead:at + lead + 4], "little")
        if offsets:
            found.append((path, offsets, lead))
    if not found:
        raise SystemExit("node 0's journal holds no records")
    return found


def wait_rpc(port, limit=60):
    end = time.time() + limit
    while time.time() < end:
        try:
            fault_run.call_once(port, "oru_syncing", [], timeout=1)
            return
        except CALL_ERRORS:
            time.sleep(0.1)


def read_back(args, data, log_path):
    """Starts the process on the data root and SIGKILLs it once node 0 has
    read its journal; (transactions read back, the lines about a file)."""
    proc = start(args, data, log_path)
    try:
        # Until node 0 said what it read back, or that it could not.
        end = time.time() + 40
        while time.time() < end and proc.poll() is None:
            time.sleep(0.2)
            text = open(log_path, errors="replace").read()
            if READ_BACK.search(text) or "cannot be read" in text:
                break
        time.sleep(0.5)
    finally:
        kill(proc)
    text = open(log_path, errors="replace").read()
    found = READ_BACK.search(text)
    # Read back: pooled again, or found sealed already by the blocks of the
    # slots since the genesis time.
    return (sum(int(g) for g in found.groups()) if found else 0), ABOUT_FILE.findall(text)


def damage(case, path, offsets, lead):
    """Damages the file; returns the records the damage leaves intact."""
    raw = bytearray(open(path, "rb").read())
    n, middle = len(offsets), offsets[len(offsets) // 2]
    if case == "none":
        return n
    if case == "byte flipped":
        raw[middle + lead + 40] ^= 0x40
    elif case == "length huge":
        raw[middle + lead + 3] = 0x7F
    elif case == "length zero":
        raw[offsets[0] + lead:offsets[0] + lead + 4] = b"\0\0\0\0"
    elif case == "segment cut":
        del raw[offsets[-1] + 30:]
    elif case == "garbage appended":
        raw += b"\x5a" * 300
        n += 1
    elif case == "unreadable":
        os.chmod(path, 0)
        return 0
    open(path, "wb").write(bytes(raw))
    return n - 1


def main():
    ap = fault_run.network_arguments(__doc__, "build-journal-damage", 1)
    ap.add_argument("--count", type=int, default=600)
    ap.add_argument("--segments", type=int, default=3)
    args = ap.parse_args()
    # The logs too: the read-back line is looked for in the whole of each.
    _, out, _ = fault_run.prepare_run(ap, args, r"journal_damage\.txt|summary\.json|.*\.log")
    in_namespace()
    # The node's user makes the data roots in it.
    os.chmod(out, 0o777)
    say = fault_run.reporter(os.path.join(out, "journal_damage.txt"))
    say(f"journal damage: {args.count} transactions, load {os.getloadavg()[0]:.2f}, program {args.program}")
    pristine = os.path.join(out, "pristine")
    shutil.rmtree(pristine, ignore_errors=True)
    os.makedirs(pristine)
    os.chown(pristine, USER, USER)
    acks = []
    for part in range(args.segments):
        proc = start(args, pristine, os.path.join(out, "first.log"))
        try:
            wait_rpc(args.http_base)
            share = args.count // args.segments + (1 if part < args.count % args.segments else 0)
            acks += submit(args.http_base, range(len(acks), len(acks) + share))
        finally:
            kill(proc)
    files = journal_files(pristine)
    say(f"{len(acks)} acknowledged by node 0 before the genesis time in {args.segments} starts, each ended "
        f"by SIGKILL: {len(files)} journal files of {', '.join(str(len(f[1])) for f in files)} records")
    results = []
    for case in ["none", "byte flipped", "length huge", "length zero", "segment cut", "garbage appended",
                 "unreadable"]:
        data = os.path.join(out, "case-" + case.replace(" ", "-"))
        shutil.rmtree(data, ignore_errors=True)
        shutil.copytree(pristine, data, symlinks=True)
        for root, dirs, names in os.walk(data):
            for name in dirs + names:
                os.chown(os.path.join(root, name), USER, USER)
        os.chown(data, USER, USER)
        files = journal_files(data)
        path, offsets, lead = files[len(files) // 2]
        others = sum(len(f[1]) for f in files) - len(offsets)
        intact = others + damage(case, path, offsets, lead)
        got, lines = read_back(args, data, os.path.join(out, f"case-{case.replace(' ', '-')}.log"))
        kept = os.path.exists(path)
        result = {"case": case, "records": others + len(offsets), "intact": intact, "readBack": got,
                  "lines": len(lines), "fileKept": kept}
        text = (f"{case}: {others + len(offsets)} records in {len(files)} files, {intact} left intact, "
                f"{got} read back; {len(lines)} line(s) about a file" + (f": {lines[0][:200]}" if lines else "")
                + ("" if kept else "; the file is gone"))
        if case == "unreadable" and kept:
            # Made readable again, it is read at the next start.
            os.chmod(path, 0o644)
            again, _ = read_back(args, data, os.path.join(out, "case-unreadable-again.log"))
            result["readBackOnceReadable"] = again
            text += f"; made readable again, {again} read back"
        say(text)
        results.append(result)
    failures = [f"{r['case']}: {r['readBack']} read back of {r['intact']} intact, {r['lines']} line(s) about "
                f"the file{'' if r['fileKept'] else ', the file gone'}"
                for r in results
                if not (r["readBack"] >= r["intact"] and r["fileKept"]
                        and r["lines"] == (0 if r["case"] == "none" else 1)
                        and r.get("readBackOnceReadable", r["records"]) >= r["records"])]
    ok = not failures
    say(f"load at the end {os.getloadavg()[0]:.2f}")
    with open(os.path.join(out, "summary.json"), "w") as f:
        json.dump({"acknowledged": len(acks), "cases": results, "ok": ok}, f)
    return fault_run.verdict(say, f"{len(results)} cases: every intact record read back, one line per "
                                  f"damaged file, the unreadable file kept and read once readable", failures)


if __name__ == "__main__":
    sys.exit(main())
