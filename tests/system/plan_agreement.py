#!/usr/bin/env python3
"""rompack plan and the testbed must agree on every scenario.

For the first run of every scenario in tests/system that hands a pack to the
upgrader, `rompack plan PACK --device SCENARIO --json` is compared with what
the upgrader did on the testbed (the scenario's report, written by its own
ctest test): refused or not and with which code, the layout file refused or
the layout refused for its cut window, the
hand-off, the installed version, the kernel-only rule, the layout moves, the
boot environment changes, the files extracted, the install steps (the
driver's table: those its log shows it took are steps the plan names, in the
plan's order) and, when the run went on to burn without a failure, the
partitions written.

  plan_agreement.py --rompack PATH --scenarios DIR --reports DIR
Exit status: 0 every outcome agrees, 1 one does not, 2 usage.
"""
import argparse
import json
import os
import re
import subprocess
import sys

VALIDATION_STARTED = "rom--------:"
REFUSED = re.compile(r"rom pack check failed! ID:(-?\d+)")
SET_ENV = re.compile(r"shellcmd:/app/bin/envtool set (\S+) (\S*) -i")
EXTRACT = re.compile(r"shellcmd:/tmp/bin/touch (\S+)")
MOVE = re.compile(r"mtd_diffrent_deal mtd(\d)")
BURNED = re.compile(r": mtd(\d) start_addr:")
# The fail-safe slot switch: one envtool set -s of these three variables.
SWITCH = re.compile(r"boot slot switch: BOOT_SLOT=(\S+) BOOT_PENDING=(\S+) BOOT_SERIAL=(\S+)")


# The install steps (the driver's table, which plan walks and names) that a
# line of the upgrader's own log shows it took; the first such line marks the
# step. The burn's bounds lines count only after the burn lock (the admission
# logs them too).
STEP_MARKS = [
    ("validation", re.compile(r"rom--------:")),
    ("fail-safe slot", re.compile(r"fail-safe install: slot \S+ runs")),
    ("hand-off", re.compile(r"upgrader_tool_check /tmp/upgrader_tool exist")),
    ("rollback floor", re.compile(r"shellcmd:/app/bin/envtool set SecurityVersion ")),
    ("layout", re.compile(r": mtd_config\s*$", re.M)),
    ("burn lock", re.compile(r"wait lock burn_flash_semid")),
    ("burn", re.compile(r": mtd\d start_addr:")),
    ("slot switch", re.compile(r"boot slot switch: ")),
]
LOG_PID = re.compile(r"^upgrader pid(\d+),")


# Scenarios whose outcome turns on what another phone user does while the run
# goes on, which a plan of the pack cannot know, by name.
USER_ACTS = {
    "planted_tool_unclaimable": "another user's folder at /tmp/upgrader_tool, which the run cannot claim",
}

# The endings before the validation that a plan names, by the line the
# upgrader logs for each.
ENDS_BEFORE_VALIDATION = {"no segment": "Get shm Failed!", "not read": "memory map failed!"}


def run_log(report):
    runs = report.get("runs") or []
    return runs[0].get("log", []) if runs else []


def testbed_outcome(log):
    """What the upgrader did, read from its log lines."""
    text = "\n".join(log)
    out = {"validated": VALIDATION_STARTED in text}
    m = REFUSED.search(text)
    out["refused"] = int(m.group(1)) if m else None
    out["layout_failed"] = "mtd_config failed!" in text
    out["layout_refused"] = "mtd_config refused!" in text
    out["hand_off"] = "upgrader_tool_check /tmp/upgrader_tool exist" in text
    out["same_version"] = "UPD_MSG_ROM_VERSION_SAME" in text
    out["kernel_only"] = "kernel_support is UNAVAILABLE" in text
    out["moves"] = sorted(int(n) for n in MOVE.findall(text))
    out["env"] = []
    switches = iter(SWITCH.findall(text))
    for name, value in SET_ENV.findall(text):
        if name == "-s":
            out["env"] += list(zip(("BOOT_SLOT", "BOOT_PENDING", "BOOT_SERIAL"), next(switches)))
        else:
            out["env"].append((name, value))
    out["extracted"] = sorted(set(EXTRACT.findall(text)))
    # Partitions burned: the burner's bounds lines after the burn lock.
    lock = text.find("locked burn_flash_semid")
    failed = any(line in text for line in ("burn flash failed!", "mtd_write failed!",
                                           "config unmount failed!", "power cut at "))
    out["burn_completed"] = lock >= 0 and not failed
    out["burned"] = sorted({int(n) for n in BURNED.findall(text[lock:])}) if lock >= 0 else []
    return out


def steps_taken(log):
    """The marked install steps the upgrader took, in the order it took them.
    Lines of another upgrader process (a tool the run handed over to) are left
    out; continuation lines without a prefix are the run's own."""
    first = next((m.group(1) for m in map(LOG_PID.match, log) if m), None)
    text = "\n".join(line for line in log
                     if not (m := LOG_PID.match(line)) or m.group(1) == first)
    lock = text.find("wait lock burn_flash_semid")
    taken = []
    for step, mark in STEP_MARKS:
        start = lock if step == "burn" else 0
        m = mark.search(text, start) if start >= 0 else None
        if m:
            taken.append((m.start(), step))
    return [step for _, step in sorted(taken)]


