// Driver layer: the run driver. Start-up, the opening steps, the two run
// modes, the upgrade steps and the endings of one upgrader process.
#include "driver/upgrader.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/failscreen.h"
#include "driver/install_steps.h"
#include "flash/burn.h"
#include "flash/failsafe.h"
#include "flash/mtd.h"
#include "flash/mtdconfig.h"
#include "rompack/admission.h"
#include "rompack/env_table.h"
#include "rompack/format.h"
#include "rompack/packcopy.h"
#include "rompack/signature.h"
#include "rompack/upd_msg.h"
#include "rompack/validation.h"
#include "support/bootenv.h"
#include "support/ipc.h"
#include "support/libupgrader.h"
#include "support/rl_log.h"
#include "support/runlock.h"
#include "support/semctrl.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"
#include "support/version.h"
#include "ui/basicUI.h"

namespace {

constexpr const char *kModuleName = "upgrader";
constexpr int kLogLevel = 7;

constexpr const char *kCopyRebootCmd = "cp /sbin/reboot /tmp/";
constexpr const char *kCopyBinsCmd = "cp /bin/ /tmp/ -rf";
constexpr const char *kRebootCopy = "/tmp/reboot";  // what the two copies make
constexpr const char *kBinsCopy = "/tmp/bin";
constexpr int kCopyBinsAttempts = 5;
constexpr const char *kRemoveAutopCmd = "rm -f /config/upgrader_autop";
constexpr int kRemoveAutopSeconds = 3;
constexpr int kRemoveAutopRetries = 3;
constexpr int kCfgLockAttempts = 10;
constexpr unsigned kNoticePauseSeconds = 3;
constexpr unsigned kRebootPauseSeconds = 10;

constexpr int kConfigBlockSize = MTD_CONFIG_BLOCK_SIZE;
constexpr int kEnvBlockSize = MTD_ENV_BLOCK_SIZE;

// The boot environment area the run writes back after a layout move: the
// whole copy of mtd3 as it was (both copies of a redundant environment, 8 KiB
// on a phone that keeps one; 4 KiB on one that keeps a single block).
int env_area_size() {
    struct stat st {};
    if (::stat(MTD_BLOCK3_COPY, &st) != 0 || st.st_size <= 0 || st.st_size > INT32_MAX) {
        return kEnvBlockSize;
    }
    return static_cast<int>(st.st_size);
}

// Percentages of the stepped bar shown for a pack that is already installed,
// one second apart, before the final 100.
constexpr int kSameVersionSteps[] = {15, 25, 35, 45, 55, 65, 75, 85, 95};

// Everything one run holds, from start-up to its ending.
struct Run {
    std::unique_ptr<CBasicUI> facade;     // the only heap object of the run
    const char *name = "";                // the name the program was started under
    int selector = 0;                     // 0: reboot with "/tmp/reboot", -1: with "reboot"
    env_info table[ENV_TABLE_ENTRIES]{};  // device environment table, filled by the validation
    Rom_Header header{};                  // descrambled pack header
    Partition_Header partitions[ROM_MAX_PARTITIONS]{};
    int flags[ROM_MAX_PARTITIONS]{};    // 1 write, 0 skip; set by the validation
    bool same_version = false;          // validation reported -86
    bool shm_mode = false;              // the pack lies in the shared-memory segment
    int state = 0;                      // the segment's state word (0 in file mode)
    void *segment = nullptr;            // attached segment (shared-memory mode)
    const std::uint8_t *rom = nullptr;  // first byte of the ROM pack: always in pack
    std::size_t rom_len = 0;            // bytes of the pack that may be read
    int cfg_semid = -1;                 // configuration-save lock, usable when not negative
    bool cfg_taken = false;             // this run took the configuration-save lock
    int memory_semid = -1;              // lock of the segment
    PackCopy pack;                      // the run's own copy, taken before the validation
    bool lock_tried = false;            // the process lock was tried at start-up
    int process_semid = -1;             // its ID (negative: could not be got)
    bool process_locked = false;        // this run holds the process lock
    RunLock run_lock;                   // held with the process lock, to the end of the run
    run_lock_result_e run_lock_result = RUN_LOCK_FAILED;  // how the attempt at it went
    int run_lock_errno = 0;                               // why it failed (RUN_LOCK_FAILED)
    bool touched = false;  // a change of flash or layout was begun: termination signals held
    int unfit = 0;         // the fit check's refusal of the planned layout (negative), or 0
    // The fail-safe mode's plan: the slot the pack goes to (docs/integration.md).
    FailsafeInstall failsafe;
    int killed = 0;  // what stopping the applications returned (negative: failed)
    int result = 0;  // what the run returns, set by the step that ends it
};

void broadcast_status(int param) {
    ipc_broadcast(UPGRADER_MSG_STATUS, param, 0, nullptr, 0);
}

// From the first change of flash or layout to the end of the process, every
// signal whose default action ends it is held (blocked): ending there would
// leave a partition half written or a block only in /tmp, behind an exit
// status of 0 and without a reboot. What arrives meanwhile is taken from the
// pending set and logged once the flash work is over, and the run then ends
// as its result says; at a failure screen such a signal reboots the phone
// (reboot_on_signals). Faults of the process itself are not held.
void hold_termination_signals(Run &run) {
    if (run.touched) {
        return;
    }
    run.touched = true;
    sigset_t set;
    termination_signals(&set);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        rl_log_err("termination signals not held while flash is written: %s\n",
                   std::strerror(errno));
    }
    hold_sent_faults();
}

