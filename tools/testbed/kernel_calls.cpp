// Testbed: the supervisor of the phone's stat, lseek and mmap calls on its
// flash devices (see kernel_calls.h).
#include "testbed/kernel_calls.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fdio.h"
#include "support/unique_fd.h"

namespace sandbox {
namespace {

// System-call numbers of the two x86 tables (the kernel's, not a header's:
// the testbed may be built where one of them has no header).
namespace x64 {
constexpr std::uint32_t kOpen = 2, kStat = 4, kFstat = 5, kLstat = 6, kLseek = 8, kMmap = 9,
                        kIoctl = 16, kOpenat = 257, kNewfstatat = 262, kStatx = 332, kOpenat2 = 437;
}
namespace i386 {
constexpr std::uint32_t kOpen = 5, kLseek = 19, kIoctl = 54, kLlseek = 140, kMmap2 = 192,
                        kOpenat = 295, kStatx = 383, kOpenat2 = 437;
}
// The two MTD requests that move the file position, which a FUSE server
// cannot do, and OTPSELECT, whose argument a restricted FUSE request does
// not carry (it is a "read" request that the kernel reads from).
constexpr std::uint32_t kMtdFileMode = 0x00004d13;
constexpr std::uint32_t kOtpSelect = 0x80044d0d;
constexpr std::uint64_t kFileModeRaw = 3;
// The kernel's list of MTD devices, which no file can be added to procfs for.
constexpr const char *kProcMtd = "/proc/mtd";
constexpr std::uint32_t kX32Bit = 0x40000000;

constexpr unsigned kMtdMajor = 90;       // mtdN: minor 2N (2N + 1 is the read-only node)
constexpr unsigned kMtdBlockMajor = 31;  // mtdblockN: minor N

sock_filter stmt(std::uint16_t code, std::uint32_t k) {
    return BPF_STMT(code, k);
}
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    return BPF_JUMP(code, k, jt, jf);
}

constexpr std::uint32_t arg_low(unsigned i) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

// The calls of one architecture handed to the supervisor: each of notified,
// and mmap (number mmap_nr) of a file, not an anonymous mapping.
void add_block(std::vector<sock_filter> &p, const std::vector<std::uint32_t> &notified,
               std::uint32_t mmap_nr, std::uint32_t ioctl_nr, bool x32_check) {
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (x32_check) {
        p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
        p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    for (std::uint32_t nr : notified) {
        p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
        p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, ioctl_nr, 0, 4));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(1)));  // the request
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kMtdFileMode, 1, 0));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kOtpSelect, 0, 7));
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, mmap_nr, 0, 5));
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(4)));          // the descriptor
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 3, 0));  // -1: anonymous
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_low(3)));          // the flags
    p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, MAP_ANONYMOUS, 1, 0));
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

std::vector<sock_filter> call_filter() {
    std::vector<sock_filter> x86_64, x86;
    add_block(x86_64,
              {x64::kStat, x64::kFstat, x64::kLstat, x64::kLseek, x64::kNewfstatat, x64::kStatx,
               x64::kOpen, x64::kOpenat, x64::kOpenat2},
              x64::kMmap, x64::kIoctl, true);
    // The C library of 32-bit programs asks statx for every stat.
    add_block(
        x86,
        {i386::kLseek, i386::kLlseek, i386::kStatx, i386::kOpen, i386::kOpenat, i386::kOpenat2},
        i386::kMmap2, i386::kIoctl, false);
    std::vector<sock_filter> p;
    p.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 2, 0));
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386,
                     static_cast<std::uint8_t>(1 + x86_64.size()), 0));
    p.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.insert(p.end(), x86_64.begin(), x86_64.end());
    p.insert(p.end(), x86.begin(), x86.end());
    if (1 + x86_64.size() > 255) {
        throw std::runtime_error("the call filter does not fit its jumps");
    }
    return p;
}

// ---- one call ---------------------------------------------------------------

// A call of a phone process, with what the answer needs of that process.
class Call {
  public:
    Call(int listener, const seccomp_notif &n) : listener_(listener), n_(n) {}

    [[nodiscard]] const seccomp_data &data() const { return n_.data; }
    [[nodiscard]] std::uint64_t arg(unsigned i) const { return n_.data.args[i]; }
    [[nodiscard]] int fd_arg(unsigned i) const { return static_cast<int>(arg(i)); }
    [[nodiscard]] std::uint32_t pid() const { return n_.pid; }

