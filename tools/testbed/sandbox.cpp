// Testbed: the sandboxed phone root.
//
// Process tree of one run:
//   caller ── keeper (new user ns when not root; new mount/IPC/UTS/net ns;
//                     unshares the PID ns for its child)
//               └── init (PID 1 of the phone: builds the root, chroots, reaps)
//                     └── body / command
// The keeper dies with the caller's thread (PR_SET_PDEATHSIG), init dies with
// the keeper, and when init ends the kernel kills every process of the PID
// namespace. The mounts live in a private mount namespace and go with it.
#include "testbed/sandbox.h"

#include "support/fdio.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>

namespace fs = std::filesystem;

namespace sandbox {
namespace {

// Busybox applets linked into the phone's /bin. reboot, halt and poweroff are
// left out on purpose: the phone's own /sbin/reboot must be found instead.
constexpr const char *kApplets[] = {
    "[",        "ash",    "awk",    "basename",  "cat",      "chmod",    "chown",   "cmp",
    "cp",       "cut",    "date",   "dd",        "df",       "diff",     "dirname", "du",
    "echo",     "env",    "expr",   "false",     "find",     "grep",     "head",    "hexdump",
    "hostname", "id",     "kill",   "killall",   "ln",       "logger",   "ls",      "md5sum",
    "mkdir",    "mkfifo", "mknod",  "mktemp",    "mount",    "mv",       "nc",      "od",
    "pidof",    "printf", "ps",     "pwd",       "readlink", "realpath", "rm",      "rmdir",
    "sed",      "seq",    "sh",     "sha256sum", "sleep",    "sort",     "stat",    "sync",
    "tail",     "tee",    "test",   "timeout",   "touch",    "tr",       "true",    "truncate",
    "uname",    "uniq",   "umount", "usleep",    "wc",       "which",    "xargs",   "xxd",
    "yes",
};

constexpr const char *kBusybox = "/bin/busybox";
constexpr const char *kRootPrefix = "/tmp/upg-sandbox.";
constexpr const char *kPath = "/bin:/sbin:/usr/bin:/usr/sbin";

constexpr const char *kRebootScript =
    "#!/bin/sh\n"
    "# Records that the phone was asked to reboot; the sandbox does not go down.\n"
    "echo \"$0 $*\" >> /var/log/reboot.log\n"
    "exit 0\n";

constexpr const char *kKillappsScript =
    "#!/bin/sh\n"
    "# The phone's applications are stopped (there are none here).\n"
    "exit 0\n";

// Setup failures travel from the keeper and init to the caller as text.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string &what) {
    throw SetupError(what + ": " + std::strerror(errno));
}

void write_all(int fd, const std::string &text) {
    (void)write_full(fd, text.data(), text.size());
}

void write_file(const std::string &path, const std::string &content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("cannot create " + path);
    }
    write_all(fd, content);
    ::fchmod(fd, mode);
    ::close(fd);
}

// Creates path and its parents; a directory that exists keeps its mode (the
// phone's /tmp is a mount of mode 1777).
void mkdirs(const std::string &path, mode_t mode = 0755) {
    std::error_code ec;
    const bool made = fs::create_directories(path, ec);
    if (ec) {
        throw SetupError("cannot create " + path + ": " + ec.message());
    }
    if (made) {
        ::chmod(path.c_str(), mode);
    }
}

void mount_tmpfs(const std::string &target, const char *opts) {
    mkdirs(target);
    if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts) != 0) {
        fail("cannot mount a tmpfs on " + target);
    }
}

// Binds a host file or directory; read_only keeps the flags the kernel locks
// in a user namespace (nosuid, nodev, noexec) as they were.
void bind_mount(const std::string &source, const std::string &target, bool read_only) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        fail("cannot bind " + source + " on " + target);
    }
    if (!read_only) {
        return;
    }
    struct statvfs st {};
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (::statvfs(source.c_str(), &st) == 0) {
        if (st.f_flag & ST_NOSUID)
            flags |= MS_NOSUID;
        if (st.f_flag & ST_NODEV)
            flags |= MS_NODEV;
        if (st.f_flag & ST_NOEXEC)
            flags |= MS_NOEXEC;
        if (st.f_flag & ST_NOATIME)
            flags |= MS_NOATIME;
        if (st.f_flag & ST_NODIRATIME)
            flags |= MS_NODIRATIME;
        if (st.f_flag & ST_RELATIME)
            flags |= MS_RELATIME;
    }
    if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
        fail("cannot make " + target + " read-only");
    }
}

