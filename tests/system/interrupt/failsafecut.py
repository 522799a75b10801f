#!/usr/bin/env python3
"""Power cuts over a fail-safe install: a fail-safe phone running slot a
(mtd1, mtd2, holding an old kernel part and root) installs a pack with a
kernel part and a root into slot b (mtd7, mtd6). Every process of the install
is ended with SIGKILL at points spread over the writes of slot b, its
read-back, the slot switch and past it. After each cut the flash must leave
a slot that the boot loader boots whole:

- the boot environment whole and naming slot a (BOOT_PENDING 0, BOOT_SERIAL 0),
  or whole and naming slot b (BOOT_PENDING 1, BOOT_SERIAL 1) with slot b
  holding the pack's kernel part and root;
- slot a as it was, whatever the point;
- no valid environment only for a cut inside the switch's own erase-to-write
  window, where a single-format block is torn (a boot loader without an
  environment boots slot a, which is whole); the redundant block (docs/
  integration.md) closes that window.

The testbed has no boot loader: what boots is read off the flash as the
boot command reads it.

  failsafecut.py list [--ci]                 point names (slot_00 ..)
  failsafecut.py run NAME --out DIR [--build DIR | --testbed P --upgrader P ...]
"""

import hashlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import tb  # noqa: E402

PACK = os.path.join(tb.PACKS, "failsafe.rom")
OLD = {1: os.path.join(tb.PACKS, "kernel.img"), 2: os.path.join(tb.PACKS, "kernel_100k.img")}
NEW = {7: os.path.join(tb.PACKS, "kernel.img"), 6: os.path.join(tb.PACKS, "root.img")}
# Slot b made small enough for the point to be slow (a 16 KiB kernel part and
# a 128 KiB root), so that the cuts land before, inside and after each erase
# and write, the switch's too (100 ms per 4 KiB erased, 10 ms per 256-byte
# page programmed, as envcut.py).
SLOT_B = {"mtd6": ["0x90400000", "0x90420000"], "mtd7": ["0x90640000", "0x90644000"]}
SIZE = {1: 0x40000, 7: 0x4000, 2: 0x240000, 6: 0x20000}
TIMING = {"erase_ms": 100.0, "page_ms": 10.0}

# Cut points: (the upgrader's log line the delay counts from, delays).
WRITES = ": mtd7 start_addr:"          # the burn of slot b begins (its kernel part)
READ_BACK = "of slot b reads back whole"
SWITCH = "boot slot switch:"           # just before the environment tool runs
POINTS = [(WRITES, round(i * 0.6, 3)) for i in range(12)] + \
         [(READ_BACK, 0.0)] + \
         [(SWITCH, round(i * 0.04, 3)) for i in range(15)] + \
         [("pending its confirmation", 0.0)]
CI_POINTS = (4, 13, 19, 28)  # the share ./run test runs


def cases():
    return [{"name": f"slot_{i:02d}", "index": i, "after": after, "delay": delay,
             "ci": i in CI_POINTS} for i, (after, delay) in enumerate(POINTS)]


def image_sha(path, size):
    with open(path, "rb") as f:
        data = f.read()
    return hashlib.sha256(data + b"\xff" * (size - len(data))).hexdigest()


def scenario(case):
    return {
        "name": case["name"],
        "comment": f"power cut {case['delay']} s after the log line {case['after']!r}",
        "device": {"failsafe": True, "timing": TIMING, "partitions": SLOT_B,
                   "flash": {f"mtd{m}": p for m, p in OLD.items()}},
        "runs": [{"mode": "shm", "pack": PACK, "state": 0, "wait_background": False,
                  "command": ["/bin/sh", "-c",
                              tb.CUT_AFTER_LINE.format(after=case["after"], delay=case["delay"])]}],
    }


def judge(report):
    """What the boot loader would boot from the flash the cut left, and the
    differences from what a fail-safe install must leave."""
    flash, env, log = report["flash"], report.get("env"), "\n".join(report.get("log", []))
    diffs = []
    for m, path in OLD.items():
        if flash[f"mtd{m}"]["sha256"] != image_sha(path, SIZE[m]):
            diffs.append(f"slot a's mtd{m} changed")
    slot_b_whole = all(flash[f"mtd{m}"]["sha256"] == image_sha(p, SIZE[m]) for m, p in NEW.items())
    in_switch = SWITCH in log and "pending its confirmation" not in log
    if env is None:
        boots = "slot a (no valid environment)"
        if not in_switch:
            diffs.append("no valid boot environment after a cut outside the slot switch")
    elif env.get("BOOT_SLOT") == "a":
        boots = "slot a"
        if env.get("BOOT_PENDING") != "0" or env.get("BOOT_SERIAL") != "0":
            diffs.append(f"slot a named with BOOT_PENDING {env.get('BOOT_PENDING')} "
                         f"BOOT_SERIAL {env.get('BOOT_SERIAL')}")
    elif env.get("BOOT_SLOT") == "b":
        boots = "slot b (pending)"
        if not slot_b_whole:
            diffs.append("the environment names slot b, which is not whole")
        if env.get("BOOT_PENDING") != "1" or env.get("BOOT_SERIAL") != "1":
            diffs.append("slot b named without BOOT_PENDING 1 and BOOT_SERIAL 1")
    else:
        boots = "?"
        diffs.append(f"BOOT_SLOT is {env.get('BOOT_SLOT')!r}")
    if "power cut at" not in log:
        diffs.append("the cut did not happen (the install ended first)")
    # mtd3's first erase is the validation's SW_OEM write, the second the switch's.
    switch_erased = flash["mtd3"]["erases"] >= 2
    phase = ("after the switch" if "pending its confirmation" in log else
             "in the switch, before its erase" if in_switch and not switch_erased else
             "in the switch, after its erase" if in_switch else
             "in the read-back" if READ_BACK in log else
             "in the writes of slot b")
    return {"phase": phase, "boots": boots, "slot_b_whole": slot_b_whole,
            "mtd6_erases": flash["mtd6"]["erases"], "mtd3_erases": flash["mtd3"]["erases"]}, diffs


def run_point(case, build, out):
    rc, report, text = tb.run_testbed(scenario(case), build, out)
    if report is None or rc == 2:
        print(text)
        print(f"{case['name']}: the testbed failed (status {rc}); see {out}")
        return 2
    point, diffs = judge(report)
    return tb.cut_result(case, out, point, 0, text, diffs,
                         f"cut {point['phase']}: boots {point['boots']}", after=case["after"])


def main(argv):
    return tb.main(cases(), argv, run=run_point)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
