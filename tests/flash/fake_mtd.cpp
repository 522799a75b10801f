// Test double of the MTD driver (see fake_mtd.h).
#include "fake_mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "flash/mtd.h"
#include "support/le.h"
#include "testbed/nor.h"

namespace fake_mtd {
namespace {

// capture_log() writes this file and log_text() opens it again by name, so the two share no
// descriptor.
constexpr const char *kLogPath = "/tmp/fake_mtd.log";

// Everything the double knows, in one object, so that install() can reset it with a single
// assignment. The arrays are indexed by mtd number, 0 to 8.
struct State {
    // False until install() is done. Until then the replaced calls pass everything to the kernel.
    bool armed = false;
    Config config;
    std::array<ino_t, 9> inode{};
    std::array<dev_t, 9> device{};
    std::vector<Event> events;
    // Kept apart from events, so that a test comparing the list of requests is not disturbed by
    // reads.
    std::vector<Event> reads;
    // The counters include the calls that are made to fail, and they run across all partitions.
    // Only the repair counter is kept per partition.
    int erase_calls = 0;
    int write_calls = 0;
    std::array<int, 9> repair_calls{};
    // The flash behind the nodes: the testbed's NOR model, whose partitions
    // are the nodes' windows on one chip. Each node file mirrors its window
    // after every request, so that reads go straight to the file.
    std::unique_ptr<testbed::NorFlash> nor;
};

State &state() {
    // A local static is built on first use. The replaced write() can be called before this file's
    // namespace-scope objects would be initialised.
    static State s;
    return s;
}

std::string node(int n) {
    return "/dev/mtd" + std::to_string(n);
}

// The partition behind fd, or -1 when fd is not one of the fake devices.
int partition_of(int fd) {
    State &s = state();
    if (!s.armed) {
        return -1;
    }
    // A device is recognised by the inode and device number of the open file, not by its path, so
    // a duplicated descriptor is recognised too.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    for (int n = 0; n < 9; ++n) {
        // A size of 0 means that no node was made, and the zeros left in its identity entries must
        // not be compared.
        if (s.config.sizes[n] != 0 && st.st_ino == s.inode[n] && st.st_dev == s.device[n]) {
            return n;
        }
    }
    return -1;
}

// Gives the libc form of an error. The NOR model returns negative errno values instead, so its
// callers negate them before passing them here.
int fail(int err) {
    errno = err;
    return -1;
}

// pwrite to the kernel: pwritev is not replaced here and puts the offset as
// this ABI wants it.
ssize_t kernel_pwrite(int fd, const void *buf, std::size_t count, off_t offset) {
    // The cast is needed because iovec has no const form. pwritev() only reads from the buffer.
    iovec part{const_cast<void *>(buf), count};
    return ::pwritev(fd, &part, 1, offset);
}

// pread from the kernel, through preadv (not replaced here).
ssize_t kernel_pread(int fd, void *buf, std::size_t count, off_t offset) {
    iovec part{buf, count};
    return ::preadv(fd, &part, 1, offset);
}

// Copies len bytes of partition n's flash at pos into its node file.
bool mirror(int n, int fd, std::uint64_t pos, std::size_t len) {
    // The bytes are taken from the NOR model and not from the caller's buffer, so the file shows
    // what the flash holds and not what was asked for. They are written through kernel_pwrite(),
    // because the replaced pwrite() would lead back into fake_put() and here again.
    std::vector<std::uint8_t> bytes;
    return state().nor->read(n, pos, len, bytes) == 0 && bytes.size() == len &&
           kernel_pwrite(fd, bytes.data(), len, static_cast<off_t>(pos)) ==
               static_cast<ssize_t>(len);
}

// Each known request is recorded before its fault is applied, so a refused one still shows up in
// events(). Writes differ: fake_put() records them only once they have succeeded.
int fake_ioctl(int n, int fd, unsigned long request, void *arg) {
    State &s = state();
    const std::uint32_t size = s.config.sizes[n];
    switch (request) {
        case mtd_abi::kMemGetInfo: {
            s.events.push_back({'I', n, 0, 0});
            if (s.config.getinfo_fails[n]) {
                return fail(EIO);
            }
            std::span<std::uint8_t> g(static_cast<std::uint8_t *>(arg), mtd_abi::kGeometrySize);
            // Fields not set below read as 0 and not as whatever the caller's buffer held.
            std::fill(g.begin(), g.end(), 0);
            g[0] = 3;  // NOR flash
            // The offsets follow Linux's mtd_info_user: size at 8, erase size at 12, write size at
            // 16. A write size of 1 lets the flash be written byte by byte.
            le::put32(g, 8, size);
            le::put32(g, 12, s.config.erase_size);
            le::put32(g, 16, 1);
            return 0;
        }
        case mtd_abi::kMemErase: {
            std::span<const std::uint8_t> r(static_cast<const std::uint8_t *>(arg),
                                            mtd_abi::kEraseSize);
            // The request is two little-endian 32-bit words, the start within the partition and
            // the length.
            const std::uint32_t start = le::get32(r, 0);
            const std::uint32_t len = le::get32(r, 4);
            s.events.push_back({'E', n, start, len});
            // The counter is raised before the comparison, so erase_fails_at = 1 fails the first
            // erase and 0 fails none. A failed erase leaves both the model and the node file
            // untouched.
            if (++s.erase_calls == s.config.erase_fails_at) {
                return fail(EIO);
            }
            if (const int err = s.nor->erase(n, start, len); err < 0) {
                return fail(-err);
            }
            return mirror(n, fd, start, len) ? 0 : fail(EIO);
        }
        case mtd_abi::kAddrRepair: {
            std::span<const std::uint8_t> r(static_cast<const std::uint8_t *>(arg),
                                            mtd_abi::kRepairSize);
            s.events.push_back({'R', n, le::get32(r, 0), le::get32(r, 4)});
            // Counted per partition, so a test can fail, say, the second repair on one device
            // whatever happens on the others.
            if (++s.repair_calls[static_cast<std::size_t>(n)] ==
                s.config.repair_fails_at[static_cast<std::size_t>(n)]) {
                return fail(EIO);
            }
            // ENOTTY is the answer of a driver that does not know the request, as against EIO for
            // one that tried and failed.
            return s.config.repair_ok ? 0 : fail(ENOTTY);
        }
        case mtd_abi::kRepairProbe:
            s.events.push_back({'P', n, 0, 0});
            return s.config.probe_ok[n] ? 0 : fail(ENOTTY);
        default:
            return fail(ENOTTY);
    }
}

// A write of count bytes at pos, as write() and pwrite() make it.
ssize_t fake_put(int n, int fd, const void *buf, std::size_t count, off_t pos) {
    State &s = state();
    // One count covers write() and pwrite() on all partitions, starting at 1. The failing call
    // stores nothing and leaves no 'W' event.
    if (++s.write_calls == s.config.write_fails_at) {
        errno = EIO;
        return -1;
    }
    // Checked before the cast to unsigned below, which would turn -1 into a huge position.
    if (pos < 0) {
        return fail(ENOSPC);
    }
    std::size_t take = count;
    // Caps each call, with 0 for no cap. With short_write = 4096, a write of 10000 bytes takes
    // 4096, and a caller that loops needs calls of 4096, 4096 and 1808.
    if (s.config.short_write != 0) {
        take = std::min<std::size_t>(take, s.config.short_write);
    }
    std::size_t written = 0;
    const auto upos = static_cast<std::uint64_t>(pos);
    if (const int r = s.nor->write(n, upos, static_cast<const std::uint8_t *>(buf), take, written);
        r < 0) {
        return fail(-r);
    }
    // From here on the count is what the model reports as written, not what was asked. The mirror,
    // the event and the return value must agree on it.
    if (!mirror(n, fd, upos, written)) {
        return fail(EIO);
    }
    s.events.push_back(
        {'W', n, static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(written)});
    return static_cast<ssize_t>(written);
}

ssize_t fake_write(int n, int fd, const void *buf, std::size_t count) {
    // fake_put() writes at a given position and does not move the descriptor's own, so it is read
    // here and moved on afterwards by the bytes written. After a failure it stays where it was.
    const off_t pos = ::lseek(fd, 0, SEEK_CUR);
    const ssize_t written = fake_put(n, fd, buf, count, pos);
    if (written > 0) {
        ::lseek(fd, pos + static_cast<off_t>(written), SEEK_SET);
    }
    return written;
}

}  // namespace

