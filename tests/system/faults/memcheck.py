#!/usr/bin/env python3
"""One full installation under valgrind's memcheck: the upgrader (linked
dynamically, UPG_STATIC_DEVICE=OFF, so that memcheck can watch its heap) runs
in the phone with the host's /usr visible, from validation through the burn
to the reboot attempt. The reboot command fails so that the run ends by
itself and memcheck prints its summary. Held when memcheck saw no error and no
definite leak, and the partitions hold their payloads.

  memcheck.py list | scenario NAME | run NAME --out DIR [--build DIR ...]

run exits 77 (skipped) when the upgrader under test is linked statically."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tb  # noqa: E402

SUPP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "memcheck.supp")
VALGRIND = ["/usr/bin/valgrind", "--tool=memcheck", "--suppressions=/app/memcheck.supp", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite", "--track-origins=yes", "--num-callers=30"]

CASES = [{
    "name": "install",
    "comment": "a shared-memory installation under memcheck",
    "host_usr": True,
    "device": {"reboot": "fail", "copies": {"/app/memcheck.supp": SUPP}},
    "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0, "time_limit_s": 240,
              "command": VALGRIND + ["/basic/bin/upgrader"]}],
    "time_limit_s": 280,
    "expect": {"exit_status": 0, "flash": tb.installed(1, 6),
               "log_contains": ["ERROR SUMMARY: 0 errors from 0 contexts", "upgrader-1 completed!"],
               "log_lacks": ["burn flash failed!", "Invalid read", "Invalid write",
                             "uninitialised", "definitely lost: 1"]},
    "table": {"what": "shared-memory installation, state 0"},
}, {
    "name": "file_install",
    "comment": "a file-mode installation under memcheck",
    "host_usr": True,
    "device": {"reboot": "fail", "copies": {"/app/memcheck.supp": SUPP}},
    "runs": [{"mode": "file", "pack": tb.PACK, "time_limit_s": 240,
              "command": VALGRIND + ["/basic/bin/upgrader", "/tmp/update.rom"]}],
    "time_limit_s": 280,
    "expect": {"exit_status": 0, "flash": tb.installed(1, 6),
               "log_contains": ["ERROR SUMMARY: 0 errors from 0 contexts", "upgrader-1 completed!"],
               "log_lacks": ["burn flash failed!", "Invalid read", "Invalid write",
                             "uninitialised"]},
    "table": {"what": "file-mode installation"},
    "ci": False,
}]


def static(path):
    """True when the ELF file has no program interpreter (a static link)."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    return b"/ld-linux" not in head and b"ld-musl" not in head


if __name__ == "__main__":
    argv = sys.argv[1:]
    if argv and argv[0] == "run":
        import argparse
        ap = argparse.ArgumentParser()
        ap.add_argument("--upgrader")
        ap.add_argument("--build")
        a, _ = ap.parse_known_args(argv[1:])
        up = a.upgrader or os.path.join(a.build or ".", "src/driver/upgrader")
        if os.path.exists(up) and static(up):
            print(f"{up} is linked statically: memcheck needs the build with "
                  "-DUPG_STATIC_DEVICE=OFF (./run test makes it); skipped")
            sys.exit(77)
    sys.exit(tb.main(CASES, argv))
