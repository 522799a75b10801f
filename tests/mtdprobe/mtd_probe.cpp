// mtd_probe: asks the phone's flash every question the kernel's MTD drivers
// answer, and prints each answer on a line "NAME: ANSWER". The same program
// runs on the testbed and on the ARM board (Debian's kernel); the answers are
// compared with tests/mtdprobe/kernel_answers.txt. Linked statically.
//
// It runs as the phone's root, as the upgrader does, on the default layout
// (mtd3: 4 KiB, one erase block). It erases and writes mtd3 and mtd4.
// ANSWER: "ok" (with what the request returned or filled in), or the errno's
// name.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Request numbers, Linux _IOC encoding: direction (bits 31..30: 1 write,
// 2 read, 3 both), argument size (29..16), type 'M' (15..8), number (7..0).
constexpr unsigned ioc(unsigned dir, unsigned nr, unsigned size) {
    return (dir << 30) | (size << 16) | (0x4du << 8) | nr;
}
constexpr unsigned kW = 1, kR = 2, kRW = 3;
// struct mtd_oob_buf: u32 start, u32 length, a pointer (12 bytes on 32-bit ARM).
constexpr unsigned kOobBufSize = 8 + sizeof(void *);

struct Request {
    const char *name;
    unsigned cmd;
};
const Request kMemGetInfo{"MEMGETINFO", ioc(kR, 1, 32)};
const Request kMemErase{"MEMERASE", ioc(kW, 2, 8)};
const Request kMemWriteOob{"MEMWRITEOOB", ioc(kRW, 3, kOobBufSize)};
const Request kMemReadOob{"MEMREADOOB", ioc(kRW, 4, kOobBufSize)};
const Request kMemLock{"MEMLOCK", ioc(kW, 5, 8)};
const Request kMemUnlock{"MEMUNLOCK", ioc(kW, 6, 8)};
const Request kMemGetRegionCount{"MEMGETREGIONCOUNT", ioc(kR, 7, 4)};
const Request kMemGetRegionInfo{"MEMGETREGIONINFO", ioc(kRW, 8, 16)};
const Request kMemGetOobSel{"MEMGETOOBSEL", ioc(kR, 10, 200)};
const Request kMemGetBadBlock{"MEMGETBADBLOCK", ioc(kW, 11, 8)};
const Request kMemSetBadBlock{"MEMSETBADBLOCK", ioc(kW, 12, 8)};
const Request kOtpSelect{"OTPSELECT", ioc(kR, 13, 4)};
const Request kOtpGetRegionCount{"OTPGETREGIONCOUNT", ioc(kR, 14, 4)};
const Request kOtpGetRegionInfo{"OTPGETREGIONINFO", ioc(kW, 15, 12)};
const Request kOtpLock{"OTPLOCK", ioc(kR, 16, 12)};
const Request kEccGetLayout{"ECCGETLAYOUT", ioc(kR, 17, 328)};
const Request kEccGetStats{"ECCGETSTATS", ioc(kR, 18, 16)};
const Request kMtdFileMode{"MTDFILEMODE", ioc(0, 19, 0)};
const Request kMemErase64{"MEMERASE64", ioc(kW, 20, 16)};
const Request kMemWriteOob64{"MEMWRITEOOB64", ioc(kRW, 21, 24)};
const Request kMemReadOob64{"MEMREADOOB64", ioc(kRW, 22, 24)};
const Request kMemIsLocked{"MEMISLOCKED", ioc(kR, 23, 8)};
const Request kMemWrite{"MEMWRITE", ioc(kRW, 24, 48)};
const Request kOtpErase{"OTPERASE", ioc(kW, 25, 12)};
const Request kMemRead{"MEMREAD", ioc(kRW, 26, 64)};
const Request kUnknown{"unknown request 'M' 127", ioc(0, 127, 0)};
const Request kRepairProbe{"the phone kernel's repair probe", ioc(kR, 18, 4)};
const Request kBlkRrPart{"BLKRRPART", (0x12u << 8) | 95};

std::string err_name(int e) {
    switch (e) {
        case EPERM:
            return "EPERM";
        case ENOENT:
            return "ENOENT";
        case EIO:
            return "EIO";
        case ENXIO:
            return "ENXIO";
        case EBADF:
            return "EBADF";
        case EACCES:
            return "EACCES";
        case EFAULT:
            return "EFAULT";
        case ENODEV:
            return "ENODEV";
        case EINVAL:
            return "EINVAL";
        case ENOTTY:
            return "ENOTTY";
        case ENOSPC:
            return "ENOSPC";
        case ESPIPE:
            return "ESPIPE";
        case EROFS:
            return "EROFS";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case EOVERFLOW:
            return "EOVERFLOW";
        default:
            return "errno " + std::to_string(e);
    }
}

