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
bool write_block(int fd, const std::vector<std::uint8_t> &block) {
    errno = EIO;
    return write_full(fd, block.data(), block.size()) == block.size();
}

// One attempt over [from, to) of the device, whole erase blocks from a
// multiple of erase_size: erases each erase block and writes its part of
// block right after, so that the device holds neither the old nor the new
// content for no longer than one erase and one write; then reads the range
// back and compares.
bool erase_write_verify(int fd, const std::string &path, std::uint64_t erase_size,
                        const std::vector<std::uint8_t> &block, std::uint64_t from,
                        std::uint64_t to, std::string &err) {
    for (std::uint64_t at = from; at < to; at += erase_size) {
        mtd_abi::EraseRecord record = mtd_abi::erase_record(static_cast<std::uint32_t>(at),
                                                            static_cast<std::uint32_t>(erase_size));
        if (::ioctl(fd, mtd_abi::kMemErase, record.data()) != 0) {
            err = errno_text("erase at offset " + std::to_string(at) + " failed", path);
            return false;
        }
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(erase_size, to - at));
        errno = EIO;  // what a write that makes no progress reports
        if (pwrite_full(fd, block.data() + at, n, static_cast<off_t>(at)) != n) {
            err = errno_text("write at offset " + std::to_string(at) + " failed", path);
            return false;
        }
    }
    // Read it back: flash that did not take the data must not pass as written.
    std::vector<std::uint8_t> back(static_cast<std::size_t>(to - from));
    errno = EIO;  // what a short read-back reports
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from) ||
        read_full(fd, back.data(), back.size()) != static_cast<ssize_t>(back.size())) {
        err = errno_text("read-back failed", path);
        return false;
    }
    if (!std::equal(back.begin(), back.end(), block.begin() + static_cast<std::ptrdiff_t>(from))) {
        err = path + ": read-back differs from what was written; the device may be faulty";
        return false;
    }
    return true;
}

// [from, to) written and verified, a second time when the first attempt fails.
bool write_twice(int fd, const std::string &path, std::uint64_t erase_size,
                 const std::vector<std::uint8_t> &block, std::uint64_t from, std::uint64_t to,
                 std::string &err) {
    return erase_write_verify(fd, path, erase_size, block, from, to, err) ||
           erase_write_verify(fd, path, erase_size, block, from, to, err);
}

// Puts previous back after failed attempts, one erase block at a time, and
// only where the device now reads otherwise: an erase block whose erase
// failed still holds its old bytes, and erasing it again would only put
// them at risk. Each one put back is verified, and written once more when
// that fails. restored counts them. false with a message in err when one
// cannot be put back.
bool restore(int fd, const std::string &path, std::uint64_t erase_size,
             const std::vector<std::uint8_t> &previous, std::size_t &restored, std::string &err) {
    restored = 0;
    // What the device holds now; unreadable, every erase block counts as changed.
    std::vector<std::uint8_t> now(previous.size());
    const bool readable = ::lseek(fd, 0, SEEK_SET) == 0 &&
                          read_full(fd, now.data(), now.size()) == static_cast<ssize_t>(now.size());
    for (std::uint64_t at = 0; at < previous.size(); at += erase_size) {
        const std::uint64_t to = std::min<std::uint64_t>(at + erase_size, previous.size());
        const auto first = static_cast<std::ptrdiff_t>(at);
        const auto last = static_cast<std::ptrdiff_t>(to);
        if (readable &&
            std::equal(now.begin() + first, now.begin() + last, previous.begin() + first)) {
            continue;
        }
        if (!write_twice(fd, path, erase_size, previous, at, to, err)) {
            return false;
        }
        ++restored;
    }
    return true;
}

// Writes block at the start of the device, a second time when the first
// attempt fails; when both fail, puts back what the device held before where
// the attempts changed it, so that a failed change leaves the old block
// rather than an erased or torn one.
bool write_mtd(int fd, const std::string &path, const mtd_abi::Geometry &geometry,
               const std::vector<std::uint8_t> &block, std::string &err) {
    const std::uint64_t total = le::get32(geometry, 8);
    const std::uint64_t erase_size = mtd_abi::geometry_erase_size(geometry);
    if (erase_size == 0) {
        err = path + ": the device reports an erase-block size of 0";
        return false;
    }
    if (block.size() > total) {
        err = path + ": the block (" + std::to_string(block.size()) +
              " bytes) is larger than the device (" + std::to_string(total) + " bytes)";
        return false;
    }
    // What the device holds now, read before anything is erased.
    std::vector<std::uint8_t> previous(block.size());
    errno = EIO;
    if (::lseek(fd, 0, SEEK_SET) != 0 ||
        read_full(fd, previous.data(), previous.size()) != static_cast<ssize_t>(previous.size())) {
        err = errno_text("reading the present block failed; nothing was written", path);
        return false;
    }
    std::string why;
    if (write_twice(fd, path, erase_size, block, 0, block.size(), why)) {
        return true;
    }
    std::size_t restored = 0;
    std::string restore_why;
    if (!restore(fd, path, erase_size, previous, restored, restore_why)) {
        err = why + " (twice); writing the previous block back failed too: " + restore_why;
    } else if (restored == 0) {
        err = why + " (twice); the device still holds the previous block, unchanged";
    } else {
        err = why + " (twice); the previous block was written back (" + std::to_string(restored) +
              " erase block" + (restored == 1 ? "" : "s") + "), the device is unchanged";
    }
    return false;
}

bool write_file(const std::string &path, const std::vector<std::uint8_t> &block, mode_t mode,
                std::string &err) {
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
        ::fchmod(fd.get(), mode) == 0 && write_block(fd.get(), block) && ::fsync(fd.get()) == 0;
    if (!ok) {
        err = errno_text("writing " + tmp_path + " failed", path);
        ::unlink(tmp_path.c_str());
        return false;
    }
    if (::close(fd.release()) != 0) {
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

}  // namespace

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

bool write_whole(const std::string &path, const std::vector<std::uint8_t> &block,
                 std::string &err) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            err = errno_text("cannot look at the output", path);
            return false;
        }
        return write_file(path, block, 0644, err);
    }
    if (S_ISDIR(st.st_mode)) {
        err = path + ": is a directory";
        return false;
    }
    // An MTD device answers the geometry query; a plain file does not. (The
    // emulated devices of the test phone are not character devices, so the
    // answer is what counts, not the file type.)
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (fd) {
        mtd_abi::Geometry geometry{};
        if (::ioctl(fd.get(), mtd_abi::kMemGetInfo, geometry.data()) == 0) {
            return write_mtd(fd.get(), path, geometry, block, err);
        }
    }
    if (!S_ISREG(st.st_mode)) {
        err = path + ": neither an MTD device nor a regular file";
        return false;
    }
    fd.reset();
    return write_file(path, block, st.st_mode & 07777, err);
}

}  // namespace envtool