def compare_steps(name, taken, planned):
    """The steps the upgrader took are steps the plan names, in the plan's order."""
    missing = [s for s in taken if s not in planned]
    if missing:
        return [f"{name}: steps: the testbed took {missing!r}, which the plan's steps "
                f"{planned!r} leave out"]
    order = [s for s in planned if s in taken]
    if order != taken:
        return [f"{name}: step order: testbed {taken!r}, plan {order!r}"]
    return []


def plan_outcome(plan):
    parts = plan["partitions"]
    return {
        "refused": plan["code"] if plan["verdict"] == "refused" else None,
        "layout_failed": plan["verdict"] == "layout failed",
        "layout_refused": plan["verdict"] == "layout refused",
        "hand_off": plan["verdict"] == "hand-off",
        "same_version": plan["validation"]["code"] == -86,
        "kernel_only": plan["layout"]["kernel_only"],
        "moves": sorted(m["mtd"] for m in plan["layout"]["moves"]),
        "env": [(e["name"], e["value"]) for e in plan["env_changes"]],
        "extracted": sorted({p["detail"] for p in parts if p["outcome"] == "extract"}),
        # The partition each is burned into (a fail-safe phone's target slot).
        "written": sorted(p.get("mtd", p["partition_id"]) for p in parts if p["outcome"] == "write"),
        "flash_ids": {p.get("mtd", p["partition_id"]) for p in parts if p["partition_id"] <= 8},
    }


def compare(name, tb, pl):
    problems = []
    for key in ("refused", "layout_failed", "layout_refused", "hand_off", "same_version",
                "kernel_only", "moves", "extracted"):
        if tb[key] != pl[key]:
            problems.append(f"{key}: testbed {tb[key]!r}, plan {pl[key]!r}")
    # The changes made once the burn is over (the slot switch, the security
    # version) only after a burn that completed.
    after_burn = ("BOOT_SLOT", "BOOT_PENDING", "BOOT_SERIAL", "SecurityVersion")
    def made(env):
        env = [tuple(e) for e in env]
        return env if tb["burn_completed"] else [e for e in env if e[0] not in after_burn]
    if made(tb["env"]) != made(pl["env"]):
        problems.append(f"env changes: testbed {made(tb['env'])!r}, plan {made(pl['env'])!r}")
    if tb["burn_completed"]:
        burned = [n for n in tb["burned"] if n in pl["flash_ids"]]
        if burned != pl["written"]:
            problems.append(f"partitions written: testbed {burned!r}, plan {pl['written']!r}")
    return [f"{name}: {p}" for p in problems]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rompack", required=True)
    ap.add_argument("--scenarios", required=True, help="tests/system")
    ap.add_argument("--reports", required=True, help="the folder the scenario tests wrote into")
    args = ap.parse_args()

    problems, compared, skipped = [], 0, []
    for entry in sorted(os.listdir(args.scenarios)):
        if not entry.endswith(".json"):
            continue
        stem = entry[:-5]
        path = os.path.join(args.scenarios, entry)
        with open(path) as f:
            scenario = json.load(f)
        runs = scenario.get("runs", [])
        first = runs[0] if runs else {}
        if first.get("mode", "shm") not in ("shm", "file") or "pack" not in first:
            skipped.append(f"{stem} (no pack reaches the upgrader)")
            continue
        # A failed bounds repair changes what the layout step does; the plan's
        # kernel never fails.
        if any(f.get("op") == "repair" for f in scenario.get("device", {}).get("faults", [])):
            skipped.append(f"{stem} (a bounds-repair fault, which a plan does not model)")
            continue
        if stem in USER_ACTS:
            skipped.append(f"{stem} ({USER_ACTS[stem]})")
            continue
        report_path = os.path.join(args.reports, stem, "report.json")
        try:
            with open(report_path) as f:
                report = json.load(f)
        except OSError:
            skipped.append(f"{stem} (no testbed report: the scenario did not run here)")
            continue
        tb = testbed_outcome(run_log(report))
        pack = os.path.join(args.scenarios, first["pack"])
        res = subprocess.run([args.rompack, "plan", pack, "--device", path, "--json"],
                             capture_output=True, text=True)
        if res.returncode not in (0, 1):
            problems.append(f"{stem}: rompack plan exited {res.returncode}: {res.stderr.strip()}")
            continue
        plan = json.loads(res.stdout)
        if not tb["validated"]:
            # A pack that never reaches the validation: the same ending on both.
            ending = next((e for e, line in ENDS_BEFORE_VALIDATION.items()
                           if line in "\n".join(run_log(report))), None)
            if ending is None and plan["validation"] is not None:
                skipped.append(f"{stem} (the run ends before the validation)")
                continue
            if ending != plan["verdict"]:
                problems.append(f"{stem}: before the validation the testbed ended as "
                                f"{ending!r}, the plan as {plan['verdict']!r}")
            compared += 1
            continue
        if (res.returncode == 0) != plan["accepted"]:
            problems.append(f"{stem}: exit status {res.returncode} but accepted is {plan['accepted']}")
        problems += compare(stem, tb, plan_outcome(plan))
        problems += compare_steps(stem, steps_taken(run_log(report)), plan["steps"])
        compared += 1

    print(f"plan and testbed compared on {compared} scenarios")
    for s in skipped:
        print(f"  not compared: {s}")
    for p in problems:
        print(f"DISAGREE {p}")
    if compared == 0:
        print("no scenario was compared")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
