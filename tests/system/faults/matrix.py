#!/usr/bin/env python3
"""The fault matrix: one table of faults, each made into a testbed scenario
with its expectations (exit status, messages, screen text, locks, segment,
and what flash holds after the failure point).

  matrix.py list [--ci]                      the case names
  matrix.py scenario NAME                    the scenario JSON of a case
  matrix.py run NAME --build DIR --out DIR   run one case on the testbed

Exit status of run: 0 the case held, 1 it did not, 2 the testbed failed."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tb  # noqa: E402

LAYOUT_PACK = os.path.join(tb.PACKS, "layout_kernel_only.rom")
# A 100 KiB kernel with a layout that cuts mtd1 to 64 KiB.
SHRINK_PACK = os.path.join(tb.PACKS, "layout_shrink.rom")

# Locks after a failure, by key: 1 free, 0 taken, None never created.
# The process lock and the burn lock are never given back; the memory lock
# is given back by the endings; the configuration-save lock is given back
# while the process lives (the failure screen waits), and that give-back is
# undone when the process ends (state 5 ends at once).
LOCKS_SCREEN = {"49154": 0, "41264": 1, "45074": 1, "49156": 0}
LOCKS_EXITED = {"49154": 0, "41264": 1, "45074": 0, "49156": 0}

FAILURE_TEXT = {-191: "Burn Flash Failed!", -192: "Killapps Failed!", -187: "Upgrade Failed!",
                -188: "Upgrade Failed!", -193: "Rom check Failed!"}


def exit_of(code):
    return code & 0xFF


def shm_run(state, keys=None, **extra):
    r = {"mode": "shm", "pack": tb.PACK, "state": state}
    if keys:
        r["keys"] = keys
    r.update(extra)
    return r


def failure_case(name, comment, code, failure_id, state, device=None, flash=None,
                 log=(), pack=None, runs=None, ipc_extra=(), locks=None, ci=True):
    """A run that fails with code: with state 0 the failure screen shows the
    text and the failure ID and the reboot key reboots; with state 5 the
    process ends with the code's exit status, without a screen."""
    screen = state == 0
    run = shm_run(state, tb.key_after_failure_screen() if screen else None)
    if pack:
        run["pack"] = pack
    expect = {
        "rebooted": screen,
        "log_contains": list(log) + ([FAILURE_TEXT[code]] if screen else []),
        "shm": {"67483": False},
        "semaphores": locks if locks is not None else (LOCKS_SCREEN if screen else LOCKS_EXITED),
        "flash": flash or {},
        "ipc_contains": [tb.ipc(4, 2)] + list(ipc_extra) + ([tb.ipc(3, 0)] if screen else []),
    }
    check = {}
    if screen:
        expect["reboot_commands"] = ["/tmp/reboot"]
        check["screens"] = [FAILURE_TEXT[code], str(failure_id), "Rebooting..."]
    else:
        expect["exit_status"] = exit_of(code)
        expect["reboot_commands"] = []
        expect["log_lacks"] = [FAILURE_TEXT[code]]
        check["screens_lack"] = [FAILURE_TEXT[code]]
    return {"name": name, "comment": comment, "device": device or {}, "runs": runs or [run],
            "expect": expect, "check": check, "ci": ci,
            "table": {"fault": comment, "code": code, "state": state}}


