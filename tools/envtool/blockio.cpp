// Whole-block input and output for the boot environment tool.
#include "blockio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/mtd.h"
#include "support/fdio.h"
#include "support/unique_fd.h"

namespace envtool {

namespace {

std::string errno_text(const std::string &what, const std::string &path) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// Writes the whole block; a write that makes no progress counts as EIO.
bool write_block(int fd, std::span<const std::uint8_t> block) {
    errno = EIO;
    return write_full(fd, block.data(), block.size()) == block.size();
}

// len bytes at offset of fd into out. false with errno set (EIO for a short
// read).
bool read_at(int fd, std::uint64_t offset, std::size_t len, std::vector<std::uint8_t> &out) {
    out.assign(len, 0);
    errno = EIO;
    return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset) &&
           read_full(fd, out.data(), len) == static_cast<ssize_t>(len);
}

void observe(const Observer *observer, Step step, std::uint64_t offset) {
    if (observer != nullptr && *observer) {
        (*observer)(step, offset);
    }
}

// A range of the device in whole erase blocks, and what it is to hold.
struct Span {
    int fd;                                 // the open device
    const std::string &path;                // its name, for messages
    std::uint64_t erase_size;               // bytes an erase block
    std::uint64_t from;                     // first byte (a multiple of erase_size)
    std::span<const std::uint8_t> content;  // what [from, from + size) is to hold
    SignalHold &hold;                       // begun before the first erase
    const Observer *observer;               // told of each step, or nullptr
};

// One attempt over the range: erases each erase block and writes its part
// right after, so that the device holds neither the old nor the new content
// for no longer than one erase and one write; then reads the range back and
// compares.
bool erase_write_verify(const Span &s, std::string &err) {
    const std::uint64_t to = s.from + s.content.size();
    for (std::uint64_t at = s.from; at < to; at += s.erase_size) {
        mtd_abi::EraseRecord record = mtd_abi::erase_record(
            static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(s.erase_size));
        s.hold.begin();
        if (::ioctl(s.fd, mtd_abi::kMemErase, record.data()) != 0) {
            err = errno_text("erase at offset " + std::to_string(at) + " failed", s.path);
            return false;
        }
        observe(s.observer, Step::erased, at);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(s.erase_size, to - at));
        errno = EIO;  // what a write that makes no progress reports
        if (pwrite_full(s.fd, s.content.data() + (at - s.from), n, static_cast<off_t>(at)) != n) {
            err = errno_text("write at offset " + std::to_string(at) + " failed", s.path);
            return false;
        }
        observe(s.observer, Step::written, at);
    }
    // Read it back: flash that did not take the data must not pass as written.
    std::vector<std::uint8_t> back;
    if (!read_at(s.fd, s.from, s.content.size(), back)) {
        err = errno_text("read-back failed", s.path);
        return false;
    }
    if (!std::equal(back.begin(), back.end(), s.content.begin())) {
        err = s.path + ": read-back differs from what was written; the device may be faulty";
        return false;
    }
    return true;
}

// The range written and verified, a second time when the first attempt fails.
bool write_twice(const Span &s, std::string &err) {
    return erase_write_verify(s, err) || erase_write_verify(s, err);
}

// Puts previous back over the range of s after failed attempts, one erase
// block at a time, and only where the device now reads otherwise: an erase
// block whose erase failed still holds its old bytes, and erasing it again
// would only put them at risk. Each one put back is verified, and written once
// more when that fails. restored counts them. false with a message in err when
// one cannot be put back.
bool restore(const Span &s, std::size_t &restored, std::string &err) {
    restored = 0;
    // What the device holds now; unreadable, every erase block counts as changed.
    std::vector<std::uint8_t> now;
    const bool readable = read_at(s.fd, s.from, s.content.size(), now);
    for (std::uint64_t at = 0; at < s.content.size(); at += s.erase_size) {
        const std::uint64_t to = std::min<std::uint64_t>(at + s.erase_size, s.content.size());
        const std::span<const std::uint8_t> part = s.content.subspan(at, to - at);
        if (readable &&
            std::equal(part.begin(), part.end(), now.begin() + static_cast<std::ptrdiff_t>(at))) {
            continue;
        }
        const Span one{s.fd, s.path, s.erase_size, s.from + at, part, s.hold, s.observer};
        if (!write_twice(one, err)) {
            return false;
        }
        ++restored;
    }
    return true;
}

std::optional<MtdInfo> info_of(int fd) {
    mtd_abi::Geometry geometry{};
    if (::ioctl(fd, mtd_abi::kMemGetInfo, geometry.data()) != 0) {
        return std::nullopt;
    }
    return MtdInfo{le::get32(geometry, 8), mtd_abi::geometry_erase_size(geometry)};
}

}  // namespace

void SignalHold::begin() {
    if (held_) {
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPWR}) {
        sigaddset(&set, sig);
    }
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
        sigaddset(&set, sig);
    }
    held_ = ::sigprocmask(SIG_BLOCK, &set, &saved_) == 0;
}

