// Testbed: FUSE (low-level API) server for the phone's devices.
//
// Every device file is opened with direct_io, so a read returns exactly what
// the device gives (one 16-byte event, a short MTD read at the end). Event
// reads that find nothing to deliver are parked and answered by the next
// injected event, by an interrupt (EINTR) or before the phone goes down.
#define FUSE_USE_VERSION 312
#include "testbed/devfs.h"

#include <fuse3/fuse_lowlevel.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/le.h"
#include "support/unique_fd.h"
#include "testbed/kernel_calls.h"
#include "testbed/sandbox.h"

namespace testbed {
namespace {

// Request numbers (Linux _IOC encoding: direction in bits 31..30, argument
// size in bits 29..16, type 'M' in bits 15..8, number in bits 7..0) that the
// kernel's MTD character device knows, with their records.
constexpr std::uint32_t kMemGetInfo = 0x80204d01;   // read 32: geometry record
constexpr std::uint32_t kMemErase = 0x40084d02;     // write 8: u32 start, u32 length
constexpr std::uint32_t kMemWriteOob = 0xc0104d03;  // 16: u32 start, u32 length, pointer
constexpr std::uint32_t kMemReadOob = 0xc0104d04;   //   (12 bytes for a 32-bit caller)
constexpr std::uint32_t kMemWriteOob32 = 0xc00c4d03;
constexpr std::uint32_t kMemReadOob32 = 0xc00c4d04;
constexpr std::uint32_t kMemLock = 0x40084d05;            // write 8: u32 start, u32 length
constexpr std::uint32_t kMemUnlock = 0x40084d06;          // write 8: u32 start, u32 length
constexpr std::uint32_t kMemGetRegionCount = 0x80044d07;  // read 4: int
constexpr std::uint32_t kMemGetRegionInfo = 0xc0104d08;   // 16: offset, size, blocks, index
constexpr std::uint32_t kMemGetOobSel = 0x80c84d0a;       // read 200: the old OOB layout
constexpr std::uint32_t kMemGetBadBlock = 0x40084d0b;     // write 8: s64 offset
constexpr std::uint32_t kMemSetBadBlock = 0x40084d0c;     // write 8: s64 offset
constexpr std::uint32_t kOtpSelect = 0x80044d0d;  // int (read by the kernel from the caller)
// 0x80044d0e (OTPGETREGIONCOUNT) is answered ENOTTY by Linux 6.1, as unknown.
constexpr std::uint32_t kOtpGetRegionInfo = 0x400c4d0f;  // write 12: start, length, locked
constexpr std::uint32_t kOtpLock = 0x800c4d10;           // 12: start, length, locked
constexpr std::uint32_t kEccGetLayout = 0x81484d11;      // read 328: the ECC layout
constexpr std::uint32_t kEccGetStats = 0x80104d12;       // read 16: four u32 counters
constexpr std::uint32_t kMtdFileMode = 0x00004d13;       // no record: the mode is the argument
constexpr std::uint32_t kMemErase64 = 0x40104d14;        // write 16: u64 start, u64 length
constexpr std::uint32_t kMemWriteOob64 = 0xc0184d15;  // 24: u64 start, u32 pad, u32 length, u64 ptr
constexpr std::uint32_t kMemReadOob64 = 0xc0184d16;   // 24: the same
constexpr std::uint32_t kMemIsLocked = 0x80084d17;    // 8: u32 start, u32 length
constexpr std::uint32_t kMemWrite = 0xc0304d18;       // 48: start, len, ooblen, data, oob, mode
constexpr std::uint32_t kOtpErase = 0x400c4d19;       // write 12: start, length, locked
constexpr std::uint32_t kMemRead = 0xc0404d1a;        // 64: MEMWRITE's record and ECC counts
constexpr std::uint32_t kBlkRrPart = 0x0000125f;      // no record
// The phone kernel's own requests (not in stock kernels):
constexpr std::uint32_t kAddrRepair = 0x40084d11;   // write 8: chip offset, size
constexpr std::uint32_t kRepairProbe = 0x80044d12;  // read 4, called with a null pointer
// The file modes of MTDFILEMODE: normal, the two OTP areas (1, 2), raw.
constexpr std::uint64_t kFileModeNormal = 0;
constexpr std::uint64_t kFileModeRaw = 3;

constexpr std::uint32_t kMiscSetLed = 0x40044d07;
constexpr std::uint32_t kMiscGetLed = 0x80044d08;
constexpr std::uint32_t kMiscSetBacklight = 0x40044d09;
constexpr std::uint32_t kMiscGetBacklight = 0x80044d0a;
constexpr std::uint32_t kMiscSetExtLed = 0x40044d11;

// Geometry record: type u8 @0, flags u32 @4, size @8, erase size @12, write
// size @16, spare-area size @20, 8 bytes of padding @24.
constexpr std::uint8_t kTypeNor = 3;
constexpr std::uint32_t kFlagsNor = 0x400 | 0x800;  // writeable, bit-writeable
constexpr std::size_t kEventSize = 16;

constexpr fuse_ino_t kRoot = 1;
constexpr fuse_ino_t kDirMtdblock = 2;
constexpr fuse_ino_t kDirInput = 3;
constexpr fuse_ino_t kMtd0 = 10;  // 10 .. 18
constexpr fuse_ino_t kMtdblock3 = 20;
constexpr fuse_ino_t kMtdblock4 = 21;
constexpr fuse_ino_t kEvent0 = 30;
constexpr fuse_ino_t kMisc0 = 31;
constexpr fuse_ino_t kFb0 = 32;

struct Node {
    fuse_ino_t ino;
    fuse_ino_t parent;
    const char *name;
};

const Node kNodes[] = {
    {kDirMtdblock, kRoot, "mtdblock"}, {kDirInput, kRoot, "input"},
    {kMtd0 + 0, kRoot, "mtd0"},        {kMtd0 + 1, kRoot, "mtd1"},
    {kMtd0 + 2, kRoot, "mtd2"},        {kMtd0 + 3, kRoot, "mtd3"},
    {kMtd0 + 4, kRoot, "mtd4"},        {kMtd0 + 5, kRoot, "mtd5"},
    {kMtd0 + 6, kRoot, "mtd6"},        {kMtd0 + 7, kRoot, "mtd7"},
    {kMtd0 + 8, kRoot, "mtd8"},        {kMtdblock3, kDirMtdblock, "3"},
    {kMtdblock4, kDirMtdblock, "4"},   {kEvent0, kDirInput, "event0"},
    {kMisc0, kRoot, "misc0"},          {kFb0, kRoot, "fb0"},
};

bool is_dir(fuse_ino_t ino) {
    return ino == kRoot || ino == kDirMtdblock || ino == kDirInput;
}

// The partition behind a node, or -1.
int mtd_of(fuse_ino_t ino) {
    if (ino >= kMtd0 && ino < kMtd0 + kPartitions) {
        return static_cast<int>(ino - kMtd0);
    }
    if (ino == kMtdblock3)
        return 3;
    if (ino == kMtdblock4)
        return 4;
    return -1;
}

struct ParkedRead {
    fuse_req_t req;
    std::uint64_t fh;
    std::size_t size;
};

}  // namespace

struct DeviceFs::Impl {
    NorFlash &flash;
    bool kernel_repair;
    std::chrono::steady_clock::time_point epoch;

