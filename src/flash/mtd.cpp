// Flash layer: erase, write and bounds repair on the MTD character devices.
#include "flash/mtd.h"

#include "support/fdio.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/rl_log.h"
#include "support/unique_fd.h"

namespace {

// A read-only shared mapping of a whole file, unmapped when it goes out of scope.
class Mapping {
  public:
    // A failed mapping leaves addr_ null, which the caller must test through data(). An empty file
    // ends up there too, since mmap refuses a length of zero.
    Mapping(int fd, std::size_t size) : size_(size) {
        void *p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) {
            addr_ = static_cast<const char *>(p);
        }
    }
    // A copy would unmap the same range a second time.
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping() {
        if (addr_ != nullptr) {
            // Keeps the errno of an earlier failure from being replaced by munmap while the scope
            // unwinds.
            int saved = errno;
            ::munmap(const_cast<char *>(addr_), size_);
            errno = saved;
        }
    }
    [[nodiscard]] const char *data() const { return addr_; }

  private:
    const char *addr_ = nullptr;
    std::size_t size_;
};

// Taking the array by reference keeps its size in the type, so sizeof gives 32 and not the size of
// a pointer.
void device_path(char (&path)[32], int mtd_number) {
    std::snprintf(path, sizeof path, "/dev/mtd%d", mtd_number);
}

}  // namespace

int non_region_erase(int fd, int offset, int count) {
    mtd_abi::Geometry geometry{};
    if (::ioctl(fd, mtd_abi::kMemGetInfo, geometry.data()) != 0) {
        // Without the geometry nothing can be erased; the caller must not go on
        // to write over flash that was never erased.
        const int err = errno;
        rl_log_err("MEMGETINFO failed: %s\n", std::strerror(err));
        errno = err;
        return -1;
    }
    const std::uint32_t erase_size = mtd_abi::geometry_erase_size(geometry);
    if (erase_size != static_cast<std::uint32_t>(kMtdBlockSize)) {
        rl_log_err("------------FLASH_BLOCK_SIZE------ERROR---------------\n");
    }
    std::uint32_t start = static_cast<std::uint32_t>(offset);
    for (int i = 0; i < count; ++i) {
        mtd_abi::EraseRecord record = mtd_abi::erase_record(start, erase_size);
        if (::ioctl(fd, mtd_abi::kMemErase, record.data()) != 0) {
            return -1;
        }
        start += erase_size;
    }
    rl_log_debug("erase done\n");
    return 0;
}

void mtd_log_failure(const char *device, const char *what, std::uint32_t offset,
                     std::uint32_t blocks, int err) {
    rl_log_err("%s: %s at offset 0x%x (erase block %u of %u) failed: %s\n", device, what, offset,
               offset / static_cast<std::uint32_t>(kMtdBlockSize), blocks,
               err != 0 ? std::strerror(err) : "the device took no byte");
}

int mtd_write(int mtd_number, int expected_size, const char *path) {
    if (path == nullptr) {
        return -1;
    }
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) {
        rl_log_debug("%s File open failed!\n", path);
        return -1;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        rl_log_debug("%s File open failed!\n", path);
        return -1;
    }
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    rl_log_debug("file size:%x \n", static_cast<unsigned>(file_size));

    Mapping map(file.get(), static_cast<std::size_t>(file_size));
    if (map.data() == nullptr) {
        rl_log_debug("memory map failed!\n");
        return -1;
    }
    if (expected_size < 0 || file_size != static_cast<std::uint64_t>(expected_size)) {
        rl_log_err("%s size error\n", path);
        return -1;
    }

    char dev_path[32];
    device_path(dev_path, mtd_number);
    UniqueFd dev(::open(dev_path, O_RDWR | O_CLOEXEC));
    if (!dev) {
        rl_log_err("%s open failed!\n", dev_path);
        return -1;
    }

    // Erase the whole range the image covers before the first byte is written.
    const std::uint64_t blocks = file_size / kMtdBlockSize;
    const auto count = static_cast<std::uint32_t>(blocks);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const auto at = static_cast<std::uint32_t>(i * kMtdBlockSize);
        if (non_region_erase(dev.get(), static_cast<int>(at), 1) < 0) {
            mtd_log_failure(dev_path, "MEMERASE", at, count, errno);
            return -1;
        }
    }
    for (std::uint64_t i = 0; i < blocks; ++i) {
        rl_log_debug("mtd_write :%x \n", static_cast<unsigned>(mtd_number));
        const auto at = static_cast<std::uint32_t>(i * kMtdBlockSize);
        errno = 0;
        if (write_full(dev.get(), map.data() + at, kMtdBlockSize) != kMtdBlockSize) {
            mtd_log_failure(dev_path, "write of 4096 bytes", at, count, errno);
            return -1;
        }
    }
    return 0;
}