    // The caller's descriptor fd as a descriptor of this process (the same
    // open file: moving its position moves the caller's); an invalid one
    // when fd is not open there.
    UniqueFd take_fd(int fd) {
        if (!pidfd_) {
            pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, n_.pid, 0)));
        }
        if (!pidfd_) {
            return UniqueFd();
        }
        return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_.get(), fd, 0)));
    }

    // A NUL-ended path from the caller's memory; false when it cannot be read.
    bool read_path(std::uint64_t address, std::string &path) {
        path.clear();
        char chunk[256];
        std::uint64_t at = address;
        while (path.size() < PATH_MAX) {
            // A read stops at the first page it cannot read: never cross one here.
            const std::size_t n = std::min<std::size_t>(sizeof chunk, 4096 - (at % 4096));
            iovec local{chunk, n};
            iovec remote{reinterpret_cast<void *>(at), n};
            const ssize_t got = ::process_vm_readv(n_.pid, &local, 1, &remote, 1, 0);
            if (got <= 0) {
                return false;
            }
            const auto *end = static_cast<const char *>(std::memchr(chunk, '\0', got));
            if (end != nullptr) {
                path.append(chunk, static_cast<std::size_t>(end - chunk));
                return true;
            }
            path.append(chunk, static_cast<std::size_t>(got));
            at += static_cast<std::uint64_t>(got);
        }
        return false;
    }

    // Writes an answer record into the caller's memory.
    bool write_out(std::uint64_t address, const void *data, std::size_t size) {
        iovec local{const_cast<void *>(data), size};
        iovec remote{reinterpret_cast<void *>(address), size};
        return ::process_vm_writev(n_.pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

    // Whether the caller still waits in this call (its memory is its own).
    bool still_waiting() const {
        std::uint64_t id = n_.id;
        return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
    }

    // Answers the call with a new descriptor of the caller for fd (its
    // lowest free number), as the kernel's own open would.
    bool send_fd(int fd, bool close_on_exec) {
        seccomp_notif_addfd add{};
        add.id = n_.id;
        add.flags = SECCOMP_ADDFD_FLAG_SEND;
        add.srcfd = static_cast<std::uint32_t>(fd);
        add.newfd_flags = close_on_exec ? O_CLOEXEC : 0;
        return ::ioctl(listener_, SECCOMP_IOCTL_NOTIF_ADDFD, &add) >= 0;
    }

    // The kernel does the call itself.
    void go_on() { respond(0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE); }
    void answer(std::int64_t value) { respond(value, 0, 0); }
    void fail(int err) { respond(0, -err, 0); }

  private:
    void respond(std::int64_t value, int error, std::uint32_t flags) {
        seccomp_notif_resp r{};
        r.id = n_.id;
        r.val = value;
        r.error = error;
        r.flags = flags;
        (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &r);  // ENOENT: the caller is gone
    }

    int listener_;
    seccomp_notif n_;
    UniqueFd pidfd_;
};

std::optional<FlashNode> node_of_fd(int fd, const FlashLookup &lookup) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return lookup(st.st_dev, st.st_ino);
}

// The name a flash node can have: mtd0 .. mtd8, or 3 and 4 in /dev/mtdblock.
bool may_name_flash(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return (base.size() == 4 && base.starts_with("mtd") && base[3] >= '0' && base[3] <= '8') ||
           base == "3" || base == "4" || path == kProcMtd;
}

