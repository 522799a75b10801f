#!/usr/bin/env python3
"""The boot script's choice between the two copies of a redundant boot
environment when both are valid (tools/board/guest/boot.env, env_flags) is
the contract's rule, the one envtool follows: run in U-Boot itself over a
table of flag pairs.

    env_copy_rule.py GUEST_DIR WORK_DIR
"""
import os
import subprocess
import sys

# (flag of copy 0, flag of copy 1) -> the current copy
CASES = [
    (1, 0, 0), (0, 1, 1),            # NOR: the active copy over the obsolete one
    (0xFF, 0, 1), (0, 0xFF, 0),      # a copy written but its flag not yet cleared
    (2, 5, 1), (7, 3, 0), (0xFF, 1, 0),  # else the larger flag
    (1, 1, 0), (0, 0, 0), (0xFF, 0xFF, 0),  # equal: copy 0
]


def main():
    guest, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    script = open(os.path.join(guest, "boot.env")).read().rstrip("\n").splitlines()
    script = [line for line in script if not line.startswith("bootcmd=")]
    steps = [f"setenv f0 {f0:x}; setenv f1 {f1:x}; run env_flags; echo rule {f0:x} {f1:x} ${{cur}}"
             for f0, f1, _ in CASES]
    script.append("bootcmd=" + "; ".join(steps) + "; poweroff")
    env_txt, bank1 = os.path.join(work, "env.txt"), os.path.join(work, "bank1.img")
    with open(env_txt, "w") as f:
        f.write("\n".join(script) + "\n")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", bank1, env_txt], check=True)
    os.truncate(bank1, 64 << 20)
    p = subprocess.run(
        ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "256M", "-nic", "none",
         "-display", "none", "-monitor", "none", "-no-reboot", "-serial", "stdio",
         "-drive", "if=pflash,unit=0,format=raw,readonly=on,file=" + os.path.join(guest, "u-boot.bank0"),
         "-drive", "if=pflash,unit=1,format=raw,file=" + bank1],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    got = {}
    for line in p.stdout.splitlines():
        w = line.split()
        if len(w) == 4 and w[0] == "rule":
            got[(int(w[1], 16), int(w[2], 16))] = int(w[3])
    bad = 0
    for f0, f1, want in CASES:
        have = got.get((f0, f1))
        if have != want:
            bad += 1
            print(f"env_copy_rule: flags ({f0:#x}, {f1:#x}): the boot script takes copy {have}, "
                  f"the rule says copy {want}")
    if bad:
        print(p.stdout[-2000:])
        return 1
    print(f"env_copy_rule: {len(CASES)} flag pairs, the boot script follows the rule")
    return 0


if __name__ == "__main__":
    sys.exit(main())