void say(const std::string &name, const std::string &answer) {
    std::printf("%s: %s\n", name.c_str(), answer.c_str());
}

std::string result(long rc, const std::string &ok_detail = "") {
    if (rc < 0) {
        return err_name(errno);
    }
    return ok_detail.empty() ? "ok " + std::to_string(rc) : "ok " + ok_detail;
}

void put32(std::uint8_t *b, std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t *b, std::size_t off, std::uint64_t v) {
    put32(b, off, static_cast<std::uint32_t>(v));
    put32(b, off + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get32(const std::uint8_t *b, std::size_t off) {
    return static_cast<std::uint32_t>(b[off]) | (static_cast<std::uint32_t>(b[off + 1]) << 8) |
           (static_cast<std::uint32_t>(b[off + 2]) << 16) |
           (static_cast<std::uint32_t>(b[off + 3]) << 24);
}

// A request with a record of zeros that fill() may set, answered by the
// device on fd; on success show() says what came back.
struct Arg {
    alignas(8) std::uint8_t bytes[512] = {};
};

void ask(int fd, const std::string &label, const Request &r, Arg arg = {},
         std::string (*show)(const Arg &) = nullptr) {
    const long rc = ::ioctl(fd, r.cmd, arg.bytes);
    if (rc < 0 || show == nullptr) {
        say(label + " " + r.name, result(rc));
        return;
    }
    say(label + " " + r.name, "ok " + show(arg));
}

Arg range(std::uint32_t start, std::uint32_t length) {
    Arg a;
    put32(a.bytes, 0, start);
    put32(a.bytes, 4, length);
    return a;
}

Arg range64(std::uint64_t start, std::uint64_t length) {
    Arg a;
    put64(a.bytes, 0, start);
    put64(a.bytes, 8, length);
    return a;
}

Arg offset64(std::int64_t offset) {
    Arg a;
    put64(a.bytes, 0, static_cast<std::uint64_t>(offset));
    return a;
}

// struct mtd_oob_buf {u32 start; u32 length; unsigned char *ptr;}
Arg oob(std::uint32_t start, std::uint32_t length, void *buffer) {
    Arg a;
    put32(a.bytes, 0, start);
    put32(a.bytes, 4, length);
    std::memcpy(a.bytes + 8, &buffer, sizeof buffer);
    return a;
}

// struct mtd_oob_buf64 {u64 start; u32 pad; u32 length; u64 usr_ptr;}
Arg oob64(std::uint64_t start, std::uint32_t length, void *buffer) {
    Arg a;
    put64(a.bytes, 0, start);
    put32(a.bytes, 12, length);
    put64(a.bytes, 16, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer)));
    return a;
}

std::string show_info(const Arg &a) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "type %u flags 0x%x size %u erasesize %u writesize %u oobsize %u", a.bytes[0],
                  get32(a.bytes, 4), get32(a.bytes, 8), get32(a.bytes, 12), get32(a.bytes, 16),
                  get32(a.bytes, 20));
    return text;
}

std::string show_word(const Arg &a) {
    return std::to_string(get32(a.bytes, 0));
}

std::string show_stats(const Arg &a) {
    return std::to_string(get32(a.bytes, 0)) + " " + std::to_string(get32(a.bytes, 4)) + " " +
           std::to_string(get32(a.bytes, 8)) + " " + std::to_string(get32(a.bytes, 12));
}

std::string describe_node(const char *path) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return err_name(errno);
    }
    const char *type = S_ISCHR(st.st_mode)   ? "character device"
                       : S_ISBLK(st.st_mode) ? "block device"
                       : S_ISREG(st.st_mode) ? "regular file"
                                             : "other";
    char text[160];
    std::snprintf(text, sizeof text, "%s %u:%u mode %04o uid %u gid %u size %lld", type,
                  major(st.st_rdev), minor(st.st_rdev), st.st_mode & 07777, st.st_uid, st.st_gid,
                  static_cast<long long>(st.st_size));
    return text;
}

std::string seek(int fd, off_t offset, int whence) {
    const off_t to = ::lseek(fd, offset, whence);
    return to < 0 ? err_name(errno) : "ok " + std::to_string(to);
}

std::string map(int fd, int flags) {
    void *p = ::mmap(nullptr, 4096, PROT_READ, flags, fd, 0);
    if (p == MAP_FAILED) {
        return err_name(errno);
    }
    ::munmap(p, 4096);
    return "ok";
}

