#!/usr/bin/env python3
"""Power cuts over the boot environment write of an install: the validation
sets SW_OEM through the environment tool, which erases mtd3's block and
writes the new one. Every process of the install (the upgrader, the shell
and the tool) is ended with SIGKILL at points spread from the tool's start
to past its read-back, and before it. The next boot runs the same pack on the flash the cut
left: it must install, and mtd3 must then hold a whole environment block
with SW_OEM. After the cut mtd3 must hold the old or the new block, or, for
a cut inside the one erase-to-write window, an invalid block that the next
install rebuilds.

  envcut.py list [--ci]                      point names (env_00 .. env_23)
  envcut.py run NAME --out DIR [--build DIR | --testbed P --upgrader P ...]

Flash requests take time here (100 ms per 4 KiB erased, 10 ms per 256-byte
page programmed), so that the cuts land before, inside and after the erase
and the write."""

import json
import os
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import tb  # noqa: E402

# Cut points: (the upgrader's log line the delay counts from, delays). The
# first lines come before the dump of mtd3 and the tool's start (the old block
# stands); the rest from the tool's start over its erase, write and read-back.
BEFORE_TOOL = "sw_protect :"
TOOL_STARTED = "shellcmd:/app/bin/envtool set"
POINTS = [(BEFORE_TOOL, round(i * 0.15, 3)) for i in range(6)] + \
         [(TOOL_STARTED, round(i * 0.46 / 17, 3)) for i in range(18)]
CI_POINTS = (0, 6, 9, 13)  # the share ./run test runs
TIMING = {"erase_ms": 100.0, "page_ms": 10.0}

CUT = tb.CUT_AFTER_LINE


def cases():
    return [{"name": f"env_{i:02d}", "index": i, "after": after, "delay": delay,
             "ci": i in CI_POINTS} for i, (after, delay) in enumerate(POINTS)]


def first_boot(case):
    return {
        "name": case["name"] + "_cut",
        "comment": f"power cut {case['delay']} s after the log line {case['after']!r}",
        "device": {"timing": TIMING},
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0, "wait_background": False,
                  "command": ["/bin/sh", "-c", CUT.format(after=case["after"], delay=case["delay"])]}],
    }


def second_boot(case, cut_dir):
    images = {f"mtd{m}": os.path.join(cut_dir, "flash", f"mtd{m}.bin") for m in range(9)}
    return {
        "name": case["name"] + "_again",
        "comment": "the next boot runs the same pack on the flash the cut left",
        "device": {"flash": images},
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0}],
        "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                   "flash": tb.installed(1, 6),
                   "log_lacks": ["burn flash failed!", "rom pack check failed"]},
        "check": {"env_block": "SW_OEM=0"},
    }


def block_state(path):
    """What mtd3's first 4096 bytes hold: whole, erased or torn."""
    with open(path, "rb") as f:
        blk = f.read(4096)
    if len(blk) == 4096 and zlib.crc32(blk[4:]) == int.from_bytes(blk[:4], "little"):
        return "whole"
    return "erased" if blk == b"\xff" * 4096 else "torn"


def where(report, cut_dir):
    m3 = report["flash"]["mtd3"]
    erases, writes = m3["erases"], m3["writes"]
    if erases == 0:
        phase = "before the erase"
    elif writes == 0:
        phase = "between the erase and the write"
    else:
        phase = "after the write"
    return {"phase": phase, "mtd3_erases": erases, "mtd3_writes": writes,
            "mtd3_after_cut": block_state(os.path.join(cut_dir, "flash", "mtd3.bin"))}


def run_point(case, build, out):
    cut = tb.run_cut(case, build, out, first_boot, second_boot, where)
    if cut is None:
        return 2
    point, rc, text, diffs = cut
    # Old or new block, or invalid only for a cut inside the erase-to-write window.
    if point["mtd3_after_cut"] != "whole" and point["phase"] != "between the erase and the write":
        diffs.append(f"mtd3 is {point['mtd3_after_cut']} after a cut {point['phase']}")
    return tb.cut_result(case, out, point, rc, text, diffs,
                         f"cut {point['phase']} (mtd3 {point['mtd3_after_cut']})",
                         after=case["after"])


def main(argv):
    return tb.main(cases(), argv, run=run_point)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
