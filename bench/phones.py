#!/usr/bin/env python3
"""Many phones on one machine: N testbed phones install the demo pack at once.

    bench/phones.py --testbed T --upgrader U --envtool E --rompack R --work DIR [--counts 1,10,50,100]

For each N, N `testbed run` processes start together, each with a phone of its
own that installs the demo pack (examples/demo) in shared-memory mode, as
`./run demo` does. Every phone's pack carries its own stamp (the last bytes of
the application image) and its phone its own boot environment entry, so that
a phone that sees another's segment, flash, boot environment or messages shows
it in its report. Each report is checked against what that phone alone must
show: its own flash contents, the same flash counters, IPC records, semaphores
and segments as a phone that ran alone (the run with N = 1, else one made
first), a reboot, no testbed error.

Measured per N: phones per minute (N over the wall time from the first start
to the last end), memory per phone (the peak of the proportional set size,
PSS, summed over every process of every testbed at once, divided by N; the
largest peak RSS (VmHWM) of one testbed process; and the
peak of what the phones' tmpfs mounts hold, which PSS does not see where no
process maps it), and the phones that failed or saw another's state.

Prints, one per line on standard output, `row|FIGURE|MEASURED|GOAL|VERDICT`
and `note|TEXT` for bench/bench.sh; progress on standard error. Exit status: 0
the figures were made (whether or not the goal holds), 2 they could not be.
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time

GOAL_PHONES = 100
GOAL_GIB = 24
STAMP_LEN = 32
# Partitions the demo pack writes, with the payload file of each.
PAYLOADS = {"mtd1": "kernel.img", "mtd6": "app.img"}
COUNTERS = ("size", "start", "erases", "erase_requests", "writes", "bytes_written",
            "writes_over_unerased", "bytes_corrupted")


def say(msg):
    print("phones: " + msg, file=sys.stderr, flush=True)


def stamp(i):
    return ("bench phone %04d" % i).encode().ljust(STAMP_LEN, b".")


def make_packs(args, count):
    """One demo pack per phone, the last STAMP_LEN bytes of app.img its stamp."""
    demo = args.demo
    packs = os.path.join(args.work, "packs")
    os.makedirs(packs, exist_ok=True)
    with open(os.path.join(demo, "app.img"), "rb") as f:
        app = f.read()
    with open(os.path.join(demo, "kernel.img"), "rb") as f:
        kernel = f.read()
    if len(app) < STAMP_LEN:
        raise SystemExit("phones: the demo's app.img is shorter than the stamp")
    payloads = []
    for i in range(count):
        d = os.path.join(packs, "%04d" % i)
        os.makedirs(d, exist_ok=True)
        for name in ("demo.toml", "kernel.img", "config_modify.ini"):
            shutil.copyfile(os.path.join(demo, name), os.path.join(d, name))
        mine = app[:-STAMP_LEN] + stamp(i)
        with open(os.path.join(d, "app.img"), "wb") as f:
            f.write(mine)
        subprocess.run([args.rompack, "build", os.path.join(d, "demo.toml"), "-o",
                        os.path.join(d, "demo.rom")], check=True, stdout=subprocess.DEVNULL)
        payloads.append({"mtd1": kernel, "mtd6": mine})
    return payloads


def write_scenario(args, i, run_dir):
    pack = os.path.join(args.work, "packs", "%04d" % i, "demo.rom")
    scenario = {
        "name": "phone-%04d" % i,
        "time_limit_s": args.time_limit,
        "device": {"env": {"BENCH_PHONE": str(i)}},
        "runs": [{"mode": "shm", "pack": pack, "state": 0}],
    }
    path = os.path.join(run_dir, "phone-%04d.json" % i)
    with open(path, "w") as f:
        json.dump(scenario, f)
    return path


def tree(pid):
    """The PID and every descendant of it."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for tid in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, tid)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return out


