// ROM pack layer: the run's own copy of the ROM pack.
#include "rompack/packcopy.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "rompack/format.h"
#include "support/fdio.h"
#include "support/le.h"

std::size_t rom_pack_extent(std::span<const std::uint8_t> area) {
    const std::uint64_t avail = area.size();
    std::uint64_t reach = std::min<std::uint64_t>(avail, ROM_HEADER_BYTES);
    if (avail < ROM_HEADER_BYTES) {
        return static_cast<std::size_t>(reach);
    }
    // The header's fields as stored, before any descrambling.
    const std::uint32_t header_size = le::get32(area, ROM_OFF_HEADER_SIZE);
    const std::uint64_t header_end = rom_header_end(header_size);
    reach = std::max(reach, header_end);
    reach = std::max(reach, header_end + le::get32(area, ROM_OFF_ROM_SIZE));
    // Up to the first header that lies outside: nothing further is read.
    partition_walk(
        area, header_size, le::get32(area, ROM_OFF_PARTITION_NUM),
        [&reach](const PartitionStep &s) {
            const std::uint64_t span = partition_header_span(s.record.partition_header_size);
            reach = std::max(reach, s.pos + std::max<std::uint64_t>(span, PARTITION_HEADER_BYTES));
            reach =
                std::max(reach, std::uint64_t{s.record.partition_offset} + s.record.partition_size);
            return true;
        });
    return static_cast<std::size_t>(std::min(reach, avail));
}

PackCopy::~PackCopy() {
    release();
}

void PackCopy::release() {
    if (data_ != nullptr) {
        const int saved = errno;
        ::munmap(data_, mapped_);
        errno = saved;
    }
    data_ = nullptr;
    mapped_ = 0;
    size_ = 0;
}

bool PackCopy::allocate(std::size_t len) {
    release();
    if (len > ROM_PACK_MAX_BYTES) {
        errno = EFBIG;
        return false;
    }
    const std::size_t want = std::max<std::size_t>(len, 1);
    void *p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return false;
    }
    data_ = static_cast<std::uint8_t *>(p);
    mapped_ = want;
    return true;
}

bool PackCopy::copy_from(std::span<const std::uint8_t> area) {
    const std::size_t len = rom_pack_extent(area);
    if (!allocate(len)) {
        return false;
    }
    if (len > 0) {
        std::memcpy(data_, area.data(), len);
    }
    size_ = len;
    return true;
}

bool PackCopy::read_from(int fd, std::uint64_t len) {
    // Compared before it becomes a size: a 32-bit size_t would cut it.
    if (len > ROM_PACK_MAX_BYTES) {
        release();
        errno = EFBIG;
        return false;
    }
    if (!allocate(static_cast<std::size_t>(len))) {
        return false;
    }
    // A file shorter now than when its size was taken gives what it has.
    const ssize_t got =
        ::lseek(fd, 0, SEEK_SET) == 0 ? read_full(fd, data_, static_cast<std::size_t>(len)) : -1;
    if (got <= 0) {
        const int saved = got < 0 ? errno : 0;
        release();
        errno = saved;
        return false;
    }
    size_ = static_cast<std::size_t>(got);
    return true;
}
