#!/usr/bin/env python3
"""Power cuts over the boot environment writes of an install. A phone with
key a keeps SecurityVersion 2 and a few variables of its own; it installs
install.rom signed with security version 3, so the validation sets SW_OEM and
the rollback guard then keeps SecurityVersion 3, each through the environment
tool. Every process of the install (the upgrader, the shell and the tool) is
ended with SIGKILL at points before the first write and spread over both
writes. After the cut the current environment must hold every variable of the
block with its old or its new value: a point that loses any is a loss.

Two formats: `env_NN`, the single 4 KiB block (the tool erases it and writes
it again: a cut between the erase and the write loses every variable, the
window docs/reliability.md measures; the next install must then refuse the
signed pack, -72, instead of taking it without a floor), and `renv_NN`, the
redundant environment (two 4 KiB copies in an 8 KiB mtd3; the tool writes the
copy that is not current and only then makes it current: no cut may lose
anything). The next boot runs the same pack on the flash the cut left; where
nothing was lost it must install, with every variable at its new value.

  envcut.py list [--ci]                      point names
  envcut.py run NAME --out DIR [--build DIR | --testbed P --upgrader P ...]

Flash requests take time here (100 ms per 4 KiB erased, 10 ms per 256-byte
page programmed), so that the cuts land before, inside and after each erase
and write. The redundant points need the environment tool that writes that
format (the envtool branch)."""

import json
import os
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
import tb  # noqa: E402

SYSTEM = os.path.dirname(HERE)
PACK = os.path.join(tb.PACKS, "install_a_sv3.rom")
KEYS = [os.path.join(SYSTEM, "keys", "a.key.pub")]
# The phone's block before the install, and what the install makes of it.
OLD = {"bootdelay": "1", "SW_OEM": "0", "SW_protect": "0", "MID_VERSION": "0",
       "Mtd2Version": "1.0.0.0", "SecurityVersion": "2", "ethaddr": "00:1f:c1:02:03:04",
       "serial": "KP25-000123", "bootargs": "console=ttyS0,115200 root=/dev/ram0"}
NEW = dict(OLD, SecurityVersion="3")
COPY = 4096

# Cut points: (the upgrader's log line the delay counts from, delays). The
# first lines come before the dump of mtd3 and the tool's start (the old block
# stands); the rest from the start of each of the two writes over its erase,
# write, read-back (and, redundant, the flag byte).
BEFORE_TOOL = "sw_protect :"
FIRST_WRITE = "shellcmd:/app/bin/envtool set SW_OEM"
SECOND_WRITE = "shellcmd:/app/bin/envtool set SecurityVersion"
POINTS = [(BEFORE_TOOL, round(i * 0.15, 3)) for i in range(4)] + \
         [(FIRST_WRITE, round(i * 0.5 / 12, 3)) for i in range(13)] + \
         [(SECOND_WRITE, round(i * 0.5 / 12, 3)) for i in range(13)]
# The share ./run test runs: outside the single block's window, and for the
# redundant format one point in each write's erase and one in the second write.
CI_POINTS = {"env": (0, 29), "renv": (6, 10, 22)}
TIMING = {"erase_ms": 100.0, "page_ms": 10.0}
FORMATS = {"env": "the single 4 KiB block", "renv": "the redundant environment, two 4 KiB copies"}

CUT = tb.CUT_AFTER_LINE


def cases():
    out = []
    for fmt in FORMATS:
        for i, (after, delay) in enumerate(POINTS):
            out.append({"name": f"{fmt}_{i:02d}", "format": fmt, "index": i, "after": after,
                        "delay": delay, "ci": i in CI_POINTS[fmt]})
    return out


def device(case):
    d = {"signing_keys": KEYS, "env": {k: v for k, v in OLD.items()}}
    if case["format"] == "renv":
        d["env_redundant"] = True
    return d


def first_boot(case):
    d = device(case)
    d["timing"] = TIMING
    return {
        "name": case["name"] + "_cut",
        "comment": f"power cut {case['delay']} s after the log line {case['after']!r}",
        "device": d,
        "runs": [{"mode": "shm", "pack": PACK, "state": 0, "wait_background": False,
                  "command": ["/bin/sh", "-c", CUT.format(after=case["after"], delay=case["delay"])]}],
    }


def decode(block, header):
    """The variables of one block whose CRC (over header..end) holds, else None."""
    if len(block) <= header or zlib.crc32(block[header:]) != int.from_bytes(block[:4], "little"):
        return None
    env = {}
    for entry in block[header:].split(b"\0"):
        if not entry:
            break
        name, eq, value = entry.decode("latin-1").partition("=")
        if not eq or not name:
            return None
        env.setdefault(name, value)
    return env


def current_env(mtd3, redundant):
    """The environment the boot loader and the tool take from mtd3 (None: no
    valid copy), and which copy it came from."""
    if redundant and len(mtd3) >= 2 * COPY:
        c0, c1 = decode(mtd3[:COPY], 5), decode(mtd3[COPY:2 * COPY], 5)
        if c0 is None and c1 is None:
            return None, None
        if c0 is None or c1 is None:
            return (c0, 0) if c1 is None else (c1, 1)
        f0, f1 = mtd3[4], mtd3[COPY + 4]
        rules = {(1, 0): 0, (0, 1): 1, (0xFF, 0): 1, (0, 0xFF): 0}
        pick = rules.get((f0, f1), 1 if f1 > f0 else 0)
        return (c0, 0) if pick == 0 else (c1, 1)
    return decode(mtd3[:COPY], 4), 0