// The environment tool's writes are the first change of flash: the hold
// begins at the start of the first one (the validation's, or the floor's).
void hold_at_env_write(void *run) {
    hold_termination_signals(*static_cast<Run *>(run));
}

// Logs and drops the held signals that arrived while flash was written.
void log_held_signals(const Run &run) {
    if (!run.touched) {
        return;
    }
    sigset_t set;
    termination_signals(&set);
    const timespec none{};
    for (;;) {
        int sig = ::sigtimedwait(&set, nullptr, &none);
        if (sig <= 0) {
            sig = take_held_fault();
        }
        if (sig <= 0) {
            break;
        }
        rl_log_err("signal %d arrived while flash was written, held until the burn ended\n", sig);
    }
}

// A fault signal that another process sends is held like the others once
// flash is changed (signal_handler_info tells it by its si_code).
void install_signal_handlers() {
    for (int sig : {SIGINT, SIGSEGV, SIGILL, SIGHUP, SIGQUIT, SIGABRT, SIGBUS, SIGFPE}) {
        struct sigaction action {};
        action.sa_sigaction = signal_handler_info;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        sigaction(sig, &action, nullptr);
    }
}

void ignore_broken_pipe(int /*sig*/) {}

// A write to a pipe or socket whose reader has gone (a log line, a notice)
// fails with EPIPE where it happens and never ends the run. Set before the
// first log line; a handler rather than SIG_IGN, so that the programs the run
// starts get the default action back when they are executed.
void survive_broken_pipes() {
    struct sigaction pipe_action {};
    pipe_action.sa_handler = ignore_broken_pipe;
    sigemptyset(&pipe_action.sa_mask);
    pipe_action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &pipe_action, nullptr);
}

// The final clean-up of every ending: unregisters from IPC, logs last_line
// (when given) and closes the log, destroys the screen facade.
int final_cleanup(Run &run, int code, const char *last_line = nullptr) {
    ipc_unregister();
    if (last_line != nullptr) {
        rl_log_info("%s", last_line);
    }
    rl_log_deinit();
    run.facade.reset();
    return code;
}

// What an ending gives back before its screen.
struct Release {
    bool cfg_lock;        // the configuration-save lock, when this run took it
    bool segment;         // the segment's lock (shared-memory mode)
    bool delete_segment;  // and the segment itself (shared-memory mode)
};

// The one release of the run's locks and segment, for the endings and the
// success step alike, in the reverse order of taking.
void release_held(Run &run, const Release &what) {
    if (what.cfg_lock && run.cfg_taken) {
        unlock_binary_sem(run.cfg_semid);
        run.cfg_taken = false;
    }
    if (run.shm_mode && what.segment) {
        if (run.memory_semid >= 0) {
            unlock_binary_sem(run.memory_semid);
        }
        if (what.delete_segment) {
            libupd_delete_share_memory(run.segment);
        }
    }
}

