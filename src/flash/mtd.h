// Flash layer: raw access to the MTD character devices "/dev/mtd%d". Every
// operation opens what it needs and closes it again before it returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/le.h"

// Records and request numbers exchanged with the kernel's MTD driver. The
// records are byte arrays encoded as little-endian words, as the target's
// kernel lays them out; they are never cast to structs.
namespace mtd_abi {

// Linux _IOC encoding: direction in bits 31..30 (1 write, 2 read), argument
// size in bits 29..16, type letter in bits 15..8, number in bits 7..0.
constexpr unsigned long ioc(unsigned dir, unsigned type, unsigned nr, unsigned size) {
    return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) |
           (static_cast<unsigned long>(type) << 8) | nr;
}
inline constexpr unsigned kIocWrite = 1;
inline constexpr unsigned kIocRead = 2;

// Geometry query, filled by the kernel (32 bytes):
//   0 type (u8) | 4 flags | 8 total size | 12 erase-block size | 16 write size
//   20 spare-area size | 24..31 kept for the kernel. Only the erase-block size is read.
inline constexpr std::size_t kGeometrySize = 32;
inline constexpr std::size_t kGeometryEraseSize = 12;
inline constexpr unsigned long kMemGetInfo = 0x80204d01;

// Erase of one range (8 bytes): 0 start (byte offset in the partition) | 4 length.
inline constexpr std::size_t kEraseSize = 8;
inline constexpr unsigned long kMemErase = 0x40084d02;

// Bounds repair (8 bytes): 0 offset of the partition's new first byte, counted from
// the first byte of the chip | 4 the partition's new length. Target kernel only.
inline constexpr std::size_t kRepairSize = 8;
inline constexpr unsigned long kAddrRepair = 0x40084d11;

// Repair-support probe, sent with a null argument; 0 means the bounds-repair
// request is there. Target kernel only.
inline constexpr unsigned long kRepairProbe = 0x80044d12;

static_assert(kMemGetInfo == ioc(kIocRead, 'M', 1, kGeometrySize));
static_assert(kMemErase == ioc(kIocWrite, 'M', 2, kEraseSize));
static_assert(kAddrRepair == ioc(kIocWrite, 'M', 17, kRepairSize));
static_assert(kRepairProbe == ioc(kIocRead, 'M', 18, 4));

using Geometry = std::array<std::uint8_t, kGeometrySize>;
using EraseRecord = std::array<std::uint8_t, kEraseSize>;
using RepairRecord = std::array<std::uint8_t, kRepairSize>;

inline std::uint32_t geometry_erase_size(const Geometry &g) {
    return le::get32(g, kGeometryEraseSize);
}

inline EraseRecord erase_record(std::uint32_t start, std::uint32_t length) {
    EraseRecord r{};
    le::put32(r, 0, start);
    le::put32(r, 4, length);
    return r;
}

inline RepairRecord repair_record(std::uint32_t offset, std::uint32_t size) {
    RepairRecord r{};
    le::put32(r, 0, offset);
    le::put32(r, 4, size);
    return r;
}

}  // namespace mtd_abi

// Unit of every erase offset and every write of this subsystem.
inline constexpr int kMtdBlockSize = 4096;
// Partitions 0 to 8 exist on the target.
inline constexpr int kMtdLastPartition = 8;

// Erases `count` erase blocks of the open MTD device `fd`, the first at byte
// `offset` of the partition. 0 on success, -1 when the geometry query or an
// erase request fails (errno is the failing request's). A count of 0 or less
// erases nothing.
[[nodiscard]] int non_region_erase(int fd, int offset, int count);

// Logs at error level the facts of an erase or a write that failed on a
// partition's device, at the failing call, as "/dev/mtd1: MEMERASE at offset
// 0x2000 (erase block 2 of 448) failed: Input/output error": `what` is the
// request ("MEMERASE", "write of 4096 bytes"), `blocks` the erase blocks the
// burn covers, and `err` errno saved at the failing call (0: a write that
// took no byte).
void mtd_log_failure(const char *device, const char *what, std::uint32_t offset,
                     std::uint32_t blocks, int err);

// Writes the file at `path`, which must be exactly `expected_size` bytes long,
// into partition `mtd_number`: the whole range is erased first, then written in
// 4096-byte blocks from the start. 0 on success, -1 on any failure.
[[nodiscard]] int mtd_write(int mtd_number, int expected_size, const char *path);

// Reads out.size() bytes at byte `offset` of partition `mtd_number`. True
// when all of them arrived.
[[nodiscard]] bool mtd_read(int mtd_number, std::uint32_t offset, std::span<std::uint8_t> out);

// Writes data at byte `offset` of partition `mtd_number` (both multiples of
// 4096): erases the blocks it covers, writes them and reads them back. 0 when
// the partition then holds data there, -1 (logged, with the device and the
// offset) on any failure.
[[nodiscard]] int mtd_write_at(int mtd_number, std::uint32_t offset,
                               std::span<const std::uint8_t> data);

// Asks the kernel to move partition `mtd_number` to [offset, offset + size) of
// the chip. 0 on success, -1 on failure (also for a partition above 8).
[[nodiscard]] int mtd_addr_repair(int mtd_number, int offset, int size);

// 1 when partition 0 or 1 answers the repair-support probe with success, else 0.
[[nodiscard]] int kernel_support_mtd_repair_check();
