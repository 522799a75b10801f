#!/usr/bin/env python3
"""Runs every reliability suite in full and writes docs/reliability.md: the
fuzz targets, the fault matrix, the 50 power-cut points over the burn,
those over the boot environment write and those over the layout window,
the concurrent runs
and the installations under memcheck, with what was tried and what held.

  tests/system/faults/reliability.py --build build/release \\
      [--memcheck-build build/memcheck] [--fuzz-build build/fuzz] \\
      [--fuzz-seconds 600] [--jobs 8] [--out docs/reliability.md]

The builds must hold the programs already (./run test makes all three).
Exit status: 0 everything held, 1 something did not, 2 bad usage."""

import argparse
import concurrent.futures as cf
import datetime
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "interrupt"))
sys.path.insert(0, os.path.join(HERE, "..", "concurrency"))

import tb  # noqa: E402
import matrix  # noqa: E402
import interrupt  # noqa: E402
import envcut  # noqa: E402
import layoutcut  # noqa: E402
import concurrency  # noqa: E402
import memcheck  # noqa: E402

FUZZ_INPUTS = {
    "rompack_fuzz": "ROM pack bytes: magic words, descrambling, the four sums, partition walk",
    "envdump_fuzz": "boot environment dump lines (and the table's fill level)",
    "inifile_fuzz": "INI file, section, key and value buffer size",
    "ipc_fuzz": "bytes a peer sends on one connection, whole or in pieces",
    "text_fuzz": "text state, box (x, y, width, height), font size, colour, string",
    "ctrl_fuzz": "control kind and box, initial value, key / tick / move / redraw sequence",
}


def run_suite_case(script, name, out, build, extra=()):
    cmd = [sys.executable, script, "run", name, "--out", out, "--build", build, *extra]
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    return {"name": name, "rc": p.returncode, "text": p.stdout + p.stderr,
            "seconds": round(time.monotonic() - t0, 1)}


# The scenarios in which another phone user plants a file in /tmp before the
# run: what each plants, by scenario name.
PLANTED = {
    "planted_reboot": "an executable: /tmp/reboot, rewritten once the pack is accepted",
    "planted_env_dump": "a file read back: /tmp/mtd_env (writable by all), refilled after the dump",
    "planted_bin_dir": "a folder: /tmp/bin, its umount swapped once the pack is accepted",
    "planted_block_link": "a symbolic link: /tmp/mtdblock4 to the user's file, refilled later",
}


def run_scenario(name, out, build):
    """One scenario of tests/system on the testbed; returns its result like run_suite_case."""
    cmd = [os.path.join(build, "tools", "testbed", "testbed"), "run",
           os.path.join(ROOT, "tests", "system", name + ".json"), "--out", out,
           "--upgrader", os.path.join(build, "src", "driver", "upgrader"),
           "--envtool", os.path.join(build, "tools", "envtool", "envtool")]
    t0 = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True)
    return {"name": name, "rc": p.returncode, "text": p.stdout + p.stderr,
            "seconds": round(time.monotonic() - t0, 1)}


def measure_ram_window(out, build):
    """The RAM window of the swap layout, measured on one timed install."""
    tb.tools(build)
    rc, report, text = tb.run_testbed(layoutcut.window_case(), build, out)
    rc5, report5, text5 = tb.run_testbed(layoutcut.move_window_case(), build, out + "_mtd5")
    return {"rc": rc or rc5, "seconds": layoutcut.ram_window(report) if report else None,
            "mtd5_seconds": layoutcut.mtd5_window(report5) if report5 else None,
            "text": text + text5}


def measure_env_window(out, build):
    """The single boot environment block's erase-to-write window, on one timed install."""
    tb.tools(build)
    rc, report, text = tb.run_testbed(envcut.window_case(), build, out)
    w = envcut.window(report) if report else None
    return {"rc": rc, "seconds": w[0] if w else None, "model_s": w[1] if w else None,
            "text": text}


