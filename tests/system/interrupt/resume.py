#!/usr/bin/env python3
"""A resumed install with the differential burn on (the phone's setting
/basic/etc/upgrader.conf): the install of a 1 MiB partition (mtd2, a 1 MiB
range) is cut like a power cut (SIGKILL) about half-way through its writes;
the next boot runs the same pack on the flash the cut left. It must complete,
and it must erase and write exactly the blocks that the cut left other than
the payload, nothing else. Beside it, the same install over blank flash with
the setting off (the whole burn); both burn times are printed and recorded
(point.json), not judged here: ./run bench judges them.

  resume.py list [--ci]
  resume.py run NAME --out DIR [--build DIR | --testbed P --upgrader P ...]

The pack is built at run time with the rompack next to the testbed."""

import hashlib
import json
import os
import random
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "faults"))
sys.path.insert(0, HERE)
import interrupt  # noqa: E402
import tb  # noqa: E402

MiB = 1 << 20
BLOCKS = MiB // tb.BLOCK
LAYOUT = {"mtd2": ["0x90200000", "0x90300000"]}
# 10 ms per erase block and 1 ms per page: the erases take 2.56 s, the writes
# 4.1 s; the cut falls half-way through the writes.
TIMING = {"erase_ms": 10.0, "page_ms": 1.0}
CUT_DELAY = 2.56 + 2.05


def cases():
    return [{"name": "cut_half_written", "delay": CUT_DELAY}]


def payload():
    return random.Random(26).randbytes(MiB)


def build_pack(out):
    """The pack with the 1 MiB payload for partition 2, built into out."""
    rompack = os.path.join(os.path.dirname(os.path.dirname(tb.TOOLS["testbed"])), "rompack",
                           "rompack")
    if not os.path.exists(rompack):
        sys.exit(f"rompack not found at {rompack}: build it beside the testbed")
    with open(os.path.join(out, "one.img"), "wb") as f:
        f.write(payload())
    with open(os.path.join(out, "pack.toml"), "w") as f:
        f.write('device_id = 25\nmatch_ids = [0]\nrom_version = "2.0.0.1"\n'
                '[[partition]]\npartition_id = 2\npartition_version = "2.0.0.1"\n'
                'file = "one.img"\n')
    pack = os.path.join(out, "pack.rom")
    subprocess.run([rompack, "build", os.path.join(out, "pack.toml"), "-o", pack], check=True,
                   capture_output=True)
    return pack


def boot(name, comment, pack, device, run=None):
    return {"name": name, "comment": comment,
            "device": dict({"partitions": LAYOUT, "timing": TIMING}, **device),
            "runs": [dict({"mode": "shm", "pack": pack, "state": 0}, **(run or {}))]}


def span(report):
    """mtd2's burn at the device: its first request to the end of its last."""
    p = report["flash"]["mtd2"]
    starts = [t for t in (p.get("first_read_s"), p.get("first_erase_s")) if t is not None]
    ends = [t for t in (p.get("last_write_s"), p.get("last_read_s")) if t is not None]
    return max(ends) - min(starts) if starts and ends else None


def differing_blocks(image):
    want = payload()
    return sum(1 for j in range(BLOCKS)
               if image[j * tb.BLOCK:(j + 1) * tb.BLOCK] != want[j * tb.BLOCK:(j + 1) * tb.BLOCK])


def run_resume(case, build, out):
    os.makedirs(out, exist_ok=True)
    pack = build_pack(out)
    on = {"differential_burn": True}
    cut_script = interrupt.CUT.format(delay=case["delay"])
    first = lambda c: boot(c["name"] + "_cut", f"power cut {c['delay']} s after the burn lock",
                           pack, on, {"wait_background": False,
                                      "command": ["/bin/sh", "-c", cut_script]})
    left = {}

    def second(c, cut_dir):
        with open(os.path.join(cut_dir, "flash", "mtd2.bin"), "rb") as f:
            image = f.read()
        left["differ"] = differing_blocks(image)
        images = {f"mtd{m}": os.path.join(cut_dir, "flash", f"mtd{m}.bin") for m in range(9)}
        s = boot(c["name"] + "_again", "the next boot runs the same pack on the flash the cut left",
                 pack, dict(on, flash=images))
        d = left["differ"]
        s["expect"] = {
            "rebooted": True, "reboot_commands": ["/tmp/reboot"],
            "flash": {"mtd2": {"sha256": hashlib.sha256(payload()).hexdigest(),
                               "erase_requests": d, "writes": d, "writes_over_unerased": 0},
                      "mtd1": {"erases": 0, "writes": 0}},
            "log_contains": [f"mtd2 differential burn: "
                             f"{'1 block differs' if d == 1 else f'{d} blocks differ'}, "
                             f"{BLOCKS - d} skipped"],
            "log_lacks": ["burn flash failed!"]}
        return s

    def where(report, _):
        f = report["flash"]["mtd2"]
        return {"phase": f"mtd2 erased {f['erases']}/{BLOCKS}, written "
                         f"{f['bytes_written'] // 1024}/{MiB // 1024} KiB",
                "mtd2_erases": f["erases"], "mtd2_bytes": f["bytes_written"]}

    cut = tb.run_cut(case, build, out, first, second, where)
    if cut is None:
        return 2
    point, rc, text, diffs = cut
    if not 0 < left["differ"] < BLOCKS:
        diffs.append(f"the cut left {left['differ']} of {BLOCKS} blocks to write: it fell "
                     f"outside the writes ({point['phase']}), so nothing was resumed")
    with open(os.path.join(out, "again", "report.json")) as f:
        resumed = span(json.load(f))
    full_dir = os.path.join(out, "full")
    frc, full, ftext = tb.run_testbed(boot(case["name"] + "_full", "the whole burn, setting off",
                                           pack, {}), build, full_dir)
    if full is None or frc != 0:
        print(ftext)
        diffs.append(f"the whole burn for comparison failed (status {frc}); see {full_dir}")
        whole = None
    else:
        whole = span(full)
    times = f"resumed burn {resumed:.3f} s" if resumed is not None else "resumed burn: no span"
    if resumed is not None and whole:
        times += f", whole burn {whole:.3f} s: {resumed / whole:.3f} x"
    print(f"{case['name']}: {left['differ']} of {BLOCKS} blocks written after the cut; {times}")
    return tb.cut_result(case, out, point, rc, text, diffs, f"cut at {point['phase']}",
                         blocks_written=left["differ"], resumed_s=resumed, whole_s=whole)


def main(argv):
    return tb.main(cases(), argv, run=run_resume)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
