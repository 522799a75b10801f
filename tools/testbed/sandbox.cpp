// Testbed: the sandboxed phone root.
//
// Process tree of one run:
//   caller ── keeper (the caller's namespaces: reads the host files, maps the
//               │     phone's IDs)
//               └── init (PID 1 of the phone, in fresh user, mount, IPC, UTS,
//                     │   network and PID namespaces: becomes the phone's
//                     │   root, builds the root and pivots into it, confines
//                     │   itself, reaps)
//                     └── body / command
// The keeper dies with the caller's thread (PR_SET_PDEATHSIG), init dies with
// the keeper, and when init ends the kernel kills every process of the PID
// namespace. The mounts live in a private mount namespace and go with it.
#include "testbed/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/fdio.h"
#include "support/unique_fd.h"
#include "testbed/confine.h"
#include "testbed/kernel_calls.h"
#include "testbed/scenario.h"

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

// Host files the phone gets, read by the keeper with the caller's rights
// (the phone's init no longer has them): the busybox image and each copy, a
// folder as its tree (symbolic links followed).
struct HostEntry {
    std::string rel;  // below the copy's phone path; empty for the copy itself
    bool directory = false;
    fs::perms perms = fs::perms::none;
    std::string content;
};
struct HostCopy {
    std::string host;
    std::string phone;
    std::vector<HostEntry> entries;
};
struct HostFiles {
    std::string busybox;
    std::vector<HostCopy> copies;
};

HostEntry read_entry(const fs::path &path, const std::string &rel) {
    HostEntry e;
    e.rel = rel;
    e.directory = fs::is_directory(path);
    e.perms = fs::status(path).permissions() & fs::perms::all;
    if (!e.directory) {
        // Bounded: a copy of /dev/zero ends here, not with all the memory.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || read_to_end(fd.get(), e.content, testbed::kMaxCopyBytes + 1) < 0) {
            fail("cannot read " + path.string());
        }
        if (e.content.size() > testbed::kMaxCopyBytes) {
            throw SetupError(path.string() + " holds more than the " +
                             std::to_string(testbed::kMaxCopyBytes >> 20) +
                             " MiB that the phone's root file system holds");
        }
    }
    return e;
}

HostFiles read_host_files(const Options &opts) {
    HostFiles h;
    h.busybox = phone_busybox();
    for (const auto &[host, path] : opts.copies) {
        HostCopy c{host, path, {}};
        try {
            c.entries.push_back(read_entry(host, ""));
            if (c.entries.back().directory) {
                for (const auto &e : fs::recursive_directory_iterator(
                         host, fs::directory_options::follow_directory_symlink)) {
                    c.entries.push_back(
                        read_entry(e.path(), fs::relative(e.path(), host).string()));
                }
            }
        } catch (const std::exception &e) {
            throw SetupError("cannot copy " + host + " to the phone's " + path + ": " + e.what());
        }
        h.copies.push_back(std::move(c));
    }
    return h;
}

void write_copy(const std::string &root, const HostCopy &c) {
    const std::string target = phone_path(root, c.phone);
    mkdirs(fs::path(target).parent_path());
    for (const HostEntry &e : c.entries) {
        const std::string path = e.rel.empty() ? target : target + "/" + e.rel;
        if (e.directory) {
            mkdirs(path, static_cast<mode_t>(e.perms));
        } else {
            write_file(path, e.content, static_cast<mode_t>(e.perms));
        }
    }
}

// Sizes of the phone's file systems (tmpfs "size" and "nr_inodes"): a phone
// cannot fill the host's memory through them.
constexpr const char *kRootFs = "mode=0755,size=128m,nr_inodes=32768";
constexpr const char *kTmpFs = "mode=1777,size=64m,nr_inodes=32768";
constexpr const char *kSmallFs = "mode=0755,size=8m,nr_inodes=4096";
constexpr const char *kShmFs = "mode=1777,size=16m,nr_inodes=1024";

