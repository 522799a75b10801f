#!/usr/bin/env python3
"""The map of what a power cut leaves on the emulated ARM board: the install
of the board's firmware 2.0.0.1 (the kernel part in mtd1, the root image in
mtd2, tests/board/cut_install.json) on the factory 1.0.0.1 is cut at POINTS
instants spread evenly from the start of the upgrader (the validation) to its
reboot, in each run mode (shm, file). After each cut the board is powered on
again and followed for up to three boots; each point is put in one class by
what those boots came to. The table and, per partition, the seconds of an
install during which a cut leaves the phone unbootable go into the marked
section of docs/reliability.md.

    cut_map.py --board BOARD --armhf ARMHF_BUILD --work DIR --doc docs/reliability.md
               [--points 52] [--jobs 4] [--install plain[,failsafe]]

--install failsafe runs the same map on a phone with the fail-safe mode on
(tests/board/cut_install_failsafe.json); --install plain,failsafe both, each
into its own section. Exit status: 0 the map was written,
1 a point could not be run, 2 usage.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TESTS = os.path.join(ROOT, "tests", "board")
def markers(install):
    """The marks of the install's section in the record."""
    name = "board power-cut map" + (", fail-safe mode" if install == "failsafe" else "")
    return f"<!-- {name}: written by ./run reliability -->", f"<!-- end of {name} -->"


SCENARIOS = {"plain": "cut_install.json", "failsafe": "cut_install_failsafe.json"}
CLASSES = ["old firmware boots", "new firmware boots", "boots and completes the install",
           "unbootable", "not known"]


def scenario_for(install, mode, work):
    """The install's scenario in this run mode, its paths made absolute."""
    src = os.path.join(TESTS, SCENARIOS[install])
    with open(src) as f:
        sc = json.load(f)
    for run in sc["runs"]:
        run["mode"] = mode
        run["pack"] = os.path.join(TESTS, run["pack"])
    flash = sc.get("device", {}).get("flash", {})
    for k in flash:
        flash[k] = os.path.join(TESTS, flash[k])
    sc["name"] = f"{sc['name']}_{mode}"
    path = os.path.join(work, f"{install}_{mode}.json")
    with open(path, "w") as f:
        json.dump(sc, f, indent=1)
    return path


def run_board(args, scenario, out, cut=None):
    cmd = [args.board, "run", scenario, "--out", out,
           "--guest", os.path.join(args.armhf, "board"),
           "--upgrader", os.path.join(args.armhf, "src", "driver", "upgrader"),
           "--envtool", os.path.join(args.armhf, "tools", "envtool", "envtool")]
    if cut is not None:
        cmd += ["--cut-at", f"{cut:.3f}"]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
    # the chip's partitions stay in flash/; the whole chip file is not kept
    try:
        os.remove(os.path.join(out, "chip.img"))
    except OSError:
        pass
    return read_report(out), p.stdout + p.stderr