void install(const Config &config) {
    State &s = state();
    // Drops the events, counters and flash of an earlier install and disarms the double, so that
    // the node files below are made by the kernel.
    s = State{};
    s.config = config;
    // Must come before the loop below, which divides by the erase size.
    if (config.erase_size == 0) {
        throw std::runtime_error("fake_mtd: the erase size must not be 0");
    }
    // The partitions one after the other on the chip, each at an erase block.
    std::array<testbed::Window, testbed::kPartitions> windows{};
    std::uint64_t at = 0;
    for (int n = 0; n < 9; ++n) {
        windows[n] = {static_cast<std::uint32_t>(at), config.sizes[n]};
        // Rounds up to whole erase blocks, so that no block belongs to two partitions. With blocks
        // of 0x10000, a size of 0x2000 moves the next window on by 0x10000, and a size of 0 by
        // nothing.
        at += (config.sizes[n] + config.erase_size - 1) / config.erase_size * config.erase_size;
    }
    if (at > testbed::kChipSize) {
        throw std::runtime_error("fake_mtd: the partitions do not fit the chip");
    }
    s.nor = std::make_unique<testbed::NorFlash>(config.erase_size, windows);
    for (const testbed::Fault &f : config.faults) {
        s.nor->add_fault(f);
    }
    // The old node is removed even when the new size is 0, so that a device left by an earlier
    // install does not seem to exist.
    for (int n = 0; n < 9; ++n) {
        ::unlink(node(n).c_str());
        if (config.sizes[n] == 0) {
            continue;
        }
        // The model and the node file must start from the same bytes, because mirror() later
        // copies only the range of each request.
        std::vector<std::uint8_t> image(config.sizes[n], config.fill);
        s.nor->load(n, image);
        FILE *f = std::fopen(node(n).c_str(), "wb");
        if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size()) {
            throw std::runtime_error("cannot make " + node(n));
        }
        std::fclose(f);
        struct stat st {};
        ::stat(node(n).c_str(), &st);
        // The identity is taken once. A node file deleted and made again after this would no
        // longer be recognised as a fake device.
        s.inode[n] = st.st_ino;
        s.device[n] = st.st_dev;
    }
    // Set last: if anything above throws, the double stays unarmed.
    s.armed = true;
}