void bind_device(const std::string &root, const char *name) {
    std::string target = root + "/dev/" + name;
    write_file(target, "", 0666);
    bind_mount(std::string("/dev/") + name, target, false);
}

std::string phone_path(const std::string &root, const std::string &path) {
    if (path.empty() || path[0] != '/') {
        throw SetupError("phone path '" + path + "' is not absolute");
    }
    if (path.find("/../") != std::string::npos || path.ends_with("/..")) {
        throw SetupError("phone path '" + path + "' leaves the phone root");
    }
    return root + path;
}

// Busybox's shell runs its own applets before it searches PATH, so a plain
// "reboot" would never reach the phone's /sbin/reboot. The phone's copy gets
// its reboot, halt and poweroff applets renamed (same length, the sorted
// order of the name table kept) so that the shell falls back to PATH.
std::string phone_busybox() {
    std::ifstream in(kBusybox, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.empty()) {
        throw SetupError(std::string("cannot read ") + kBusybox + " (install busybox-static)");
    }
    const std::string start("\0[\0[[\0", 6);
    size_t table = image.find(start);
    size_t end = table == std::string::npos ? table : image.find(std::string("\0\0", 2), table + 1);
    if (end == std::string::npos) {
        throw SetupError(std::string("no applet table found in ") + kBusybox);
    }
    std::vector<std::pair<size_t, size_t>> names;  // offset, length
    for (size_t pos = table + 1; pos < end;) {
        size_t stop = image.find('\0', pos);
        names.emplace_back(pos, stop - pos);
        pos = stop + 1;
    }
    for (auto [pos, len] : names) {
        std::string_view name(image.data() + pos, len);
        if (name == "reboot" || name == "halt" || name == "poweroff") {
            image[pos + len - 1] = '\x7f';
        }
    }
    for (size_t i = 1; i < names.size(); ++i) {
        std::string_view a(image.data() + names[i - 1].first, names[i - 1].second);
        std::string_view b(image.data() + names[i].first, names[i].second);
        if (!(a < b)) {
            throw SetupError(std::string("the applet table of ") + kBusybox + " is not sorted");
        }
    }
    return image;
}

// Builds the phone below root (already a fresh tmpfs) and chroots into it.
void build_root(const std::string &root, const Options &opts) {
    for (const char *dir : {"bin", "sbin", "app/scripts", "app/bin", "basic/bin", "var/ipc",
                            "var/log", "proc", "root"}) {
        mkdirs(root + "/" + dir);
    }
    mount_tmpfs(root + "/tmp", "mode=1777");
    mount_tmpfs(root + "/config", "mode=0755");
    mount_tmpfs(root + "/etc", "mode=0755");
    mount_tmpfs(root + "/dev", "mode=0755");
    mount_tmpfs(root + "/dev/shm", "mode=1777");

    for (const char *dev : {"null", "zero", "urandom", "random"}) {
        bind_device(root, dev);
    }
    for (auto [link, target] : {std::pair{"fd", "/proc/self/fd"},
                                {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"},
                                {"stderr", "/proc/self/fd/2"}}) {
        ::symlink(target, (root + "/dev/" + link).c_str());
    }
    // proc of the phone's own PID namespace; some containers refuse it, and
    // nothing of the phone depends on it, so a refusal is not fatal.
    ::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);

    write_file(root + "/bin/busybox", phone_busybox(), 0755);
    for (const char *applet : kApplets) {
        if (::symlink("busybox", (root + "/bin/" + applet).c_str()) != 0) {
            fail(std::string("cannot link /bin/") + applet);
        }
    }
    write_file(root + "/sbin/reboot", kRebootScript, 0755);
    write_file(root + "/app/scripts/killapps.sh", kKillappsScript, 0755);
    write_file(root + "/etc/hostname", "phone\n", 0644);

    if (opts.host_usr) {
        mkdirs(root + "/usr");
        bind_mount("/usr", root + "/usr", true);
        for (const char *lib : {"lib", "lib32", "lib64", "libx32"}) {
            std::string host = std::string("/") + lib;
            if (fs::exists(host)) {
                ::symlink((std::string("usr/") + lib).c_str(), (root + host).c_str());
            }
        }
    }
    for (const auto &[path, content] : opts.files) {
        std::string target = phone_path(root, path);
        mkdirs(fs::path(target).parent_path());
        write_file(target, content, content.starts_with("#!") ? 0755 : 0644);
    }
    for (const auto &[host, path] : opts.binds) {
        std::string target = phone_path(root, path);
        mkdirs(fs::path(target).parent_path());
        if (fs::is_directory(host)) {
            mkdirs(target);
        } else {
            write_file(target, "", 0666);
        }
        bind_mount(host, target, false);
    }
    std::error_code ec;
    for (const auto &[host, path] : opts.copies) {
        std::string target = phone_path(root, path);
        mkdirs(fs::path(target).parent_path());
        fs::copy(host, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
        if (ec) {
            throw SetupError("cannot copy " + host + " to the phone's " + path + ": " +
                             ec.message());
        }
    }

    ::sethostname("phone", 5);
    if (::chdir(root.c_str()) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) {
        fail("cannot chroot into " + root);
    }
    ::clearenv();
    ::setenv("PATH", kPath, 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("TERM", "dumb", 1);
}

void write_id_map(const char *file, const std::string &line) {
    int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fail(std::string("cannot write ") + file);
    }
    ::close(fd);
}

void enter_namespaces() {
    if (::geteuid() != 0) {
        uid_t uid = ::geteuid();
        gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER) != 0) {
            fail("cannot create a user namespace (the sandbox refuses to run on the host)");
        }
        write_id_map("/proc/self/setgroups", "deny");
        write_id_map("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        write_id_map("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWPID) != 0) {
        fail(
            "cannot create mount, IPC, UTS, network and PID namespaces (the sandbox refuses "
            "to run on the host)");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("cannot make the mount namespace private");
    }
}

