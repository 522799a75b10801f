#!/usr/bin/env python3
"""Power cuts over the layout window of an install: from the first copy of
the boot environment and configuration blocks to the end of their
write-back. Every process of the install is ended with SIGKILL at points
spread over the copies, the writing of the blocks into their new places, the
moves of mtd3..mtd5, the pause after them and the write-back. The next boot
starts from the flash and the layout the cut left and runs the same pack.

Two layouts, each in a pack that accepts its cut window (accept_layout_window):
  move  mtd3..mtd5 onto 64 KiB bounds (layout_kernel_only.rom): the
        configuration block's new place lies in today's mtd5, so the block is
        written there before the first partition moves; no cut may lose it.
        It is written over 32 KiB of mtd5 (which holds /basic, full of a known
        pattern here, and which the pack does not write): a cut from that write
        to the move of mtd5 leaves them overwritten under the old bounds of
        mtd5. That is the window the pack accepts; a cut anywhere else must
        leave mtd5 as it was while it has its old bounds.
  swap  mtd3 and mtd4 change places (layout_swap.rom): the boot environment
        block's new place lies in today's mtd5 (written there early, over 4 KiB
        of mtd5: the window mtd5 is judged by, as in move); the configuration
        block's new place covers both blocks' present places, so from the move
        of mtd4 (the layout step) to the end of its write-back (after the pause,
        the stop of the applications and the unmount) the block is at the start
        of no mtd4 and its only copy is in RAM. A cut there loses it; the next
        boot must say so at error level when it finds the block erased. Any
        other cut may not lose it.

Both layouts again on a phone whose boot environment is in the redundant
format (rmove_NN, rswap_NN: two 4 KiB copies in an 8 KiB mtd3, mtd4 and mtd5
one block later; the validation's write has made copy 1 current): the layout
step keeps the whole of mtd3, both copies with their flags. There the boot
environment is judged too, on every variable: after the cut, mtd3 under the
bounds the cut left must hold both copies valid, copy 1 current and every
variable as before; after the next install every variable as before and both
copies valid (that install's own write makes copy 0 current). In rswap the
pair is written early into today's mtd5 (8 KiB at 0x6000 of it, the window).

  layoutcut.py list [--ci]                   point names (move_00 .., swap_00 .., rmove_00 ..)
  layoutcut.py run NAME --out DIR [--build DIR | --testbed P --upgrader P ...]

Flash requests take time here (20 ms per 4 KiB erased, 2 ms per 256-byte
page programmed), so that the cuts land inside the writes of the blocks."""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import tb  # noqa: E402
from envcut import COPY, current_env, decode  # noqa: E402

TIMING = {"erase_ms": 20.0, "page_ms": 2.0}
PACKS = {"move": os.path.join(tb.PACKS, "layout_kernel_only.rom"),
         "swap": os.path.join(tb.PACKS, "layout_swap.rom")}
# Where mtd4 lies once the layout is applied.
MTD4_AFTER = {"move": 0x90510000, "swap": 0x90500000}
FIRST_COPY = "cat_env_config_block"
BURN_LOCK = "locked burn_flash_semid"
# (the log line the delay counts from, delays): the copies and the writing of
# the blocks into their new places, the moves, the pause after them, then the
# unmounting and the write-back after the burn lock.
POINTS = {
    "move": [(FIRST_COPY, d) for d in (0.0, 0.02, 0.08, 0.15, 0.25, 0.35, 0.45, 0.6, 1.5, 2.8)] +
            [(BURN_LOCK, d) for d in (0.0, 0.01, 0.03, 0.06)],
    "swap": [(FIRST_COPY, d) for d in (0.0, 0.1, 0.3, 0.6, 2.0)] +
            [(BURN_LOCK, d) for d in (0.0, 0.02, 0.06, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.5)],
}
CI_POINTS = ("move_04", "move_08", "swap_09", "rswap_04")  # the share ./run test runs
# The phones: the single 4 KiB boot environment block, and the redundant pair
# (the prefix "r" of the point names).
PHONES = {"": False, "r": True}

CUT = tb.CUT_AFTER_LINE


def cases():
    out = []
    for prefix, redundant in PHONES.items():
        for layout, points in POINTS.items():
            for i, (after, delay) in enumerate(points):
                name = f"{prefix}{layout}_{i:02d}"
                out.append({"name": name, "layout": layout, "redundant": redundant,
                            "after": after, "delay": delay, "ci": name in CI_POINTS})
    return out


BASIC_PATTERN = os.path.join(tb.PACKS, "basic_pattern.img")
# The bounds before the move: mtd3, mtd4 and mtd5 of the default phone, and of
# the phone with the redundant pair (mtd3 one block longer, the others after it).
BEFORE = {False: {"mtd3": (0x90500000, 0x1000), "mtd4": (0x90501000, 0x8000),
                  "mtd5": (0x90509000, 0xF7000)},
          True: {"mtd3": (0x90500000, 0x2000), "mtd4": (0x90502000, 0x8000),
                 "mtd5": (0x9050a000, 0xF6000)}}
ACCEPTED = "layout window, accepted by the pack: "