// Gives back nothing: the failure screen or the countdown, by the state
// word, then the final clean-up. On a phone whose flash or layout the run
// began to change, a termination signal at the screen reboots it as the
// reboot key would.
int end_at_screen(Run &run, int code, int failure_id) {
    rl_log_debug("upgrader_state:%x\n", run.state);
    log_held_signals(run);
    switch (upgrader_failure_shows(run.state)) {
        case UPGRADER_SHOWS_FAILURE_SCREEN:
            if (run.touched && code != 0) {
                reboot_on_signals(run.facade.get(), run.selector);
            }
            disp_failed_info(run.facade.get(), code, run.selector, failure_id);
            break;
        case UPGRADER_SHOWS_COUNTDOWN:
            if (code != 0) {
                if (run.touched) {
                    reboot_on_signals(run.facade.get(), run.selector);
                }
                autop_failed_countdown(run.facade.get(), failure_id, run.selector);
            }
            break;
        case UPGRADER_SHOWS_NOTHING:
            break;
    }
    run.facade->Deinit();
    return final_cleanup(run, code);
}

// Gives back the segment (its lock, and the segment itself after a failure),
// then ends at the screen: the endings before the configuration-save lock.
int end_releasing_segment(Run &run, int code, int failure_id) {
    release_held(run, {false, true, code != 0});
    return end_at_screen(run, code, failure_id);
}

// Gives back the configuration-save lock (when this run took it) and the
// segment, then ends at the screen: the endings once the applications were
// told to stop.
int end_releasing_cfg_lock_and_segment(Run &run, int code, int failure_id) {
    release_held(run, {true, true, code != 0});
    return end_at_screen(run, code, failure_id);
}

// The failure screens that precede the state word (-190, -198) are always shown.
int fail_before_state(Run &run, int code) {
    rl_log_debug("upgrader_state:%x\n", LIBUPD_STATE_ORDINARY);
    disp_failed_info(run.facade.get(), code, run.selector, code);
    run.facade->Deinit();
    return final_cleanup(run, code);
}

// Every planned reboot first drops the auto-provisioning marker.
void remove_autop_marker() {
    system_ex(kRemoveAutopCmd, kRemoveAutopSeconds, kRemoveAutopRetries);
}

// Tries the process lock of an accepted program name at start-up, before the
// copies into /tmp: a second upgrader started at the same moment must not copy
// /bin over the tools that the holder of the lock runs from /tmp/bin (its
// shell steps would fail with "Text file busy"). O3 reports the outcome. Like
// every lock taken without waiting it stays taken until the device restarts;
// only the endings before O3 that neither show a screen nor reboot give it
// back (release_early_process_lock).
void try_process_lock(Run &run) {
    const upgrader_name_kind_e kind = upgrader_name_kind(run.name);
    if (kind == UPGRADER_NAME_REJECTED) {
        return;
    }
    const bool tool = kind == UPGRADER_NAME_TOOL;
    run.lock_tried = true;
    // Any process may set the semaphore back to free; the run lock no other
    // user can touch, so a second run that finds it held ends here as if the
    // semaphore had been taken, and the semaphore is left alone.
    run.run_lock_result = run.run_lock.take();
    run.run_lock_errno = errno;
    if (run.run_lock_result != RUN_LOCK_TAKEN) {
        return;
    }
    // The set is made only under the run lock: a set starts taken until its
    // maker sets it free, and a run that found it between the two once ended
    // at the lock while the maker, finding the run lock held, ended too.
    run.process_semid =
        binary_sem_create_key(tool ? UPGRADER_TOOL_PROCESS_SEM_KEY : UPGRADER_PROCESS_SEM_KEY);
    run.process_locked = try_lock_binary_sem(run.process_semid) != -1;
    if (!run.process_locked) {
        run.run_lock.release();
    }
}

// Gives back a process lock that start-up took early, for the endings before
// O3 that end the process without a screen (the /bin copy, the screen's
// initialisation): a run that ends there has not claimed the uptime, so a
// later upgrader may still run. An ending whose screen reboots on a key (the
// watchdog's) keeps it: a second upgrader could otherwise start burning and be
// cut short by that reboot. The value is set directly, which leaves no undo
// adjustment behind.
void release_early_process_lock(Run &run) {
    if (run.process_locked) {
        binary_sem_set_value(run.process_semid);
        run.process_locked = false;
        run.run_lock.release();
    }
}

