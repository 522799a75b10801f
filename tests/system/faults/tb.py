"""Shared helpers of the reliability suites: scenarios built from tables,
run on the testbed, and the checks that every suite makes of a report.

A case is a dict: name, comment, the scenario (device, runs, expect for the
testbed's own checks) and extra checks that the testbed has no field for
(screens, exit status ranges, partitions against their payloads)."""

import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM = os.path.dirname(HERE)
PACKS = os.path.join(SYSTEM, "packs")

# The pack every suite installs: the kernel (mtd1) and an application
# partition (mtd6) for the testbed's default phone.
PACK = os.path.join(PACKS, "install.rom")
PAYLOADS = {1: os.path.join(PACKS, "kernel.img"), 6: os.path.join(PACKS, "app.img")}
PART_SIZE = {1: 0x1C0000, 6: 0x1C0000}
BLOCK = 4096
# A configuration block the layout cases put in mtd4, to follow it across a move.
CONFIG_BLOCK = os.path.join(PACKS, "config_block.img")
REBOOT_KEY = 35


# The first boot of a power cut: the upgrader in a process group of its own,
# so that the cut ends it with every child (the shell and what it runs), ended
# with SIGKILL a delay after the first log line that holds a text.
CUT_AFTER_LINE = """setsid /basic/bin/upgrader > /var/run/upgrader.log 2>&1 &
pid=$!
n=0
while ! grep -q '{after}' /var/run/upgrader.log; do
  sleep 0.005; n=$((n + 1)); [ $n -lt 6000 ] || break
done
sleep {delay}
kill -9 -$pid
cat /var/run/upgrader.log
echo "power cut at {delay} s after the line '{after}'"
"""


def blocks(n_bytes):
    """4096-byte write requests the burner makes for a payload."""
    return (n_bytes + BLOCK - 1) // BLOCK


def payload(mtd):
    with open(PAYLOADS[mtd], "rb") as f:
        return f.read()


def image_sha(mtd):
    """sha256 of a partition that holds exactly its payload after a full erase."""
    data = payload(mtd)
    return hashlib.sha256(data + b"\xff" * (PART_SIZE[mtd] - len(data))).hexdigest()


def key_after_failure_screen():
    """The reboot key, a second after the failure screen took the display."""
    return [{"code": REBOOT_KEY, "after_ipc": {"code": 3}, "delay_s": 1}]


def ipc(code, p1):
    return {"code": code, "p1": p1, "sender": 6}


def installed(*mtds):
    """Expectation: each partition holds its payload, written once over erased flash."""
    return {f"mtd{m}": {"sha256": image_sha(m), "writes_over_unerased": 0} for m in mtds}


def config_block_at(start, size):
    """Expectation: mtd4 lies at [start, start + size) and holds the configuration
    block, the rest of it erased."""
    with open(CONFIG_BLOCK, "rb") as f:
        block = f.read()
    image = block + b"\xff" * (size - len(block))
    return {"start": start, "size": size, "sha256": hashlib.sha256(image).hexdigest()}


def untouched(*mtds):
    return {f"mtd{m}": {"erases": 0, "writes": 0} for m in mtds}


def scenario_of(case):
    s = {"name": case["name"], "comment": case.get("comment", "")}
    for k in ("device", "runs", "expect", "host_usr", "time_limit_s"):
        if k in case:
            s[k] = case[k]
    return s


# Host paths of the programs, set from the command line (tools(...)).
TOOLS = {}


def tools(build, **given):
    """Fills TOOLS: the paths given, or the programs as built in build."""
    where = {"testbed": "tools/testbed/testbed", "screentext": "tools/screentext/screentext",
             "upgrader": "src/driver/upgrader", "envtool": "tools/envtool/envtool"}
    for name, rel in where.items():
        TOOLS[name] = given.get(name) or os.path.join(build or ".", rel)


def tool(build, name):
    path = TOOLS.get(name) or os.path.join(build, "tools", name, name)
    if not os.path.exists(path):
        sys.exit(f"{name} not found at {path}: build it first, or pass --{name} PATH")
    return path