// Makes root the phone's / and lets go of the host's tree, so that nothing
// above the phone root stays reachable (a chroot can be left again by a root
// that may chroot).
void enter_root(const std::string &root) {
    if (::chdir(root.c_str()) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0) {
        fail("cannot make " + root + " the phone's root");
    }
    if (::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
        fail("cannot let go of the host's root");
    }
}

// The host's /usr read-only (with /lib and friends as links), for
// dynamically linked programs.
void bind_host_usr(const std::string &root) {
    mkdirs(root + "/usr");
    bind_mount("/usr", root + "/usr", true);
    for (const char *lib : {"lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + lib;
        if (fs::exists(host)) {
            (void)!::symlink((std::string("usr/") + lib).c_str(), (root + host).c_str());
        }
    }
}

// The phone's folders, file systems, /dev and its devices, busybox and the
// fixed scripts.
void build_skeleton(const std::string &root, const std::string &busybox) {
    for (const char *dir : {"bin", "sbin", "app/scripts", "app/bin", "basic/bin", "var/ipc",
                            "var/log", "proc", "root"}) {
        mkdirs(root + "/" + dir);
    }
    mount_tmpfs(root + "/tmp", kTmpFs);
    mount_tmpfs(root + "/config", kSmallFs);
    mount_tmpfs(root + "/etc", kSmallFs);
    mount_tmpfs(root + "/dev", kSmallFs);
    mount_tmpfs(root + "/dev/shm", kShmFs);

    for (const char *dev : {"null", "zero", "urandom", "random"}) {
        bind_device(root, dev);
    }
    for (auto [link, target] : {std::pair{"fd", "/proc/self/fd"},
                                {"stdin", "/proc/self/fd/0"},
                                {"stdout", "/proc/self/fd/1"},
                                {"stderr", "/proc/self/fd/2"}}) {
        (void)!::symlink(target, (root + "/dev/" + link).c_str());
    }
    // proc of the phone's own PID namespace; some containers refuse it, and
    // nothing of the phone depends on it, so a refusal is not fatal.
    ::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);

    write_file(root + "/bin/busybox", busybox, 0755);
    for (const char *applet : kApplets) {
        if (::symlink("busybox", (root + "/bin/" + applet).c_str()) != 0) {
            fail(std::string("cannot link /bin/") + applet);
        }
    }
    write_file(root + "/sbin/reboot", kRebootScript, 0755);
    write_file(root + "/app/scripts/killapps.sh", kKillappsScript, 0755);
    write_file(root + "/etc/hostname", "phone\n", 0644);
}

// Builds the phone below root (already a fresh tmpfs) and makes it the root.
void build_root(const std::string &root, const Options &opts, const HostFiles &host) {
    build_skeleton(root, host.busybox);
    if (opts.host_usr) {
        bind_host_usr(root);
    }
    for (const auto &[path, content] : opts.files) {
        std::string target = phone_path(root, path);
        mkdirs(fs::path(target).parent_path());
        write_file(target, content, content.starts_with("#!") ? 0755 : 0644);
    }
    for (const auto &[source, path] : opts.binds) {
        std::string target = phone_path(root, path);
        mkdirs(fs::path(target).parent_path());
        if (fs::is_directory(source)) {
            mkdirs(target);
        } else {
            write_file(target, "", 0666);
        }
        bind_mount(source, target, false);
    }
    for (const HostCopy &c : host.copies) {
        write_copy(root, c);
    }

    (void)!::sethostname("phone", 5);
    enter_root(root);
    ::clearenv();
    ::setenv("PATH", kPath, 1);
    ::setenv("HOME", "/root", 1);
    ::setenv("TERM", "dumb", 1);
}

// ---- the phone's IDs ----------------------------------------------------------

// Whether the ids [first, first + count) lie in one range of a uid_map or
// gid_map file ("inside outside count" per line).
bool ids_mapped(const char *map_file, unsigned long long first, unsigned long long count) {
    std::ifstream in(map_file);
    unsigned long long inside = 0, outside = 0, n = 0;
    while (in >> inside >> outside >> n) {
        if (first >= inside && first + count <= inside + n) {
            return true;
        }
    }
    return false;
}

