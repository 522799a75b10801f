#!/usr/bin/env python3
"""Concurrency: two upgraders started at the same moment in one uptime, in
each mode and under both program names; exactly one writes flash, the other
ends at its lock with status 0 and writes nothing. And the countdown thread
and the key wait drawing at once: every captured frame is one whole screen.

  concurrency.py list [--ci] | scenario NAME | run NAME --out DIR [--build DIR ...]

The reboot command fails in these runs, so that the phone stays up and both
exit statuses are seen; each upgrader's status is printed by the shell that
started it ("upgrader A ended with status N")."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "faults"))
import tb  # noqa: E402

PROGRAMS = {"upgrader": "/basic/bin/upgrader", "tool": "/tmp/upgrader_tool_b"}


def both_at_once(a, b):
    """Shell that starts the two upgraders (name, mode) together and waits for both."""
    lines = ["cp /basic/bin/upgrader /tmp/upgrader_tool_b"]
    for tag, (prog, mode) in (("A", a), ("B", b)):
        args = PROGRAMS[prog] + (" /tmp/update.rom" if mode == "file" else "")
        lines.append(f"( {args}; echo \"upgrader {tag} ended with status $?\" ) &")
    lines.append("wait")
    return "\n".join(lines) + "\n"


def pair_case(a, b, lock_line):
    name = f"{a[0]}_{a[1]}_and_{b[0]}_{b[1]}"
    # The file-mode runs read /tmp/update.rom; the producer fills the segment
    # for the shared-memory runs (it does so in every shm run).
    mode = "file" if "file" in (a[1], b[1]) else "shm"
    run = {"mode": mode, "pack": tb.PACK, "state": 0, "time_limit_s": 100,
           "command": ["/bin/sh", "-c", both_at_once(a, b)]}
    runs = [run]
    if mode == "file" and "shm" in (a[1], b[1]):
        # A mixed pair: the segment too. A shm run before it fills it and
        # starts nothing but true.
        runs = [{"mode": "shm", "pack": tb.PACK, "state": 0, "command": ["/bin/true"]}, run]
    once = {"erase_requests": tb.PART_SIZE[1] // tb.BLOCK, "writes_over_unerased": 0}
    flash = {"mtd1": dict(once, writes=tb.blocks(len(tb.payload(1)))),
             "mtd6": dict(once, writes=tb.blocks(len(tb.payload(6))))}
    for m in (1, 6):
        flash[f"mtd{m}"]["sha256"] = tb.image_sha(m)
    return {
        "name": name,
        "comment": f"{a[0]} in {a[1]} mode and {b[0]} in {b[1]} mode started together",
        "device": {"reboot": "fail"},
        "runs": runs,
        "time_limit_s": 150,
        "expect": {"rebooted": False, "flash": flash,
                   "log_contains": ["upgrader A ended with status 0",
                                    "upgrader B ended with status 0", lock_line],
                   "log_lacks": ["burn flash failed!"]},
        "check": {"log_once": ["locked burn_flash_semid", lock_line]},
        "table": {"what": f"{a[0]} ({a[1]}) + {b[0]} ({b[1]})", "loser": lock_line.strip()},
    }


def cases():
    out = []
    same_lock = "lock upgrader_process failed"
    for a, b in ((("upgrader", "shm"), ("upgrader", "shm")),
                 (("upgrader", "file"), ("upgrader", "file")),
                 (("upgrader", "shm"), ("upgrader", "file"))):
        out.append(pair_case(a, b, same_lock))
    # Under the two names the process locks differ, but both runs try the one
    # run lock first: the second ends there and copies nothing into /tmp. They
    # stay out of ./run test: on the phone the tool is only started by the
    # upgrader's hand-off, which gives the run lock to it.
    for mode in ("shm", "file"):
        c = pair_case(("upgrader", mode), ("tool", mode), "/tmp/upgrader.run/lock held by another run")
        c["ci"] = False
        out.append(c)

    # The countdown thread draws every second while the main thread answers
    # reboot keys with "Rebooting..." (the reboot fails, so both go on).
    keys = [{"code": tb.REBOOT_KEY, "after_ipc": {"code": 3}, "delay_s": 0.3 + 0.45 * i}
            for i in range(24)]
    countdown = (r"Upgrade Status \| Upgrade failed:-192 \| Autoprovision failed, \| "
                 r"Please check errors on web\. \| -?\d+  Reboot")
    out.append({
        "name": "countdown_and_key_wait_draw_together",
        "comment": "the countdown thread and the key wait draw at once",
        "device": {"killapps": {"status": 1}, "reboot": "fail"},
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 1, "keys": keys, "time_limit_s": 42}],
        "expect": {"rebooted": False, "timed_out": True, "log_contains": ["killapps failed!"]},
        "check": {"screens": ["Rebooting..."], "no_torn_frames": True,
                  "screens_only": [r"Rebooting\.\.\.", countdown]},
        "table": {"what": "countdown thread + key wait", "loser": "-"},
    })
    return out


if __name__ == "__main__":
    sys.exit(tb.main(cases(), sys.argv[1:]))