def burn_faults():
    cases = []
    sizes = {m: len(tb.payload(m)) for m in tb.PAYLOADS}
    for mtd in (1, 6):
        erase_blocks = tb.PART_SIZE[mtd] // tb.BLOCK
        write_blocks = tb.blocks(sizes[mtd])
        for op, count, failure_id, upd in (("erase", erase_blocks, -82, "UPD_MSG_FLASH_ERASE_ERR"),
                                           ("write", write_blocks, -81, "UPD_MSG_FLASH_WRITE_ERR")):
            points = {"first": 1, "middle": (count + 1) // 2, "last": count}
            seen = set()
            for where, nth in points.items():
                if nth in seen:
                    continue  # a one-block payload: first, middle and last are one block
                seen.add(nth)
                done = nth - 1
                if op == "erase":
                    part = {"erases": done, "erase_requests": done, "writes": 0}
                else:
                    part = {"erases": erase_blocks, "writes": done,
                            "bytes_written": done * tb.BLOCK}
                flash = {f"mtd{mtd}": part}
                # mtd1 is burned before mtd6: a fault in mtd1 leaves mtd6 alone,
                # a fault in mtd6 comes after mtd1 was written whole.
                flash.update(tb.untouched(6) if mtd == 1 else tb.installed(1))
                for state in (0, 5):
                    tail = "screen" if state == 0 else "state5"
                    # ./run test runs every point with the screen; the ending
                    # without a screen at the first and the last point.
                    ci = state == 0 or (mtd, where, op) in ((1, "first", "erase"),
                                                            (6, "last", "write"))
                    cases.append(failure_case(
                        f"{op}_mtd{mtd}_{where}_{tail}",
                        f"{op} failure at the {where} block ({op} request {nth} of {count}) of mtd{mtd}",
                        -191, failure_id, state,
                        device={"faults": [{"mtd": mtd, "op": op, "nth": nth}]},
                        # the facts at the failing call beside the code's text
                        flash=flash, log=["burn flash failed!", upd,
                                          f"/dev/mtd{mtd}: {'MEMERASE' if op == 'erase' else 'write of'}",
                                          f"(erase block {nth - 1} of {erase_blocks}) failed: "
                                          "Input/output error"],
                        ipc_extra=[tb.ipc(4, 4)], ci=ci))
    # A write lands with stuck bits and succeeds: the read-back after the
    # partition's last write finds the difference, a write error (it once
    # ended as a successful install over a broken partition).
    for mtd in (1, 6):
        count = tb.blocks(sizes[mtd])
        nth = (count + 1) // 2
        part = {"erases": tb.PART_SIZE[mtd] // tb.BLOCK, "writes": count,
                "bytes_written": sizes[mtd]}
        flash = {f"mtd{mtd}": part}
        flash.update(tb.untouched(6) if mtd == 1 else tb.installed(1))
        for state in (0, 5):
            tail = "screen" if state == 0 else "state5"
            cases.append(failure_case(
                f"stuck_bits_mtd{mtd}_{tail}",
                f"stuck bits in write request {nth} of {count} of mtd{mtd}",
                -191, -81, state,
                device={"faults": [{"mtd": mtd, "op": "write", "nth": nth, "kind": "stuck"}]},
                flash=flash, log=["read-back differs from the payload", "UPD_MSG_FLASH_WRITE_ERR",
                                  "burn flash failed!"],
                ipc_extra=[tb.ipc(4, 4)], ci=state == 0 or mtd == 6))
    # A short write lands half of the block; the burner writes the rest.
    for mtd, nth, where in ((1, 1, "first"), (1, tb.blocks(sizes[1]), "last"), (6, 1, "first")):
        cases.append({
            "name": f"short_write_mtd{mtd}_{where}",
            "comment": f"short write at the {where} write request of mtd{mtd}",
            "device": {"faults": [{"mtd": mtd, "op": "write", "nth": nth, "kind": "short"}]},
            "runs": [shm_run(0)],
            "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                       "flash": tb.installed(1, 6),
                       "log_lacks": ["burn flash failed!", "Burn Flash Failed!"]},
            "ci": where == "first",
            "table": {"fault": f"short write at the {where} write of mtd{mtd}", "code": 0,
                      "state": 0}})
    return cases