// The user namespace of a phone: its IDs 0 .. kPhoneIds - 1 are the host's
// kPhoneIdBase and up when the caller may map them (root with those IDs in
// its own namespace); otherwise the phone has only its root, which is the
// caller's own ID (setgroups is then denied, as the kernel asks).
struct IdMaps {
    std::string uid_map;
    std::string gid_map;
    bool range = false;
};

IdMaps phone_id_maps() {
    IdMaps m;
    m.range = ::geteuid() == 0 && ids_mapped("/proc/self/uid_map", kPhoneIdBase, kPhoneIds) &&
              ids_mapped("/proc/self/gid_map", kPhoneIdBase, kPhoneIds);
    if (m.range) {
        m.uid_map = m.gid_map =
            "0 " + std::to_string(kPhoneIdBase) + " " + std::to_string(kPhoneIds) + "\n";
    } else {
        m.uid_map = "0 " + std::to_string(::geteuid()) + " 1\n";
        m.gid_map = "0 " + std::to_string(::getegid()) + " 1\n";
    }
    return m;
}

void write_proc_file(pid_t pid, const char *name, const std::string &text) {
    const std::string file = "/proc/" + std::to_string(pid) + "/" + name;
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd || write_full(fd.get(), text.data(), text.size()) != text.size()) {
        fail("cannot write " + file);
    }
}

// Written by the keeper for init, which is in the new user namespace and may
// not map host IDs itself.
void map_ids(pid_t init, const IdMaps &m) {
    if (!m.range) {
        write_proc_file(init, "setgroups", "deny");
    }
    write_proc_file(init, "uid_map", m.uid_map);
    write_proc_file(init, "gid_map", m.gid_map);
}

// Init, once its IDs are mapped: the phone's root (0) with no supplementary
// groups of the host.
void become_phone_root(const IdMaps &m) {
    if (::setresgid(0, 0, 0) != 0 || (m.range && ::setgroups(0, nullptr) != 0) ||
        ::setresuid(0, 0, 0) != 0) {
        fail("cannot become the phone's root");
    }
}

// ---- the processes of a run ---------------------------------------------------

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

// What init and the keeper share.
struct Phone {
    std::string root;
    const Options *opts = nullptr;
    const std::function<int()> *body = nullptr;
    HostFiles host;
    IdMaps ids;
    int report_fd = -1;
    int out_fd = -1;
    int go_fd = -1;  // init reads the keeper's go once the IDs are mapped
};

// Runs the body as PID 2 and reaps every orphan until it ends; reports its
// wait status. Its exit ends the namespace.
[[noreturn]] void run_body(const Phone &ph) {
    const pid_t self = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        write_all(ph.report_fd, std::string("E fork: ") + std::strerror(errno) + "\n");
        ::_exit(125);
    }
    if (child == 0) {
        die_with_parent(self);
        ::close(ph.report_fd);
        ::signal(SIGPIPE, SIG_DFL);
        int rc = 1;
        try {
            rc = (*ph.body)();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "sandbox body threw: %s\n", e.what());
            rc = 1;
        }
        std::fflush(nullptr);
        ::_exit(rc & 0xff);
    }
    ::close(ph.out_fd);
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) {
            continue;
        }
        if (pid == child || pid < 0) {
            write_all(ph.report_fd, "S " + std::to_string(pid < 0 ? -1 : status) + "\n");
            ::_exit(0);
        }
    }
}