def accepted_line(case):
    """The accepted window's line: a block written into today's mtd5 at the
    offset of the new place 0x90510000 in it."""
    at = 0x90510000 - BEFORE[case["redundant"]]["mtd5"][0]
    return re.compile(rf"the \w[\w ]* block of mtd\d is written over \d+ bytes at {at:#x} of mtd5,")


# The boot environment of the default phone, every variable.
ENV = {"bootdelay": "1", "SW_OEM": "0", "SW_protect": "0", "MID_VERSION": "0",
       "Mtd2Version": "1.0.0.0"}


def device(case, **fields):
    d = {"kernel_repair": True, **fields}
    if case["redundant"]:
        d["env_redundant"] = True
    return d


def first_boot(case):
    return {
        "name": case["name"] + "_cut",
        "comment": f"power cut {case['delay']} s after the log line {case['after']!r}",
        "device": device(case, timing=TIMING,
                         flash={"mtd4": tb.CONFIG_BLOCK, "mtd5": BASIC_PATTERN}),
        "runs": [{"mode": "shm", "pack": PACKS[case["layout"]], "state": 0,
                  "wait_background": False,
                  "command": ["/bin/sh", "-c", CUT.format(after=case["after"],
                                                          delay=case["delay"])]}],
    }


def layout_of(report):
    """The partition bounds the cut left, as the next boot's kernel has them."""
    return {m: [f["start"], f["start"] + f["size"]] for m, f in report["flash"].items()}


def second_boot(case, cut_dir, bounds):
    images = {f"mtd{m}": os.path.join(cut_dir, "flash", f"mtd{m}.bin") for m in range(9)}
    return {
        "name": case["name"] + "_again",
        "comment": "the next boot runs the same pack on the flash and layout the cut left",
        "device": device(case, partitions=bounds, flash=images),
        "runs": [{"mode": "shm", "pack": PACKS[case["layout"]], "state": 0}],
        "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                   "flash": tb.installed(1, 6),
                   "log_lacks": ["burn flash failed!", "rom pack check failed"]},
    }


def block_state(path):
    """What the first 32 KiB of an mtd4 image hold: the block, erased, or torn."""
    with open(tb.CONFIG_BLOCK, "rb") as f:
        want = f.read()
    with open(path, "rb") as f:
        got = f.read(len(want))
    if got == want:
        return "whole"
    return "erased" if got == b"\xff" * len(want) else "torn"


def env_state(path, after_install):
    """The redundant pair at the start of an mtd3 image, judged on every
    variable: "kept" (both copies valid, every variable as before and, after
    the cut, copy 1 still current), else what is wrong."""
    with open(path, "rb") as f:
        mtd3 = f.read()
    env, copy = current_env(mtd3, True)
    valid = [decode(mtd3[k * COPY:(k + 1) * COPY], 5) is not None for k in (0, 1)]
    wrong = []
    if env is None:
        return "lost: no valid copy (every variable)"
    if not all(valid):
        wrong.append(f"copy {valid.index(False)} not valid")
    missing = sorted(set(ENV) - set(env))
    changed = sorted(k for k in ENV if k in env and env[k] != ENV[k])
    extra = sorted(set(env) - set(ENV))
    for what, names in (("missing", missing), ("changed", changed), ("unknown", extra)):
        if names:
            wrong.append(what + " " + ", ".join(names))
    if not after_install and copy != 1:
        wrong.append(f"copy {copy} current, not copy 1")
    return "kept" if not wrong else "lost: " + "; ".join(wrong)


def mtd5_state(case, report, path):
    """What the cut left of mtd5's known bytes: as before, overwritten (its old
    bounds still in force), or moved (its bytes do not follow it)."""
    if report["flash"]["mtd5"]["start"] != BEFORE[case["redundant"]]["mtd5"][0]:
        return "moved"
    with open(BASIC_PATTERN, "rb") as f:
        want = f.read()
    with open(path, "rb") as f:
        got = f.read(len(want))
    return "as before" if got == want else "overwritten"


def where(case, report):
    moved = [m for m, (start, size) in BEFORE[case["redundant"]].items()
             if (report["flash"][m]["start"], report["flash"][m]["size"]) != (start, size)]
    return "layout as before" if not moved else "moved: " + ", ".join(moved)