// The file a path names for the caller, as an O_PATH descriptor of this
// process: an absolute path from the caller's root, a relative one from its
// working folder or from dirfd.
UniqueFd open_callers_path(Call &call, pid_t pid, int dirfd, const std::string &path, bool follow) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const bool absolute = path.starts_with("/");
    std::string base = proc + (absolute ? "/root" : "/cwd");
    UniqueFd dir_fd;
    if (!absolute && dirfd != AT_FDCWD) {
        dir_fd = call.take_fd(dirfd);
    } else {
        dir_fd.reset(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!dir_fd) {
        return UniqueFd();
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    how.resolve = absolute ? RESOLVE_IN_ROOT : 0;
    return UniqueFd(
        static_cast<int>(::syscall(SYS_openat2, dir_fd.get(), path.c_str(), &how, sizeof how)));
}

// The owner, type, device number and size a phone's kernel gives the node.
void as_device(struct stat &st, const FlashNode &node) {
    st.st_mode = (node.block ? S_IFBLK : S_IFCHR) | 0600;
    st.st_rdev = node.block ? makedev(kMtdBlockMajor, node.mtd)
                            : makedev(kMtdMajor, 2 * static_cast<unsigned>(node.mtd));
    st.st_uid = 0;  // the phone's root, as the phone's processes see it
    st.st_gid = 0;
    st.st_size = 0;
    st.st_blocks = 0;
    st.st_nlink = 1;
}

void as_device(struct statx &sx, const FlashNode &node) {
    sx.stx_mode = static_cast<std::uint16_t>((node.block ? S_IFBLK : S_IFCHR) | 0600);
    sx.stx_rdev_major = node.block ? kMtdBlockMajor : kMtdMajor;
    sx.stx_rdev_minor =
        node.block ? static_cast<unsigned>(node.mtd) : 2 * static_cast<unsigned>(node.mtd);
    sx.stx_uid = 0;
    sx.stx_gid = 0;
    sx.stx_size = 0;
    sx.stx_blocks = 0;
    sx.stx_nlink = 1;
}

// /proc/mtd as procfs shows its files: a regular file of root's, mode 0444,
// size 0 (the rest from /proc/version, a file of the same kind).
void answer_proc_mtd_stat(Call &call, pid_t pid, std::uint32_t nr, std::uint64_t out_at) {
    UniqueFd like = open_callers_path(call, pid, AT_FDCWD, "/proc/version", true);
    bool written = false;
    if (nr == x64::kStatx) {
        struct statx sx {};
        if (!like || ::statx(like.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) {
            call.go_on();
            return;
        }
        sx.stx_mode = S_IFREG | 0444;
        sx.stx_uid = sx.stx_gid = 0;
        sx.stx_size = sx.stx_blocks = 0;
        written = call.write_out(out_at, &sx, sizeof sx);
    } else {
        struct stat st {};
        if (!like || ::fstat(like.get(), &st) != 0) {
            call.go_on();
            return;
        }
        st.st_mode = S_IFREG | 0444;
        st.st_uid = st.st_gid = 0;
        st.st_size = st.st_blocks = 0;
        written = call.write_out(out_at, &st, sizeof st);
    }
    if (written) {
        call.answer(0);
    } else {
        call.fail(EFAULT);
    }
}

// stat, lstat, fstat, newfstatat and statx (and a 32-bit program's statx).
void answer_stat(Call &call, pid_t pid, const FlashLookup &lookup) {
    const auto nr = call.data().arch == AUDIT_ARCH_I386 ? x64::kStatx : call.data().nr;
    int dirfd = AT_FDCWD;
    std::uint64_t path_at = 0, out_at = 0;
    int flags = 0;
    bool by_fd = false;
    if (nr == x64::kFstat) {
        dirfd = call.fd_arg(0);
        out_at = call.arg(1);
        by_fd = true;
    } else if (nr == x64::kStat || nr == x64::kLstat) {
        path_at = call.arg(0);
        out_at = call.arg(1);
        flags = nr == x64::kLstat ? AT_SYMLINK_NOFOLLOW : 0;
    } else if (nr == x64::kNewfstatat) {
        dirfd = call.fd_arg(0);
        path_at = call.arg(1);
        out_at = call.arg(2);
        flags = static_cast<int>(call.arg(3));
    } else {  // statx
        dirfd = call.fd_arg(0);
        path_at = call.arg(1);
        flags = static_cast<int>(call.arg(2));
        out_at = call.arg(4);
    }
    std::string path;
    if (!by_fd) {
        if (!call.read_path(path_at, path)) {
            call.go_on();  // the kernel answers a bad address itself
            return;
        }
        by_fd = path.empty() && (flags & AT_EMPTY_PATH) != 0;
        if (!by_fd && !may_name_flash(path)) {
            call.go_on();
            return;
        }
    }
    if (!by_fd && path == kProcMtd) {
        answer_proc_mtd_stat(call, pid, nr, out_at);
        return;
    }
    UniqueFd file =
        by_fd ? call.take_fd(dirfd)
              : open_callers_path(call, pid, dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
    const auto node = node_of_fd(file.get(), lookup);
    if (!node || !call.still_waiting()) {
        call.go_on();
        return;
    }
    bool written = false;
    if (nr == x64::kStatx) {
        struct statx sx {};
        if (::statx(file.get(), "", AT_EMPTY_PATH, static_cast<unsigned>(call.arg(3)), &sx) != 0) {
            call.go_on();
            return;
        }
        as_device(sx, *node);
        written = call.write_out(out_at, &sx, sizeof sx);
    } else {
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) {
            call.go_on();
            return;
        }
        as_device(st, *node);
        written = call.write_out(out_at, &st, sizeof st);
    }
    if (written) {
        call.answer(0);
    } else {
        call.fail(EFAULT);
    }
}

// lseek and _llseek: the MTD character device's rule (and the block
// device's), a position in [0, size].
void answer_seek(Call &call, const FlashLookup &lookup) {
    const auto nr = call.data().nr;
    const bool llseek = call.data().arch == AUDIT_ARCH_I386 && nr == i386::kLlseek;
    const bool compat = call.data().arch == AUDIT_ARCH_I386;
    UniqueFd file = call.take_fd(call.fd_arg(0));
    const auto node = node_of_fd(file.get(), lookup);
    if (!node) {
        call.go_on();
        return;
    }
    std::int64_t offset = 0;
    int whence = 0;
    if (llseek) {
        offset = static_cast<std::int64_t>((call.arg(1) << 32) | (call.arg(2) & 0xffffffffu));
        whence = static_cast<int>(call.arg(4));
    } else if (compat) {
        offset = static_cast<std::int32_t>(call.arg(1));
        whence = static_cast<int>(call.arg(2));
    } else {
        offset = static_cast<std::int64_t>(call.arg(1));
        whence = static_cast<int>(call.arg(2));
    }
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
        base = ::lseek(file.get(), 0, SEEK_CUR);
    } else if (whence == SEEK_END) {
        base = static_cast<std::int64_t>(node->size);
    } else if (whence != SEEK_SET) {
        if (node->block) {
            call.go_on();  // a block device's SEEK_DATA and SEEK_HOLE
        } else {
            call.fail(EINVAL);
        }
        return;
    }
    const std::int64_t to = base + offset;
    if (to < 0 || to > static_cast<std::int64_t>(node->size)) {
        call.fail(EINVAL);
        return;
    }
    if (::lseek(file.get(), to, SEEK_SET) != to) {
        call.fail(errno);
        return;
    }
    if (llseek) {
        const std::int64_t result = to;
        if (!call.write_out(call.arg(3), &result, sizeof result)) {
            call.fail(EFAULT);
            return;
        }
        call.answer(0);
        return;
    }
    if (compat && to > 0x7fffffff) {
        call.fail(EOVERFLOW);
        return;
    }
    call.answer(to);
}

void answer_mmap(Call &call, const FlashLookup &lookup) {
    UniqueFd file = call.take_fd(call.fd_arg(4));
    const auto node = node_of_fd(file.get(), lookup);
    if (node && !node->block) {
        call.fail(ENODEV);
    } else {
        call.go_on();
    }
}

// MTDFILEMODE and OTPSELECT on mtdN: the answer, and the file position back
// at 0, as the kernel leaves it (not after a refused raw mode).
void answer_ioctl(Call &call, const FlashLookup &lookup) {
    UniqueFd file = call.take_fd(call.fd_arg(0));
    const auto node = node_of_fd(file.get(), lookup);
    if (!node || node->block) {
        call.go_on();
        return;
    }
    const auto request = static_cast<std::uint32_t>(call.arg(1));
    if (request == kMtdFileMode) {
        const long rc = ::ioctl(file.get(), kMtdFileMode, static_cast<unsigned long>(call.arg(2)));
        const int err = rc < 0 ? errno : 0;
        if (call.arg(2) != kFileModeRaw) {
            ::lseek(file.get(), 0, SEEK_SET);
        }
        if (rc < 0) {
            call.fail(err);
        } else {
            call.answer(rc);
        }
        return;
    }
    // OTPSELECT: OTP off (0) is the only area of a chip without OTP; the
    // factory (1) and user (2) areas are not there.
    std::int32_t area = 0;
    iovec local{&area, sizeof area};
    iovec remote{reinterpret_cast<void *>(call.arg(2)), sizeof area};
    if (::process_vm_readv(static_cast<pid_t>(call.pid()), &local, 1, &remote, 1, 0) !=
        static_cast<ssize_t>(sizeof area)) {
        call.fail(EFAULT);
        return;
    }
    ::lseek(file.get(), 0, SEEK_SET);
    if (area == 0) {
        call.answer(0);
    } else {
        call.fail(area == 1 || area == 2 ? EOPNOTSUPP : EINVAL);
    }
}

// open, openat and openat2 of /proc/mtd for reading: a read-only file that
// holds the kernel's text, put into the caller's descriptor table as the
// call's answer. Every other open goes on to the kernel.
void answer_open(Call &call, const ProcMtd &proc_mtd) {
    const bool i386 = call.data().arch == AUDIT_ARCH_I386;
    const auto nr = static_cast<std::uint32_t>(call.data().nr);
    const bool plain_open = nr == (i386 ? i386::kOpen : x64::kOpen);
    const bool openat2 = nr == (i386 ? i386::kOpenat2 : x64::kOpenat2);
    std::string path;
    if (!call.read_path(call.arg(plain_open ? 0 : 1), path) || path != kProcMtd) {
        call.go_on();
        return;
    }
    std::uint64_t flags = call.arg(plain_open ? 1 : 2);
    if (openat2) {
        // struct open_how: u64 flags first.
        iovec local{&flags, sizeof flags};
        iovec remote{reinterpret_cast<void *>(call.arg(2)), sizeof flags};
        if (::process_vm_readv(static_cast<pid_t>(call.pid()), &local, 1, &remote, 1, 0) !=
            static_cast<ssize_t>(sizeof flags)) {
            call.go_on();
            return;
        }
    }
    if ((flags & O_ACCMODE) != O_RDONLY || !proc_mtd) {
        call.go_on();
        return;
    }
    const std::string text = proc_mtd();
    UniqueFd memory(::memfd_create("proc-mtd", MFD_CLOEXEC));
    if (!memory || write_full(memory.get(), text.data(), text.size()) != text.size()) {
        call.go_on();
        return;
    }
    // A descriptor of its own, read-only, at offset 0.
    const std::string self = "/proc/self/fd/" + std::to_string(memory.get());
    UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader || !call.still_waiting()) {
        call.go_on();
        return;
    }
    if (!call.send_fd(reader.get(), (flags & O_CLOEXEC) != 0)) {
        call.go_on();
    }
}

