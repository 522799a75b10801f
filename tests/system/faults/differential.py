#!/usr/bin/env python3
"""The differential burn (the phone's setting /basic/etc/upgrader.conf, on):
the install pack over flash that already holds it, or holds it but for one
block, and the faults that meet such a burn. Each case's flash is made at run
time from the pack's payloads: each partition holds its payload, then 0xFF to
the end of its range, as a finished install leaves it, with the changes the
case names.

  differential.py list [--ci]                      the case names
  differential.py scenario NAME                    the scenario JSON of a case
  differential.py run NAME --build DIR --out DIR   run one case on the testbed

Exit status of run: 0 the case held, 1 it did not, 2 the testbed failed."""

import copy
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tb  # noqa: E402

BLOCKS = {m: tb.PART_SIZE[m] // tb.BLOCK for m in (1, 6)}
CHUNK = 16  # erase blocks the burn reads in one request
SUCCESS = {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
           "log_lacks": ["burn flash failed!", "Burn Flash Failed!"]}


def summary(mtd, differ):
    differ_words = "1 block differs" if differ == 1 else f"{differ} blocks differ"
    return f"mtd{mtd} differential burn: {differ_words}, {BLOCKS[mtd] - differ} skipped"


def burned(mtd, erases, writes, reads=None):
    """Expectation: the partition ends as installed after erases and writes
    requests (and reads, by default: the range in 64 KiB reads, then the
    read-back of the blocks written, here one read a block as no case writes
    two neighbours; the blocks skipped were just read equal and are not read
    again)."""
    return {"sha256": tb.image_sha(mtd), "erase_requests": erases, "erases": erases,
            "writes": writes, "writes_over_unerased": 0,
            "reads": -(-BLOCKS[mtd] // CHUNK) + writes if reads is None else reads}


def cases():
    run = {"mode": "shm", "pack": tb.PACK, "state": 0}
    on = {"differential_burn": True}
    return [
        {"name": "identical",
         "comment": "both partitions already hold the pack's bytes: not one erase or write request",
         "changes": {}, "device": on, "runs": [run],
         "expect": dict(SUCCESS, flash={"mtd1": burned(1, 0, 0), "mtd6": burned(6, 0, 0)},
                        log_contains=[summary(1, 0), summary(6, 0)]),
         "check": {"full_progress": True}},
        {"name": "one_block",
         "comment": "one byte of mtd1's second block differs: one erase and one write, there",
         "changes": {1: [4096 + 10]}, "device": on, "runs": [run],
         "expect": dict(SUCCESS, flash={"mtd1": burned(1, 1, 1), "mtd6": burned(6, 0, 0)},
                        log_contains=[summary(1, 1), summary(6, 0)]),
         "check": {"full_progress": True}},
        {"name": "one_erased_block",
         "comment": "a block past mtd6's payload is not erased: it is erased, nothing written",
         "changes": {6: [300 * 4096]}, "device": on, "runs": [run],
         "expect": dict(SUCCESS, flash={"mtd1": burned(1, 0, 0), "mtd6": burned(6, 1, 0)},
                        log_contains=[summary(1, 0), summary(6, 1)])},
        {"name": "read_failure",
         "comment": "the read of mtd1's first 64 KiB fails, the block reads that follow "
                    "find its third block unreadable: that block counts as different",
         "changes": {},
         "device": dict(on, faults=[{"mtd": 1, "op": "read", "nth": 1},
                                    {"mtd": 1, "op": "read", "nth": 4}]),
         "runs": [run],
         "expect": dict(SUCCESS, flash={"mtd1": dict(burned(1, 1, 1, 15 + 27 + 1),
                                                     failed_requests=2),
                                        "mtd6": burned(6, 0, 0)},
                        log_contains=["mtd1 block 2 could not be read (Input/output error): "
                                      "written", summary(1, 1)],
                        faults=[{"mtd": 1, "op": "read", "hit": True, "offset": 0,
                                 "length": 65536, "result": "EIO"},
                                {"mtd": 1, "op": "read", "hit": True, "offset": 8192,
                                 "length": 4096, "result": "EIO"}])},
        {"name": "stuck_bits",
         "comment": "mtd1's first block differs and its write lands with stuck bits: the "
                    "read-back finds them (-81)",
         "changes": {1: [5]},
         "device": dict(on, faults=[{"mtd": 1, "op": "write", "nth": 1, "kind": "stuck"}]),
         "runs": [dict(run, keys=tb.key_after_failure_screen())],
         "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                    "flash": {"mtd1": {"erase_requests": 1, "writes": 1},
                              "mtd6": {"erases": 0, "writes": 0}},
                    "log_contains": [summary(1, 1), "read-back differs from the payload at 0x",
                                     "UPD_MSG_FLASH_WRITE_ERR", "burn flash failed!",
                                     "Burn Flash Failed!"],
                    "ipc_contains": [tb.ipc(4, 4), tb.ipc(3, 0)]},
         "check": {"screens": ["Burn Flash Failed!", "-81", "Rebooting..."]}},
        {"name": "setting_not_roots_alone",
         "comment": "the setting file is writable by others: ignored, the whole burn as without it",
         "changes": {},
         "device": on,
         "runs": [dict(run, command=["/bin/sh", "-c", "chmod 666 /basic/etc/upgrader.conf && "
                                                      "exec /basic/bin/upgrader"])],
         "expect": dict(SUCCESS,
                        flash={"mtd1": burned(1, BLOCKS[1], tb.blocks(len(tb.payload(1))), 1),
                               "mtd6": burned(6, BLOCKS[6], tb.blocks(len(tb.payload(6))), 1)},
                        log_contains=["/basic/etc/upgrader.conf ignored: not a regular file "
                                      "owned by root and writable by root alone (owner 0, "
                                      "mode 666)"],
                        log_lacks=["differential burn:", "burn flash failed!"])},
    ]


def image(mtd, changes):
    """The partition as an install leaves it, each changed offset's byte inverted."""
    data = bytearray(tb.payload(mtd) + b"\xff" * (tb.PART_SIZE[mtd] - len(tb.payload(mtd))))
    for at in changes:
        data[at] ^= 0xFF
    return bytes(data)


def full_progress():
    """The bar's values as a whole burn of the pack draws them: per erase block,
    then per whole payload block, of each partition in turn (each partition
    two steps of 85 / 4), then 100; each value once, as the screen shows it."""
    step = 85 // 4
    values, base = [], 15
    for mtd in (1, 6):
        writes = len(tb.payload(mtd)) // tb.BLOCK
        values += [base + k * step // BLOCKS[mtd] for k in range(BLOCKS[mtd])]
        values += [base + step + k * step // writes for k in range(writes)]
        base += 2 * step
    values.append(100)
    return [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]]


def shown_progress(build, out):
    frames = tb.screens(build, out) or []
    values = [f["progress"] for f in frames if f.get("kind") == "upgrading"]
    return [v for i, v in enumerate(values) if i == 0 or v != values[i - 1]]


def run_case(case, build, out):
    """Writes the case's flash images, runs it; the progress check beside tb's."""
    case = copy.deepcopy(case)
    os.makedirs(out, exist_ok=True)
    flash = {}
    for mtd in (1, 6):
        path = os.path.join(out, f"factory-mtd{mtd}.bin")
        with open(path, "wb") as f:
            f.write(image(mtd, case["changes"].get(mtd, [])))
        flash[f"mtd{mtd}"] = path
    case["device"]["flash"] = flash

    def progress(_report):
        if not case.get("check", {}).get("full_progress"):
            return []
        shown, want = shown_progress(build, out), full_progress()
        return [] if shown == want else [f"the bar showed {shown}, a whole burn shows {want}"]

    return tb.run_case(case, build, out, progress)


def main(argv):
    return tb.main(cases(), argv, run=run_case)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