// O3: the process lock of the program name. False when the run must end with
// 0 at once (name not accepted, lock not taken).
bool take_process_lock(Run &run) {
    const upgrader_name_kind_e kind = upgrader_name_kind(run.name);
    if (kind == UPGRADER_NAME_REJECTED) {
        rl_log_debug("upgrader path error\n");
        return false;
    }
    const bool tool = kind == UPGRADER_NAME_TOOL;
    if (!run.lock_tried) {
        try_process_lock(run);
    }
    const int id = run.process_semid;
    if (id < 0 && run.run_lock_result == RUN_LOCK_TAKEN) {
        rl_log_err(tool ? "get upgrader_tool_process failed!\n" : "get upgrader_process failed!\n");
    }
    rl_log_debug(tool ? "wait lock upgrader_tool_process\n" : "wait lock upgrader_process\n");
    if (!run.process_locked) {
        if (run.run_lock_result == RUN_LOCK_FAILED) {
            rl_log_err("%s %s: %s\n", RUN_LOCK_PATH, run_lock_text(run.run_lock_result),
                       std::strerror(run.run_lock_errno));
        } else if (run.run_lock_result != RUN_LOCK_TAKEN) {
            rl_log_err("%s %s\n", RUN_LOCK_PATH, run_lock_text(run.run_lock_result));
        }
        rl_log_err(tool ? "lock upgrader_tool_process failed\n" : "lock upgrader_process failed\n");
        return false;
    }
    rl_log_debug(tool ? "locked upgrader_tool_process\n" : "locked upgrader_process\n");
    return true;
}

// U2: in shared-memory mode a tool of another version, extracted now or left
// by an earlier run, takes the segment over. True when it was started.
bool hand_off_to_tool(Run &run) {
    if (!upgrader_tool_hand_off_wanted(run.name, ::access(UPGRADER_TOOL_PATH, F_OK) == 0,
                                       upgrader_tool_version)) {
        return false;
    }
    // /tmp is open to every process of the phone: start only a tool that an
    // upgrader of this user put there.
    if (!upgrader_tool_trusted(UPGRADER_TOOL_PATH)) {
        rl_log_err("%s is not a file of this user, not started\n", UPGRADER_TOOL_PATH);
        return false;
    }
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "%s &", UPGRADER_TOOL_PATH);
    // The tool takes the run over, run lock included; this run writes nothing
    // more. The validation's environment writes are done, so the tool starts
    // without this run's hold (it holds from its own first change), and what
    // arrived while they were written is logged first.
    run.run_lock.release();
    if (run.touched) {
        log_held_signals(run);
        sigset_t set;
        termination_signals(&set);
        (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    (void)run_shell(cmd);
    rl_log_debug("upgrader_tool_check /tmp/upgrader_tool exist\n");
    return true;
}

// True when U2 would hand the segment over to an upgrader tool.
bool tool_takes_over(const Run &run) {
    return run.shm_mode &&
           upgrader_tool_hand_off_wanted(run.name, ::access(UPGRADER_TOOL_PATH, F_OK) == 0,
                                         upgrader_tool_version) &&
           upgrader_tool_trusted(UPGRADER_TOOL_PATH);
}

// U5: up to 10 attempts, one second apart; the run goes on either way.
void take_cfg_lock(Run &run) {
    if (run.cfg_semid < 0) {
        return;
    }
    for (int attempt = 0; attempt < kCfgLockAttempts; ++attempt) {
        if (try_lock_binary_sem(run.cfg_semid) == 0) {
            run.cfg_taken = true;
            return;
        }
        ::sleep(1);
    }
}

// What the layout step needs of the pack: the partitions the burn writes and
// whether the header accepts the layout's cut window.
mtd_layout_pack layout_pack_of(const Run &run) {
    mtd_layout_pack pack;
    const auto count = std::min<std::uint32_t>(run.header.partition_num, ROM_MAX_PARTITIONS);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t id = run.partitions[i].partition_id;
        if (run.flags[i] == 1 && id < MTD_LAYOUT_PARTITIONS) {
            pack.writes[id] = true;
        }
    }
    pack.accepts_window =
        (rom_header_layout_flags(run.header) & ROM_LAYOUT_ACCEPTS_CUT_WINDOW) != 0;
    return pack;
}

// The steps of install_steps(). Each returns true when the run goes on, or
// ends it (ends) with what the run returns in run.result.

// The run ends at this step and returns code.
bool ends(Run &run, int code) {
    run.result = code;
    return false;
}

// A pack refused before anything is written: logged with its ID, told, and
// the others given time to read the notice.
bool refuse_pack(Run &run, int id) {
    rl_log_err("rom pack check failed! ID:%d\n", id);
    broadcast_status(UPGRADER_STATUS_ROM_REJECTED);
    ::sleep(kNoticePauseSeconds);
    return ends(run, end_releasing_segment(run, UPGRADER_ROM_CHECK_FAILED, id));
}