// A parent in another PID namespace shows as 0; pass 0 to skip the check for
// a parent that died before the request was made.
void die_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (parent != 0 && ::getppid() != parent) {
        ::_exit(125);
    }
}

// Closes every descriptor above 2 but the ones named.
void close_other_fds(std::vector<int> keep, const std::vector<int> &more) {
    keep.insert(keep.end(), more.begin(), more.end());
    std::sort(keep.begin(), keep.end());
    unsigned first = 3;
    for (int fd : keep) {
        if (fd < static_cast<int>(first)) {
            continue;
        }
        if (static_cast<unsigned>(fd) > first) {
            ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
        }
        first = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(first, ~0u, 0);
}

// PID 1 of the phone: builds the root, starts the body, reaps every orphan,
// and reports the body's wait status. Its exit ends the namespace.
[[noreturn]] void phone_init(const std::string &root, const Options &opts,
                             const std::function<int()> &body, int report_fd, int out_fd) {
    try {
        build_root(root, opts);
    } catch (const std::exception &e) {
        write_all(report_fd, std::string("E ") + e.what() + "\n");
        ::_exit(125);
    }
    pid_t self = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        write_all(report_fd, std::string("E fork: ") + std::strerror(errno) + "\n");
        ::_exit(125);
    }
    if (child == 0) {
        die_with_parent(self);
        ::close(report_fd);
        ::signal(SIGPIPE, SIG_DFL);
        int rc = 1;
        try {
            rc = body();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "sandbox body threw: %s\n", e.what());
            rc = 1;
        }
        std::fflush(nullptr);
        ::_exit(rc & 0xff);
    }
    ::close(out_fd);
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid == child || pid < 0) {
            write_all(report_fd, "S " + std::to_string(pid < 0 ? -1 : status) + "\n");
            ::_exit(0);
        }
    }
}

std::string read_text(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

// The root directory's name holds the caller's PID. A caller that was killed
// leaves its empty directory behind (its phone is gone with it): remove those.
void remove_stale_roots() {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator("/tmp", ec)) {
        const std::string path = entry.path().string();
        if (!path.starts_with(kRootPrefix)) {
            continue;
        }
        const pid_t pid = std::atoi(path.c_str() + std::strlen(kRootPrefix));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            ::rmdir(path.c_str());
        }
    }
}