    fuse_session *se = nullptr;
    std::thread loop;
    std::string mountpoint;
    dev_t device = 0;  // st_dev of the mount's files

    // The call supervisors of the boots: the socket end given to the sandbox
    // for the current boot, the threads, and a pipe whose closed write end
    // tells them to stop.
    UniqueFd call_socket;
    std::vector<std::thread> supervisors;
    UniqueFd stop_read, stop_write;

    mutable std::mutex mu;
    std::uint64_t next_fh = 1;
    std::map<std::uint64_t, std::deque<std::array<std::uint8_t, kEventSize>>> event_queues;
    std::map<std::uint64_t, bool> nonblocking;
    std::set<std::uint64_t> writable;  // handles of flash devices opened for writing
    std::vector<ParkedRead> parked;
    std::vector<Frame> frames;
    RecorderCap frame_cap{kMaxFrames, kMaxFrameBytes};
    std::function<void(const Frame &)> frame_listener;
    std::vector<MiscRequest> misc;
    RecorderCap misc_cap{kMaxMiscRequests};
    std::int32_t led = 0;
    std::int32_t backlight = 0;

    // The owner of the flash devices: the phone's root, as this process's
    // user namespace names it.
    std::pair<unsigned, unsigned> owner = sandbox::phone_root_ids();

    Impl(NorFlash &f, bool repair, std::chrono::steady_clock::time_point e)
        : flash(f), kernel_repair(repair), epoch(e) {}

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
    }