def other_faults():
    cases = []
    none_written = tb.untouched(1, 6)
    for state in (0, 5):
        tail = "screen" if state == 0 else "state5"
        cases.append(failure_case(
            f"killapps_fails_{tail}", "the kill script fails", -192, -192, state,
            device={"killapps": {"status": 1}}, flash=none_written, log=["killapps failed!"],
            ipc_extra=[tb.ipc(4, 3)],
            locks=({"49154": 0, "41264": 1, "45074": 1, "49156": None} if state == 0 else
                   {"49154": 0, "41264": 1, "45074": 0, "49156": None})))

    # The reboot command fails: after the 10-second pause the run gives back
    # its locks, deletes the segment and ends with 0 after a good install.
    cases.append({
        "name": "reboot_fails", "comment": "the reboot command fails after a good install",
        "device": {"reboot": "fail"}, "runs": [shm_run(0)],
        "expect": {"rebooted": False, "exit_status": 0, "flash": tb.installed(1, 6),
                   "log_contains": ["upgrader-1 completed!"], "shm": {"67483": False}},
        "check": {"duration_max_s": 35},
        "table": {"fault": "the reboot command fails", "code": 0, "state": 0}})
    # The reboot command hangs: four attempts of 10 seconds, killed, then the
    # same ending: the whole reboot costs about 40 seconds.
    cases.append({
        "name": "reboot_hangs", "comment": "the reboot command hangs after a good install",
        "device": {"reboot": "hang"}, "runs": [shm_run(0, time_limit_s=120)],
        "expect": {"rebooted": False, "exit_status": 0, "flash": tb.installed(1, 6),
                   "log_contains": ["system_ex:/tmp/reboot retry", "upgrader-1 completed!"]},
        "check": {"duration_min_s": 48, "duration_max_s": 75},
        "table": {"fault": "the reboot command hangs (40-second bound)", "code": 0, "state": 0}})
    # At the failure screen the key reboots, the reboot fails: the screen
    # stays and waits for the next key; the run is ended by the time limit.
    case = failure_case(
        "reboot_fails_at_failure_screen", "the reboot command fails at the failure screen",
        -192, -192, 0, device={"killapps": {"status": 1}, "reboot": "fail"},
        flash=none_written, log=["killapps failed!"], ipc_extra=[tb.ipc(4, 3)],
        locks={"49154": 0, "41264": 1, "45074": 1, "49156": None})
    case["runs"][0]["time_limit_s"] = 25
    case["expect"]["rebooted"] = False
    case["expect"]["timed_out"] = True
    del case["expect"]["reboot_commands"]  # one or more failed attempts
    case["expect"]["semaphores"] = {"49154": 0, "41264": 1, "45074": 0, "49156": None}
    cases.append(case)

    # The input device is missing when the failure screen or the countdown
    # waits for the key: the screen stays and the phone reboots after the
    # countdown's 60 seconds (it once ended with 255 and stayed with its
    # applications stopped).
    drop_input = ("umount /dev/input/event0 2>/dev/null; rm -f /dev/input/event0; "
                  "exec /basic/bin/upgrader")
    for state, tail, reboot, screen in ((0, "failure_screen", "/tmp/reboot", "Killapps Failed!"),
                                        (1, "countdown", "reboot", "Autoprovision failed,")):
        case = failure_case(
            f"input_missing_at_{tail}", f"the input device is missing at the {tail.replace('_', ' ')}",
            -192, -192, 0, device={"killapps": {"status": 1}}, flash=none_written,
            log=["killapps failed!", "failed to open", "/dev/input/event0 open failed"],
            ipc_extra=[tb.ipc(4, 3)], locks={"49154": 0, "41264": 1, "45074": 1, "49156": None})
        case["runs"] = [{"mode": "shm", "pack": tb.PACK, "state": state, "time_limit_s": 120,
                         "command": ["/bin/sh", "-c", drop_input]}]
        case["expect"]["reboot_commands"] = [reboot]
        case["expect"]["log_contains"].remove("Killapps Failed!")
        case["check"] = {"screens": [screen, "-192", "Rebooting..."], "duration_min_s": 60}
        case["table"]["state"] = state
        cases.append(case)

    # IPC peers: none listening, or listening and never accepting.
    ok_install = {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                  "flash": tb.installed(1, 6), "log_lacks": ["burn flash failed!"]}
    cases.append({
        "name": "ipc_peers_missing", "comment": "no IPC peer listens",
        "device": {"ipc_listeners": []}, "runs": [shm_run(0)],
        "expect": dict(ok_install, log_contains=["connect 1 failed"], ipc=[]),
        "check": {"duration_max_s": 30},
        "table": {"fault": "IPC peers missing", "code": 0, "state": 0}})
    deaf = (
        "python3 -c \"\n"
        "import os, socket, time\n"
        "held = []\n"
        "for i in (1, 2, 3, 4, 5, 7, 8, 9, 10):\n"
        "    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "    s.bind('/var/ipc/%d' % i)\n"
        "    s.listen(0)\n"
        "    held.append(s)\n"
        "open('/var/run/deaf', 'w').close()\n"
        "time.sleep(300)\n"
        "\" &\n"
        "while [ ! -e /var/run/deaf ]; do sleep 0.05; done\n"
        "exec /basic/bin/upgrader\n")
    cases.append({
        "name": "ipc_peers_never_accept", "comment": "IPC peers listen but never accept",
        "host_usr": True, "device": {"ipc_listeners": []},
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0, "command": ["/bin/sh", "-c", deaf],
                  "wait_background": False}],
        "expect": dict(ok_install),
        "check": {"duration_max_s": 30},
        "table": {"fault": "IPC peers listening, never accepting", "code": 0, "state": 0}})

    # The flash layout moves mtd3 to mtd5 (the kernel offers the move).
    moved = {"mtd3": {"start": 0x90500000, "size": 0x10000},
             "mtd4": {"start": 0x90510000, "size": 0x10000}}
    cases.append({
        "name": "layout_moves", "comment": "baseline: the layout moves mtd3..mtd5, blocks written back",
        "device": {"kernel_repair": True},
        "runs": [shm_run(0, pack=LAYOUT_PACK)],
        "expect": {"rebooted": True, "flash": dict(tb.installed(1, 6), **moved),
                   "log_contains": ["mtd_config"], "log_lacks": ["mtd_config failed!"]},
        "check": {"env_block": "SW_OEM=0"},
        "table": {"fault": "none (layout moved, blocks written back)", "code": 0, "state": 0}})
    # A tool of /bin replaced before the upgrader copies /bin to /tmp/bin
    # (the link to busybox is removed first, not written through).
    def replace_tool(name, script):
        return (f"rm -f /bin/{name} && printf '{script}' > /bin/{name} && "
                f"chmod 755 /bin/{name} && exec /basic/bin/upgrader")

    def layout_runs(state, script):
        run = {"mode": "shm", "pack": LAYOUT_PACK, "state": state,
               "command": ["/bin/sh", "-c", script]}
        if state == 0:
            run["keys"] = tb.key_after_failure_screen()
        return [run]

    failing_umount = "#!/bin/sh\\nexit 1\\n"
    for state in (0, 5):
        tail = "screen" if state == 0 else "state5"
        cases.append(failure_case(
            f"config_unmount_fails_{tail}", "unmounting the configuration file systems fails",
            -187, -187, state, runs=layout_runs(state, replace_tool("umount", failing_umount)),
            device={"kernel_repair": True},
            flash=dict(none_written, mtd4={"writes": 0}), log=["config unmount failed!"],
            ci=state == 0))
    # cat fails for the MTD block devices only (the env dump copy still works):
    # without the copies the partitions must not move.
    picky_cat = ("#!/bin/sh\\ncase \"$*\" in */dev/mtdblock/*) exit 1;; esac\\n"
                 "exec /bin/busybox cat \"$@\"\\n")
    unmoved = {"mtd3": {"start": 0x90500000, "size": 0x1000},
               "mtd4": {"start": 0x90501000, "size": 0x8000, "writes": 0},
               "mtd5": {"start": 0x90509000, "size": 0xF7000}}
    for state in (0, 5):
        tail = "screen" if state == 0 else "state5"
        case = failure_case(
            f"block_copies_fail_{tail}", "the copies of the environment and configuration blocks fail",
            -188, -188, state, runs=layout_runs(state, replace_tool("cat", picky_cat)),
            device={"kernel_repair": True}, flash=dict(none_written, **unmoved),
            log=["mtd_config failed!"],
            locks={"49154": 0, "41264": 1, "45074": 1, "49156": None}, ci=state == 0)
        case["expect"]["ipc_contains"] = [i for i in case["expect"]["ipc_contains"] if i["p1"] != 2 or i["code"] != 4]
        cases.append(case)

    # The configuration block cannot be carried over whole: its copy is cut
    # short (a phone user fills /tmp once the layout file is there, leaving
    # 20 KiB), or writing it into its new place through today's mtd5 fails.
    # The layout step fails with -188 before any partition moved, and mtd4
    # keeps its block. The short copy once counted because it had data: mtd4
    # moved and the block was lost.
    kept = {"mtd3": {"start": 0x90500000, "size": 0x1000},
            "mtd4": dict(tb.config_block_at(0x90501000, 0x8000), erases=0, writes=0),
            "mtd5": {"start": 0x90509000, "size": 0xF7000}}
    fill_after_layout_file = (
        "n=0; while [ ! -e /tmp/mtd.conf ]; do sleep 0.01; n=$((n + 1)); "
        "[ $n -lt 3000 ] || exit 1; done; free=$(df -k /tmp | awk 'NR == 2 { print $4 }'); "
        "dd if=/dev/zero of=/tmp/fill bs=1024 count=$((free - 20)) 2>/dev/null; true")
    small_tmp = ("mkdir /var/tmpsave && cp -a /tmp/. /var/tmpsave/ && "
                 "mount -t tmpfs -o size=16m,mode=1777 tmpfs /tmp && cp -a /var/tmpsave/. /tmp/ && "
                 "exec /basic/bin/upgrader")
    for name, comment, runs, faults, log in (
            ("layout_copy_cut_short_screen",
             "a phone user fills /tmp, the configuration block's copy is cut short",
             [{"mode": "shm", "pack": LAYOUT_PACK, "state": 0,
               "command": ["/bin/sh", "-c", small_tmp],
               "user_commands": [{"at_s": 0, "command": ["sh", "-c", fill_after_layout_file]}],
               "keys": tb.key_after_failure_screen()}], [],
             ["/tmp/mtdblock4 does not read back as /dev/mtdblock/4 after 5 attempts",
              "block copies failed, the layout is left as it is"]),
            ("layout_place_fails_screen",
             "writing the configuration block into its new place (through mtd5) fails",
             None, [{"mtd": 5, "op": "write", "nth": 1}],
             ["the configuration block not written into its new place: the layout is left as it is"]),
            ("layout_place_fails_state5",
             "writing the configuration block into its new place (through mtd5) fails",
             None, [{"mtd": 5, "op": "write", "nth": 1}],
             ["the configuration block not written into its new place: the layout is left as it is"])):
        state = 5 if name.endswith("state5") else 0
        case = failure_case(
            name, comment, -188, -188, state, pack=LAYOUT_PACK, runs=runs,
            device={"kernel_repair": True, "flash": {"mtd4": tb.CONFIG_BLOCK}, "faults": faults},
            flash=dict(none_written, **kept), log=log + ["mtd_config failed!"],
            locks={"49154": 0, "41264": 1, "45074": 1, "49156": None}, ci=state == 0)
        case["expect"]["ipc_contains"] = [
            i for i in case["expect"]["ipc_contains"] if (i["code"], i["p1"]) != (4, 2)]
        case["expect"]["log_lacks"] = case["expect"].get("log_lacks", []) + ["mtd_diffrent_deal"]
        cases.append(case)

    # The bounds-repair request fails for the second partition that moves
    # (mtd4, after mtd3 moved): the layout step fails, nothing is burned.
    for state in (0, 5):
        tail = "screen" if state == 0 else "state5"
        cases.append(failure_case(
            f"repair_fails_second_partition_{tail}",
            "the bounds-repair request fails on the second partition (mtd4)",
            -188, -188, state, pack=LAYOUT_PACK,
            device={"kernel_repair": True, "faults": [{"mtd": 4, "op": "repair", "nth": 1}]},
            flash=dict(none_written, mtd4={"start": 0x90501000, "size": 0x8000, "writes": 0}),
            log=["mtd_config failed!"],
            locks={"49154": 0, "41264": 1, "45074": 1, "49156": None}, ci=state == 0))
        cases[-1]["expect"]["ipc_contains"] = [
            i for i in cases[-1]["expect"]["ipc_contains"] if (i["code"], i["p1"]) != (4, 2)]

    # A stop signal once the first erase request was made is held until the
    # burn has ended: the install completes and the phone reboots, where the
    # signal once ended the run with 0 and a half-erased kernel. Flash
    # requests take time here, so that the signal lands inside the burn.
    signal_mid_burn = """/basic/bin/upgrader > /var/run/upgrader.log 2>&1 &
pid=$!
n=0
while ! grep -q 'erase done' /var/run/upgrader.log; do
  sleep 0.01; n=$((n + 1)); [ $n -lt 3000 ] || break
done
kill -{sig} $pid
wait $pid
"""
    # Every signal the docs say is held has a case: USR2, PWR (what init or a
    # power daemon sends on a power failure) and the first and last real-time
    # signals, by number (34 and 64 where the C library keeps 32 and 33), and
    # the fault signals another process sends (told from a real fault by
    # their si_code), which once froze the screen at 17 % without a reboot.
    held = (("HUP", 1), ("INT", 2), ("QUIT", 3), ("TERM", 15), ("USR1", 10), ("USR2", 12),
            ("PWR", 30), ("RTMIN", 34), ("RTMAX", 64), ("SEGV", 11), ("BUS", 7), ("FPE", 8),
            ("ABRT", 6))
    for sig, number in held:
        cases.append({
            "name": f"sig{sig.lower()}_mid_burn",
            "comment": f"SIG{sig} after the first erase request of mtd1",
            "device": {"timing": {"erase_ms": 1.0, "page_ms": 40.0}},
            "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0,
                      "command": ["/bin/sh", "-c", signal_mid_burn.format(sig=number)]}],
            "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                       "flash": tb.installed(1, 6),
                       "syslog_contains": [f"signal {number} arrived while flash was written"]},
            "table": {"fault": f"SIG{sig} during the burn (held until it ends)", "code": 0,
                      "state": 0}})

    # The boot environment write of the validation is the first change of
    # flash. A stop signal to the run's process group there (Ctrl-C, a
    # hang-up) once ended the environment tool between its erase and its
    # write, and the install went on over an erased mtd3; one to the upgrader
    # alone was discarded by the next shell step, unlogged. Now the hold
    # begins with that write and the shell steps keep it pending.
    during_env = """setsid /basic/bin/upgrader > /var/run/upgrader.log 2>&1 &
pid=$!
n=0
while ! grep -q 'shellcmd:/app/bin/envtool set' /var/run/upgrader.log; do
  sleep 0.005; n=$((n + 1)); [ $n -lt 6000 ] || break
done
sleep 0.1
kill -{sig} {target}
wait $pid
"""
    for sig, number, target, whom in (("INT", 2, "-$pid", "the process group"),
                                      ("HUP", 1, "-$pid", "the process group"),
                                      ("INT", 2, "$pid", "the upgrader")):
        cases.append({
            "name": f"sig{sig.lower()}_{'group' if target.startswith('-') else 'upgrader'}"
                    "_during_env_write",
            "comment": f"SIG{sig} to {whom} 0.1 s into the validation's boot environment write",
            "device": {"timing": {"erase_ms": 5.0, "page_ms": 20.0}},
            "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0,
                      "command": ["/bin/sh", "-c", during_env.format(sig=sig, target=target)]}],
            "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                       "flash": tb.installed(1, 6),
                       "syslog_contains": [f"signal {number} arrived while flash was written"]},
            "check": {"env_block": "SW_OEM=0"},
            "table": {"fault": f"SIG{sig} to {whom} during the boot environment write (held)",
                      "code": 0, "state": 0}})

    # SIGHUP in the pause after the layout moved (the applications are told,
    # the blocks are in place, the burn has not begun): held as in the burn,
    # the install completes with the configuration block in the moved mtd4.
    # It once ended the run with 0, no reboot, and the block only in /tmp.
    after_move = signal_mid_burn.replace("erase done", "mtd_diffrent_deal mtd5").replace(
        "kill -{sig}", "sleep 0.5\nkill -{sig}")
    cases.append({
        "name": "sighup_after_layout_move",
        "comment": "SIGHUP in the pause after the layout moved mtd3..mtd5",
        "device": {"kernel_repair": True, "flash": {"mtd4": tb.CONFIG_BLOCK}},
        "runs": [{"mode": "shm", "pack": LAYOUT_PACK, "state": 0,
                  "command": ["/bin/sh", "-c", after_move.format(sig="HUP")]}],
        "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                   "flash": dict(tb.installed(1, 6), mtd4=tb.config_block_at(0x90510000, 0x10000)),
                   "syslog_contains": ["signal 1 arrived while flash was written"]},
        "table": {"fault": "SIGHUP in the pause after the layout move (held)", "code": 0,
                  "state": 0}})

    # A termination signal at a failure screen after flash was changed (an
    # erase of mtd1 failed, -82) reboots the phone at once, as the reboot
    # key would: it once ended the run with 0, the applications stopped and
    # the screen without a reboot.
    at_screen = signal_mid_burn.replace("erase done", "Burn Flash Failed!")
    for sig, number in (("HUP", 1), ("INT", 2)):
        cases.append({
            "name": f"sig{sig.lower()}_at_failure_screen",
            "comment": f"SIG{sig} at the \"Burn Flash Failed!:-82\" screen",
            "device": {"faults": [{"mtd": 1, "op": "erase", "nth": 1}]},
            "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0,
                      "command": ["/bin/sh", "-c", at_screen.format(sig=sig)]}],
            "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                       "flash": tb.untouched(6),
                       "syslog_contains": [f"signal {number} at the failure screen: the phone "
                                           "reboots as on the reboot key"]},
            "check": {"screens": ["Burn Flash Failed!:-82", "Rebooting..."]},
            "table": {"fault": f"SIG{sig} at the failure screen after an erase failed (reboots)",
                      "code": -191, "state": 0}})

    # The boot environment write through the environment tool fails: a
    # first failure is retried, two put the previous block back. Either way
    # mtd3 ends with a whole block (a failed write once left it erased, and
    # every later change refused the erased block), and the install goes on.
    # A write with stuck bits succeeds: only the tool's read-back finds it
    # (without that comparison the block was left with a bad CRC). After two
    # failed erases the block is still whole and is left alone (it was once
    # erased and rewritten, and a stuck write then left a bad CRC); a
    # write-back with stuck bits is written once more.
    not_written = "boot environment variable SW_OEM not written"

    def mtd3(*faults):
        return [{"mtd": 3, "op": op, "nth": nth, "kind": kind} for op, nth, kind in faults]

    # name, faults, mtd3's erase blocks erased and writes that landed, log, fault text
    for name, faults, erases, writes, log, text in (
            ("env_write_fails_once", mtd3(("write", 1, "eio")), 2, 1, [],
             "boot environment write fails 1x (retried)"),
            ("env_write_fails_twice", mtd3(("write", 1, "eio"), ("write", 2, "eio")), 3, 1,
             [not_written], "boot environment write fails 2x (previous block written back)"),
            ("env_stuck_bits_once", mtd3(("write", 1, "stuck")), 2, 2, [],
             "boot environment write stuck 1x (retried)"),
            ("env_stuck_bits_twice", mtd3(("write", 1, "stuck"), ("write", 2, "stuck")), 3, 3,
             ["read-back differs", not_written],
             "boot environment write stuck 2x (previous block written back)"),
            ("env_erase_fails_twice",
             mtd3(("erase", 1, "eio"), ("erase", 2, "eio"), ("write", 1, "stuck")), 0, 0,
             ["the device still holds the previous block", not_written],
             "boot environment erase fails 2x (the whole block left alone)"),
            ("env_write_back_stuck",
             mtd3(("write", 1, "eio"), ("write", 2, "eio"), ("write", 3, "stuck")), 4, 2,
             ["the previous block was written back", not_written],
             "boot environment write fails 2x, the write-back stuck (written once more)")):
        cases.append({
            "name": name,
            "comment": "mtd3 (the environment tool): " + ", ".join(
                f"{f['op']} request {f['nth']} {'fails' if f['kind'] == 'eio' else 'lands with stuck bits'}"
                for f in faults),
            "device": {"faults": faults},
            "runs": [shm_run(0)],
            "expect": {"rebooted": True, "reboot_commands": ["/tmp/reboot"],
                       "flash": dict(tb.installed(1, 6),
                                     mtd3={"erases": erases, "writes": writes}),
                       "log_contains": log, "log_lacks": ["burn flash failed!"]},
            "check": {"env_block": "SW_OEM=0"},
            "table": {"fault": text, "code": 0, "state": 0}})

    # The layout cuts mtd1 below the kernel that the admission let through
    # against the old bounds: refused as a pack before anything is erased or
    # moved, while the applications still run.
    for state in (0, 5):
        tail = "screen" if state == 0 else "state5"
        case = failure_case(
            f"layout_shrinks_payload_{tail}",
            "the layout cuts mtd1 to 64 KiB under its 100 KiB kernel",
            -193, -84, state, pack=SHRINK_PACK, device={"kernel_repair": True},
            flash=tb.untouched(0, 1, 2, 4, 5, 6, 7, 8),
            log=["rom pack check failed! ID:-84"],
            ipc_extra=[tb.ipc(4, 1)],
            locks={"49154": 0, "41264": 1, "45074": 1, "49156": None})
        case["expect"]["ipc_contains"].remove(tb.ipc(4, 2))
        # refused on the planned layout, before a block is written or a partition moves
        case["expect"]["log_lacks"] = case["expect"].get("log_lacks", []) + [
            "wait lock burn_flash_semid", "mtd_diffrent_deal"]
        case["expect"]["flash"]["mtd1"]["size"] = 0x1C0000
        cases.append(case)

    # /tmp is full: nothing can be copied there, the run ends with -189
    # before it touches anything. The process lock, taken before the copies,
    # is given back, so a later run can still install once /tmp has room.
    fill_tmp = ("mkdir /var/tmpsave && cp -a /tmp/. /var/tmpsave/ && "
                "mount -t tmpfs -o size=256k tmpfs /tmp && cp -a /var/tmpsave/. /tmp/ && "
                "(dd if=/dev/zero of=/tmp/fill bs=4096 2>/dev/null; true) && "
                "exec /basic/bin/upgrader")
    cases.append({
        "name": "tmp_full", "comment": "/tmp is full",
        "runs": [{"mode": "shm", "pack": tb.PACK, "state": 0,
                  "command": ["/bin/sh", "-c", fill_tmp]}],
        "expect": {"rebooted": False, "exit_status": exit_of(-189), "flash": none_written,
                   "log_contains": ["copy_bins failed!"],
                   "semaphores": {"49154": 1, "49156": None}},
        "table": {"fault": "/tmp full", "code": -189, "state": 0}})
    return cases


CASES = burn_faults() + other_faults()

if __name__ == "__main__":
    sys.exit(tb.main(CASES, sys.argv[1:]))