void answer(Call &call, pid_t pid, const FlashLookup &lookup, const ProcMtd &proc_mtd) {
    const seccomp_data &d = call.data();
    const bool x86_64 = d.arch == AUDIT_ARCH_X86_64;
    if ((x86_64 && (d.nr == x64::kOpen || d.nr == x64::kOpenat || d.nr == x64::kOpenat2)) ||
        (!x86_64 && (d.nr == i386::kOpen || d.nr == i386::kOpenat || d.nr == i386::kOpenat2))) {
        answer_open(call, proc_mtd);
        return;
    }
    if ((d.arch == AUDIT_ARCH_X86_64 && d.nr == x64::kIoctl) ||
        (d.arch == AUDIT_ARCH_I386 && d.nr == i386::kIoctl)) {
        answer_ioctl(call, lookup);
        return;
    }
    if (d.arch == AUDIT_ARCH_X86_64) {
        if (d.nr == x64::kLseek) {
            answer_seek(call, lookup);
        } else if (d.nr == x64::kMmap) {
            answer_mmap(call, lookup);
        } else {
            answer_stat(call, pid, lookup);
        }
    } else if (d.nr == i386::kMmap2) {
        answer_mmap(call, lookup);
    } else if (d.nr == i386::kStatx) {
        answer_stat(call, pid, lookup);
    } else {
        answer_seek(call, lookup);
    }
}

}  // namespace