def fuzz_one(binary, seconds, work):
    name = os.path.basename(binary)
    corpus = os.path.join(work, name + "_corpus")
    os.makedirs(corpus, exist_ok=True)
    seeds = os.path.join(os.path.dirname(binary), name + "_seeds")
    cmd = [binary, f"-max_total_time={seconds}", "-timeout=10", "-print_final_stats=1",
           f"-artifact_prefix={work}/{name}-", corpus] + ([seeds] if os.path.isdir(seeds) else [])
    p = subprocess.run(cmd, capture_output=True, text=True)
    log = p.stderr
    execs = re.search(r"stat::number_of_executed_units:\s*(\d+)", log)
    cov = re.findall(r"cov: (\d+) ft: (\d+) corp: (\d+)", log)
    return {"name": name, "rc": p.returncode, "execs": int(execs.group(1)) if execs else 0,
            "cov": cov[-1] if cov else ("?", "?", "?"), "seconds": seconds,
            "finding": p.returncode != 0, "log_tail": "\n".join(log.splitlines()[-15:])}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build with upgrader, testbed, screentext, envtool")
    ap.add_argument("--memcheck-build", help="build with UPG_STATIC_DEVICE=OFF (memcheck runs)")
    ap.add_argument("--fuzz-build", help="clang build with UPG_FUZZ=ON (fuzz targets run)")
    ap.add_argument("--fuzz-seconds", type=int, default=600)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--work", help="folder for reports (default BUILD/reliability)")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "reliability.md"))
    ap.add_argument("--render-only", action="store_true",
                    help="write the record from the results of the last run in --work")
    a = ap.parse_args(argv)
    build = os.path.abspath(a.build)
    work = os.path.abspath(a.work or os.path.join(build, "reliability"))
    os.makedirs(work, exist_ok=True)
    results = os.path.join(work, "results.json")
    if a.render_only:
        with open(results) as f:
            data = json.load(f)
    else:
        data = collect(a, build, work)
        with open(results, "w") as f:
            json.dump(data, f, indent=1)
    return render(a, work, data)


def collect(a, build, work):
    """Runs everything; returns the results by suite."""
    started = time.monotonic()
    with cf.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        fuzz = []
        if a.fuzz_build:
            fdir = os.path.join(os.path.abspath(a.fuzz_build), "fuzz")
            bins = sorted(os.path.join(fdir, f) for f in os.listdir(fdir)
                          if f.endswith("_fuzz") and os.access(os.path.join(fdir, f), os.X_OK))
            fwork = os.path.join(work, "fuzz")
            os.makedirs(fwork, exist_ok=True)
            fuzz = [pool.submit(fuzz_one, b, a.fuzz_seconds, fwork) for b in bins]
        faults = [(c, pool.submit(run_suite_case, matrix.__file__, c["name"],
                                  os.path.join(work, "faults", c["name"]), build))
                  for c in matrix.CASES]
        points = [(c, pool.submit(run_suite_case, interrupt.__file__, c["name"],
                                  os.path.join(work, "interrupt", c["name"]), build))
                  for c in interrupt.cases()]
        envpoints = [(c, pool.submit(run_suite_case, envcut.__file__, c["name"],
                                     os.path.join(work, "envcut", c["name"]), build))
                     for c in envcut.cases()]
        layoutpoints = [(c, pool.submit(run_suite_case, layoutcut.__file__, c["name"],
                                        os.path.join(work, "layoutcut", c["name"]), build))
                        for c in layoutcut.cases()]
        window = pool.submit(measure_ram_window, os.path.join(work, "layoutcut", "swap_window"),
                             build)
        env_window = pool.submit(measure_env_window, os.path.join(work, "envcut", "env_window"),
                                 build)
        planted = [pool.submit(run_scenario, n, os.path.join(work, "planted", n), build)
                   for n in PLANTED]
        conc = [(c, pool.submit(run_suite_case, concurrency.__file__, c["name"],
                                os.path.join(work, "concurrency", c["name"]), build))
                for c in concurrency.cases()]
        mc = []
        if a.memcheck_build:
            mb = os.path.abspath(a.memcheck_build)
            mc = [(c, pool.submit(run_suite_case, memcheck.__file__, c["name"],
                                  os.path.join(work, "memcheck", c["name"]), mb))
                  for c in memcheck.CASES]
        fuzz = [f.result() for f in fuzz]
        faults = [(c, f.result()) for c, f in faults]
        points = [(c, f.result()) for c, f in points]
        envpoints = [(c, f.result()) for c, f in envpoints]
        layoutpoints = [(c, f.result()) for c, f in layoutpoints]
        window = window.result()
        env_window = env_window.result()
        planted = [f.result() for f in planted]
        conc = [(c, f.result()) for c, f in conc]
        mc = [(c, f.result()) for c, f in mc]
    return {"fuzz": fuzz, "fuzz_seconds": a.fuzz_seconds,
            "minutes": round((time.monotonic() - started) / 60, 1),
            "when": f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M}",
            "faults": [r for _, r in faults], "points": [r for _, r in points],
            "envpoints": [r for _, r in envpoints],
            "layoutpoints": [r for _, r in layoutpoints], "ram_window": window,
            "env_window": env_window, "planted": planted,
            "conc": [r for _, r in conc], "mc": [r for _, r in mc]}