def run_testbed(case, build, out):
    """Runs the case; returns (testbed exit status, report or None, testbed stderr)."""
    os.makedirs(out, exist_ok=True)
    path = os.path.join(out, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario_of(case), f, indent=2)
    cmd = [tool(build, "testbed"), "run", path, "--out", out,
           "--upgrader", tool(build, "upgrader"), "--envtool", tool(build, "envtool")]
    p = subprocess.run(cmd, capture_output=True, text=True)
    report = None
    rp = os.path.join(out, "report.json")
    if os.path.exists(rp):
        with open(rp) as f:
            report = json.load(f)
    return p.returncode, report, p.stdout + p.stderr


def screens(build, out):
    """Every captured frame of a report, decoded: [{kind, lines, ...}]."""
    p = subprocess.run([tool(build, "screentext"), "report", out, "--json"],
                       capture_output=True, text=True)
    if p.returncode != 0:
        return None
    return json.loads(p.stdout)


def screen_texts(frames):
    out = []
    for fr in frames or []:
        out.append(" | ".join(fr.get("lines", [])))
    return out


def check_extra(case, report, build, out):
    """The checks the testbed has no field for. Returns a list of differences."""
    diffs = []
    ex = case.get("check", {})
    runs = report.get("runs", [])
    if "exit_in" in ex:
        st = report.get("exit_status")
        if st not in ex["exit_in"]:
            diffs.append(f"exit status {st}, expected one of {ex['exit_in']}")
    if "duration_max_s" in ex:
        d = runs[ex.get("run", 0)]["duration_s"] if runs else None
        if d is None or d > ex["duration_max_s"]:
            diffs.append(f"run lasted {d} s, bound {ex['duration_max_s']} s")
    if "duration_min_s" in ex:
        d = runs[ex.get("run", 0)]["duration_s"] if runs else None
        if d is None or d < ex["duration_min_s"]:
            diffs.append(f"run lasted {d} s, expected at least {ex['duration_min_s']} s")
    if "screens" in ex or "no_torn_frames" in ex:
        frames = screens(build, out)
        if frames is None:
            diffs.append("screentext could not decode the frames")
        else:
            texts = screen_texts(frames)
            for want in ex.get("screens", []):
                if not any(want in t for t in texts):
                    diffs.append(f"no screen shows {want!r}; screens: {sorted(set(texts))}")
            for lacks in ex.get("screens_lack", []):
                if any(lacks in t for t in texts):
                    diffs.append(f"a screen shows {lacks!r}")
            if "screens_only" in ex:
                import re
                pats = [re.compile(p) for p in ex["screens_only"]]
                odd = [t for t in texts if not any(p.fullmatch(t) for p in pats)]
                if odd:
                    diffs.append(f"{len(odd)} of {len(texts)} frames are no known whole screen: "
                                 f"{sorted(set(odd))[:5]}")
                if not texts:
                    diffs.append("no frame was captured")
            if ex.get("no_torn_frames"):
                bad = [f for f in frames if f.get("kind") not in ("update_info", "notice", "upgrading", "blank")]
                if bad:
                    diffs.append(f"{len(bad)} of {len(frames)} frames decode to no whole screen: "
                                 f"{[screen_texts([b])[0] for b in bad[:3]]}")
    if "env_block" in ex:
        # The boot environment block at the start of mtd3, whole (its CRC holds).
        import zlib
        with open(os.path.join(out, "flash", "mtd3.bin"), "rb") as f:
            blk = f.read(4096)
        crc_ok = len(blk) == 4096 and zlib.crc32(blk[4:]) == int.from_bytes(blk[:4], "little")
        if not crc_ok or ex["env_block"].encode() not in blk:
            diffs.append(f"mtd3 does not start with a whole environment block holding "
                         f"{ex['env_block']!r}")
    if ex.get("log_once"):
        for needle in ex["log_once"]:
            n = sum(1 for l in report.get("log", []) if needle in l)
            if n != 1:
                diffs.append(f"{n} log lines with {needle!r}, expected exactly 1")
    return diffs