    void fill_attr(fuse_ino_t ino, struct stat &st) const {
        std::memset(&st, 0, sizeof st);
        st.st_ino = ino;
        st.st_uid = ::geteuid();
        st.st_gid = ::getegid();
        if (is_dir(ino)) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
            return;
        }
        st.st_mode = S_IFREG | 0666;
        st.st_nlink = 1;
        const int mtd = mtd_of(ino);
        if (mtd >= 0) {
            // The phone's root alone may open the flash, as on a phone (mode
            // 0600, root's). The size stays the partition's here: the kernel
            // reads a file by splice only up to its size. What stat shows a
            // phone program (a character or block device of size 0) is the
            // call supervisor's answer (kernel_calls.h).
            st.st_mode = S_IFREG | 0600;
            st.st_uid = owner.first;
            st.st_gid = owner.second;
            st.st_size = flash.window(mtd).size;
        }
    }

    // Hands queued events to a read, as many whole ones as fit. Caller holds mu.
    bool take_events(std::uint64_t fh, std::size_t size, std::vector<std::uint8_t> &out) {
        auto &q = event_queues[fh];
        out.clear();
        while (!q.empty() && out.size() + kEventSize <= size) {
            out.insert(out.end(), q.front().begin(), q.front().end());
            q.pop_front();
        }
        return !out.empty();
    }
};