def read_report(out):
    try:
        with open(os.path.join(out, "report.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def install_seconds(out):
    """From the upgrader's start to its reboot on the guest's clock, from the
    first boot's console."""
    start = reboot = None
    with open(os.path.join(out, "console.0.log"), errors="replace") as f:
        for line in f:
            at = line.find("@@ {")
            if at < 0:
                continue
            try:
                ev = json.loads(line[at + 3:])
            except ValueError:
                continue
            if ev.get("ev") == "run_start" and start is None:
                start = ev["t"]
            elif ev.get("ev") == "reboot" and reboot is None:
                reboot = ev["t"]
    if start is None or reboot is None:
        raise RuntimeError(f"the install in {out} did not start and reboot")
    return reboot - start


def classify(report):
    """The point's class, the boots after the cut, and the partition that
    left it unbootable (None when it boots)."""
    boots = report.get("boots", [])
    after = boots[1:]
    if not after:
        return "not known", after, None
    if any(b["outcome"] == "completed the install" for b in after):
        return "boots and completes the install", after, None
    last = after[-1]
    if last["outcome"] == "new firmware":
        return "new firmware boots", after, None
    if last["outcome"] == "old firmware":
        return "old firmware boots", after, None
    if last["outcome"] == "unbootable":
        if last["kernel_part"] and not last["kernel_loaded"]:
            part = last["kernel_part"]
        elif last["root_part"] and not last["root_loaded"]:
            part = last["root_part"]
        else:
            part = "kernel or init"
        return "unbootable", after, part
    return "not known", after, None


def boots_text(after):
    words = []
    for b in after:
        w = b["outcome"]
        if b["firmware"]:
            w += f" {b['firmware']}"
        if b["loader_stop"]:
            w += f" (`{b['loader_stop']}`)"
        words.append(w)
    return "; ".join(words)


def section(install, results, per_mode, points):
    begin, end = markers(install)
    L = [begin, "", f"## Power cuts on the ARM board, from the validation to the reboot"
         + (" (fail-safe mode)" if install == "failsafe" else ""), ""]
    L.append("The board's phone boots through U-Boot from its own flash (docs/targets.md, the boot "
             "chain). The install of the board's firmware 2.0.0.1 (`tests/board/packs/firmware.rom`: "
             "the kernel part in mtd1, the root image in mtd2) on the factory 1.0.0.1, with the "
             "chip's timing (4 ms a 4 KiB erase, 0.5 ms a page: a tenth of a typical SPI NOR's "
             "erase, to keep the map's time down; the seconds below scale with it), is cut by "
             "ending QEMU with SIGKILL "
             f"at {points} instants per run mode, spread evenly from the upgrader's start (the "
             "validation) to its reboot; the chip file keeps what it held at that instant. The "
             "board is then powered on again and followed for up to three boots; when a firmware "
             "comes up, it runs the same install again. `./run reliability` writes this section "
             "(`tools/board/cut_map.py`).")
    if install == "failsafe":
        L.append("")
        L.append("With the fail-safe mode on (`tests/board/cut_install_failsafe.json`: the "
                 "fail-safe layout, the redundant boot environment in mtd3), the pack goes into "
                 "slot b (mtd7, mtd6) while slot a (mtd1, mtd2) keeps running the factory "
                 "1.0.0.1; only after slot b reads back whole does one write of the environment "
                 "tool switch the boot environment to slot b, pending; the boot loader counts its "
                 "tries and falls back to slot a after three, or at once when an image of slot b "
                 "fails its check (docs/integration.md).")
    L.append("")
    L.append("| Run mode | Install (s) | " + " | ".join(CLASSES) + " |")
    L.append("|---|---|" + "---|" * len(CLASSES))
    for mode, info in per_mode.items():
        counts = {c: 0 for c in CLASSES}
        for r in results:
            if r["mode"] == mode:
                counts[r["class"]] += 1
        L.append(f"| {mode} | {info['seconds']:.2f} | "
                 + " | ".join(str(counts[c]) for c in CLASSES) + " |")
    L.append("")
    L.append("Seconds of an install during which a cut leaves the phone unbootable, per partition "
             "(the points whose next boot stopped on that partition, times the spacing of the "
             "points):")
    L.append("")
    parts = sorted({r["part"] for r in results if r["part"]})
    L.append("| Run mode | " + " | ".join(parts or ["(none)"]) + " | All |")
    L.append("|---|" + "---|" * (len(parts or ["(none)"]) + 1))
    for mode, info in per_mode.items():
        step = info["seconds"] / points
        cells = [f"{sum(1 for r in results if r['mode'] == mode and r['part'] == p) * step:.2f}"
                 for p in parts] or ["0.00"]
        total = sum(1 for r in results if r["mode"] == mode and r["part"]) * step
        L.append(f"| {mode} | " + " | ".join(cells) + f" | {total:.2f} of {info['seconds']:.2f} |")
    L.append("")
    L.append("| Point | Run mode | Cut at (s) | Class | The boots after the cut |")
    L.append("|---|---|---|---|---|")
    for r in results:
        L.append(f"| {r['point']} | {r['mode']} | {r['cut']:.2f} | {r['class']} | "
                 f"{boots_text(r['after'])} |")
    L.append("")
    L.append(end)
    return "\n".join(L) + "\n"


def write_doc(doc, install, text):
    begin, end = markers(install)
    old = open(doc).read() if os.path.exists(doc) else ""
    if begin in old and end in old:
        head, rest = old.split(begin, 1)
        tail = rest.split(end, 1)[1].lstrip("\n")
        new = head + text + ("\n" + tail if tail else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    with open(doc, "w") as f:
        f.write(new)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--board", required=True, help="the host's board tool")
    ap.add_argument("--armhf", required=True, help="the armhf build (board/, upgrader, envtool)")
    ap.add_argument("--work", required=True, help="folder for the points' reports")
    ap.add_argument("--doc", required=True, help="docs/reliability.md")
    ap.add_argument("--points", type=int, default=52, help="instants per run mode")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--install", default="plain",
                    help="the installs to map, comma-separated: plain, failsafe")
    ap.add_argument("--modes", default="shm,file")
    ap.add_argument("--rewrite", action="store_true",
                    help="write the record from the reports of the last run in --work")
    args = ap.parse_args()
    if args.points < 1:
        ap.error("--points must be at least 1")
    installs = [i for i in args.install.split(",") if i]
    for i in installs:
        if i not in SCENARIOS:
            ap.error(f"--install: '{i}' is not an install ({', '.join(sorted(SCENARIOS))})")
    os.makedirs(args.work, exist_ok=True)
    status = 0
    for install in installs:
        status |= map_install(args, install)
    return status


def map_install(args, install):
    """One install's map, written into its section of the record."""
    args.install = install
    modes = [m for m in args.modes.split(",") if m]
    per_mode = {}
    for mode in modes:
        sc = scenario_for(args.install, mode, args.work)
        out = os.path.join(args.work, f"{args.install}_{mode}_uncut")
        if args.rewrite:
            report, text = read_report(out), ""
        else:
            report, text = run_board(args, sc, out)
        if report is None:
            print(f"cut_map: the uncut install in {mode} mode did not run:\n{text}", file=sys.stderr)
            return 1
        per_mode[mode] = {"scenario": sc, "seconds": install_seconds(out)}
        print(f"cut_map: {mode}: the install takes {per_mode[mode]['seconds']:.2f} s", flush=True)
    jobs = []
    for mode, info in per_mode.items():
        for i in range(args.points):
            cut = info["seconds"] * (i + 0.5) / args.points
            jobs.append((mode, i + 1, cut))
    results, failed = [], 0

    def one(job):
        mode, n, cut = job
        out = os.path.join(args.work, f"{args.install}_{mode}_{n:03d}")
        if args.rewrite:
            return job, read_report(out), "no report from the last run"
        report, text = run_board(args, per_mode[mode]["scenario"], out, cut)
        return job, report, text

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as ex:
        for (mode, n, cut), report, text in ex.map(one, jobs):
            if report is None:
                failed += 1
                print(f"cut_map: point {n} ({mode}, {cut:.2f} s) did not run:\n{text}",
                      file=sys.stderr)
                continue
            cls, after, part = classify(report)
            results.append({"mode": mode, "point": n, "cut": cut, "class": cls, "after": after,
                            "part": part})
            print(f"cut_map: {mode} {n:3d} at {cut:6.2f} s: {cls}"
                  + (f" ({part})" if part else ""), flush=True)
    results.sort(key=lambda r: (modes.index(r["mode"]), r["point"]))
    write_doc(args.doc, args.install, section(args.install, results, per_mode, args.points))
    print(f"cut_map: {len(results)} points written to {args.doc}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