def judge(env):
    """"old", "new", "mixed" (each variable old or new: a state between the two
    writes) or what was lost."""
    if env is None:
        return "lost: no valid copy (every variable)"
    missing = sorted(set(OLD) - set(env))
    wrong = sorted(k for k in OLD if k in env and env[k] not in (OLD[k], NEW[k]))
    extra = sorted(set(env) - set(NEW))
    if missing or wrong or extra:
        return "lost: " + "; ".join(p for p in (
            "missing " + ", ".join(missing) if missing else "",
            "changed " + ", ".join(wrong) if wrong else "",
            "unknown " + ", ".join(extra) if extra else "") if p)
    if env == OLD:
        return "old"
    return "new" if env == NEW else "mixed"


def read_mtd3(cut_dir):
    with open(os.path.join(cut_dir, "flash", "mtd3.bin"), "rb") as f:
        return f.read()


def cut_state(case, cut_dir):
    env, copy = current_env(read_mtd3(cut_dir), case["format"] == "renv")
    return judge(env), copy


def second_boot(case, cut_dir):
    images = {f"mtd{m}": os.path.join(cut_dir, "flash", f"mtd{m}.bin") for m in range(9)}
    d = device(case)
    d.pop("env", None)  # the flash the cut left holds it
    d["flash"] = images
    state, _ = cut_state(case, cut_dir)
    run = {"mode": "shm", "pack": PACK, "state": 0}
    if state.startswith("lost"):
        # No floor left: the signed pack is refused, at error level, until a
        # service tool sets SecurityVersion again.
        run["keys"] = tb.key_after_failure_screen()
        expect = {"rebooted": True, "flash": tb.untouched(1, 6),
                  "log_contains": ["UPD_MSG_SECURITY_FLOOR_LOST", "rom pack check failed! ID:-72"]}
    else:
        expect = {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                  "flash": tb.installed(1, 6), "env": NEW,
                  "log_lacks": ["burn flash failed!", "rom pack check failed"]}
    return {
        "name": case["name"] + "_again",
        "comment": "the next boot runs the same pack on the flash the cut left",
        "device": d, "runs": [run], "expect": expect,
    }


def where(report, cut_dir):
    m3 = report["flash"]["mtd3"]
    erases, writes = m3["erases"], m3["writes"]
    if erases == 0:
        phase = "before the first erase"
    elif writes == 0:
        phase = "between the first erase and its write"
    else:
        phase = f"after {erases} erase(s), {writes} write(s)"
    return {"phase": phase, "mtd3_erases": erases, "mtd3_writes": writes}


def run_point(case, build, out):
    cut = tb.run_cut(case, build, out, first_boot, second_boot, where)
    if cut is None:
        return 2
    point, rc, text, diffs = cut
    state, copy = cut_state(case, os.path.join(out, "cut"))
    point["variables_after_cut"] = state
    point["current_copy"] = copy
    point["format"] = case["format"]
    lost = state.startswith("lost")
    # Only the single block may lose, and only inside its one erase-to-write
    # window (mtd3 erased and not yet written again): the record counts it
    # as a loss, the phone then refuses signed packs (the second boot).
    block = read_mtd3(os.path.join(out, "cut"))[:COPY]
    in_window = case["format"] == "env" and decode(block, 4) is None
    point["in_window"] = in_window
    point["mtd3_after_cut"] = "erased" if block == b"\xff" * COPY else (
        "torn" if in_window else "whole")
    if lost and not in_window:
        diffs.append(f"the cut {point['phase']} left mtd3 with {state}")
    if not lost:
        with open(os.path.join(out, "again", "report.json")) as f:
            after = json.load(f).get("env")
        if after != NEW:
            diffs.append(f"after the next install the environment is {after}, not {NEW}")
    return tb.cut_result(case, out, point, rc, text, diffs,
                         f"cut {point['phase']} ({state})", after=case["after"])


def window_case():
    """One install with the default timing model on the phone of the single
    block: its one environment write (SW_OEM) is one erase and one write of
    4 KiB, the window in which a cut loses every variable."""
    return {"name": "env_window", "comment": "the single block's erase-to-write window, timed",
            "device": {"timing": True}, "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0}],
            "expect": {"rebooted": True, "flash": tb.installed(1, 6)}}


def window(report):
    """(seconds from mtd3's erase request to the end of its write, of which the
    timing model's), or None."""
    m3 = (report or {}).get("flash", {}).get("mtd3", {})
    if m3.get("erases") != 1 or m3.get("first_erase_s") is None or m3.get("last_write_s") is None:
        return None
    return round(m3["last_write_s"] - m3["first_erase_s"], 4), m3.get("model_s")


def main(argv):
    return tb.main(cases(), argv, run=run_point)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