def hwm_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def task_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def tmpfs_kib(pids, host_dev):
    """What the phone's tmpfs mounts hold, seen from the first process of pids in the phone's root."""
    for pid in pids:
        root = "/proc/%d/root" % pid
        try:
            if os.stat(root + "/").st_dev == host_dev:
                continue
            used, seen = 0, set()
            with open("/proc/%d/mountinfo" % pid) as f:
                for line in f:
                    fields = line.split()
                    fstype = fields[fields.index("-") + 1]
                    if fstype != "tmpfs" or fields[2] in seen:
                        continue
                    seen.add(fields[2])
                    st = os.statvfs(root + fields[4])
                    used += (st.f_blocks - st.f_bfree) * st.f_frsize
            return used // 1024
        except (OSError, ValueError, IndexError):
            continue
    return 0


class Sampler(threading.Thread):
    """Every interval: PSS summed over all testbed trees, and what their phones' tmpfs mounts hold."""

    def __init__(self, pids, interval):
        super().__init__(daemon=True)
        self.pids = pids
        self.interval = interval
        self.stop = threading.Event()
        self.peak_pss = 0
        self.peak_tmpfs = 0
        self.peak_tasks = 0
        self.peak_hwm = 0
        self.host_dev = os.stat("/").st_dev

    def run(self):
        while not self.stop.is_set():
            pss = tmpfs = tasks = 0
            for pid in list(self.pids):
                procs = tree(pid)
                pss += sum(pss_kib(p) for p in procs)
                tmpfs += tmpfs_kib(procs, self.host_dev)
                tasks += sum(task_count(p) for p in procs)
                self.peak_hwm = max([self.peak_hwm] + [hwm_kib(p) for p in procs])
            self.peak_pss = max(self.peak_pss, pss)
            self.peak_tmpfs = max(self.peak_tmpfs, tmpfs)
            self.peak_tasks = max(self.peak_tasks, tasks)
            self.stop.wait(self.interval)


def launch(args, n, round_dir):
    """Starts n testbeds at once; returns per phone (status, wall end)."""
    scenarios = [write_scenario(args, i, round_dir) for i in range(n)]
    procs = {}
    live = set()
    sampler = Sampler(live, args.interval)
    t0 = time.monotonic()
    for i, sc in enumerate(scenarios):
        out = os.path.join(round_dir, "phone-%04d" % i)
        log = open(os.path.join(round_dir, "phone-%04d.out" % i), "w")
        cmd = [args.testbed, "run", sc, "--out", out, "--upgrader", args.upgrader]
        if args.envtool:
            cmd += ["--envtool", args.envtool]
        p = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        procs[p.pid] = i
        live.add(p.pid)
    started = time.monotonic() - t0
    sampler.start()
    results = {}
    while procs:
        pid, status = os.waitpid(-1, 0)
        if pid not in procs:
            continue
        i = procs.pop(pid)
        live.discard(pid)
        results[i] = (status, time.monotonic() - t0)
    wall = time.monotonic() - t0
    sampler.stop.set()
    sampler.join()
    return results, wall, started, sampler


def flash_sha(payload, size):
    return hashlib.sha256(payload + b"\xff" * (size - len(payload))).hexdigest()


def ipc_by_receiver(report):
    """Per receiver, its records in the order it got them (times left out)."""
    by = {}
    for r in report.get("ipc") or []:
        by.setdefault(str(r.get("to")), []).append(
            [r.get(k) for k in ("code", "sender", "p1", "p2", "len", "bytes", "payload")])
    return by