def mtd5_words(p):
    state = p.get("mtd5_after_cut", "?")
    if state == "overwritten":
        return "overwritten (the accepted window)" if p.get("mtd5_window_accepted") else \
            "**overwritten**"
    return state
def env_point(work, c):
    pj = os.path.join(work, "envcut", c["name"], "point.json")
    if not os.path.exists(pj):
        return {}
    with open(pj) as f:
        return json.load(f)


def render_env_cuts(L, work, envpoints, env_window, held):
    L.append("## Power cuts over the boot environment writes")
    L.append("")
    L.append("A phone with key a keeps SecurityVersion 2 and variables of its own (ethaddr, "
             "serial, bootargs beside bootdelay, SW_OEM, SW_protect, MID_VERSION, Mtd2Version); it "
             "installs install.rom signed with security version 3, so the validation sets SW_OEM "
             "and the rollback guard then keeps SecurityVersion 3 before any partition is changed, "
             "each through the environment tool. Every process of the install is ended with "
             f"SIGKILL at {len(envcut.POINTS)} points per format: before the "
             "dump of mtd3 and over both writes (flash requests take "
             f"{envcut.TIMING['erase_ms']:g} ms per 4 KiB erased and {envcut.TIMING['page_ms']:g} ms "
             "per 256-byte page). After the cut the environment that the boot loader and the tool "
             "take (the current copy) is compared variable by variable with the old and the new: "
             "a point that loses any variable, or changes one to a third value, is a loss. The "
             "next boot runs the same pack on the flash the cut left: where nothing was lost it "
             "must install, with every variable at its new value; where the single block lost "
             "everything it must refuse the signed pack (-72, `UPD_MSG_SECURITY_FLOOR_LOST`) "
             "rather than take it without a floor.")
    L.append("")
    sec = env_window.get("seconds")
    if sec is not None:
        L.append(f"The single 4 KiB block (mtd3 of exactly 4096 bytes) keeps a window: from the "
                 f"erase request to the end of the write, {sec * 1000:.1f} ms on one timed install "
                 f"with the testbed's timing model of the phone's chip (45 ms per 4 KiB erased, "
                 f"0.7 ms per 256-byte page: one erase and one write of 4 KiB, "
                 f"{(env_window.get('model_s') or 0) * 1000:.1f} ms of it in the model). A cut "
                 "inside it loses every variable of the block. The redundant environment "
                 "(`env_redundant`, mtd3 of 8 KiB) has no such window.")
    else:
        L.append("The single block's window was not measured in this run.")
    L.append("")
    L.append("| Point | Cut after | Landed | Variables after the cut | Held |")
    L.append("|---|---|---|---|---|")
    for c, r in envpoints:
        p = env_point(work, c)
        state = p.get("variables_after_cut", "?")
        shown = f"**{state}**" if state.startswith("lost") else state
        L.append(f"| {c['name']}{' (CI)' if c['ci'] else ''} | {c['delay']:.3f} s after "
                 f"\"{c['after']}\" | {p.get('phase', '?')} | {shown} | "
                 f"{'yes' if held(r) else '**no**'} |")
    L.append("")
    for fmt, what in envcut.FORMATS.items():
        if not any(c["format"] == fmt for c, _ in envpoints):
            continue
        lost = [c["name"] for c, r in envpoints if c["format"] == fmt and
                env_point(work, c).get("variables_after_cut", "lost").startswith("lost")]
        L.append(f"Points that lost variables, {what}: " + (", ".join(lost) if lost else "none") +
                 ".")
    bad = [c["name"] for c, r in envpoints if not held(r)]
    L.append("Points that did not hold (a loss outside the single block's window, or a next "
             "install that did not do as said): " + (", ".join(bad) if bad else "none") + ".")
    L.append("")