// Refers to the live list, which grows with later requests and is emptied by install().
const std::vector<Event> &events() {
    return state().events;
}

const std::vector<Event> &reads() {
    return state().reads;
}

// Returns a copy holding one kind: 'I' geometry, 'E' erase, 'R' repair, 'P' probe or 'W' write.
// The 'D' entries of pread() are found only in reads().
std::vector<Event> events(char kind) {
    std::vector<Event> out;
    for (const Event &e : state().events) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

std::uint64_t writes_over_unerased() {
    std::uint64_t n = 0;
    // The test on nor makes the sum 0 before any install.
    for (int mtd = 0; mtd < 9 && state().nor; ++mtd) {
        n += state().nor->counters(mtd).writes_over_unerased;
    }
    return n;
}

std::vector<std::uint8_t> content(int n) {
    std::vector<std::uint8_t> data(state().config.sizes[n]);
    // Reads the mirrored file through stdio. Only pread() is recorded, so looking at the content
    // adds nothing to reads().
    FILE *f = std::fopen(node(n).c_str(), "rb");
    if (f == nullptr) {
        return {};
    }
    // Cut to what was really read, so a short file gives a short vector and not one padded with
    // zeros.
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    return data;
}

void capture_log() {
    // Text still buffered belongs to the old stdout and is flushed there before the switch.
    // Nothing here restores that stdout, so the capture lasts as long as the process.
    std::fflush(stdout);
    // O_TRUNC starts each capture empty. The close-on-exec flag is not passed on by dup2(), so
    // programs started later still write to the captured stdout.
    int fd = ::open(kLogPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

std::string log_text() {
    // The newest lines may still be in the stdio buffer, and the file would lack them.
    std::fflush(stdout);
    std::string text;
    FILE *f = std::fopen(kLogPath, "rb");
    if (f == nullptr) {
        return text;
    }
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, got);
    }
    std::fclose(f);
    return text;
}

// Matches do not overlap: "aa" is counted twice in "aaaa". The text must not be empty, since the
// search moves on by its length.
int count(const std::string &s, const std::string &text) {
    int n = 0;
    for (std::size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + text.size())) {
        ++n;
    }
    return n;
}

}  // namespace fake_mtd

// The executable's own ioctl, write and pwrite: requests on the fake devices are
// answered above, everything else goes to the kernel.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    // The third argument is taken as a pointer for every request, which is the form in which the
    // requests handled above pass their data.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int n = fake_mtd::partition_of(fd);
    if (n >= 0) {
        return fake_mtd::fake_ioctl(n, fd, request, arg);
    }
    // Uses the raw system call, because ioctl() by name would be this function again. syscall()
    // already returns -1 and sets errno on failure.
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

extern "C" ssize_t write(int fd, const void *buf, size_t count) {
    int n = fake_mtd::partition_of(fd);
    if (n >= 0) {
        return fake_mtd::fake_write(n, fd, buf, count);
    }
    return ::syscall(SYS_write, fd, buf, count);
}

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    int n = fake_mtd::partition_of(fd);
    if (n >= 0) {
        // Records the request with the count asked for, before the read is made. The data itself
        // comes from the node file, which mirror() keeps equal to the flash.
        fake_mtd::state().reads.push_back(
            {'D', n, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(count)});
    }
    return fake_mtd::kernel_pread(fd, buf, count, offset);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    int n = fake_mtd::partition_of(fd);
    if (n >= 0) {
        // Goes straight to fake_put() with the caller's offset. As pwrite() requires, the
        // descriptor's position is not moved, unlike in fake_write().
        return fake_mtd::fake_put(n, fd, buf, count, offset);
    }
    return fake_mtd::kernel_pwrite(fd, buf, count, offset);
}
