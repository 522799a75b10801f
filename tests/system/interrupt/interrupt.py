#!/usr/bin/env python3
"""Interrupted installs: the upgrader is ended as a power cut would end it
(SIGKILL, so nothing of it runs afterwards) at points spread over the burn
of the kernel (mtd1) and the application partition (mtd6). The flash as the
cut left it is the flash of a second boot, which runs the same pack: the
install must complete and every written partition must equal its payload.

  interrupt.py list [--ci]                      point names (point_00 .. point_49)
  interrupt.py run NAME --out DIR [--build DIR | --testbed P --upgrader P ...]

Flash requests take time here (1 ms per 4 KiB erased, 40 ms per 256-byte page
programmed), so the cut at a delay after the burn lock lands inside an erase
or a write; where it landed is read from the first boot's flash counters."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import tb  # noqa: E402

POINTS = 50
CI_POINTS = (0, 12, 24, 36, 49)  # the share ./run test runs
BURN_S = 3.3  # the burn's length with the timing below, from the burn lock
TIMING = {"erase_ms": 1.0, "page_ms": 40.0}

# In the first boot: start the upgrader as the producer would, wait for the
# burn lock, then cut at the point's delay.
CUT = """/basic/bin/upgrader > /var/run/upgrader.log 2>&1 &
pid=$!
n=0
while ! grep -q 'locked burn_flash_semid' /var/run/upgrader.log; do
  sleep 0.01; n=$((n + 1)); [ $n -lt 3000 ] || break
done
sleep {delay}
kill -9 $pid
cat /var/run/upgrader.log
echo "power cut at {delay} s after the burn lock"
"""


def delay_of(i):
    return round(i * BURN_S / (POINTS - 1), 3)


def cases():
    out = []
    for i in range(POINTS):
        out.append({"name": f"point_{i:02d}", "index": i, "delay": delay_of(i),
                    "ci": i in CI_POINTS})
    return out


def first_boot(case):
    return {
        "name": case["name"] + "_cut",
        "comment": f"power cut {case['delay']} s after the burn lock",
        "device": {"timing": TIMING},
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0, "wait_background": False,
                  "command": ["/bin/sh", "-c", CUT.format(delay=case["delay"])]}],
    }


def second_boot(case, cut_dir):
    images = {f"mtd{m}": os.path.join(cut_dir, "flash", f"mtd{m}.bin") for m in range(9)}
    return {
        "name": case["name"] + "_again",
        "comment": "the next boot runs the same pack on the flash the cut left",
        "device": {"flash": images},
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0}],
        "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                   "flash": dict(tb.installed(1, 6), **tb.untouched(0, 2, 5, 7, 8)),
                   "log_lacks": ["burn flash failed!", "rom pack check failed"]},
        "check": {"env_block": "SW_OEM="},
    }


def where(report):
    """Where the cut landed, from the first boot's counters."""
    f = report["flash"]
    e1, w1 = f["mtd1"]["erases"], f["mtd1"]["bytes_written"]
    e6, w6 = f["mtd6"]["erases"], f["mtd6"]["bytes_written"]
    size1, size6 = len(tb.payload(1)), len(tb.payload(6))
    blocks = tb.PART_SIZE[1] // tb.BLOCK
    if e1 < blocks:
        phase = f"mtd1 erase {e1}/{blocks}"
    elif w1 < size1:
        phase = f"mtd1 write {w1}/{size1} B"
    elif e6 < blocks:
        phase = f"mtd6 erase {e6}/{blocks}"
    elif w6 < size6:
        phase = f"mtd6 write {w6}/{size6} B"
    else:
        # mtd6's payload is one write request: a cut while it runs finds it
        # completed, as a cut after it does.
        phase = "in or after the last write request"
    return {"phase": phase, "mtd1_erases": e1, "mtd1_bytes": w1, "mtd6_erases": e6,
            "mtd6_bytes": w6}


def run_point(case, build, out):
    cut = tb.run_cut(case, build, out, first_boot, second_boot, lambda report, _: where(report))
    if cut is None:
        return 2
    point, rc, text, diffs = cut
    return tb.cut_result(case, out, point, rc, text, diffs, f"cut at {point['phase']}")


def main(argv):
    return tb.main(cases(), argv, run=run_point)

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