def env_words(p):
    """The redundant pair's fate at a layout point ("-": a single-block phone)."""
    if "env_after_cut" not in p:
        return "-"
    return f"{p['env_after_cut']}; {p.get('env_after_install', '?')}"


def render_layout_window(L, work, layoutpoints, window, held):
    L.append("## Power cuts over the layout window")
    L.append("")
    L.append("From the first copy of the boot environment and configuration blocks to the end of "
             "their write-back, every process of the install is ended with SIGKILL at "
             f"{len(layoutpoints)} points (flash requests take "
             f"{layoutcut.TIMING['erase_ms']:g} ms per 4 KiB erased and "
             f"{layoutcut.TIMING['page_ms']:g} ms per 256-byte page). The phone starts with a "
             "recognisable configuration block in mtd4; the next boot starts from the flash and the "
             "layout the cut left and runs the same pack, which must install. `move` moves mtd3..mtd5 "
             "onto 64 KiB bounds: the configuration block's new place lies in today's mtd5, apart "
             "from both blocks, so it is written there (and read back) before the first partition "
             "moves, and no cut may lose it. `swap` makes mtd3 and mtd4 change places: the "
             "configuration block's new place covers both blocks' present places, so from the move "
             "of mtd4 to the end of its write-back (the pause after the layout step, the stop of "
             "the applications and the unmount lie between) the block is at the start of no mtd4 "
             "and its only copy is in RAM; a cut there loses it, and the next install must say so "
             "at error level when it finds it erased (a block cut during its write, or left "
             "shifted by the move, is not recognised and is lost silently). `rmove` and `rswap` "
             "are the same layouts on a phone whose boot environment is in the redundant format "
             "(two 4 KiB copies in an 8 KiB mtd3, kept whole by the layout step): there the boot "
             "environment is judged on every variable, after the cut (both copies valid, the "
             "copy current before the layout step still current, every variable as before) and "
             "after the next install (both copies valid, every variable as before).")
    L.append("")
    secs = window.get("seconds") or {}
    L.append("RAM window of `swap`, measured on one timed install: "
             + (f"{secs['from_move']:.3f} s from the move of mtd4 to the write-back's last write, "
                f"of which {secs['erase_to_write']:.3f} s from its first erase (8 erases of 4 KiB "
                "and 128 page programs; on a phone 8 sector erase times plus 128 page program "
                "times of its chip); the rest is the driver's fixed steps: the 3 s pause after the "
                "notice 4/2, the configuration-save lock, the kill script and the unmount"
                if secs else "not measured")
             + ". In `move` no cut point leaves the block only in RAM.")
    L.append("")
    mtd5 = window.get("mtd5_seconds")
    L.append("mtd5's window in `move`, measured on one timed install: "
             + (f"{mtd5:.3f} s from the first erase of the configuration block's write into "
                "mtd5 to the move of mtd5 (8 erases of 4 KiB and 128 page programs, then the "
                "moves of mtd3 and mtd4); a pack that does not accept it is refused with -186 "
                "before anything is written" if mtd5 is not None else "not measured") + ".")
    L.append("")
    L.append("The phone's mtd5 (which holds /basic and which neither pack writes) starts full of a "
             "known pattern: while it has its old bounds it must hold it, except inside the window "
             "that the pack accepts (accept_layout_window): from the write of a block into its new "
             "place in mtd5 (from offset 0x7000: in `move` the configuration block, 32 KiB; in "
             "`swap` the boot environment block, 4 KiB; on the redundant phone from 0x6000, and "
             "in `rswap` both copies, 8 KiB) to the move of mtd5.")
    L.append("")
    L.append("| Point | Cut after | Layout after the cut | mtd4 after the cut | mtd5 after the cut "
             "| Block after the next install | Error logged | Boot environment (cut; next install) "
             "| Held |")
    L.append("|---|---|---|---|---|---|---|---|---|")
    lost = []
    for c, r in layoutpoints:
        pj = os.path.join(work, "layoutcut", c["name"], "point.json")
        p = {}
        if os.path.exists(pj):
            with open(pj) as f:
                p = json.load(f)
        L.append(f"| {c['name']}{' (CI)' if c['ci'] else ''} | {c['delay']:.3f} s after "
                 f"\"{c['after']}\" | {p.get('phase', '?')} | {p.get('mtd4_after_cut', '?')} | "
                 f"{mtd5_words(p)} | {p.get('fate', '?')} | {'yes' if p.get('reported_lost') else 'no'} | "
                 f"{env_words(p)} | {'yes' if held(r) else '**no**'} |")
        if not p.get("fate", "").startswith("kept"):
            lost.append(c["name"])
    L.append("")
    bad = [c["name"] for c, r in layoutpoints if not held(r)]
    L.append("Points where the block was lost (all inside the RAM window of `swap`): " +
             (", ".join(lost) if lost else "none") + ". Points that did not hold: " +
             (", ".join(bad) if bad else "none") + ".")
    L.append("")