// PID 1 of the phone: waits for its IDs, becomes the phone's root, builds and
// enters the root, confines itself (and so every phone process), runs the body.
[[noreturn]] void phone_init(Phone &ph) {
    die_with_parent(0);
    char go = 0;
    if (::read(ph.go_fd, &go, 1) != 1) {
        ::_exit(125);  // the keeper could not map the IDs and said why
    }
    try {
        become_phone_root(ph.ids);
        // The change of IDs cleared the parent-death signal: set it again, and
        // end if the keeper went meanwhile (its end of the pipe closed).
        die_with_parent(0);
        pollfd keeper_gone{ph.go_fd, POLLIN, 0};
        if (::poll(&keeper_gone, 1, 0) != 0) {
            ::_exit(125);
        }
        ::close(ph.go_fd);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail("cannot make the mount namespace private");
        }
        mount_tmpfs(ph.root, kRootFs);
        build_root(ph.root, *ph.opts, ph.host);
        ph.host = {};  // in the phone's root now: init lives as long as the phone
        confine_phone();
        if (ph.opts->call_socket >= 0) {
            // The supervisor's listener goes to the testbed before init makes
            // a call that the filter hands over.
            const int listener = install_call_filter();
            if (!send_descriptor(ph.opts->call_socket, listener)) {
                fail("cannot hand the call supervisor its listener");
            }
            ::close(listener);
            ::close(ph.opts->call_socket);
        }
    } catch (const std::exception &e) {
        write_all(ph.report_fd, std::string("E ") + e.what() + "\n");
        ::_exit(125);
    }
    run_body(ph);
}

// The phone's init in fresh user, mount, IPC, UTS, network and PID
// namespaces. A plain clone rather than fork and unshare: unshare refuses a
// new user namespace to a process with a second thread, which a sanitizer's
// runtime keeps in every process.
pid_t clone_phone() {
    constexpr unsigned long kFlags = CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS |
                                     CLONE_NEWNET | CLONE_NEWPID | SIGCHLD;
    return static_cast<pid_t>(::syscall(SYS_clone, kFlags, nullptr, nullptr, nullptr, 0));
}

// The keeper: reads the host files, starts init in its namespaces, maps its
// IDs, then waits for it. Reports setup failures on report_fd.
[[noreturn]] void keeper(Phone ph, pid_t parent, int out_fd, int report_fd) {
    die_with_parent(parent);
    int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::close(null_fd);
    // The keeper and init keep only what they need; the caller's other
    // descriptors stay out of the phone.
    close_other_fds({out_fd, report_fd, ph.opts->call_socket}, ph.opts->keep_fds);
    int go[2] = {-1, -1};
    try {
        ph.host = read_host_files(*ph.opts);
        ph.ids = phone_id_maps();
        if (::pipe2(go, O_CLOEXEC) != 0) {
            fail("pipe");
        }
    } catch (const std::exception &e) {
        write_all(report_fd, std::string("E ") + e.what() + "\n");
        ::_exit(125);
    }
    ph.report_fd = report_fd;
    ph.out_fd = out_fd;
    ph.go_fd = go[0];
    const pid_t init = clone_phone();
    if (init == 0) {
        ::close(go[1]);
        phone_init(ph);
    }
    ::close(go[0]);
    ph.host = {};  // init has its own copy; the keeper waits out the phone without one
    try {
        if (init < 0) {
            fail(
                "cannot create user, mount, IPC, UTS, network and PID namespaces (the sandbox "
                "refuses to run on the host)");
        }
        map_ids(init, ph.ids);
    } catch (const std::exception &e) {
        write_all(report_fd, std::string("E ") + e.what() + "\n");
        ::_exit(125);  // init ends with its keeper
    }
    // go[1] stays open while the keeper lives: init sees it close.
    write_all(go[1], "g");
    ::close(out_fd);
    ::close(report_fd);
    ::close(1);
    ::close(2);
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// What the descriptor gives until its end (or a failed read).
std::string read_text(int fd) {
    std::string text;
    (void)read_to_end(fd, text, text.max_size());
    return text;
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

// An empty directory in /tmp for the phone root, removed with this object.
struct RootDir {
    std::string path;
    RootDir() {
        remove_stale_roots();
        path = std::string(kRootPrefix) + std::to_string(::getpid()) + ".XXXXXX";
        if (::mkdtemp(path.data()) == nullptr) {
            throw std::runtime_error(
                std::string("sandbox: cannot create a root directory in /tmp: ") +
                std::strerror(errno));
        }
    }
    RootDir(const RootDir &) = delete;
    RootDir &operator=(const RootDir &) = delete;
    ~RootDir() { ::rmdir(path.c_str()); }
};

// The phone's output and the keeper's and init's report, read until both
// close or the time limit passes.
struct Collected {
    std::string output;
    std::string report;
    bool report_open = true;
    bool timed_out = false;
};

Collected collect(int out_fd, int report_fd, int time_limit_s) {
    Collected c;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_s);
    bool out_open = true;
    while (out_open || c.report_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            c.timed_out = true;
            break;
        }
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0},
                         {c.report_open ? report_fd : -1, POLLIN, 0}};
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
                (i == 0 ? c.output : c.report).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (i == 0 ? out_open : c.report_open) = false;
            }
        }
    }
    return c;
}