std::string file_text(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return err_name(errno);
    }
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    std::string s = got ? line : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return "\"" + s + "\"";
}

// The first line of path that starts with prefix, quoted.
std::string file_line(const std::string &path, const std::string &prefix) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return err_name(errno);
    }
    char line[256] = {};
    std::string found = "no such line";
    while (std::fgets(line, sizeof line, f) != nullptr) {
        std::string s = line;
        if (s.starts_with(prefix)) {
            while (!s.empty() && s.back() == '\n') s.pop_back();
            found = "\"" + s + "\"";
            break;
        }
    }
    std::fclose(f);
    return found;
}

// An ordinary user's open of a flash node, from a child that becomes user
// 1000; "no user 1000" where the phone has only its root.
std::string open_as_user(const char *path, int flags) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return err_name(errno);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        int answer = 0;
        if (::setgid(1000) != 0 || ::setuid(1000) != 0) {
            answer = -1;
        } else {
            const int fd = ::open(path, flags);
            answer = fd >= 0 ? 0 : errno;
        }
        (void)!::write(pipefd[1], &answer, sizeof answer);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int answer = -2;
    (void)!::read(pipefd[0], &answer, sizeof answer);
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (answer == -1) {
        return "no user 1000";
    }
    return answer == 0 ? "ok" : err_name(answer);
}

void probe_nodes() {
    say("stat /dev/mtd3", describe_node("/dev/mtd3"));
    say("stat /dev/mtdblock/3", describe_node("/dev/mtdblock/3"));
    say("user 1000 opens /dev/mtd3 for reading", open_as_user("/dev/mtd3", O_RDONLY));
    say("user 1000 opens /dev/mtd3 for writing", open_as_user("/dev/mtd3", O_WRONLY));
    const int blk = ::open("/dev/mtdblock/3", O_RDWR);
    say("open /dev/mtdblock/3 read-write", blk < 0 ? err_name(errno) : "ok");
    if (blk >= 0) {
        say("mtdblock/3 lseek 0 SEEK_END", seek(blk, 0, SEEK_END));
        say("mtdblock/3 lseek 4097 SEEK_SET", seek(blk, 4097, SEEK_SET));
        ::close(blk);
    }
    say("/proc/mtd", file_text("/proc/mtd"));
    say("/proc/mtd's mtd3", file_line("/proc/mtd", "mtd3:"));
    say("stat /proc/mtd", describe_node("/proc/mtd"));
    for (const char *attr : {"dev", "name", "type", "flags", "size", "erasesize", "writesize",
                             "subpagesize", "oobsize", "numeraseregions"}) {
        say(std::string("/sys/class/mtd/mtd3/") + attr,
            file_text(std::string("/sys/class/mtd/mtd3/") + attr));
    }
}

void probe_read_only() {
    const int fd = ::open("/dev/mtd3", O_RDONLY);
    if (fd < 0) {
        say("open /dev/mtd3 read-only", err_name(errno));
        return;
    }
    const std::string ro = "read-only";
    std::uint8_t buf[64] = {};
    ask(fd, ro, kMemGetInfo, {}, show_info);
    ask(fd, ro, kMemErase, range(0, 4096));
    ask(fd, ro, kMemErase64, range64(0, 4096));
    ask(fd, ro, kMemLock, range(0, 4096));
    ask(fd, ro, kMemUnlock, range(0, 4096));
    ask(fd, ro, kMemSetBadBlock, offset64(0));
    ask(fd, ro, kMemWriteOob, oob(0, 16, buf));
    ask(fd, ro, kMemWriteOob64, oob64(0, 16, buf));
    ask(fd, ro, kMemWrite);
    ask(fd, ro, kOtpLock);
    ask(fd, ro, kOtpErase);
    ask(fd, ro, kMemIsLocked, range(0, 4096));
    ::close(fd);
}