int install_call_filter() {
    std::vector<sock_filter> p = call_filter();
    sock_fprog prog{static_cast<unsigned short>(p.size()), p.data()};
    const long fd =
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (fd < 0) {
        throw std::runtime_error(std::string("cannot install the phone's call supervisor: ") +
                                 std::strerror(errno));
    }
    return static_cast<int>(fd);
}

void serve_calls(int listener_fd, const FlashLookup &lookup, const ProcMtd &proc_mtd, int stop_fd) {
    UniqueFd listener(listener_fd);
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return;
    }
    std::vector<std::uint8_t> buf(
        std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    for (;;) {
        pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((p[0].revents & POLLIN) == 0 || p[1].revents != 0) {
            return;  // POLLHUP: no process is under the filter any more; or told to stop
        }
        std::fill(buf.begin(), buf.end(), 0);
        auto *n = reinterpret_cast<seccomp_notif *>(buf.data());
        if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, n) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;  // ENOENT: the caller went before its call was taken
            }
            return;
        }
        Call call(listener.get(), *n);
        answer(call, static_cast<pid_t>(n->pid), lookup, proc_mtd);
    }
}

bool send_descriptor(int socket, int fd) {
    char byte = 'l';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &msg, MSG_NOSIGNAL) == 1;
}

int receive_descriptor(int socket, int stop_fd) {
    for (;;) {
        pollfd p[2] = {{socket, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (p[1].revents != 0 || (p[0].revents & POLLIN) == 0) {
            return -1;
        }
        break;
    }
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace sandbox
