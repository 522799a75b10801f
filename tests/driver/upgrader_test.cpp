// The run driver: program names, and whole runs inside the sandboxed phone
// root for the endings that need no flash (command line, locks, missing or
// unreadable packs, the state word, the failure screen's key wait).
#include "driver/upgrader.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rompack/format.h"
#include "support/le.h"
#include "support/libupgrader.h"
#include "support/runlock.h"
#include "support/semctrl.h"
#include "testbed/sandbox.h"

#if __has_include("builder.h")
#include "builder.h"
#define UPG_HAVE_PACK_BUILDER 1
#endif

// The watchdog hook as the device answers it: 0 in every run here but the one
// whose watchdog cannot be closed.
int g_watchdog_result = 0;
int CloseWatchDog(unsigned int) {
    return g_watchdog_result;
}

namespace {

TEST(UpgraderNameKind, SelectsTheProcessLock) {
    struct Case {
        const char *name;
        upgrader_name_kind_e kind;
    };
    const Case cases[] = {
        {"/basic/bin/upgrader", UPGRADER_NAME_MAIN},
        {"/basic/bin/upgrader2", UPGRADER_NAME_REJECTED},
        {"/basic/bin/upgrade", UPGRADER_NAME_REJECTED},
        {"upgrader", UPGRADER_NAME_REJECTED},
        {"/tmp/upgrader_tool", UPGRADER_NAME_TOOL},
        {"/tmp/upgrader_tool_new", UPGRADER_NAME_TOOL},
        {"/tmp/upgrader_too", UPGRADER_NAME_REJECTED},
        {"", UPGRADER_NAME_REJECTED},
        {nullptr, UPGRADER_NAME_REJECTED},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(upgrader_name_kind(c.name), c.kind) << (c.name ? c.name : "(null)");
    }
}

TEST(UpgraderToolTrusted, OnlyARegularFileOfThisUser) {
    const auto r = sandbox::run([] {
        SB_CHECK(std::ofstream("/tmp/tool_file").good());
        SB_CHECK(upgrader_tool_trusted("/tmp/tool_file"));
        // Writable by others: another user could have changed what root would run.
        SB_CHECK(::chmod("/tmp/tool_file", 0666) == 0);
        SB_CHECK(!upgrader_tool_trusted("/tmp/tool_file"));
        SB_CHECK(::chmod("/tmp/tool_file", 0755) == 0);
        SB_CHECK(::symlink("/tmp/tool_file", "/tmp/tool_link") == 0);
        SB_CHECK(!upgrader_tool_trusted("/tmp/tool_link"));
        SB_CHECK(::mkdir("/tmp/tool_dir", 0755) == 0);
        SB_CHECK(!upgrader_tool_trusted("/tmp/tool_dir"));
        SB_CHECK(!upgrader_tool_trusted("/tmp/none"));
        SB_CHECK(!upgrader_tool_trusted(nullptr));
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
}

// Runs the driver in this (sandboxed) process with the given argument vector.
int call_upgrader(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    return upgrader_main(static_cast<int>(args.size()), argv.data());
}

std::string read_text(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The driver's run ends in the sandbox with the given code; its log is checked
// by the caller.
sandbox::Result run_sandboxed(const std::function<int()> &body) {
    sandbox::Options opts;
    opts.time_limit_s = 60;
    return sandbox::run(body, opts);
}

// UPG_TEST_VERBOSE=1 shows what the driver logged in a sandboxed run.
void show_if_verbose(const sandbox::Result &r) {
    if (std::getenv("UPG_TEST_VERBOSE") != nullptr) {
        std::fputs(r.output.c_str(), stderr);
    }
}

bool has(const std::string &out, const std::string &text) {
    return out.find(text) != std::string::npos;
}

TEST(UpgraderRun, ThreeArgumentsEndWithTheUsageLineAfterTheCopies) {
    const auto r = run_sandboxed([] {
        SB_CHECK_EQ(call_upgrader({"/basic/bin/upgrader", "a.rom", "b"}),
                    static_cast<int>(UPGRADER_USAGE));
        SB_CHECK(::access("/tmp/reboot", X_OK) == 0);
        SB_CHECK(::access("/tmp/bin/umount", F_OK) == 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "usage: /basic/bin/upgrader  or  /basic/bin/upgrader rom_file"))
        << r.output;
    EXPECT_TRUE(has(r.output, "Init upgrader, Version 1.0.0.48, Build at ")) << r.output;
}

TEST(UpgraderRun, AnUnknownProgramNameEndsQuietlyWithZero) {
    const auto r = run_sandboxed([] {
        SB_CHECK_EQ(call_upgrader({"/basic/bin/upgrader2", "/none.rom"}), 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "upgrader path error")) << r.output;
    EXPECT_FALSE(has(r.output, "File open failed")) << r.output;
}

// Regression: the first log line into a pipe whose reader had gone ended the
// run with SIGPIPE; the programs it starts still get the default action.
TEST(UpgraderRun, OutputWithoutAReaderDoesNotEndTheRun) {
    const auto r = run_sandboxed([] {
        int p[2];
        SB_CHECK_EQ(::pipe(p), 0);
        ::close(p[0]);
        const int saved = ::dup(STDOUT_FILENO);
        ::dup2(p[1], STDOUT_FILENO);
        ::close(p[1]);
        const int code = call_upgrader({"/basic/bin/upgrader2", "/none.rom"});
        ::dup2(saved, STDOUT_FILENO);
        SB_CHECK_EQ(code, 0);
        const int status = std::system("kill -PIPE $$; exit 0");
        SB_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << sandbox::describe_status(r.wait_status) << "\n" << r.output;
}

TEST(UpgraderRun, AProcessLockHeldByAnEarlierRunEndsWithZero) {
    for (const char *name : {"/basic/bin/upgrader", "/tmp/upgrader_tool_new"}) {
        const bool tool = std::strcmp(name, "/basic/bin/upgrader") != 0;
        const auto r = run_sandboxed([name, tool] {
            // An earlier upgrader took the lock without undo, as the driver does.
            const int id = binary_sem_create_key(tool ? UPGRADER_TOOL_PROCESS_SEM_KEY
                                                      : UPGRADER_PROCESS_SEM_KEY);
            SB_CHECK(id >= 0);
            SB_CHECK_EQ(try_lock_binary_sem(id), 0);
            SB_CHECK_EQ(call_upgrader({name, "/none.rom"}), 0);
            return 0;
        });
        EXPECT_TRUE(r.ok()) << r.output;
        EXPECT_TRUE(has(
            r.output, tool ? "lock upgrader_tool_process failed" : "lock upgrader_process failed"))
            << r.output;
        EXPECT_FALSE(has(r.output, "File open failed")) << r.output;
        // A run that ends at its lock copies nothing into /tmp: the holder of
        // the lock runs its tools from there (a copy over them made its shell
        // steps fail with "Text file busy").
        EXPECT_FALSE(has(r.output, "shellcmd:cp /bin/ /tmp/ -rf")) << r.output;
        EXPECT_FALSE(has(r.output, "shellcmd:cp /sbin/reboot /tmp/")) << r.output;
    }
}

// Regression: any process may set the process lock back to free, and a second
// upgrader then ran beside the first. The run lock that the first one holds
// keeps it out as if the semaphore were taken, and leaves the semaphore alone:
// it does not even make it (two upgraders started together once both ended at
// the lock, one having found the set the other had just made, still taken).
TEST(UpgraderRun, ARunLockHeldByAnotherRunEndsAsAHeldProcessLock) {
    const auto r = run_sandboxed([] {
        RunLock first;
        SB_CHECK_EQ(first.take(), RUN_LOCK_TAKEN);
        SB_CHECK_EQ(call_upgrader({"/basic/bin/upgrader", "/none.rom"}), 0);
        SB_CHECK(get_sem_by_key(UPGRADER_PROCESS_SEM_KEY) < 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "/tmp/upgrader.run/lock held by another run")) << r.output;
    EXPECT_TRUE(has(r.output, "lock upgrader_process failed")) << r.output;
    EXPECT_FALSE(has(r.output, "shellcmd:cp /bin/ /tmp/ -rf")) << r.output;
    EXPECT_FALSE(has(r.output, "File open failed")) << r.output;
}

TEST(UpgraderRun, TheProcessLockOutlivesTheRun) {
    const auto r = run_sandboxed([] {
        SB_CHECK_EQ(call_upgrader({"/basic/bin/upgrader", "/none.rom"}),
                    static_cast<int>(UPGRADER_OPEN_FAILED));
        const int id = get_sem_by_key(UPGRADER_PROCESS_SEM_KEY);
        SB_CHECK(id >= 0);
        SB_CHECK_EQ(semctl(id, 0, GETVAL), 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "/none.rom File open failed!")) << r.output;
}

TEST(UpgraderRun, AnEmptyRomFileCannotBeMapped) {
    const auto r = run_sandboxed([] {
        SB_CHECK(std::ofstream("/tmp/empty.rom").good());
        SB_CHECK_EQ(call_upgrader({"/basic/bin/upgrader", "/tmp/empty.rom"}),
                    static_cast<int>(UPGRADER_MMAP_FAILED));
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "memory map failed!")) << r.output;
}

// The producer's side: a segment with the state word and the pack bytes.
bool produce(std::int32_t state, const std::vector<std::uint8_t> &pack) {
    void *seg = libupd_get_share_memory();
    if (seg == nullptr) {
        return false;
    }
    libupd_set_state(seg, state);
    std::memcpy(static_cast<std::uint8_t *>(seg) + LIBUPD_ROM_OFFSET, pack.data(), pack.size());
    return shmdt(seg) == 0;
}

TEST(UpgraderRun, StateFiveWithARejectedPackEndsWithoutAScreenAndRemovesTheSegment) {
    const auto r = run_sandboxed([] {
        SB_CHECK(produce(5, std::vector<std::uint8_t>(256, 0)));
        const auto start = std::chrono::steady_clock::now();
        SB_CHECK_EQ(call_upgrader({"/basic/bin/upgrader"}),
                    static_cast<int>(UPGRADER_ROM_CHECK_FAILED));
        SB_CHECK(std::chrono::steady_clock::now() - start >= std::chrono::seconds(3));
        SB_CHECK(shmget(LIBUPD_SHM_KEY, 0, 0) < 0);
        // The memory lock was given back.
        const int id = get_sem_by_key(MEMORY_SEM_KEY);
        SB_CHECK(id >= 0);
        SB_CHECK_EQ(semctl(id, 0, GETVAL), 1);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "rom pack check failed! ID:-100")) << r.output;
    EXPECT_TRUE(has(r.output, "upgrader_state:5")) << r.output;
    EXPECT_FALSE(has(r.output, "Rom check Failed!")) << r.output;
}

// Without the keypad the failure screen stays and waits for its timed reboot
// (the process once ended with 255 there and left the phone as it was).
TEST(UpgraderRun, NoSegmentShowsTheFailureScreenAndStaysWithoutAKeypad) {
    const auto r = run_sandboxed([] {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(call_upgrader({"/basic/bin/upgrader"}) & 0xFF);
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int status = 0;
        SB_CHECK_EQ(::waitpid(child, &status, WNOHANG), 0);
        SB_CHECK(::access(sandbox::kRebootLog, F_OK) != 0);
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "Get shm Failed!")) << r.output;
    EXPECT_TRUE(has(r.output, "failed to open")) << r.output;
    EXPECT_TRUE(has(r.output, "/dev/input/event0 open failed")) << r.output;
}

// Writes one 16-byte input event record.
bool send_key(int fd, std::uint16_t code, std::int32_t value) {
    std::array<std::uint8_t, 16> e{};
    le::put16(e, 8, 1);
    le::put16(e, 10, code);
    le::put32(e, 12, static_cast<std::uint32_t>(value));
    return ::write(fd, e.data(), e.size()) == static_cast<ssize_t>(e.size());
}

bool wait_for_file(const char *path, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (::access(path, F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A failure screen whose key wait reads a pipe standing in for the keypad:
// only the press of the reboot key reboots, with the copy in /tmp.
int key_wait_body(std::int32_t state) {
    SB_CHECK(::mkdir("/dev/input", 0755) == 0 || errno == EEXIST);
    SB_CHECK(::mkfifo("/dev/input/event0", 0666) == 0);
    SB_CHECK(produce(state, std::vector<std::uint8_t>(64, 0)));
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(call_upgrader({"/basic/bin/upgrader"}) & 0xFF);
    }
    const int fd = ::open("/dev/input/event0", O_WRONLY);
    SB_CHECK(fd >= 0);
    SB_CHECK(send_key(fd, 35, 0));
    SB_CHECK(send_key(fd, 35, 2));
    SB_CHECK(send_key(fd, 34, 1));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    SB_CHECK(::access(sandbox::kRebootLog, F_OK) != 0);
    SB_CHECK(send_key(fd, 35, 1));
    SB_CHECK(wait_for_file(sandbox::kRebootLog, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // One reboot, with the copy made at start-up.
    const std::string log = read_text(sandbox::kRebootLog);
    SB_CHECK_EQ(log.rfind("/tmp/reboot", 0), std::size_t{0});
    SB_CHECK_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    return 0;
}

// The watchdog ending's failure screen reboots on the key: it keeps the
// process lock taken early, so that no second upgrader starts burning before
// that reboot (the lock was once given back before the screen).
TEST(UpgraderRun, AFailedWatchdogKeepsTheProcessLockOnItsFailureScreen) {
    const auto r = run_sandboxed([] {
        SB_CHECK(::mkdir("/dev/input", 0755) == 0 || errno == EEXIST);
        SB_CHECK(::mkfifo("/dev/input/event0", 0666) == 0);
        g_watchdog_result = -1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(call_upgrader({"/basic/bin/upgrader", "/none.rom"}) & 0xFF);
        }
        // Opens once the key wait has opened the keypad.
        const int fd = ::open("/dev/input/event0", O_WRONLY);
        SB_CHECK(fd >= 0);
        const int id = get_sem_by_key(UPGRADER_PROCESS_SEM_KEY);
        SB_CHECK(id >= 0);
        SB_CHECK_EQ(semctl(id, 0, GETVAL), 0);
        SB_CHECK(send_key(fd, 35, 1));
        SB_CHECK(wait_for_file(sandbox::kRebootLog, 10));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        return 0;
    });
    show_if_verbose(r);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "Upgrade Failed!")) << r.output;
    EXPECT_FALSE(has(r.output, "File open failed")) << r.output;
}

TEST(UpgraderRun, StateMinusOneShowsLoadRomFailedAndRebootsOnlyOnThePress) {
    const auto r = run_sandboxed([] { return key_wait_body(-1); });
    show_if_verbose(r);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "upgrader_state is failed")) << r.output;
    EXPECT_TRUE(has(r.output, "Load Rom Failed!")) << r.output;
    EXPECT_FALSE(has(r.output, "rom pack check failed")) << r.output;
}

TEST(UpgraderRun, StateMinusTwoStartsTheCountdownAndTheKeyStillReboots) {
    const auto r = run_sandboxed([] { return key_wait_body(-2); });
    show_if_verbose(r);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(has(r.output, "upgrader_state is failed")) << r.output;
    EXPECT_TRUE(has(r.output, "ShowUpgradingAutop2FailedInfoWithID")) << r.output;
}

#ifdef UPG_HAVE_PACK_BUILDER
// A pack for the sandbox's phone (model 25, match ID 0) with one kernel partition.
std::vector<std::uint8_t> kernel_pack(const char *rom_version) {
    rompack::Manifest m;
    m.device_id = 25;
    m.match_ids = {0};
    m.rom_version = *version_parse(rom_version);
    rompack::PartitionSpec p;
    p.partition_id = 1;
    p.partition_version = *version_parse("2.0.0.1");
    p.data.assign(8192 + 100, 0x5A);
    m.partitions.push_back(p);
    return rompack::build_pack(m);
}

bool write_file(const char *path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return out.good();
}

int sem_value(int key) {
    const int id = get_sem_by_key(key);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

// A valid pack in file mode on a phone whose MTD devices are plain files: the
// run gets through validation, the notice, the locks and the stopped
// applications, and the burner's first erase fails.
TEST(UpgraderRun, AFailedBurnShowsBurnFlashFailedAndKeepsTheBurnLock) {
    const auto pack = kernel_pack("2.0.0.1");
    const auto r = run_sandboxed([&pack] {
        SB_CHECK(write_file("/tmp/env.conf", "mtd1 0x90010000,0x90020000\n"));
        SB_CHECK(write_file("/dev/mtd1", std::string(65536, '\xff')));
        SB_CHECK(write_file("/tmp/p.rom", std::string(pack.begin(), pack.end())));
        SB_CHECK(::mkdir("/dev/input", 0755) == 0 || errno == EEXIST);
        SB_CHECK(::mkfifo("/dev/input/event0", 0666) == 0);
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(call_upgrader({"/basic/bin/upgrader", "/tmp/p.rom"}) & 0xFF);
        }
        // Opens once the failure screen's key wait has opened the keypad.
        const int keypad = ::open("/dev/input/event0", O_WRONLY);
        SB_CHECK(keypad >= 0);
        SB_CHECK(std::chrono::steady_clock::now() - start >= std::chrono::seconds(3));
        // Taken without undo: they stay taken. The configuration-save lock (the
        // first set of this fresh namespace, ID 0, still counts as usable) was
        // given back, and that give-back is undone when the process ends.
        SB_CHECK_EQ(sem_value(UPGRADER_PROCESS_SEM_KEY), 0);
        SB_CHECK_EQ(sem_value(BURN_FLASH_SEM_KEY), 0);
        SB_CHECK_EQ(sem_value(CFG_SEM_KEY), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        SB_CHECK_EQ(::waitpid(child, &status, 0), child);
        SB_CHECK_EQ(sem_value(CFG_SEM_KEY), 0);
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
    show_if_verbose(r);
    EXPECT_TRUE(has(r.output, "locked burn_flash_semid")) << r.output;
    EXPECT_TRUE(has(r.output, "burn flash failed!")) << r.output;
    EXPECT_TRUE(has(r.output, "Burn Flash Failed!")) << r.output;
    EXPECT_FALSE(has(r.output, "rom pack check failed")) << r.output;
}
#endif

}  // namespace