def check(i, status, report, payloads, ref):
    """What is wrong with phone i's report: a list of reasons (empty: all its own)."""
    bad = []
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        bad.append("testbed ended with %s" % (
            "status %d" % os.WEXITSTATUS(status) if os.WIFEXITED(status)
            else "signal %d" % os.WTERMSIG(status)))
    if report is None:
        return bad + ["no report"]
    if report.get("errors"):
        bad.append("testbed errors: %s" % "; ".join(map(str, report["errors"]))[:300])
    if report.get("timed_out"):
        bad.append("timed out")
    if not report.get("rebooted"):
        bad.append("did not reboot")
    flash = report.get("flash") or {}
    for part, payload in payloads.items():
        f = flash.get(part) or {}
        if f.get("sha256") != flash_sha(payload, f.get("size", 0)):
            bad.append("%s does not hold this phone's pack" % part)
    env = report.get("env") or {}
    if env.get("BENCH_PHONE") != str(i):
        bad.append("boot environment names phone %r" % env.get("BENCH_PHONE"))
    if ref is None:
        return bad
    for part, f in (ref.get("flash") or {}).items():
        mine = flash.get(part) or {}
        for k in COUNTERS:
            if mine.get(k) != f.get(k):
                bad.append("%s %s %r, alone %r" % (part, k, mine.get(k), f.get(k)))
        if part not in payloads and part != "mtd3" and mine.get("sha256") != f.get("sha256"):
            bad.append("%s contents differ from a phone alone" % part)
    if ipc_by_receiver(report) != ipc_by_receiver(ref):
        bad.append("IPC records differ from a phone alone (%d records, alone %d)" % (
            len(report.get("ipc") or []), len(ref.get("ipc") or [])))
    for key in ("semaphores", "shm", "files", "reboot_commands"):
        if report.get(key) != ref.get(key):
            bad.append("%s %s, alone %s" % (key, json.dumps(report.get(key)),
                                            json.dumps(ref.get(key))))
    if len(report.get("log") or []) != len(ref.get("log") or []):
        bad.append("%d log lines, alone %d" % (len(report.get("log") or []),
                                               len(ref.get("log") or [])))
    return bad