namespace {

DeviceFs::Impl &impl_of(fuse_req_t req) {
    return *static_cast<DeviceFs::Impl *>(fuse_req_userdata(req));
}

// A device ignores O_TRUNC. With atomic O_TRUNC the kernel would set the
// cached size to 0 on such an open; without it, it asks setattr, whose answer
// keeps the device's size.
void op_init(void *, fuse_conn_info *conn) {
    conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    for (const Node &n : kNodes) {
        if (n.parent == parent && std::strcmp(n.name, name) == 0) {
            fuse_entry_param e{};
            e.ino = n.ino;
            e.attr_timeout = 0;
            e.entry_timeout = 3600;
            impl_of(req).fill_attr(n.ino, e.attr);
            fuse_reply_entry(req, &e);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st {};
    impl_of(req).fill_attr(ino, st);
    fuse_reply_attr(req, &st, 0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *) {
    // A shell's "> /dev/fb0" truncates: accept it and change nothing.
    struct stat st {};
    impl_of(req).fill_attr(ino, st);
    fuse_reply_attr(req, &st, 0);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    if (!is_dir(ino)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<fuse_ino_t, std::string>> entries = {{ino, "."}, {kRoot, ".."}};
    for (const Node &n : kNodes) {
        if (n.parent == ino) {
            entries.emplace_back(n.ino, n.name);
        }
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
        struct stat st {};
        impl_of(req).fill_attr(entries[i].first, st);
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used,
                                        entries[i].second.c_str(), &st, static_cast<off_t>(i + 1));
        if (need > size - used) {
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    auto &d = impl_of(req);
    if (is_dir(ino)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    {
        std::lock_guard lock(d.mu);
        fi->fh = d.next_fh++;
        if (ino >= kMtd0 && ino < kMtd0 + kPartitions && (fi->flags & O_ACCMODE) != O_RDONLY) {
            d.writable.insert(fi->fh);
        }
        if (ino == kEvent0) {
            d.event_queues[fi->fh];
            d.nonblocking[fi->fh] = (fi->flags & O_NONBLOCK) != 0;
            fi->nonseekable = 1;
        }
    }
    fuse_reply_open(req, fi);
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    auto &d = impl_of(req);
    {
        std::lock_guard lock(d.mu);
        d.writable.erase(fi->fh);
        d.event_queues.erase(fi->fh);
        d.nonblocking.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
}

void on_interrupt(fuse_req_t req, void *data) {
    auto &d = *static_cast<DeviceFs::Impl *>(data);
    bool found = false;
    {
        std::lock_guard lock(d.mu);
        for (auto it = d.parked.begin(); it != d.parked.end(); ++it) {
            if (it->req == req) {
                d.parked.erase(it);
                found = true;
                break;
            }
        }
    }
    if (found) {
        fuse_reply_err(req, EINTR);
    }
}

void read_event(fuse_req_t req, size_t size, fuse_file_info *fi) {
    auto &d = impl_of(req);
    if (size < kEventSize) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    std::vector<std::uint8_t> out;
    {
        std::lock_guard lock(d.mu);
        if (d.take_events(fi->fh, size, out)) {
            fuse_reply_buf(req, reinterpret_cast<const char *>(out.data()), out.size());
            return;
        }
        if (d.nonblocking[fi->fh]) {
            fuse_reply_err(req, EAGAIN);
            return;
        }
    }
    fuse_req_interrupt_func(req, on_interrupt, &d);
    std::lock_guard lock(d.mu);
    if (fuse_req_interrupted(req)) {
        fuse_reply_err(req, EINTR);
        return;
    }
    d.parked.push_back({req, fi->fh, size});
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    auto &d = impl_of(req);
    const int mtd = mtd_of(ino);
    if (mtd >= 0) {
        std::vector<std::uint8_t> out;
        int rc = d.flash.read(mtd, static_cast<std::uint64_t>(off), size, out);
        if (rc < 0) {
            fuse_reply_err(req, -rc);
        } else {
            fuse_reply_buf(req, reinterpret_cast<const char *>(out.data()), out.size());
        }
        return;
    }
    if (ino == kEvent0) {
        read_event(req, size, fi);
        return;
    }
    fuse_reply_buf(req, nullptr, 0);  // misc0, fb0: nothing to read
}

// /proc/mtd as the kernel writes it: a heading, then per partition its
// number, size and erase size in hex and its name.
std::string proc_mtd_text(const NorFlash &flash) {
    std::string text = "dev:    size   erasesize  name\n";
    for (int n = 0; n < kPartitions; ++n) {
        char line[64];
        std::snprintf(line, sizeof line, "mtd%d: %08x %08x \"mtd%d\"\n", n, flash.window(n).size,
                      flash.erase_size(), n);
        text += line;
    }
    return text;
}

// A write to the block view, as the kernel's mtdblock lands it: each erase
// block it touches is read, changed, erased and written whole. Past the end:
// ENOSPC; across it: cut.
int write_through_block(NorFlash &flash, int mtd, std::uint64_t pos, const std::uint8_t *data,
                        std::size_t len, std::size_t &written) {
    written = 0;
    const std::uint64_t size = flash.window(mtd).size;
    if (pos >= size) {
        return len == 0 ? 0 : -ENOSPC;
    }
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - pos));
    const std::uint64_t block = flash.erase_size();
    while (written < len) {
        const std::uint64_t at = pos + written;
        const std::uint64_t start = at / block * block;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(len - written, start + block - at));
        std::vector<std::uint8_t> bytes;
        int rc = flash.read(mtd, start, static_cast<std::size_t>(block), bytes);
        if (rc < 0 || bytes.size() != block) {
            return rc < 0 ? rc : -EIO;
        }
        std::copy_n(data + written, n, bytes.begin() + static_cast<std::ptrdiff_t>(at - start));
        rc = flash.erase(mtd, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(block));
        std::size_t landed = 0;
        if (rc == 0) {
            rc = flash.write(mtd, start, bytes.data(), bytes.size(), landed);
        }
        if (rc < 0 || landed != bytes.size()) {
            return written > 0 ? 0 : (rc < 0 ? rc : -EIO);
        }
        written += n;
    }
    return 0;
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off,
              fuse_file_info *) {
    auto &d = impl_of(req);
    const bool mtd = ino >= kMtd0 && ino < kMtd0 + kPartitions;
    if (mtd || ino == kMtdblock3 || ino == kMtdblock4) {
        const auto *data = reinterpret_cast<const std::uint8_t *>(buf);
        const auto at = static_cast<std::uint64_t>(off);
        size_t written = 0;
        const int rc = mtd ? d.flash.write(static_cast<int>(ino - kMtd0), at, data, size, written)
                           : write_through_block(d.flash, mtd_of(ino), at, data, size, written);
        if (rc < 0) {
            fuse_reply_err(req, -rc);
        } else {
            fuse_reply_write(req, written);
        }
        return;
    }
    if (ino == kFb0) {
        Frame frame{d.now(), {}};
        bool kept = false;
        {
            std::lock_guard lock(d.mu);
            kept = d.frame_cap.take(size);
            if (kept) {
                frame.data.assign(buf, buf + size);
                d.frames.push_back(frame);
            }
        }
        fuse_reply_write(req, size);
        if (kept && d.frame_listener) {
            d.frame_listener(frame);
        }
        return;
    }
    if (ino == kMisc0 || ino == kEvent0) {
        fuse_reply_write(req, size);  // accepted and dropped
        return;
    }
    fuse_reply_err(req, EROFS);
}

// Whether the kernel's MTD character device lets any descriptor send a
// request, or only one open for writing (EPERM for a read-only one); a
// request it does not know is ENOTTY whatever the descriptor.
enum class MtdAccess { unknown, any, write };

MtdAccess mtd_access(std::uint32_t cmd) {
    switch (cmd) {
        case kMemGetRegionCount:
        case kMemGetRegionInfo:
        case kMemGetInfo:
        case kMemReadOob:
        case kMemReadOob32:
        case kMemReadOob64:
        case kMemRead:
        case kMemIsLocked:
        case kMemGetOobSel:
        case kMemGetBadBlock:
        case kOtpSelect:
        case kOtpGetRegionInfo:
        case kEccGetLayout:
        case kEccGetStats:
        case kMtdFileMode:
        case kBlkRrPart:
            return MtdAccess::any;
        case kMemErase:
        case kMemErase64:
        case kMemLock:
        case kMemUnlock:
        case kMemSetBadBlock:
        case kMemWriteOob:
        case kMemWriteOob32:
        case kMemWriteOob64:
        case kMemWrite:
        case kOtpLock:
        case kOtpErase:
            return MtdAccess::write;
        default:
            return MtdAccess::unknown;
    }
}

std::uint64_t get64(std::span<const std::uint8_t> b, std::size_t off) {
    return le::get32(b, off) | (std::uint64_t{le::get32(b, off + 4)} << 32);
}

void reply_status(fuse_req_t req, int rc) {
    if (rc < 0) {
        fuse_reply_err(req, -rc);
    } else {
        fuse_reply_ioctl(req, 0, nullptr, 0);
    }
}

// The OOB requests of a chip without a spare area: the kernel checks the
// length first (at most 4096), then finds no OOB support. A read with a
// length reaches the spare-area check, which a NOR chip's empty area fails.
void reply_oob(fuse_req_t req, bool write, std::uint64_t start, std::uint32_t length,
               std::uint32_t size) {
    if (length > 4096) {
        fuse_reply_err(req, EINVAL);
    } else if (write) {
        fuse_reply_err(req, EOPNOTSUPP);
    } else {
        fuse_reply_err(req, start > size || length > 0 ? EINVAL : EOPNOTSUPP);
    }
}

// The requests of the kernel's MTD character device, answered as Linux 6.1
// answers them for a NOR chip (no spare area, no OTP area, no locking, no
// bad blocks, one erase region), and the phone kernel's two own requests.
void reply_mtd_ioctl(fuse_req_t req, DeviceFs::Impl &d, int mtd, bool writable, std::uint32_t cmd,
                     std::uint64_t arg, const void *in_buf, size_t in_size, size_t out_size) {
    const auto in = std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(in_buf),
                                                  in_buf != nullptr ? in_size : 0);
    const MtdAccess access = mtd_access(cmd);
    if (access == MtdAccess::write && !writable) {
        fuse_reply_err(req, EPERM);
        return;
    }
    const std::uint32_t size = d.flash.window(mtd).size;
    switch (cmd) {
        case kMemGetInfo: {
            if (out_size < 32) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            std::array<std::uint8_t, 32> info{};
            info[0] = kTypeNor;
            le::put32(info, 4, kFlagsNor);
            le::put32(info, 8, size);
            le::put32(info, 12, d.flash.erase_size());
            le::put32(info, 16, 1);
            le::put32(info, 20, 0);
            fuse_reply_ioctl(req, 0, info.data(), info.size());
            return;
        }
        case kMemErase:
            if (in.size() < 8) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            reply_status(req, d.flash.erase(mtd, le::get32(in, 0), le::get32(in, 4)));
            return;
        case kMemErase64: {
            if (in.size() < 16) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            const std::uint64_t start = get64(in, 0);
            const std::uint64_t length = get64(in, 8);
            if (start >= size || length > size - start) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            reply_status(req, d.flash.erase(mtd, static_cast<std::uint32_t>(start),
                                            static_cast<std::uint32_t>(length)));
            return;
        }
        case kMemGetRegionCount: {
            std::array<std::uint8_t, 4> count{};  // one uniform region: no region table
            fuse_reply_ioctl(req, 0, count.data(), std::min<size_t>(out_size, count.size()));
            return;
        }
        case kMemGetRegionInfo:  // every index is past the empty region table
        case kOtpGetRegionInfo:  // the OTP requests outside an OTP mode,
                                 // which a chip without OTP never enters
        case kOtpLock:
        case kOtpErase:
            fuse_reply_err(req, EINVAL);
            return;
        case kMemGetBadBlock: {
            if (in.size() < 8) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            const auto offset = static_cast<std::int64_t>(get64(in, 0));
            reply_status(req,
                         offset < 0 || offset >= static_cast<std::int64_t>(size) ? -EINVAL : 0);
            return;
        }
        case kOtpSelect:
            // The kernel reads the area from the caller; a restricted FUSE
            // request carries no input for a read request, so the call
            // supervisor answers it (kernel_calls.h). Reached only without
            // it: the answer for area 0 (OTP off).
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case kEccGetStats: {
            std::array<std::uint8_t, 16> stats{};  // corrected, failed, bad, table blocks
            fuse_reply_ioctl(req, 0, stats.data(), std::min<size_t>(out_size, stats.size()));
            return;
        }
        case kMtdFileMode:
            if (arg == kFileModeNormal) {
                fuse_reply_ioctl(req, 0, nullptr, 0);
            } else {
                fuse_reply_err(req, arg <= kFileModeRaw ? EOPNOTSUPP : EINVAL);
            }
            return;
        case kBlkRrPart:  // no partition table to read again: the kernel says yes
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case kMemWriteOob:
        case kMemReadOob:
        case kMemWriteOob32:
        case kMemReadOob32:
            reply_oob(req, cmd == kMemWriteOob || cmd == kMemWriteOob32,
                      in.size() >= 8 ? le::get32(in, 0) : 0, in.size() >= 8 ? le::get32(in, 4) : 0,
                      size);
            return;
        case kMemWriteOob64:
        case kMemReadOob64:
            reply_oob(req, cmd == kMemWriteOob64, in.size() >= 16 ? get64(in, 0) : 0,
                      in.size() >= 16 ? le::get32(in, 12) : 0, size);
            return;
        case kMemLock:
        case kMemUnlock:
        case kMemIsLocked:
        case kMemSetBadBlock:
        case kMemGetOobSel:
        case kEccGetLayout:
        case kMemWrite:
        case kMemRead:
            fuse_reply_err(req, EOPNOTSUPP);
            return;
        case kRepairProbe:
            if (!d.kernel_repair) {
                fuse_reply_err(req, ENOTTY);
                return;
            }
            fuse_reply_ioctl(req, 0, nullptr, 0);  // nothing to copy to the null argument
            return;
        case kAddrRepair: {
            if (!d.kernel_repair) {
                fuse_reply_err(req, ENOTTY);
                return;
            }
            if (in.size() < 8) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            reply_status(req, d.flash.repair(mtd, le::get32(in, 0), le::get32(in, 4)));
            return;
        }
        default:
            fuse_reply_err(req, ENOTTY);
    }
}

void reply_misc_ioctl(fuse_req_t req, DeviceFs::Impl &d, std::uint32_t cmd, const void *in_buf,
                      size_t in_size, size_t out_size) {
    const auto in = std::span<const std::uint8_t>(static_cast<const std::uint8_t *>(in_buf),
                                                  in_buf != nullptr ? in_size : 0);
    std::lock_guard lock(d.mu);
    switch (cmd) {
        case kMiscSetLed:
        case kMiscSetBacklight:
        case kMiscSetExtLed: {
            const std::int32_t v = in.size() >= 4 ? static_cast<std::int32_t>(le::get32(in, 0)) : 0;
            if (d.misc_cap.take())
                d.misc.push_back({d.now(), cmd, v});
            if (cmd == kMiscSetBacklight) {
                d.backlight = v;
            } else {
                d.led = v;
            }
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        }
        case kMiscGetLed:
        case kMiscGetBacklight: {
            if (d.misc_cap.take())
                d.misc.push_back({d.now(), cmd, 0});
            std::array<std::uint8_t, 4> out{};
            le::put32(out, 0, static_cast<std::uint32_t>(cmd == kMiscGetLed ? d.led : d.backlight));
            fuse_reply_ioctl(req, 0, out.data(), std::min<size_t>(out_size, out.size()));
            return;
        }
        default:
            fuse_reply_err(req, ENOTTY);
    }
}

// 32-bit callers arrive flagged FUSE_IOCTL_COMPAT; the records are fixed-width,
// so the same handlers serve them.
void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *fi,
              unsigned, const void *in_buf, size_t in_size, size_t out_size) {
    auto &d = impl_of(req);
    if (ino >= kMtd0 && ino < kMtd0 + kPartitions) {
        bool writable = false;
        {
            std::lock_guard lock(d.mu);
            writable = d.writable.count(fi->fh) != 0;
        }
        reply_mtd_ioctl(req, d, static_cast<int>(ino - kMtd0), writable, cmd,
                        reinterpret_cast<std::uintptr_t>(arg), in_buf, in_size, out_size);
    } else if (ino == kMisc0) {
        reply_misc_ioctl(req, d, cmd, in_buf, in_size, out_size);
    } else {
        fuse_reply_err(req, ENOTTY);
    }
}

}  // namespace

std::vector<std::string> device_names() {
    return {"mtd0", "mtd1", "mtd2",       "mtd3",       "mtd4",         "mtd5",  "mtd6",
            "mtd7", "mtd8", "mtdblock/3", "mtdblock/4", "input/event0", "misc0", "fb0"};
}

DeviceFs::DeviceFs(NorFlash &flash, bool kernel_repair, std::chrono::steady_clock::time_point epoch)
    : impl_(std::make_unique<Impl>(flash, kernel_repair, epoch)) {}

DeviceFs::~DeviceFs() {
    unmount();
}

void DeviceFs::mount(const std::string &dir) {
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o{};
        o.init = op_init;
        o.lookup = op_lookup;
        o.getattr = op_getattr;
        o.setattr = op_setattr;
        o.readdir = op_readdir;
        o.open = op_open;
        o.release = op_release;
        o.read = op_read;
        o.write = op_write;
        o.ioctl = op_ioctl;
        return o;
    }();
    // allow_other: the phone's users are not the testbed's own (the mount
    // lives in the testbed's private mount namespace, out of the host's sight).
    // default_permissions: the kernel checks each node's mode and owner, so
    // an ordinary phone user cannot open the flash.
    const char *argv[] = {"testbed-devices", "-o",
                          "fsname=testbed,subtype=testbed,allow_other,default_permissions"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    impl_->se = fuse_session_new(&args, &ops, sizeof ops, impl_.get());
    fuse_opt_free_args(&args);
    if (impl_->se == nullptr) {
        throw std::runtime_error("cannot create the FUSE session for the phone's devices");
    }
    if (fuse_session_mount(impl_->se, dir.c_str()) != 0) {
        fuse_session_destroy(impl_->se);
        impl_->se = nullptr;
        throw std::runtime_error("cannot mount the phone's devices on " + dir +
                                 " (is /dev/fuse there and may this user open it?)");
    }
    impl_->mountpoint = dir;
    impl_->loop = std::thread([se = impl_->se] {
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_loop_cfg_set_max_threads(cfg, 16);
        fuse_session_loop_mt(se, cfg);
        fuse_loop_cfg_destroy(cfg);
    });
    // The device number the call supervisor knows the flash nodes by (the
    // server answers this stat).
    struct stat root {};
    if (::stat(dir.c_str(), &root) == 0) {
        impl_->device = root.st_dev;
    }
}

void DeviceFs::unmount() {
    stop_supervisors();
    if (impl_->se == nullptr) {
        return;
    }
    fail_parked_reads();
    fuse_session_exit(impl_->se);
    // Unmounting ends the kernel connection, which wakes the loop's readers.
    fuse_session_unmount(impl_->se);
    if (impl_->loop.joinable()) {
        impl_->loop.join();
    }
    fuse_session_destroy(impl_->se);
    impl_->se = nullptr;
}

void DeviceFs::inject(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    std::array<std::uint8_t, kEventSize> ev{};
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    le::put32(ev, 0, static_cast<std::uint32_t>(tv.tv_sec));
    le::put32(ev, 4, static_cast<std::uint32_t>(tv.tv_usec));
    le::put16(ev, 8, type);
    le::put16(ev, 10, code);
    le::put32(ev, 12, static_cast<std::uint32_t>(value));
    std::vector<std::pair<fuse_req_t, std::vector<std::uint8_t>>> answers;
    {
        std::lock_guard lock(impl_->mu);
        for (auto &[fh, q] : impl_->event_queues) {
            q.push_back(ev);
        }
        for (auto it = impl_->parked.begin(); it != impl_->parked.end();) {
            std::vector<std::uint8_t> out;
            if (impl_->take_events(it->fh, it->size, out)) {
                answers.emplace_back(it->req, std::move(out));
                it = impl_->parked.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &[req, out] : answers) {
        fuse_reply_buf(req, reinterpret_cast<const char *>(out.data()), out.size());
    }
}

void DeviceFs::fail_parked_reads() {
    std::vector<ParkedRead> parked;
    {
        std::lock_guard lock(impl_->mu);
        parked.swap(impl_->parked);
    }
    for (auto &p : parked) {
        fuse_reply_err(p.req, EIO);
    }
}

void DeviceFs::stop_supervisors() {
    impl_->stop_write.reset();  // the read end reads end of file in every thread
    impl_->call_socket.reset();
    for (auto &t : impl_->supervisors) {
        if (t.joinable()) {
            t.join();
        }
    }
    impl_->supervisors.clear();
    impl_->stop_read.reset();
}

int DeviceFs::call_socket() {
    if (!impl_->stop_read) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        }
        impl_->stop_read.reset(fds[0]);
        impl_->stop_write.reset(fds[1]);
    }
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    }
    UniqueFd mine(ends[0]);
    // The end of an earlier boot goes: its phone is gone.
    impl_->call_socket.reset(ends[1]);
    Impl *d = impl_.get();
    impl_->supervisors.emplace_back([d, mine = std::move(mine)] {
        const int listener = sandbox::receive_descriptor(mine.get(), d->stop_read.get());
        if (listener < 0) {
            return;
        }
        sandbox::serve_calls(
            listener,
            [d](dev_t dev, ino_t ino) -> std::optional<sandbox::FlashNode> {
                if (dev != d->device) {
                    return std::nullopt;
                }
                const int mtd = mtd_of(static_cast<fuse_ino_t>(ino));
                if (mtd < 0) {
                    return std::nullopt;
                }
                const bool block = ino == kMtdblock3 || ino == kMtdblock4;
                return sandbox::FlashNode{block, mtd, d->flash.window(mtd).size};
            },
            [d] { return proc_mtd_text(d->flash); }, d->stop_read.get());
    });
    return impl_->call_socket.get();
}

std::vector<std::pair<std::string, std::string>> DeviceFs::sysfs_files() const {
    std::vector<std::pair<std::string, std::string>> files;
    for (int n = 0; n < kPartitions; ++n) {
        const Window w = impl_->flash.window(n);
        const std::string dir = "/sys/class/mtd/mtd" + std::to_string(n) + "/";
        const auto put = [&](const char *name, const std::string &value) {
            files.emplace_back(dir + name, value + "\n");
        };
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%x", kFlagsNor);
        put("dev", "90:" + std::to_string(2 * n));
        put("name", "mtd" + std::to_string(n));
        put("type", "nor");
        put("flags", flags);
        put("size", std::to_string(w.size));
        put("erasesize", std::to_string(impl_->flash.erase_size()));
        put("writesize", "1");
        put("subpagesize", "1");
        put("oobsize", "0");
        put("oobavail", "0");
        put("numeraseregions", "0");
        put("offset", std::to_string(w.offset));
        for (const char *zero : {"ecc_strength", "ecc_step_size", "bitflip_threshold",
                                 "corrected_bits", "ecc_failures", "bad_blocks", "bbt_blocks"}) {
            put(zero, "0");
        }
        files.emplace_back("/sys/class/mtd/mtd" + std::to_string(n) + "ro/dev",
                           "90:" + std::to_string(2 * n + 1) + "\n");
    }
    return files;
}

void DeviceFs::on_frame(std::function<void(const Frame &)> listener) {
    impl_->frame_listener = std::move(listener);
}

std::vector<Frame> DeviceFs::frames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frames;
}

std::vector<MiscRequest> DeviceFs::misc() const {
    std::lock_guard lock(impl_->mu);
    return impl_->misc;
}

RecorderCap DeviceFs::frame_cap() const {
    std::lock_guard lock(impl_->mu);
    return impl_->frame_cap;
}

RecorderCap DeviceFs::misc_cap() const {
    std::lock_guard lock(impl_->mu);
    return impl_->misc_cap;
}

std::int32_t DeviceFs::led() const {
    std::lock_guard lock(impl_->mu);
    return impl_->led;
}

std::int32_t DeviceFs::backlight() const {
    std::lock_guard lock(impl_->mu);
    return impl_->backlight;
}

}  // namespace testbed