void SignalHold::end() {
    if (!held_) {
        return;
    }
    held_ = false;
    // A signal that arrived meanwhile is delivered here.
    ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

std::optional<MtdInfo> mtd_info(const std::string &path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    return info_of(fd.get());
}

bool read_whole(const std::string &path, std::vector<std::uint8_t> &data, std::string &err) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        err = errno_text("cannot open for reading", path);
        return false;
    }
    data.clear();
    if (read_to_end(fd.get(), data, kMaxInput + 1) < 0) {
        err = errno_text("read failed", path);
        return false;
    }
    if (data.size() > kMaxInput) {
        err = path + ": larger than " + std::to_string(kMaxInput) +
              " bytes; not a boot environment block";
        return false;
    }
    return true;
}

bool write_mtd_at(const std::string &path, std::uint64_t offset,
                  std::span<const std::uint8_t> bytes, SignalHold &hold, std::string &err,
                  const Observer *observer) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        err = errno_text("cannot open for writing", path);
        return false;
    }
    const std::optional<MtdInfo> info = info_of(fd.get());
    if (!info) {
        err = errno_text("not an MTD device (the geometry query failed)", path);
        return false;
    }
    const std::uint64_t erase_size = info->erase_size;
    if (erase_size == 0) {
        err = path + ": the device reports an erase-block size of 0";
        return false;
    }
    if (offset > info->size || bytes.size() > info->size - offset) {
        err = path + ": the block (" + std::to_string(bytes.size()) + " bytes at offset " +
              std::to_string(offset) + ") does not fit the device (" + std::to_string(info->size) +
              " bytes)";
        return false;
    }
    // The erase blocks the range covers, and what they hold now, read before
    // anything is erased.
    const std::uint64_t from = offset / erase_size * erase_size;
    const std::uint64_t to =
        std::min(info->size, (offset + bytes.size() + erase_size - 1) / erase_size * erase_size);
    std::vector<std::uint8_t> previous;
    if (!read_at(fd.get(), from, static_cast<std::size_t>(to - from), previous)) {
        err = errno_text("reading the present block failed; nothing was written", path);
        return false;
    }
    std::vector<std::uint8_t> wanted = previous;
    std::copy(bytes.begin(), bytes.end(),
              wanted.begin() + static_cast<std::ptrdiff_t>(offset - from));
    std::string why;
    if (write_twice({fd.get(), path, erase_size, from, wanted, hold, observer}, why)) {
        return true;
    }
    std::size_t restored = 0;
    std::string restore_why;
    if (!restore({fd.get(), path, erase_size, from, previous, hold, observer}, restored,
                 restore_why)) {
        err = why + " (twice); writing the previous block back failed too: " + restore_why;
    } else if (restored == 0) {
        err = why + " (twice); the device still holds the previous block, unchanged";
    } else {
        err = why + " (twice); the previous block was written back (" + std::to_string(restored) +
              " erase block" + (restored == 1 ? "" : "s") + "), the device is unchanged";
    }
    return false;
}

bool clear_byte_mtd(const std::string &path, std::uint64_t offset, std::string &err,
                    const Observer *observer) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        err = errno_text("cannot open for writing", path);
        return false;
    }
    const std::uint8_t zero = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = EIO;
        if (pwrite_full(fd.get(), &zero, 1, static_cast<off_t>(offset)) != 1) {
            err = errno_text("write of one byte at offset " + std::to_string(offset) + " failed",
                             path);
            continue;
        }
        observe(observer, Step::byte_cleared, offset);
        std::vector<std::uint8_t> back;
        if (!read_at(fd.get(), offset, 1, back)) {
            err = errno_text("read-back at offset " + std::to_string(offset) + " failed", path);
            continue;
        }
        if (back[0] == 0) {
            return true;
        }
        err = path + ": the byte at offset " + std::to_string(offset) +
              " reads back other than 0x00; the device may be faulty";
    }
    return false;
}

bool replace_file(const std::string &path, std::span<const std::uint8_t> image, std::string &err) {
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            err = path + ": is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            err = path + ": neither an MTD device nor a regular file";
            return false;
        }
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        err = errno_text("cannot look at the output", path);
        return false;
    }
    std::string tmp = path + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    UniqueFd fd(::mkstemp(name.data()));
    if (!fd) {
        err = errno_text("cannot create a temporary file beside it", path);
        return false;
    }
    const std::string tmp_path(name.data());
    bool ok =
        ::fchmod(fd.get(), mode) == 0 && write_block(fd.get(), image) && ::fsync(fd.get()) == 0;
    if (!ok || ::close(fd.release()) != 0) {
        err = errno_text("writing " + tmp_path + " failed", path);
        ::unlink(tmp_path.c_str());
        return false;
    }
    if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
        err = errno_text("cannot rename " + tmp_path + " over it", path);
        ::unlink(tmp_path.c_str());
        return false;
    }
    return true;
}

bool write_whole(const std::string &path, const std::vector<std::uint8_t> &block,
                 std::string &err) {
    if (mtd_info(path)) {
        SignalHold hold;
        return write_mtd_at(path, 0, block, hold, err);
    }
    return replace_file(path, block, err);
}

}  // namespace envtool