// U1: validation.
bool validate(Run &run) {
    const int check = upgrader_rompack_check(run.rom, run.rom_len, run.table, &run.header,
                                             run.partitions, run.flags);
    if (check == UPD_MSG_ROM_VERSION_SAME) {
        run.same_version = true;
    } else if (check < 0) {
        return refuse_pack(run, check);
    }
    return true;
}

// Fail-safe mode: the slot the pack goes to, or a refusal before anything is written.
bool choose_slot(Run &run) {
    const int slot =
        run.same_version
            ? 0
            : failsafe_prepare(&run.failsafe, run.table, static_cast<int>(run.header.partition_num),
                               run.partitions, run.flags, tool_takes_over(run));
    return slot < 0 ? refuse_pack(run, slot) : true;
}

// U2: hand-off to the upgrader tool.
bool offer_hand_off(Run &run) {
    if (run.shm_mode && hand_off_to_tool(run)) {
        return ends(run, end_releasing_segment(run, UPGRADER_OK, 0));
    }
    return true;
}

// The rollback guard fails closed: a signed pack's security version is kept
// before any partition is changed (the layout's block copies are taken after
// it, so that their write-back keeps it too), also when the pack is then
// refused for not fitting its partitions. When it cannot be kept nothing is
// burned, and the phone stays as it was; the applications were told nothing
// yet, as at a layout not changed.
bool keep_rollback_floor(Run &run) {
    if (rompack_security_version_record(run.table) != 0) {
        return ends(run,
                    end_releasing_segment(run, UPGRADER_FLOOR_NOT_KEPT, UPD_MSG_SET_ENV_FAILED));
    }
    return true;
}

// U3: flash layout reconfiguration. Every partition to be written must still
// fit its range as the layout leaves it, checked while nothing is erased or
// moved and the applications still run: such a pack is refused (check_fit)
// as the admission refuses a payload larger than its range. The hold of the
// termination signals begins before the first block is written or partition
// moved.
bool reconfigure_layout(Run &run) {
    if (mtd_config != 1) {
        return true;
    }
    rl_log_debug("mtd_config\n");
    const mtd_change_fn before_change = [](const env_info *planned, void *r) {
        Run &self = *static_cast<Run *>(r);
        self.unfit = upgrader_burn_fits(planned, static_cast<int>(self.header.partition_num),
                                        self.partitions, self.flags);
        if (self.unfit < 0) {
            return -1;
        }
        hold_termination_signals(self);
        return 0;
    };
    const mtd_layout_pack pack = layout_pack_of(run);
    const int layout = mtd_config_deal(run.table, before_change, &run, &pack);
    if (layout == MTD_CONFIG_WINDOW_REFUSED) {
        rl_log_debug("mtd_config refused!\n");
        return ends(run, end_releasing_segment(run, UPGRADER_LAYOUT_WINDOW_REFUSED,
                                               UPGRADER_LAYOUT_WINDOW_REFUSED));
    }
    if (layout < 0 && run.unfit == 0) {
        rl_log_debug("mtd_config failed!\n");
        return ends(run, end_releasing_segment(run, UPGRADER_MTD_CONFIG_FAILED,
                                               UPGRADER_MTD_CONFIG_FAILED));
    }
    return true;
}

// Every partition to be written fits its range as the layout left it.
bool check_fit(Run &run) {
    const int fits =
        run.unfit < 0
            ? run.unfit
            : upgrader_burn_fits(run.table, static_cast<int>(run.header.partition_num),
                                 failsafe_partitions(run.failsafe, run.partitions), run.flags);
    return fits < 0 ? refuse_pack(run, fits) : true;
}

// U4: tell the others, give them time to save.
bool tell_others() {
    broadcast_status(UPGRADER_STATUS_STARTING);
    ::sleep(kNoticePauseSeconds);
    return true;
}

// U6: the run goes on either way; apps_stopped judges the outcome after the
// same-version step.
bool stop_apps(Run &run) {
    run.killed = upgrader_killapps(run.state);
    return true;
}

// U7: nothing to write for a pack that is already installed.
bool reboot_same_version(Run &run) {
    if (run.same_version) {
        for (int percent : kSameVersionSteps) {
            run.facade->SetUpgradingProgressBar(percent);
            ::sleep(1);
        }
        run.facade->SetUpgradingProgressBar(100);
        remove_autop_marker();
        do_reboot(run.selector);
        ::sleep(kRebootPauseSeconds);
    }
    return true;
}

