// ROM pack layer: the run's own copy of the ROM pack. The segment is open to
// every process of the phone and a file may be rewritten while it is read, so
// the pack is copied once, before the validation, into memory that only this
// process can reach; the validation, the extraction of the special
// partitions, the hand-off decision and the burn all read that copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rompack/format.h"

// The largest pack the phone can take: its whole 8 MiB flash, the pack header
// and the 16 partition headers. A larger pack (a segment or a file of any
// size that another process made) is refused before any memory is had for
// it: the phone has little RAM.
inline constexpr std::size_t ROM_FLASH_BYTES = 8u << 20;
inline constexpr std::size_t ROM_PACK_MAX_BYTES =
    ROM_FLASH_BYTES + ROM_HEADER_BYTES + ROM_MAX_PARTITIONS * PARTITION_HEADER_BYTES;

// How many bytes from the start of area a pack lying there reaches: the
// 140-byte header copy, the header sum's span, the ROM span, every partition
// header of the walk (at most 16) and every payload they name; never more
// than area holds. Only the clear fields are read (rom_header_size,
// partition_num, rom_size and the partition headers), so an area whose pack
// is malformed still gives the bytes its validation will look at.
[[nodiscard]] std::size_t rom_pack_extent(std::span<const std::uint8_t> area);

// Private anonymous memory holding one copy of a pack; freed with the object.
class PackCopy {
  public:
    PackCopy() = default;
    PackCopy(const PackCopy &) = delete;
    PackCopy &operator=(const PackCopy &) = delete;
    ~PackCopy();

    // Copies the rom_pack_extent(area) bytes of the pack at the start of
    // area. False when they are more than ROM_PACK_MAX_BYTES (errno EFBIG)
    // or the memory could not be had (errno says why).
    [[nodiscard]] bool copy_from(std::span<const std::uint8_t> area);
    // Reads up to len bytes of the file fd from its offset 0. A file that
    // ends early gives the bytes it had. False when len is more than
    // ROM_PACK_MAX_BYTES (errno EFBIG), nothing could be read or the memory
    // could not be had (errno says why; 0 for an empty file).
    [[nodiscard]] bool read_from(int fd, std::uint64_t len);

    [[nodiscard]] const std::uint8_t *data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }

  private:
    bool allocate(std::size_t len);
    void release();

    std::uint8_t *data_ = nullptr;  // the copy (an anonymous private mapping)
    std::size_t mapped_ = 0;        // bytes mapped (at least 1, so an empty pack has an address)
    std::size_t size_ = 0;          // bytes of the pack in the copy
};
