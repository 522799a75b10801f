// Tests of the sandboxed phone root: its layout, its statuses and output, and
// that nothing of a run (mounts, System V objects, processes) reaches the host.
#include "testbed/sandbox_gtest.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// A path that can't be opened gives an empty string, not an error: nothing is read from the
// stream. Copying to end of file rather than by size is what makes this work for /proc files,
// whose reported size is 0.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

// The host's mount points, without the per-mount IDs that change nothing.
std::string host_mounts() {
    // A line such as "25 1 8:1 / /home rw" becomes "/home /": mount point first, then the root
    // within its file system. The kernel's order is kept, so two results compare equal when the
    // same mounts stand in the same order.
    std::istringstream in(slurp("/proc/self/mountinfo"));
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        out += point + " " + root + "\n";
    }
    return out;
}

// Joins the kernel's three System V tables in a fixed order, so that a plain string comparison
// before and after a run shows an object added, removed or changed.
std::string host_sysv() {
    return slurp("/proc/sysvipc/sem") + slurp("/proc/sysvipc/shm") + slurp("/proc/sysvipc/msg");
}

// Only stdout is captured, so callers that want stderr add 2>&1 themselves. The exit status is
// dropped; a caller that needs it has the shell print it, as WorksAsAnOrdinaryUser does with "echo
// rc=$?".
std::string command_output(const std::string &cmd) {
    std::string out;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    // fread returns 0 at the end of the output. Appending by count keeps zero bytes and short last
    // chunks intact.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    ::pclose(p);
    return out;
}