bool mtd_read(int mtd_number, std::uint32_t offset, std::span<std::uint8_t> out) {
    char dev_path[32];
    device_path(dev_path, mtd_number);
    UniqueFd dev(::open(dev_path, O_RDONLY | O_CLOEXEC));
    if (!dev || ::lseek(dev.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return false;
    }
    return read_full(dev.get(), out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

int mtd_write_at(int mtd_number, std::uint32_t offset, std::span<const std::uint8_t> data) {
    char dev_path[32];
    device_path(dev_path, mtd_number);
    if (offset % kMtdBlockSize != 0 || data.size() % kMtdBlockSize != 0) {
        rl_log_err("%s: 0x%zx bytes at 0x%x are not whole blocks\n", dev_path, data.size(),
                   static_cast<unsigned>(offset));
        return -1;
    }
    UniqueFd dev(::open(dev_path, O_RDWR | O_CLOEXEC));
    if (!dev) {
        rl_log_err("%s open failed: %s\n", dev_path, std::strerror(errno));
        return -1;
    }
    const auto blocks = static_cast<std::uint32_t>(data.size() / kMtdBlockSize);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::uint32_t at = offset + i * kMtdBlockSize;
        if (non_region_erase(dev.get(), static_cast<int>(at), 1) < 0) {
            mtd_log_failure(dev_path, "MEMERASE", at, blocks, errno);
            return -1;
        }
    }
    if (::lseek(dev.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        mtd_log_failure(dev_path, "seek", offset, blocks, errno);
        return -1;
    }
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::uint32_t at = offset + i * kMtdBlockSize;
        errno = 0;
        if (write_full(dev.get(), data.data() + i * kMtdBlockSize, kMtdBlockSize) !=
            static_cast<std::size_t>(kMtdBlockSize)) {
            mtd_log_failure(dev_path, "write of 4096 bytes", at, blocks, errno);
            return -1;
        }
    }
    std::vector<std::uint8_t> back(data.size());
    if (!mtd_read(mtd_number, offset, back) ||
        std::memcmp(back.data(), data.data(), data.size()) != 0) {
        rl_log_err("%s: 0x%zx bytes at 0x%x do not read back as written\n", dev_path, data.size(),
                   static_cast<unsigned>(offset));
        return -1;
    }
    return 0;
}

// Hands the new offset and size of a partition to the driver in one ioctl; numbers above
// kMtdLastPartition are turned away before a device is opened.
int mtd_addr_repair(int mtd_number, int offset, int size) {
    if (mtd_number > kMtdLastPartition) {
        return -1;
    }
    char dev_path[32];
    device_path(dev_path, mtd_number);
    UniqueFd dev(::open(dev_path, O_RDWR | O_CLOEXEC));
    if (!dev) {
        rl_log_debug("%s open failed!\n", dev_path);
        return -1;
    }
    mtd_abi::RepairRecord record = mtd_abi::repair_record(static_cast<std::uint32_t>(offset),
                                                          static_cast<std::uint32_t>(size));
    rl_log_debug("offset:%x size:%x\n", static_cast<unsigned>(offset), static_cast<unsigned>(size));
    // Only a negative result is a failure here, whereas the probe below accepts nothing but 0.
    if (::ioctl(dev.get(), mtd_abi::kAddrRepair, record.data()) < 0) {
        rl_log_debug("%s ioctl failed!\n", dev_path);
        return -1;
    }
    return 0;
}

// Answers 1 or 0, not the 0 or -1 of the other functions here. It is enough that one of the first
// two devices accepts the probe: if mtd0 refuses and mtd1 accepts, the result is 1.
int kernel_support_mtd_repair_check() {
    rl_log_debug("kernel_support_mtd_repair_check \n");
    for (int mtd_number = 0; mtd_number <= 1; ++mtd_number) {
        char dev_path[32];
        device_path(dev_path, mtd_number);
        UniqueFd dev(::open(dev_path, O_RDWR | O_CLOEXEC));
        if (!dev) {
            rl_log_debug("%s open failed!\n", dev_path);
            // A device that cannot be opened ends the search, so mtd1 is not tried when mtd0 fails
            // to open; a refused ioctl only moves on to the next device.
            return 0;
        }
        if (::ioctl(dev.get(), mtd_abi::kRepairProbe, nullptr) == 0) {
            return 1;
        }
        rl_log_debug("%s ioctl failed!\n", dev_path);
    }
    return 0;
}