// Whether id lies in one of the ranges of a uid_map or gid_map file
// ("inside outside count" per line).
bool id_mapped(const char *map_file, unsigned id) {
    std::ifstream in(map_file);
    unsigned long long inside = 0, outside = 0, count = 0;
    while (in >> inside >> outside >> count) {
        if (id >= inside && id - inside < count) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool phone_has_id(unsigned uid, unsigned gid) {
    // Not root: the phone gets a user namespace that maps only its root.
    return ::geteuid() == 0 && id_mapped("/proc/self/uid_map", uid) &&
           id_mapped("/proc/self/gid_map", gid);
}

bool Result::ok() const {
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string describe_status(int wait_status) {
    if (wait_status < 0) {
        return "no status";
    }
    if (WIFEXITED(wait_status)) {
        return "exit " + std::to_string(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return "signal " + std::to_string(WTERMSIG(wait_status));
    }
    return "status " + std::to_string(wait_status);
}

Result run(const std::function<int()> &body, const Options &opts) {
    remove_stale_roots();
    std::string root_template = std::string(kRootPrefix) + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(root_template.data()) == nullptr) {
        throw std::runtime_error(std::string("sandbox: cannot create a root directory in /tmp: ") +
                                 std::strerror(errno));
    }
    const std::string root = root_template;
    struct RootDir {
        std::string path;
        ~RootDir() { ::rmdir(path.c_str()); }
    } root_dir{root};

    int out[2];
    int report[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("sandbox: pipe: ") + std::strerror(errno));
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::string("sandbox: pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    pid_t parent = ::getpid();
    pid_t keeper = ::fork();
    if (keeper < 0) {
        int e = errno;
        for (int fd : {out[0], out[1], report[0], report[1]}) ::close(fd);
        throw std::runtime_error(std::string("sandbox: fork: ") + std::strerror(e));
    }
    if (keeper == 0) {
        die_with_parent(parent);
        ::close(out[0]);
        ::close(report[0]);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(null_fd);
        // The keeper and init keep only what they need; the caller's other
        // descriptors stay out of the phone.
        close_other_fds({out[1], report[1]}, opts.keep_fds);
        try {
            enter_namespaces();
            mount_tmpfs(root, "mode=0755");
        } catch (const std::exception &e) {
            write_all(report[1], std::string("E ") + e.what() + "\n");
            ::_exit(125);
        }
        pid_t init = ::fork();
        if (init < 0) {
            write_all(report[1], std::string("E fork: ") + std::strerror(errno) + "\n");
            ::_exit(125);
        }
        if (init == 0) {
            die_with_parent(0);
            phone_init(root, opts, body, report[1], out[1]);
        }
        ::close(out[1]);
        ::close(report[1]);
        ::close(1);
        ::close(2);
        int status = 0;
        while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(out[1]);
    ::close(report[1]);

    Result result;
    std::string report_text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(opts.time_limit_s);
    bool out_open = true;
    bool report_open = true;
    while (out_open || report_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0},
                         {report_open ? report[0] : -1, POLLIN, 0}};
        int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) {
            break;
        }
        char buf[8192];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.output : report_text).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (i == 0 ? out_open : report_open) = false;
            }
        }
    }
    // Killing the keeper takes init and with it the whole phone down.
    ::kill(keeper, SIGKILL);
    int keeper_status = 0;
    while (::waitpid(keeper, &keeper_status, 0) < 0 && errno == EINTR) {
    }
    if (report_open) {
        report_text += read_text(report[0]);
    }
    ::close(out[0]);
    ::close(report[0]);

    if (report_text.starts_with("E ")) {
        std::string message = report_text.substr(2);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        throw std::runtime_error("sandbox: " + message);
    }
    if (result.timed_out) {
        result.wait_status = SIGKILL;  // as waitpid reports a process killed by SIGKILL
        result.output += "\nsandbox: time limit of " + std::to_string(opts.time_limit_s) +
                         " s reached, the run was killed\n";
    } else if (report_text.starts_with("S ")) {
        result.wait_status = std::atoi(report_text.c_str() + 2);
    } else {
        throw std::runtime_error("sandbox: the phone ended without reporting a status (" +
                                 describe_status(keeper_status) + ")");
    }
    result.exit_code = WIFEXITED(result.wait_status) ? WEXITSTATUS(result.wait_status) : -1;
    return result;
}

Result run_command(const std::vector<std::string> &argv, const Options &opts) {
    if (argv.empty()) {
        throw std::invalid_argument("sandbox: run_command needs a command");
    }
    return run(
        [&argv]() -> int {
            std::vector<char *> args;
            for (const auto &a : argv) {
                args.push_back(const_cast<char *>(a.c_str()));
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "sandbox: cannot run %s: %s\n", args[0], std::strerror(errno));
            return 127;
        },
        opts);
}

}  // namespace sandbox