// True when some host process carries marker in its command line.
bool host_process_with(const std::string &marker) {
    // The marker is made at run time, so it isn't in this test program's own command line and the
    // scan can't match itself.
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only all-digit names in /proc are processes; "self" or "sysvipc" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // The arguments are separated by zero bytes, which the string keeps, so find sees all of
        // them. A process that ended after the listing, or a zombie, reads as empty and doesn't
        // match.
        std::string cmdline = slurp(entry.path() / "cmdline");
        if (cmdline.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Polls because the kernel may still be taking killed processes down when the sandbox returns. The
// steady clock keeps the limit right when the wall clock is set.
bool wait_until_gone(const std::string &marker, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!host_process_with(marker)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the deadline, so that a process which ended during the final sleep
    // counts as gone.
    return !host_process_with(marker);
}

// stat follows symbolic links, so a link to a directory counts; a missing path gives false.
bool is_dir(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable(const char *path) {
    return ::access(path, X_OK) == 0;
}

// Joins the process ID and the low digits of the clock, for instance "sbmark12x345" for process 12
// and a count ending in 00345. Each call may give another name, so a test calls it once and uses
// that value for both the script and the search.
std::string marker_name() {
    return "sbmark" + std::to_string(::getpid()) + "x" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
}

TEST(Sandbox, PhoneRootHasTheFixedPaths) {
    // The body runs as a process inside the phone. A failed SB_CHECK ends it with status 1 and a
    // message, so reaching "return 0" means that all the checks held.
    EXPECT_SANDBOX_OK([] {
        for (const char *dir : {"/tmp", "/config", "/etc", "/app/scripts", "/app/bin", "/basic/bin",
                                "/var/ipc", "/dev/shm"}) {
            SB_CHECK(is_dir(dir));
        }
        for (const char *prog : {"/bin/sh", "/bin/cp", "/bin/cat", "/bin/echo", "/bin/touch",
                                 "/bin/chmod", "/bin/rm", "/bin/umount", "/bin/mkdir", "/bin/sleep",
                                 "/bin/kill", "/sbin/reboot", "/app/scripts/killapps.sh"}) {
            SB_CHECK(is_executable(prog));
        }
        // The reboot command must be found in /sbin alone, since RebootRecordsEachCommand expects
        // a PATH lookup to log "/sbin/reboot".
        SB_CHECK(!is_executable("/bin/reboot"));
        SB_CHECK_EQ(::getpid(), 2);  // init of the phone is 1
        // gethostname need not terminate a name it cuts short. Zeroing the array and offering one
        // byte less keeps a terminator in place.
        char host[64] = {};
        ::gethostname(host, sizeof host - 1);
        SB_CHECK_EQ(std::string(host), std::string("phone"));

        // The devices behave as the kernel's.
        FILE *zero = std::fopen("/dev/zero", "rb");
        SB_CHECK(zero != nullptr);
        // The first byte starts as 1 so that the sum below is 0 only if the read really overwrote
        // it.
        unsigned char buf[16] = {1};
        SB_CHECK_EQ(std::fread(buf, 1, sizeof buf, zero), sizeof buf);
        std::fclose(zero);
        SB_CHECK_EQ(int(buf[0]) + int(buf[15]), 0);
        // The && chain gives 0 only when writing to /dev/null works and exactly the eight
        // requested random bytes are counted; the pipeline's status is that of grep.
        SB_CHECK_EQ(std::system("echo discard > /dev/null && head -c 8 /dev/urandom | wc -c | "
                                "grep -q 8"),
                    0);

        // The phone's scripts, /tmp and the unmount of the configuration file systems work.
        SB_CHECK_EQ(std::system("/app/scripts/killapps.sh"), 0);
        // /tmp exists, so cp makes /tmp/bin, and the programs are then run from the copy. /tmp/x
        // is empty, so cat adds nothing to the output.
        SB_CHECK_EQ(std::system("cp /bin/ /tmp/ -rf && /tmp/bin/touch /tmp/x && "
                                "/tmp/bin/chmod 777 /tmp/x && /tmp/bin/cat /tmp/x"),
                    0);
        // These two files are made on the mounted file systems so that their absence after the
        // unmount proves that the mounts went away.
        SB_CHECK_EQ(std::system("touch /etc/a /config/b"), 0);
        // The semicolon lets the second unmount run whatever the first returned, so the status
        // covers /config alone; the check on /etc/a below covers the first.
        SB_CHECK_EQ(std::system("/tmp/bin/umount /etc/; /tmp/bin/umount /config/"), 0);
        SB_CHECK(::access("/etc/a", F_OK) != 0);
        SB_CHECK(::access("/config/b", F_OK) != 0);
        return 0;
    });
}

TEST(Sandbox, RebootRecordsEachCommand) {
    sandbox::Options opts;
    // Each entry pairs a path in the phone with the exact contents to place there, which the body
    // reads back at its end.
    opts.files = {{"/app/version.conf", "[Version]\nswversion=1.2.3.4\n"}};
    EXPECT_SANDBOX_OK(
        [] {
            // Here reboot returns 0 and the body goes on, which is what allows a second command to
            // be logged after it.
            SB_CHECK_EQ(std::system("reboot"), 0);
            // The copy in /tmp is logged under its own path, so the log shows which program was
            // run and not just that a reboot was asked for.
            SB_CHECK_EQ(std::system("cp /sbin/reboot /tmp/ && /tmp/reboot -f"), 0);
            std::ifstream in(sandbox::kRebootLog);
            std::string first, second;
            std::getline(in, first);
            std::getline(in, second);
            // A log line is the program's path, a space and the arguments, so a call without
            // arguments leaves the trailing space.
            SB_CHECK_EQ(first, std::string("/sbin/reboot "));
            SB_CHECK_EQ(second, std::string("/tmp/reboot -f"));
            SB_CHECK_EQ(slurp("/app/version.conf"), std::string("[Version]\nswversion=1.2.3.4\n"));
            return 0;
        },
        opts);
}

TEST(Sandbox, StatusesAndOutputOfTheBody) {
    // The flag exited selects how code is read, since an exit status and a signal number can be
    // the same integer.
    struct Case {
        const char *name;
        std::function<int()> body;
        bool exited;
        int code;  // exit code, or the signal
    };
    // 0 and 255 are the two ends of what an exit status can carry; the signal cases cover a body
    // that never returns.
    const Case cases[] = {
        {"zero", [] { return 0; }, true, 0},
        {"three", [] { return 3; }, true, 3},
        {"255", [] { return 255; }, true, 255},
        {"abort",
         []() -> int {
             ::signal(SIGABRT, SIG_DFL);
             // The default action was restored just before, so an inherited handler can't turn the
             // abort into an ordinary exit.
             std::abort();
         },
         false, SIGABRT},
        {"killed by itself",
         []() -> int {
             ::kill(::getpid(), SIGKILL);
             // Not reached: the body is process 2 of the phone, so its own SIGKILL ends it. The
             // kernel would ignore that signal if it were the namespace's init.
             return 0;
         },
         false, SIGKILL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Result r = sandbox::run(c.body);
        // This has to hold before the branches below, because WTERMSIG and the exit code mean
        // something only for their own kind of ending.
        ASSERT_EQ(WIFEXITED(r.wait_status), c.exited) << sandbox::describe_status(r.wait_status);
        if (c.exited) {
            EXPECT_EQ(r.exit_code, c.code);
            EXPECT_EQ(r.ok(), c.code == 0);
        } else {
            EXPECT_EQ(WTERMSIG(r.wait_status), c.code);
            // -1 can't be an exit status, so a death by signal isn't mistaken for one.
            EXPECT_EQ(r.exit_code, -1);
            EXPECT_FALSE(r.ok());
        }
    }

    // Both streams end up in the one output string. Their order isn't checked.
    sandbox::Result cmd = sandbox::run_command({"sh", "-c", "echo out; echo err >&2; exit 7"});
    EXPECT_EQ(cmd.exit_code, 7);
    EXPECT_NE(cmd.output.find("out\n"), std::string::npos) << cmd.output;
    EXPECT_NE(cmd.output.find("err\n"), std::string::npos) << cmd.output;

    sandbox::Result missing = sandbox::run_command({"/no/such/program"});
    // 127 is the shell's status for a command it can't find, used here although no shell is
    // involved.
    EXPECT_EQ(missing.exit_code, 127);
    EXPECT_NE(missing.output.find("/no/such/program"), std::string::npos) << missing.output;

    // A failed check names the file, the line and both values.
    sandbox::Result check = sandbox::run([] {
        // The failed check leaves the body before "return 0", which gives the status 1 expected
        // below.
        SB_CHECK_EQ(1 + 1, 3);
        return 0;
    });
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.output.find("sandbox_test.cpp"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("left:  2"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("right: 3"), std::string::npos) << check.output;
}

// System V objects on the phone's fixed keys and the phone's mounts never
// reach the host, and the keys are free again for the next run.
TEST(Sandbox, HostMountsAndIpcUnchanged) {
    // All three snapshots are taken before the first run and compared after the last, so the host
    // must not change its own mounts or IPC objects meanwhile.
    const std::string mounts = host_mounts();
    const std::string sysv = host_sysv();
    const std::string ipcs = command_output("ipcs 2>&1");
    // The second round repeats the exclusive creation of key 49154, which would fail if the first
    // had left the semaphore behind.
    for (int round = 0; round < 2; ++round) {
        EXPECT_SANDBOX_OK([] {
            // A fresh IPC namespace: nothing on the fixed keys yet.
            SB_CHECK(::semget(49154, 1, 0) < 0);
            // IPC_EXCL makes this fail on an existing key, so it also confirms the lookup before
            // it.
            SB_CHECK(::semget(49154, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0);
            SB_CHECK(::semget(45074, 1, IPC_CREAT | 0666) >= 0);
            // 8 << 20 is 8388608 bytes, 8 MiB.
            SB_CHECK(::shmget(41264, 8 << 20, IPC_CREAT | 0666) >= 0);
            SB_CHECK(::shmget(67483, 4096, IPC_CREAT | 0666) >= 0);
            SB_CHECK(::msgget(49156, IPC_CREAT | 0666) >= 0);
            SB_CHECK_EQ(::mount("tmpfs", "/app/bin", "tmpfs", 0, nullptr), 0);
            // A process left running when the body ends.
            SB_CHECK_EQ(std::system("sleep 30 &"), 0);
            return 0;
        });
    }
    EXPECT_EQ(host_mounts(), mounts);
    EXPECT_EQ(host_sysv(), sysv);
    EXPECT_EQ(command_output("ipcs 2>&1"), ipcs);
}

TEST(Sandbox, TimeLimitEndsEveryProcess) {
    // The marker goes into the script's file name, and so into the command line of each shell that
    // runs the script, where the host can find it.
    const std::string marker = marker_name();
    sandbox::Options opts;
    opts.time_limit_s = 1;
    const std::string script = "/tmp/" + marker + ".sh";
    opts.files = {{script, "#!/bin/sh\nsleep 100\n"}};
    auto start = std::chrono::steady_clock::now();
    // One copy runs in the background and one in the foreground, so the limit has to end more than
    // the process being waited for.
    sandbox::Result r = sandbox::run_command({"sh", "-c", script + " & " + script}, opts);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(WIFSIGNALED(r.wait_status));
    EXPECT_NE(r.output.find("time limit"), std::string::npos);
    // Ten seconds leaves room for a slow machine, yet is far below the 100 seconds the scripts
    // would take by themselves.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(wait_until_gone(marker, std::chrono::seconds(5)));
}

TEST(Sandbox, CallerDeathEndsThePhone) {
    const std::string marker = marker_name();
    const std::string script = "/tmp/" + marker + ".sh";
    // The child is the sandbox's caller, so it can be killed without ending the tests. The marker
    // was made before the fork so that both processes know it.
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        sandbox::Options opts;
        opts.files = {{script, "#!/bin/sh\nsleep 100\n"}};
        (void)sandbox::run_command({"sh", "-c", script + " & " + script}, opts);
        ::_exit(0);
    }
    // The kill must not come before the phone's processes exist, or finding none afterwards would
    // prove nothing.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!host_process_with(marker) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(host_process_with(marker)) << "the phone's script never started";
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    EXPECT_TRUE(wait_until_gone(marker, std::chrono::seconds(5)));
}

TEST(Sandbox, FilesCopiesAndHostUsr) {
    char dir[] = "/tmp/sbcopy.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // Removes the directory when the test function is left, also when an ASSERT returns early. It
    // borrows dir, which is declared earlier and so outlives it.
    struct Remove {
        const char *path;
        ~Remove() { fs::remove_all(path); }
    } remove{dir};
    // The stream that writes this file is closed at the end of its own block, so the contents are
    // complete before the mode is set and the sandbox copies it.
    const std::string host_file = std::string(dir) + "/prog";
    { std::ofstream(host_file) << "#!/bin/sh\necho copied \"$@\"\n"; }
    ::chmod(host_file.c_str(), 0755);

    sandbox::Options opts;
    opts.copies = {{host_file, "/basic/bin/upgrader"}};
    // The second entry replaces a script the phone root already has, as the exit status 4 below
    // shows.
    opts.files = {{"/tmp/env.conf", "bootcmd=x\n"},
                  {"/app/scripts/killapps.sh", "#!/bin/sh\nexit 4\n"}};
    EXPECT_SANDBOX_OK(
        [] {
            SB_CHECK_EQ(std::system("/basic/bin/upgrader a | grep -q 'copied a'"), 0);
            SB_CHECK_EQ(slurp("/tmp/env.conf"), std::string("bootcmd=x\n"));
            // system returns a wait status, not the exit code: an exit with 4 arrives as 1024 and
            // has to be unpacked.
            SB_CHECK_EQ(WEXITSTATUS(std::system("/app/scripts/killapps.sh")), 4);
            SB_CHECK(!is_dir("/usr"));
            return 0;
        },
        opts);

    sandbox::Options usr;
    usr.host_usr = true;
    sandbox::Result r = sandbox::run_command({"/usr/bin/env"}, usr);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("PATH="), std::string::npos) << r.output;
    EXPECT_SANDBOX_OK(
        [] {
            SB_CHECK(std::system("touch /usr/sbx 2>/dev/null") != 0);  // read-only
            return 0;
        },
        usr);
}

TEST(Sandbox, CallerDescriptorsStayOutUnlessKept) {
    int leaked[2];
    int kept[2];
    ASSERT_EQ(::pipe(leaked), 0);
    ASSERT_EQ(::pipe(kept), 0);
    sandbox::Options opts;
    // Just the write end of the second pipe is handed on; the first pipe stays open in this
    // process to show that being open isn't enough.
    opts.keep_fds = {kept[1]};
    const int leaked_fd = leaked[1];
    const int kept_fd = kept[1];
    EXPECT_SANDBOX_OK(
        [=] {
            // F_GETFD fails when the number isn't an open descriptor in the phone.
            SB_CHECK(::fcntl(leaked_fd, F_GETFD) < 0);
            SB_CHECK_EQ(::write(kept_fd, "k", 1), 1);
            return 0;
        },
        opts);
    char c = 0;
    // The byte stays in the pipe after its writer has ended, so it can be read once the run is
    // over.
    EXPECT_EQ(::read(kept[0], &c, 1), 1);
    EXPECT_EQ(c, 'k');
    for (int fd : {leaked[0], leaked[1], kept[0], kept[1]}) ::close(fd);
}

TEST(Sandbox, PhonePathsOutsideTheRootAreRefused) {
    sandbox::Options opts;
    // From /tmp the first ".." leads to the phone's root and the second would lead above it.
    opts.files = {{"/tmp/../../escape", "x"}};
    EXPECT_THROW(sandbox::run([] { return 0; }, opts), std::runtime_error);
}

// Without namespaces the sandbox refuses to run instead of running on the host.
TEST(Sandbox, RefusesWithoutNamespaces) {
    // A seccomp filter can't be taken off again, so it's installed in a child and the later tests
    // keep their namespaces.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // unshare, and a clone into a new user namespace, fail with EPERM
        // from here on.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 4, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 2),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_NEWUSER, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        };
        // Jump offsets count from the following instruction. For unshare, 4 skips to the last
        // return, the EPERM one; other calls than clone skip 2 to the allowing return; clone goes
        // on to test its flags.
        sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // Without privileges the kernel accepts a filter only after no_new_privs is set, so the
        // order matters. Status 3 means that the filter couldn't be installed.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            ::_exit(3);
        }
        try {
            (void)sandbox::run([] { return 0; });
        } catch (const std::runtime_error &e) {
            // The child reports through its status: 0 for the expected refusal, 4 for an exception
            // with another message, 5 for a run that went ahead.
            std::string what = e.what();
            ::_exit(what.find("refuses") != std::string::npos ? 0 : 4);
        }
        ::_exit(5);  // ran without namespaces
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The same tests pass for an ordinary user, who gets a user namespace first.
TEST(Sandbox, WorksAsAnOrdinaryUser) {
    // Only root can switch to another user below; an ordinary user already covers this case by
    // running the other tests.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "already running as an ordinary user";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    char dir[] = "/tmp/sbuser.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    ::chmod(dir, 0755);
    // User 65534 may have no access to the build directory, so the test program is copied to a
    // place opened to everyone with mode 0755.
    const std::string exe = std::string(dir) + "/sandbox_test";
    fs::copy_file("/proc/self/exe", exe);
    ::chmod(exe.c_str(), 0755);
    const std::string out = command_output(
        "setpriv --reuid=65534 --regid=65534 --clear-groups " + exe +
        " --gtest_filter=Sandbox.PhoneRootHasTheFixedPaths:Sandbox.HostMountsAndIpcUnchanged:"
        "Sandbox.StatusesAndOutputOfTheBody:Sandbox.FilesCopiesAndHostUsr 2>&1; echo rc=$?");
    fs::remove_all(dir);
    // The count must match the number of tests named in the filter, four here; a skipped or failed
    // one would lower it.
    EXPECT_NE(out.find("[  PASSED  ] 4 tests"), std::string::npos) << out;
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

}  // namespace