def run_point(case, build, out):
    cut_dir = os.path.join(out, "cut")
    rc, report, text = tb.run_testbed(first_boot(case), build, cut_dir)
    if report is None or rc == 2:
        print(text)
        print(f"{case['name']}: the first boot failed on the testbed (status {rc})")
        return 2
    bounds = layout_of(report)
    cut_state = block_state(os.path.join(cut_dir, "flash", "mtd4.bin"))
    mtd5 = mtd5_state(case, report, os.path.join(cut_dir, "flash", "mtd5.bin"))
    window = accepted_line(case)
    accepted = any(ACCEPTED in line and window.search(line) for line in report.get("log", []))
    point = {"phase": where(case, report), "mtd4_after_cut": cut_state,
             "mtd4_erases": report["flash"]["mtd4"]["erases"],
             "mtd4_writes": report["flash"]["mtd4"]["writes"],
             "mtd5_after_cut": mtd5, "mtd5_window_accepted": accepted}
    # mtd5 under its old bounds holds its own bytes, except inside the window
    # the pack accepted (the configuration block written into it early).
    mtd5_diffs = []
    if mtd5 == "overwritten" and not accepted:
        mtd5_diffs.append("mtd5 is overwritten under its old bounds outside an accepted window")
    # The redundant pair is never only in RAM in either layout: no cut may
    # cost a variable, a copy or the current copy.
    if case["redundant"]:
        point["env_after_cut"] = env_state(os.path.join(cut_dir, "flash", "mtd3.bin"), False)
        if point["env_after_cut"] != "kept":
            mtd5_diffs.append(f"the boot environment after the cut: {point['env_after_cut']}")
    again_dir = os.path.join(out, "again")
    second = second_boot(case, cut_dir, bounds)
    rc, report2, text = tb.run_testbed(second, build, again_dir)
    if report2 is None or rc == 2:
        print(text)
        print(f"{case['name']}: the second boot failed on the testbed (status {rc})")
        return 2
    diffs = tb.check_extra(second, report2, build, again_dir) + mtd5_diffs
    final = report2["flash"]["mtd4"]
    after = block_state(os.path.join(again_dir, "flash", "mtd4.bin"))
    point["mtd4_after_install"] = after
    said = any("block (32768 bytes) is erased" in l for l in report2.get("log", []))
    point["reported_lost"] = said
    if case["redundant"]:
        point["env_after_install"] = env_state(os.path.join(again_dir, "flash", "mtd3.bin"), True)
        if point["env_after_install"] != "kept":
            diffs.append(f"the boot environment after the next install: "
                         f"{point['env_after_install']}")
    if final["start"] != MTD4_AFTER[case["layout"]]:
        diffs.append(f"mtd4 starts at 0x{final['start']:x} after the next install")
    # The RAM window: mtd4 had moved to its new place, and the write-back had
    # not yet written the whole block there when the cut came.
    mtd4_moved = report["flash"]["mtd4"]["start"] == MTD4_AFTER[case["layout"]]
    in_ram_window = case["layout"] == "swap" and mtd4_moved and cut_state != "whole"
    point["in_ram_window"] = in_ram_window
    if after != "whole":
        if not in_ram_window:
            diffs.append(f"the configuration block is {after} after the next install, though the "
                         "cut came outside the RAM window")
        elif after == "erased" and not said:
            diffs.append("the next install found the block erased and did not say so")
    fate = {"whole": "kept", "erased": "lost (erased)", "torn": "lost (torn)"}[after]
    env = (f", boot environment {point['env_after_cut']} after the cut and "
           f"{point['env_after_install']} after the next install" if case["redundant"] else "")
    return tb.cut_result(case, out, point, rc, text, diffs,
                         f"cut {point['phase']}, block {cut_state} after the cut, {fate} after "
                         f"the next install, mtd5 {mtd5} after the cut{env}", after=case["after"],
                         layout=case["layout"], fate=fate)


def window_case():
    """The swap layout installed without a cut, with the timing above: its
    report gives the RAM window (ram_window)."""
    return {"name": "swap_window", "comment": "the swap layout installed whole, timed",
            "device": {"kernel_repair": True, "timing": TIMING,
                       "flash": {"mtd4": tb.CONFIG_BLOCK}},
            "runs": [{"mode": "shm", "pack": PACKS["swap"], "state": 0}],
            "expect": {"rebooted": True}}


def ram_window(report):
    """Seconds from the move of mtd4 (its log line) to the write-back's last
    write into it: the time the block is at the start of no mtd4."""
    moved = [e["t"] for e in report.get("syslog", []) if "mtd_diffrent_deal mtd4" in e["text"]]
    last = report["flash"]["mtd4"].get("last_write_s")
    first = report["flash"]["mtd4"].get("first_erase_s")
    if not moved or last is None or first is None:
        return None
    return {"from_move": round(last - moved[0], 3), "erase_to_write": round(last - first, 3)}


def move_window_case():
    """The move layout installed without a cut, with the timing above and mtd5
    full of its pattern: its report gives mtd5's window (mtd5_window)."""
    return {"name": "move_window", "comment": "the move layout installed whole, timed",
            "device": {"kernel_repair": True, "timing": TIMING,
                       "flash": {"mtd4": tb.CONFIG_BLOCK, "mtd5": BASIC_PATTERN}},
            "runs": [{"mode": "shm", "pack": PACKS["move"], "state": 0}],
            "expect": {"rebooted": True}}


def mtd5_window(report):
    """Seconds from the first erase of the block's early write into mtd5 to
    the move of mtd5 (its log line): the time a cut leaves mtd5 overwritten
    under its old bounds."""
    moved = [e["t"] for e in report.get("syslog", []) if "mtd_diffrent_deal mtd5" in e["text"]]
    first = report["flash"]["mtd5"].get("first_erase_s")
    if not moved or first is None:
        return None
    return round(moved[0] - first, 3)


def main(argv):
    return tb.main(cases(), argv, run=run_point)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