// U8.
bool check_apps_stopped(Run &run) {
    if (run.killed < 0) {
        rl_log_err("killapps failed!\n");
        broadcast_status(UPGRADER_STATUS_KILLAPPS_FAILED);
        return ends(run, end_releasing_cfg_lock_and_segment(run, UPGRADER_KILLAPPS_FAILED,
                                                            UPGRADER_KILLAPPS_FAILED));
    }
    return true;
}

// U9: only one run per uptime goes on to write flash.
bool take_burn_lock(Run &run) {
    const int burn_semid = binary_sem_create_key(BURN_FLASH_SEM_KEY);
    if (burn_semid < 0) {
        rl_log_err("get burn_flash_semid failed!\n");
    }
    rl_log_debug("wait lock burn_flash_semid\n");
    if (try_lock_binary_sem(burn_semid) == -1) {
        rl_log_err("lock burn_flash_semid failed\n");
        return ends(run, UPGRADER_OK);
    }
    rl_log_debug("locked burn_flash_semid\n");
    return true;
}

// A failed write of flash (already logged): the run ends with code, and
// failure_id on the screen.
bool write_failed(Run &run, int code, int failure_id) {
    return ends(run, end_releasing_cfg_lock_and_segment(run, code, failure_id));
}

// U10, U11: the blocks saved before the layout moved them (unless the layout
// step already put them in place), with the termination signals held from
// the first change on.
bool write_saved_blocks(Run &run) {
    if (config_mtd_write == 1) {
        if (umount_config_mtd() < 0) {
            rl_log_debug("config unmount failed!\n");
            return write_failed(run, UPGRADER_UMOUNT_FAILED, UPGRADER_UMOUNT_FAILED);
        }
        hold_termination_signals(run);
        if (mtd_write_back(4, kConfigBlockSize, MTD_BLOCK4_COPY) < 0) {
            rl_log_debug("config mtd_write failed!\n");
            return write_failed(run, UPGRADER_BURN_FAILED, UPGRADER_BURN_FAILED);
        }
    }
    hold_termination_signals(run);
    if (env_mtd_write == 1 && mtd_write_back(3, env_area_size(), MTD_BLOCK3_COPY) < 0) {
        rl_log_debug("env mtd_write failed!\n");
        return write_failed(run, UPGRADER_BURN_FAILED, UPGRADER_BURN_FAILED);
    }
    return true;
}

// A burn or slot switch that failed (failure_id its code): told once the
// held signals are logged.
bool burn_failed(Run &run, int failure_id) {
    log_held_signals(run);
    rl_log_err("burn flash failed!\n");
    broadcast_status(UPGRADER_STATUS_BURN_FAILED);
    return write_failed(run, UPGRADER_BURN_FAILED, failure_id);
}

// U12: the burn, into the target slot's partitions on a fail-safe phone.
bool burn_partitions(Run &run) {
    const int burned = upgrader_burn_flash(
        run.rom, run.rom_len, run.table, static_cast<int>(run.header.partition_num),
        failsafe_partitions(run.failsafe, run.partitions), run.flags, run.facade.get());
    return burned < 0 ? burn_failed(run, burned) : true;
}

// Fail-safe mode, after the burn: the target slot completed and read back,
// then switched in one environment write (nothing without a slot to switch).
bool switch_slot(Run &run) {
    const int switched = failsafe_finish(run.failsafe, run.rom, run.rom_len, run.table);
    if (switched < 0) {
        return burn_failed(run, switched);
    }
    log_held_signals(run);
    return true;
}

// U13: success (a signed pack's security version was kept before the first
// change of a partition).
bool reboot_installed(Run &run) {
    remove_autop_marker();
    ::sleep(1);
    do_reboot(run.selector);
    ::sleep(kRebootPauseSeconds);
    release_held(run, {true, true, true});
    run.facade->Deinit();
    return ends(run, final_cleanup(run, UPGRADER_OK, "upgrader-1 completed!\n"));
}