def run_case(case, build, out, more_checks=None):
    """Runs one case and prints what failed; more_checks(report) gives further
    differences. Returns 0 when it held, 1 when not, 2 on a testbed failure."""
    rc, report, text = run_testbed(case, build, out)
    if report is None or rc == 2:
        print(text)
        print(f"{case['name']}: the testbed failed (status {rc}); see {out}")
        return 2
    diffs = check_extra(case, report, build, out) + (more_checks(report) if more_checks else [])
    if rc != 0:
        print(text.strip())
    for d in diffs:
        print(f"  {d}")
    ok = rc == 0 and not diffs
    print(f"{case['name']}: {'ok' if ok else 'FAILED'} (report: {out}/report.json)")
    return 0 if ok else 1


def run_cut(case, build, out, first_boot, second_boot, where):
    """An interrupted installation and the boot after it: the first boot is cut,
    the second starts from the flash it left. where(report, cut_dir) says where
    the cut fell. Returns (point, rc, text, diffs), or None
    (after printing why) when a boot failed on the testbed."""
    cut_dir = os.path.join(out, "cut")
    rc, report, text = run_testbed(first_boot(case), build, cut_dir)
    if report is None or rc == 2:
        print(text)
        print(f"{case['name']}: the first boot failed on the testbed (status {rc})")
        return None
    point = where(report, cut_dir)
    again_dir = os.path.join(out, "again")
    second = second_boot(case, cut_dir)
    rc, report2, text = run_testbed(second, build, again_dir)
    if report2 is None or rc == 2:
        print(text)
        print(f"{case['name']}: the second boot failed on the testbed (status {rc})")
        return None
    return point, rc, text, check_extra(second, report2, build, again_dir)


def cut_result(case, out, point, rc, text, diffs, summary, **fields):
    """Prints and records (out/point.json) whether the phone recovered from a cut."""
    ok = rc == 0 and not diffs
    if rc != 0:
        print(text.strip())
    for d in diffs:
        print(f"  {d}")
    result = dict(point, name=case["name"], **fields, delay_s=case["delay"], recovered=ok)
    with open(os.path.join(out, "point.json"), "w") as f:
        json.dump(result, f, indent=2)
    print(f"{case['name']}: {summary}: {'recovered' if ok else 'NOT RECOVERED'} (reports: {out})")
    return 0 if ok else 1


def main(cases, argv, run=None):
    """CLI of a suite: list [--ci] | run NAME --build DIR --out DIR | scenario NAME.
    run(case, build, out) runs one case (default: run_case)."""
    import argparse
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    ls = sub.add_parser("list")
    ls.add_argument("--ci", action="store_true", help="only the cases ./run test runs")
    r = sub.add_parser("run")
    r.add_argument("name")
    r.add_argument("--build", help="build folder with the programs")
    r.add_argument("--out", required=True)
    for name in ("testbed", "screentext", "upgrader", "envtool"):
        r.add_argument(f"--{name}", help=f"host path of {name}")
    sc = sub.add_parser("scenario")
    sc.add_argument("name")
    a = ap.parse_args(argv)
    by_name = {c["name"]: c for c in cases}
    if a.cmd == "list":
        for c in cases:
            if not a.ci or c.get("ci", True):
                print(c["name"])
        return 0
    if a.name not in by_name:
        print(f"no case {a.name}; try list", file=sys.stderr)
        return 2
    if a.cmd == "scenario":
        print(json.dumps(scenario_of(by_name[a.name]), indent=2))
        return 0
    build = os.path.abspath(a.build) if a.build else None
    tools(build, testbed=a.testbed, screentext=a.screentext, upgrader=a.upgrader,
          envtool=a.envtool)
    return (run or run_case)(by_name[a.name], build, os.path.abspath(a.out))