def read_report(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--testbed", required=True)
    ap.add_argument("--upgrader", required=True)
    ap.add_argument("--envtool")
    ap.add_argument("--rompack", required=True)
    ap.add_argument("--demo", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                    "..", "examples", "demo"))
    ap.add_argument("--work", required=True)
    ap.add_argument("--counts", default=os.environ.get("UPG_PHONES", "1,10,50,100"),
                    help="phone counts, comma-separated (default 1,10,50,100, or $UPG_PHONES)")
    ap.add_argument("--time-limit", type=int, default=600, help="per phone, seconds")
    ap.add_argument("--interval", type=float, default=1.0, help="memory sampling, seconds")
    args = ap.parse_args()
    try:
        counts = [int(c) for c in args.counts.replace(" ", ",").split(",") if c]
    except ValueError:
        ap.error("--counts takes numbers, e.g. 1,10,50,100")
    if not counts or min(counts) < 1:
        ap.error("--counts takes numbers of at least 1")
    for tool in (args.testbed, args.upgrader, args.rompack):
        if not os.access(tool, os.X_OK):
            print("phones: %s is missing; build it first" % tool, file=sys.stderr)
            return 2
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    say("building %d stamped demo packs" % max(counts))
    payloads = make_packs(args, max(counts))
    cpus = len(os.sched_getaffinity(0))

    ref = None
    if counts[0] != 1:
        # The phone alone that the others are compared with.
        alone = os.path.join(args.work, "alone")
        os.makedirs(alone)
        say("1 phone alone, to compare with")
        results, _, _, _ = launch(args, 1, alone)
        report = read_report(os.path.join(alone, "phone-0000", "report.json"))
        if report is not None and not check(0, results[0][0], report, payloads[0], None):
            ref = report
    for n in counts:
        round_dir = os.path.join(args.work, "n%d" % n)
        os.makedirs(round_dir)
        say("%d phone%s at once" % (n, "" if n == 1 else "s"))
        results, wall, started, sampler = launch(args, n, round_dir)
        failed = {}
        reports = {}
        for i in range(n):
            reports[i] = read_report(os.path.join(round_dir, "phone-%04d" % i, "report.json"))
        if ref is None and reports.get(0) is not None:
            bad0 = check(0, results[0][0], reports[0], payloads[0], None)
            if not bad0:
                ref = reports[0]
        for i in range(n):
            bad = check(i, results[i][0], reports[i], payloads[i], ref)
            if bad:
                failed[i] = bad
        for i in sorted(failed)[:5]:
            say("phone %d (%s): %s" % (i, os.path.join(round_dir, "phone-%04d.out" % i),
                                      "; ".join(failed[i])))
        per_min = n / wall * 60
        pss = sampler.peak_pss / n / 1024
        tmpfs = sampler.peak_tmpfs / n / 1024
        maxrss = sampler.peak_hwm / 1024
        total_gib = (pss + tmpfs) * GOAL_PHONES / 1024
        ok = not failed and ref is not None
        verdict = "holds" if ok and total_gib <= GOAL_GIB else "misses"
        if n < GOAL_PHONES and verdict == "holds":
            verdict = "holds (%d of %d)" % (n, GOAL_PHONES)
        measured = ("%d of %d phones installed, %d failed or saw another's state; "
                    "%.1f phones/min (%.1f s wall, started in %.1f s); "
                    "per phone PSS %.1f MiB, tmpfs %.1f MiB; "
                    "largest peak RSS of one testbed process %.1f MiB; at most %d threads at once (%.1f a phone)" % (
                        n - len(failed), n, len(failed), per_min, wall, started,
                        pss, tmpfs, maxrss, sampler.peak_tasks, sampler.peak_tasks / n))
        figure = "Phones at once: %d (%d CPUs)" % (n, cpus)
        print("row|%s|%s|%d at once on 2 cores, 24 GiB: none failing, none seeing another's state|%s"
              % (figure, measured, GOAL_PHONES, verdict), flush=True)
        if verdict == "misses":
            why = ["phone %d: %s" % (i, "; ".join(failed[i])) for i in sorted(failed)[:3]]
            if total_gib > GOAL_GIB:
                why.append("%.1f GiB for %d phones" % (total_gib, GOAL_PHONES))
            if ref is None:
                why.append("no phone ran alone cleanly, so nothing to compare with")
            print("why|%s|%s" % (figure, " ".join(why).replace("|", "/")), flush=True)
        say("%d: %s: %s" % (n, measured, verdict))
        if ref is None:
            say("no phone ran alone cleanly: the cross-talk checks have no reference")
    print("note|Phones at once: N `testbed run` processes started together (`bench/phones.py`), "
          "each a phone of its own installing the demo pack (examples/demo, shared-memory mode, as "
          "`./run demo`), the last %d bytes of its application image stamped with its number and "
          "its boot environment given its number. A phone fails when its testbed does not exit 0, "
          "reports an error, does not reboot, or its report shows anything not its own: mtd1 and mtd6 "
          "must hold its own payloads (SHA-256 over the payload and the erased rest), the boot "
          "environment its own number, and the flash counters, the IPC records per receiver, the "
          "semaphores, the segments, the watched files and the log's length must equal those of the "
          "phone that ran alone. Phones per minute: N over the wall time from the first start to the "
          "last end. Memory per phone: the peak, sampled every %.1f s, of the PSS summed over every "
          "process of every testbed (the testbed, its device server and the phone's processes), over "
          "N (the flash chip is in the testbed's heap, a System V segment in the PSS of each process "
          "that maps it); beside it the peak of what the phones' tmpfs mounts hold together (the "
          "root, /tmp, /config, /etc, /dev, /dev/shm; a file a process maps, such as the busybox that "
          "runs, is in its PSS as well, so the sum is an upper bound), over N, and the largest "
          "peak RSS of one process of a testbed tree (VmHWM; wait4's figure would include the RSS of "
          "the forking bench script); the threads are those of all testbed trees at a sample (each takes a PID). "
          "The goal's memory: PSS plus tmpfs per phone, times 100, within 24 GiB. Measured "
          "on a machine shared with other builds, so the times vary from run to run." % (STAMP_LEN, args.interval))
    return 0


if __name__ == "__main__":
    sys.exit(main())