// One step of install_steps() taken on the run (context).
bool take_step(install_step step, void *context) {
    Run &run = *static_cast<Run *>(context);
    switch (step) {
        case install_step::validation:
            return validate(run);
        case install_step::failsafe_slot:
            return choose_slot(run);
        case install_step::hand_off:
            return offer_hand_off(run);
        case install_step::rollback_floor:
            return keep_rollback_floor(run);
        case install_step::layout:
            return reconfigure_layout(run);
        case install_step::fit:
            return check_fit(run);
        case install_step::notice:
            return tell_others();
        case install_step::cfg_lock:
            take_cfg_lock(run);
            return true;
        case install_step::stop_apps:
            return stop_apps(run);
        case install_step::same_version:
            return reboot_same_version(run);
        case install_step::apps_stopped:
            return check_apps_stopped(run);
        case install_step::burn_lock:
            return take_burn_lock(run);
        case install_step::saved_blocks:
            return write_saved_blocks(run);
        case install_step::burn:
            return burn_partitions(run);
        case install_step::slot_switch:
            return switch_slot(run);
        case install_step::reboot:
            return reboot_installed(run);
    }
    return false;
}

// The install with the pack at hand: install_steps() in order, until one
// ends the run.
int upgrade_steps(Run &run) {
    do_set_env_before_write(hold_at_env_write, &run);
    (void)install_walk(install_steps(), take_step, &run);
    return run.result;
}

int shared_memory_mode(Run &run) {
    run.shm_mode = true;
    run.segment = get_share_memory();
    if (run.segment == nullptr) {
        return fail_before_state(run, UPGRADER_NO_SHM);
    }
    rl_log_debug("mem_addr:0x%x\n",
                 static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(run.segment)));

    run.memory_semid = binary_sem_create_key(MEMORY_SEM_KEY);
    if (run.memory_semid < 0) {
        rl_log_err("get memory_semid failed!\n");
    }
    rl_log_debug("wait lock memory_semid\n");
    (void)lock_binary_sem(run.memory_semid);
    rl_log_debug("locked memory_semid");

    run.state = libupd_get_state(run.segment);
    if (run.state == LIBUPD_STATE_LOAD_FAILED || run.state == LIBUPD_STATE_AUTOP_LOAD_FAILED) {
        rl_log_info("upgrader_state is failed\n");
        return end_at_screen(run, UPGRADER_LOAD_ROM_FAILED, UPGRADER_LOAD_ROM_FAILED);
    }

    const auto *start = static_cast<const std::uint8_t *>(libupd_get_rom_start_addr(run.segment));
    const std::size_t size = libupd_get_share_memory_size(run.segment);
    const std::size_t area = size > LIBUPD_ROM_OFFSET ? size - LIBUPD_ROM_OFFSET : 0;
    rl_log_debug("rom_addr:%x\n", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(start)));
    // Every process of the phone may write the segment: from here on the run
    // reads only its own copy, taken while it holds the memory lock.
    if (!run.pack.copy_from(std::span<const std::uint8_t>(start, area))) {
        const int err = errno;
        const std::size_t reach = rom_pack_extent(std::span<const std::uint8_t>(start, area));
        if (err == EFBIG) {
            rl_log_err(
                "the pack in the segment reaches %zu bytes, more than the %zu of the "
                "largest pack the flash can take; not copied\n",
                reach, ROM_PACK_MAX_BYTES);
        } else {
            rl_log_err("no memory for a copy of the pack (%zu bytes): %s\n", reach,
                       std::strerror(err));
        }
        return upgrade_steps(run);  // refused: the pack was not taken
    }
    run.rom = run.pack.data();
    run.rom_len = run.pack.size();
    return upgrade_steps(run);
}

int file_mode(Run &run, const char *path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        rl_log_err("%s File open failed!\n", path);
        rl_log_deinit();
        ipc_unregister();
        return UPGRADER_OPEN_FAILED;
    }
    // The file is read once into the run's own copy: a mapping of it would
    // still show a later write to pages not yet touched.
    struct stat st {};
    errno = 0;
    if (::fstat(fd.get(), &st) != 0 || st.st_size <= 0 ||
        !run.pack.read_from(fd.get(), static_cast<std::uint64_t>(st.st_size))) {
        const int err = errno;
        if (err == EFBIG) {
            rl_log_err(
                "%s holds %lld bytes, more than the %zu of the largest pack the flash "
                "can take; not read\n",
                path, static_cast<long long>(st.st_size), ROM_PACK_MAX_BYTES);
        } else if (err != 0) {
            rl_log_err("%s not read: %s\n", path, std::strerror(err));
        }
        rl_log_err("memory map failed!\n");
        rl_log_deinit();
        ipc_unregister();
        return UPGRADER_MMAP_FAILED;
    }
    run.rom = run.pack.data();
    run.rom_len = run.pack.size();
    rl_log_debug("start:%x \n", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(run.rom)));
    return upgrade_steps(run);
}

}  // namespace