def render(a, work, data):
    """Writes the record; returns 0 when everything held."""
    def pair(cases, rs):
        by = {r["name"]: r for r in rs}
        return [(c, by[c["name"]]) for c in cases if c["name"] in by]
    fuzz = data["fuzz"]
    faults = pair(matrix.CASES, data["faults"])
    points = pair(interrupt.cases(), data["points"])
    envpoints = pair(envcut.cases(), data.get("envpoints", []))
    layoutpoints = pair(layoutcut.cases(), data.get("layoutpoints", []))
    window = data.get("ram_window") or {}
    planted = data.get("planted", [])
    conc = pair(concurrency.cases(), data["conc"])
    mc = pair(memcheck.CASES, data["mc"])
    a.fuzz_seconds = data["fuzz_seconds"]

    held = lambda r: r["rc"] == 0  # noqa: E731
    failed = [r for _, r in faults + points + envpoints + layoutpoints + conc + mc
              if not held(r)] + \
        [r for r in planted if not held(r)] + [f for f in fuzz if f["finding"]]
    for r in failed:
        print(r.get("text", r.get("log_tail", "")), file=sys.stderr)

    L = []
    L.append("# Reliability record")
    L.append("")
    L.append("Generated by `tests/system/faults/reliability.py` (`./run reliability`) on "
             f"{data['when']} UTC in {data['minutes']:.1f} minutes; do not edit by hand.")
    L.append("Every row is a run of the real upgrader (or a fuzz target) on this machine; the "
             "scenarios run on the testbed's emulated phone (docs/testbed.md).")
    L.append("")
    L.append("## Summary")
    L.append("")
    L.append("| What | Tried | Held |")
    L.append("|---|---|---|")
    if fuzz:
        L.append(f"| Fuzz targets ({a.fuzz_seconds} s each, address and undefined sanitizers) | "
                 f"{len(fuzz)} targets, {sum(f['execs'] for f in fuzz):,} inputs | "
                 f"{sum(not f['finding'] for f in fuzz)} without a finding |")
    L.append(f"| Fault matrix | {len(faults)} cases | {sum(held(r) for _, r in faults)} |")
    L.append(f"| Power cuts over the burn, then the same pack again | {len(points)} points | "
             f"{sum(held(r) for _, r in points)} recovered |")
    for fmt, what in envcut.FORMATS.items():
        pts = [(c, r) for c, r in envpoints if c["format"] == fmt]
        kept = sum(held(r) and not env_point(work, c).get("variables_after_cut", "lost").startswith(
            "lost") for c, r in pts)
        L.append(f"| Power cuts over the boot environment writes ({what}), then the same pack "
                 f"again | {len(pts)} points | {kept} kept every variable |")
    L.append(f"| Power cuts over the layout window, then the same pack again | "
             f"{len(layoutpoints)} points | {sum(held(r) for _, r in layoutpoints)} held |")
    L.append(f"| Files planted in /tmp by another phone user | {len(planted)} scenarios | "
             f"{sum(held(r) for r in planted)} |")
    L.append(f"| Concurrent runs and drawing | {len(conc)} cases | {sum(held(r) for _, r in conc)} |")
    if mc:
        L.append(f"| Installations under valgrind memcheck | {len(mc)} | "
                 f"{sum(held(r) for _, r in mc)} with no error |")
    L.append("")
    L.append("The unit suites also run under address+undefined and thread sanitizers in "
             "`./run test`, which runs a share of every suite below (the cases marked CI).")
    L.append("")

    if fuzz:
        L.append("## Fuzzing")
        L.append("")
        L.append("libFuzzer, clang, address and undefined sanitizers; seeds in `fuzz/<target>_seeds/`.")
        L.append("")
        L.append("| Target | Inputs | Executions | Coverage (edges / features) | Corpus | Finding |")
        L.append("|---|---|---|---|---|---|")
        for f in fuzz:
            cov, ft, corp = f["cov"]
            L.append(f"| `{f['name']}` | {FUZZ_INPUTS.get(f['name'], '')} | {f['execs']:,} | "
                     f"{cov} / {ft} | {corp} | {'yes (see log)' if f['finding'] else 'none'} |")
        L.append("")

    L.append("## Fault matrix")
    L.append("")
    L.append("From the table in `tests/system/faults/matrix.py`. Each case checks the exit "
             "status (state 5 ends without a screen and shows the code's status; state 0 "
             "shows the failure screen and reboots on the key), the log lines, the screen "
             "text and failure ID, the locks given back or kept, the segment, and the flash "
             "counters: nothing is erased or written after the failing request.")
    L.append("")
    L.append("| Case | Fault | Code | State | CI | Result |")
    L.append("|---|---|---|---|---|---|")
    for c, r in faults:
        t = c.get("table", {})
        L.append(f"| `{c['name']}` | {t.get('fault', c.get('comment', ''))} | {t.get('code', '')} | "
                 f"{t.get('state', '')} | {'yes' if c.get('ci', True) else ''} | "
                 f"{'held' if held(r) else '**failed**'} |")
    L.append("")

    L.append("## Interrupted installs")
    L.append("")
    L.append(f"The upgrader is ended with SIGKILL at {len(points)} points from the burn lock to "
             f"{interrupt.BURN_S} s after it (flash requests take 1 ms per 4 KiB erased and "
             f"{interrupt.TIMING['page_ms']:g} ms per 256-byte page). The next boot starts from the "
             "flash the cut left and runs the same pack; it must complete with every written "
             "partition equal to its payload and the boot environment block whole. Where the cut "
             "landed is read from the first boot's flash counters. The cut comes between flash "
             "requests: the emulated chip completes a request it has begun.")
    L.append("")
    L.append("| Point | Cut after | Landed in | Recovered |")
    L.append("|---|---|---|---|")
    for c, r in points:
        pj = os.path.join(work, "interrupt", c["name"], "point.json")
        phase = "?"
        if os.path.exists(pj):
            with open(pj) as f:
                phase = json.load(f)["phase"]
        L.append(f"| {c['name']}{' (CI)' if c['ci'] else ''} | {c['delay']:.3f} s | {phase} | "
                 f"{'yes' if held(r) else '**no**'} |")
    L.append("")
    bad = [c["name"] for c, r in points if not held(r)]
    L.append("Points from which the phone did not recover: " + (", ".join(bad) if bad else "none") + ".")
    L.append("")

    render_env_cuts(L, work, envpoints, data.get("env_window") or {}, held)

    render_layout_window(L, work, layoutpoints, window, held)

    L.append("## Files planted in /tmp")
    L.append("")
    L.append("Scenarios `tests/system/planted_*.json`: another phone user (uid 1000) makes a path "
             "that the run later runs or reads back before the run starts, and changes it while "
             "the run goes on. The run removes what is not its own (a regular file, or a folder "
             "for /tmp/bin, of its user and not writable by group or others) before it makes the "
             "path, so the install ends as it would without the user.")
    L.append("")
    L.append("| Scenario | Planted | Result |")
    L.append("|---|---|---|")
    for r in planted:
        L.append(f"| `{r['name']}` | {PLANTED.get(r['name'], '')} | "
                 f"{'held' if held(r) else '**failed**'} |")
    L.append("")

    L.append("## Concurrency")
    L.append("")
    L.append("Two upgraders started by one shell at the same moment in one uptime (the reboot "
             "fails, so both end and both statuses are seen): each partition is erased and "
             "written exactly once, one run takes the burn lock, the other ends at its lock with "
             "status 0. And the countdown thread drawing every second while the main thread "
             "answers reboot keys: every captured frame decodes to one whole known screen.")
    L.append("")
    L.append("Under the two program names (the upgrader and the upgrader tool) the process "
             "locks differ, but both runs try the one run lock (/tmp/upgrader.run/lock) first: the "
             "second ends there, as under one name, and takes no copies. On the phone the tool "
             "only starts from the upgrader's hand-off, which gives it the run lock; these two "
             "cases are not in `./run test`.")
    L.append("")
    L.append("| Case | Runs | The other run ends at | Result |")
    L.append("|---|---|---|---|")
    for c, r in conc:
        t = c.get("table", {})
        L.append(f"| `{c['name']}` | {t.get('what', '')} | {t.get('loser', '')} | "
                 f"{'held' if held(r) else '**failed**'} |")
    L.append("")

    if mc:
        L.append("## Memcheck")
        L.append("")
        L.append("The upgrader linked dynamically (UPG_STATIC_DEVICE=OFF) under "
                 "`valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99`, "
                 "in the phone with the host's /usr; `tests/system/faults/memcheck.supp` holds the "
                 "one suppression (the repair-support probe's null argument).")
        L.append("")
        L.append("| Case | Run | Memcheck summary | Result |")
        L.append("|---|---|---|---|")
        for c, r in mc:
            summary = "?"
            log = os.path.join(work, "memcheck", c["name"], "stdout.log")
            if os.path.exists(log):
                with open(log) as f:
                    m = [l.split("== ", 1)[-1] for l in f if "ERROR SUMMARY" in l]
                summary = m[-1].strip() if m else "?"
            L.append(f"| `{c['name']}` | {c['table']['what']} | {summary} | "
                     f"{'held' if held(r) else '**failed**'} |")
        L.append("")

    L.append("## Regenerating")
    L.append("")
    L.append("```")
    L.append("./run reliability [FUZZ_SECONDS]   # builds what it needs; 600 s per fuzz target by default")
    L.append("```")
    L.append("")
    with open(a.out, "w") as f:
        f.write("\n".join(L))
    print(f"wrote {a.out}: {len(failed)} failed")
    return 0 if not failed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