// The result from what was collected and the report: a setup failure throws.
Result finish(Collected c, int keeper_status, int time_limit_s) {
    if (c.report.starts_with("E ")) {
        std::string message = c.report.substr(2);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        throw std::runtime_error("sandbox: " + message);
    }
    Result result;
    result.output = std::move(c.output);
    result.timed_out = c.timed_out;
    if (c.timed_out) {
        result.wait_status = SIGKILL;  // as waitpid reports a process killed by SIGKILL
        result.output += "\nsandbox: time limit of " + std::to_string(time_limit_s) +
                         " s reached, the run was killed\n";
    } else if (c.report.starts_with("S ")) {
        result.wait_status = std::atoi(c.report.c_str() + 2);
    } else {
        throw std::runtime_error("sandbox: the phone ended without reporting a status (" +
                                 describe_status(keeper_status) + ")");
    }
    result.exit_code = WIFEXITED(result.wait_status) ? WEXITSTATUS(result.wait_status) : -1;
    return result;
}

UniqueFd pipe_read_end(UniqueFd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("sandbox: pipe: ") + std::strerror(errno));
    }
    write_end.reset(fds[1]);
    return UniqueFd(fds[0]);
}

}  // namespace

bool phone_has_id(unsigned uid, unsigned gid) {
    return phone_id_maps().range && uid < kPhoneIds && gid < kPhoneIds;
}

std::pair<unsigned, unsigned> phone_root_ids() {
    if (phone_id_maps().range) {
        return {kPhoneIdBase, kPhoneIdBase};
    }
    return {::geteuid(), ::getegid()};
}

std::string phone_uid_map() {
    // The phone's map names the caller's IDs; the caller's own map turns them
    // into the host's (an ordinary user's testbed has a user namespace too).
    std::istringstream phone(phone_id_maps().uid_map);
    unsigned long long inside = 0, outside = 0, count = 0;
    phone >> inside >> outside >> count;
    std::ifstream own("/proc/self/uid_map");
    unsigned long long own_inside = 0, own_outside = 0, own_count = 0;
    while (own >> own_inside >> own_outside >> own_count) {
        if (outside >= own_inside && outside - own_inside < own_count) {
            outside = outside - own_inside + own_outside;
            break;
        }
    }
    return std::to_string(inside) + " " + std::to_string(outside) + " " + std::to_string(count);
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
    const RootDir root;
    UniqueFd out_write, report_write;
    UniqueFd out_read = pipe_read_end(out_write);
    UniqueFd report_read = pipe_read_end(report_write);
    std::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("sandbox: fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        Phone ph;
        ph.root = root.path;
        ph.opts = &opts;
        ph.body = &body;
        keeper(std::move(ph), parent, out_write.release(), report_write.release());
    }
    out_write.reset();
    report_write.reset();
    Collected c = collect(out_read.get(), report_read.get(), opts.time_limit_s);
    // Killing the keeper takes init and with it the whole phone down.
    ::kill(pid, SIGKILL);
    int keeper_status = 0;
    while (::waitpid(pid, &keeper_status, 0) < 0 && errno == EINTR) {
    }
    if (c.report_open) {
        c.report += read_text(report_read.get());
    }
    return finish(std::move(c), keeper_status, opts.time_limit_s);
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