bool upgrader_tool_hand_off_wanted(const char *run_name, bool tool_present,
                                   std::uint32_t tool_version) {
    char version[16];
    version_text(tool_version, version, sizeof version);
    return tool_present && std::strcmp(run_name, UPGRADER_TOOL_PATH) != 0 &&
           std::strcmp(version, upgrader_version_text()) != 0;
}

bool upgrader_tool_trusted(const char *path) {
    return tmp_is_own(path, TMP_CLAIM_FILE);
}

upgrader_name_kind_e upgrader_name_kind(const char *name) {
    if (name == nullptr) {
        return UPGRADER_NAME_REJECTED;
    }
    if (std::strcmp(name, UPGRADER_PROGRAM_PATH) == 0) {
        return UPGRADER_NAME_MAIN;
    }
    if (std::strncmp(name, UPGRADER_TOOL_PREFIX, std::strlen(UPGRADER_TOOL_PREFIX)) == 0) {
        return UPGRADER_NAME_TOOL;
    }
    return UPGRADER_NAME_REJECTED;
}

int upgrader_main(int argc, char **argv) {
    // Start-up.
    survive_broken_pipes();
    auto run = std::make_unique<Run>();
    run->facade = std::make_unique<CBasicUI>();
    rl_log_init(kModuleName, kLogLevel);
    rl_log_info("\n\nInit %s, Version %s, Build at %s %s\n", kModuleName, upgrader_version_text(),
                __DATE__, __TIME__);
    install_signal_handlers();
    ipc_register(UPGRADER_IPC_ID);
    // An empty argument vector has no name: it ends at the name check.
    run->name = (argc > 0 && argv[0] != nullptr) ? argv[0] : "";

    // A run that will end at its process lock leaves /tmp alone (see
    // try_process_lock); a usage error never takes the lock.
    if (argc <= 2) {
        try_process_lock(*run);
    }
    const bool copies = !run->lock_tried || run->process_locked;
    run->selector = -1;
    if (copies) {
        // The copies are run as root later: what another user left at their
        // paths is removed first (a failed claim is a failed copy).
        run->selector = tmp_claim(kRebootCopy, TMP_CLAIM_FILE, 0755) < 0 ||
                                system_return_check(run_shell(kCopyRebootCmd)) < 0
                            ? -1
                            : 0;
    }
    if (copies && (tmp_claim(kBinsCopy, TMP_CLAIM_DIR, 0755) < 0 ||
                   run_shell_retry(kCopyBinsCmd, {kCopyBinsAttempts, nullptr, false, 1}) != 1)) {
        rl_log_err("copy_bins failed!\n");
        release_early_process_lock(*run);
        return final_cleanup(*run, UPGRADER_COPY_BINS_FAILED);
    }

    if (argc > 2) {
        rl_log_info("\nusage: %s  or  %s rom_file\n", run->name, run->name);
        return final_cleanup(*run, UPGRADER_USAGE);
    }

    run->cfg_semid = binary_sem_create_key(CFG_SEM_KEY);
    if (run->cfg_semid < 0) {
        rl_log_err("SEM_KEY_SAVE_FILE get failed! Is save mode?\n");
    }
    rl_log_debug("cfg_semid:%x\n", run->cfg_semid);

    // O1: screen.
    if (run->facade->Init() < 0) {
        rl_log_err("BasicUI init failed!\n");
        release_early_process_lock(*run);
        return final_cleanup(*run, UPGRADER_OK);
    }
    run->facade->ShowVersion();

    // O2: watchdog.
    if (CloseWatchDog(0) != 0) {
        return fail_before_state(*run, UPGRADER_WATCHDOG_FAILED);
    }

    // O3: process lock; a refusal ends the run at once, releasing nothing.
    if (!take_process_lock(*run)) {
        return UPGRADER_OK;
    }

    // O4: kernel probe.
    kernel_support = kernel_support_mtd_repair_check();
    rl_log_info("kernel_support is :%d \n", kernel_support);

    if (argc <= 1) {
        return shared_memory_mode(*run);
    }
    return file_mode(*run, argv[1]);
}