void probe_requests(int fd) {
    const std::string rw = "read-write";
    std::uint8_t buf[64] = {};
    ask(fd, rw, kMemGetInfo, {}, show_info);
    ask(fd, rw + " {0, 4096}", kMemErase, range(0, 4096));
    ask(fd, rw + " {0, 100}", kMemErase, range(0, 100));
    ask(fd, rw + " {0, 0}", kMemErase, range(0, 0));
    ask(fd, rw + " {4096, 4096}", kMemErase, range(4096, 4096));
    ask(fd, rw + " {0, 4096}", kMemErase64, range64(0, 4096));
    ask(fd, rw + " {0, 8192}", kMemErase64, range64(0, 8192));
    ask(fd, rw + " {0, 16}", kMemWriteOob, oob(0, 16, buf));
    ask(fd, rw + " {0, 5000}", kMemWriteOob, oob(0, 5000, buf));
    ask(fd, rw + " {0, 16}", kMemReadOob, oob(0, 16, buf));
    ask(fd, rw + " {0, 0}", kMemReadOob, oob(0, 0, buf));
    ask(fd, rw + " {0, 16}", kMemWriteOob64, oob64(0, 16, buf));
    ask(fd, rw + " {0, 16}", kMemReadOob64, oob64(0, 16, buf));
    ask(fd, rw + " {0, 0}", kMemReadOob64, oob64(0, 0, buf));
    ask(fd, rw, kMemLock, range(0, 4096));
    ask(fd, rw, kMemUnlock, range(0, 4096));
    ask(fd, rw, kMemIsLocked, range(0, 4096));
    ask(fd, rw, kMemGetRegionCount, {}, show_word);
    ask(fd, rw + " region 0", kMemGetRegionInfo);
    ask(fd, rw, kMemGetOobSel);
    ask(fd, rw + " 0", kMemGetBadBlock, offset64(0));
    ask(fd, rw + " 4096", kMemGetBadBlock, offset64(4096));
    ask(fd, rw + " -1", kMemGetBadBlock, offset64(-1));
    ask(fd, rw + " 0", kMemSetBadBlock, offset64(0));
    ask(fd, rw + " 0", kOtpSelect);
    ask(fd, rw, kOtpGetRegionCount);
    ask(fd, rw, kOtpGetRegionInfo);
    ask(fd, rw, kOtpLock);
    ask(fd, rw, kOtpErase);
    ask(fd, rw, kEccGetLayout);
    ask(fd, rw, kEccGetStats, {}, show_stats);
    for (unsigned long mode : {0ul, 1ul, 3ul, 7ul}) {
        const long rc = ::ioctl(fd, kMtdFileMode.cmd, mode);
        say(rw + " MTDFILEMODE " + std::to_string(mode), result(rc));
    }
    ask(fd, rw, kMemWrite);
    ask(fd, rw, kMemRead);
    ask(fd, rw, kBlkRrPart);
    ask(fd, rw, kUnknown);
    ask(fd, rw, kRepairProbe);
}

void probe_file_calls(int fd) {
    say("lseek 4096 SEEK_SET", seek(fd, 4096, SEEK_SET));
    say("lseek 4097 SEEK_SET", seek(fd, 4097, SEEK_SET));
    say("lseek -1 SEEK_SET", seek(fd, -1, SEEK_SET));
    say("lseek 0 SEEK_END", seek(fd, 0, SEEK_END));
    say("lseek 1 SEEK_END", seek(fd, 1, SEEK_END));
    say("lseek 1 SEEK_CUR at the end", seek(fd, 1, SEEK_CUR));
    say("lseek 0 SEEK_DATA", seek(fd, 0, SEEK_DATA));
    for (unsigned long mode : {0ul, 3ul, 7ul}) {
        ::lseek(fd, 100, SEEK_SET);
        (void)::ioctl(fd, kMtdFileMode.cmd, mode);
        say("position after MTDFILEMODE " + std::to_string(mode) + " at 100",
            seek(fd, 0, SEEK_CUR));
    }
    for (int area : {0, 1, 2, 5}) {
        ::lseek(fd, 100, SEEK_SET);
        const long rc = ::ioctl(fd, kOtpSelect.cmd, &area);
        say("OTPSELECT " + std::to_string(area), result(rc));
        say("position after OTPSELECT " + std::to_string(area) + " at 100", seek(fd, 0, SEEK_CUR));
    }
    char byte = 0;
    say("read at the end", result(::pread(fd, &byte, 1, 4096)));
    say("write at the end", result(::pwrite(fd, &byte, 1, 4096)));
    say("mmap private", map(fd, MAP_PRIVATE));
    say("mmap shared", map(fd, MAP_SHARED));
    struct stat st {};
    say("fstat mtd3",
        ::fstat(fd, &st) != 0
            ? err_name(errno)
            : std::string(S_ISCHR(st.st_mode) ? "character device" : "not a character device") +
                  " size " + std::to_string(st.st_size));
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    say("mtd_probe", "start");
    probe_nodes();
    probe_read_only();
    const int fd = ::open("/dev/mtd3", O_RDWR);
    if (fd < 0) {
        say("open /dev/mtd3 read-write", err_name(errno));
        return 1;
    }
    probe_requests(fd);
    probe_file_calls(fd);
    ::close(fd);
    say("mtd_probe", "end");
    return 0;
}
