// ROM pack layer: the pack validation. The byte-level checks (magic words,
// descrambling, sums, the partition walk's bounds) come first and need no
// device; the environment table, admission and the device rules follow.
#include "rompack/validation.h"

#include <cinttypes>
#include <cstring>
#include <optional>

#include "rompack/rules.h"
#include "rompack/signature.h"
#include "support/le.h"
#include "support/rl_log.h"
#include "support/runflags.h"

namespace {

// Addresses are logged as the low 32 bits, computed without forming a
// pointer outside the pack.
unsigned addr_of(std::span<const std::uint8_t> pack, std::uint64_t off) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pack.data()) + off);
}

// The word at off, or 0 when it lies outside the pack (debug lines only).
unsigned word_or_zero(std::span<const std::uint8_t> pack, std::uint64_t off) {
    return pack_fits(pack, off, 4) ? le::get32(pack, static_cast<std::size_t>(off)) : 0;
}

void dump_header(const Rom_Header &h) {
    rl_log_debug("\nmagic_num: %x\n", h.magic_num);
    rl_log_debug("rom_header_size: %x\n", h.rom_header_size);
    rl_log_debug("rom_header_checksum: %x\n", h.rom_header_checksum);
    rl_log_debug("rom_type: %x\n", h.rom_type);
    rl_log_debug("process_type: %x\n", h.process_type);
    rl_log_debug("partition_num: %x\n", h.partition_num);
    rl_log_debug("device_id: %x\n", h.device_id);
    rl_log_debug("oem_id: %x\n", h.oem_id);
    rl_log_debug("rom_version: %x\n", h.rom_version);
    rl_log_debug("mid_version: %x\n", h.mid_version);
    rl_log_debug("sw_protect: %x\n", h.sw_protect);
    rl_log_debug("rom_size: %x\n", h.rom_size);
    rl_log_debug("rom_checksum: %x\n\n", h.rom_checksum);
}

void dump_partition(const Partition_Header &p) {
    rl_log_debug("\nmagic_num: %x\n", p.magic_num);
    rl_log_debug("partition_header_size: %x\n", p.partition_header_size);
    rl_log_debug("partition_header_checksum: %x\n", p.partition_header_checksum);
    rl_log_debug("partition_type: %x\n", p.partition_type);
    rl_log_debug("process_type: %x\n", p.process_type);
    rl_log_debug("partition_data_type: %x\n", p.partition_data_type);
    rl_log_debug("partition_id: %x\n", p.partition_id);
    rl_log_debug("partition_version: %x\n", p.partition_version);
    rl_log_debug("partition_size: %x\n", p.partition_size);
    rl_log_debug("partition_checksum: %x\n", p.partition_checksum);
    rl_log_debug("partition_offset: %x\n\n\n", p.partition_offset);
}

// A walk that stopped at the header at pos, which leaves the pack.
std::int32_t header_outside(std::span<const std::uint8_t> pack, std::uint64_t pos) {
    rl_log_err("partition header at %" PRIu64 " runs past the pack's %zu bytes\n", pos,
               pack.size());
    return UPD_MSG_PART_HEADER_CHECKSUM_ERR;
}

std::int32_t fail(std::int32_t code) {
    update_msg_printf(code);
    return code;
}

}  // namespace

std::int32_t rompack_check_header(std::span<const std::uint8_t> pack, Rom_Header *header) {
    if (header == nullptr) {
        return UPD_MSG_FAILED;
    }
    const unsigned first = word_or_zero(pack, 0);
    rl_log_debug("rom--------:0x%x\n", first);
    if (pack.size() < 4 || first != ROM_MAGIC) {
        return UPD_MSG_ARG_ADDR_ERR;
    }
    *header = Rom_Header{};
    if (pack.size() < ROM_HEADER_BYTES) {
        rl_log_err("rom pack of %zu bytes is shorter than its %zu-byte header\n", pack.size(),
                   ROM_HEADER_BYTES);
        return UPD_MSG_ROM_HEADER_CHECKSUM_ERR;
    }
    RomHeaderBytes copy{};
    std::memcpy(copy.data(), pack.data(), copy.size());
    const std::uint32_t size = le::get32(copy, ROM_OFF_HEADER_SIZE);
    bool descrambled = true;
    if (size >= ROM_HEADER_SIZE_CURRENT) {
        descrambled = rom_header_descramble(copy);
    } else {
        rl_log_warn("ignore aes decrypt, invalid rom header size %d.\n", static_cast<int>(size));
    }
    *header = rom_header_decode(copy);
    dump_header(*header);

    if (size >= ROM_HEADER_SIZE_CURRENT && (!descrambled || header->inner_magic != ROM_MAGIC)) {
        return UPD_MSG_ROM_HEADER_RROM_ERR;
    }
    if (header->partition_num > ROM_MAX_PARTITIONS) {
        return UPD_MSG_PART_NUM_ERR;
    }

    rl_log_debug("\npaddr:%x pdat:%x\n", addr_of(pack, 0), addr_of(pack, 0));
    rl_log_debug("len:%x\n", static_cast<unsigned>(size / 4 + 1));
    const auto hsum = rom_header_sum(pack, size);
    if (!hsum) {
        rl_log_err("rom header of %" PRIu64 " bytes runs past the pack's %zu bytes\n",
                   rom_header_end(size), pack.size());
        return UPD_MSG_ROM_HEADER_CHECKSUM_ERR;
    }
    if (*hsum != 0) {
        return UPD_MSG_ROM_HEADER_CHECKSUM_ERR;
    }

    const std::uint64_t start = rom_header_end(size);
    const std::uint64_t words = header->rom_size / 4;
    rl_log_debug("\npdat:%x len:%x\n", addr_of(pack, start), static_cast<unsigned>(words));
    const auto rsum = rom_span_sum(pack, size, header->rom_size);
    if (!rsum) {
        rl_log_err("rom span of %u bytes at %" PRIu64 " runs past the pack's %zu bytes\n",
                   header->rom_size, start, pack.size());
        return UPD_MSG_ROM_CHECKSUM_ERR;
    }
    rl_log_debug("last dat:%x %x\n", words >= 1 ? word_or_zero(pack, start + 4 * (words - 1)) : 0,
                 words >= 2 ? word_or_zero(pack, start + 4 * (words - 2)) : 0);
    if (*rsum != header->rom_checksum) {
        return UPD_MSG_ROM_CHECKSUM_ERR;
    }
    return UPD_MSG_OK;
}

std::int32_t rompack_check_partition(std::span<const std::uint8_t> pack,
                                     const PartitionStep &step) {
    const Partition_Header *record = &step.record;
    const std::uint64_t pos = step.pos;
    dump_partition(*record);
    rl_log_debug("ppartition_addr:%x ppart_data_addr:%x\n", addr_of(pack, pos),
                 addr_of(pack, record->partition_offset));

    if (record->magic_num != PARTITION_MAGIC) {
        return UPD_MSG_PART_HEADER_RPAT_ERR;
    }
    const auto hsum = partition_header_sum(pack, pos, record->partition_header_size);
    if (!hsum) {
        rl_log_err("partition header of %" PRIu64 " bytes at %" PRIu64
                   " runs past the pack's %zu bytes\n",
                   partition_header_span(record->partition_header_size), pos, pack.size());
        return UPD_MSG_PART_HEADER_CHECKSUM_ERR;
    }
    if (*hsum != 0) {
        return UPD_MSG_PART_HEADER_CHECKSUM_ERR;
    }
    rl_log_debug("ppart_dat:%x :%x\n", addr_of(pack, record->partition_offset),
                 record->partition_size >= 4 ? word_or_zero(pack, record->partition_offset) : 0);
    const auto psum = partition_sum(pack, *record);
    if (!psum) {
        rl_log_err("partition payload of %u bytes at %u runs past the pack's %zu bytes\n",
                   record->partition_size, record->partition_offset, pack.size());
        return UPD_MSG_PART_CHECKSUM_ERR;
    }
    if (*psum != record->partition_checksum) {
        rl_log_err("partition_checksum_cal:%x checksum:%x\n", *psum, record->partition_checksum);
        return UPD_MSG_PART_CHECKSUM_ERR;
    }
    return UPD_MSG_OK;
}

std::int32_t rompack_check_bytes(std::span<const std::uint8_t> pack, Rom_Header *header,
                                 Partition_Header *partitions) {
    if (header == nullptr || partitions == nullptr) {
        return UPD_MSG_FAILED;
    }
    std::int32_t rc = rompack_check_header(pack, header);
    if (rc != UPD_MSG_OK) {
        return rc;
    }
    const PartitionWalkEnd end = partition_walk(
        pack, header->rom_header_size, header->partition_num, [&](const PartitionStep &step) {
            partitions[step.index] = step.record;
            rc = rompack_check_partition(pack, step);
            return rc == UPD_MSG_OK;
        });
    if (rc == UPD_MSG_OK && end.outside) {
        rc = header_outside(pack, end.pos);
    }
    return rc;
}

std::int32_t upgrader_rompack_check(const std::uint8_t *pack, std::size_t pack_len, env_info *table,
                                    Rom_Header *header, Partition_Header *partitions,
                                    std::int32_t *flags) {
    return upgrader_rompack_check_on(phone_pack_device(), pack, pack_len, table, header, partitions,
                                     flags);
}

std::int32_t upgrader_rompack_check_on(PackDevice &device, const std::uint8_t *pack,
                                       std::size_t pack_len, env_info *table, Rom_Header *header,
                                       Partition_Header *partitions, std::int32_t *flags) {
    if (pack == nullptr || table == nullptr || header == nullptr || partitions == nullptr ||
        flags == nullptr) {
        return UPD_MSG_FAILED;
    }
    const std::span<const std::uint8_t> bytes(pack, pack_len);
    std::int32_t rc = rompack_check_header(bytes, header);
    if (rc != UPD_MSG_ARG_ADDR_ERR) {
        std::memset(table, 0, sizeof(env_info) * ENV_TABLE_ENTRIES);
    }
    if (rc != UPD_MSG_OK) {
        return fail(rc);
    }

    // A phone that holds keys takes only packs signed by one of them. The
    // check comes before anything is read from the device or extracted.
    pack_security_version = -1;
    std::optional<std::uint32_t> security_version;
    rc = device.signature_check(bytes, *header, security_version);
    if (rc != UPD_MSG_OK) {
        return fail(rc);
    }

    rc = device.read_env(table);
    if (rc < 0) {
        return fail(rc);
    }

    // Nor an older one than it installed: the security version of a signed
    // pack is judged against the boot environment's before any partition is
    // looked at or extracted.
    // The floor is the higher of the dump's and the partition's own: a block
    // that lost every copy refuses the pack instead of taking it as no floor.
    if (security_version) {
        std::uint32_t floor = 0;
        rc = device.read_security_floor(floor);
        if (rc != UPD_MSG_OK) {
            return fail(rc);
        }
        rc = rompack_security_version_check(table, *security_version, floor);
        if (rc != UPD_MSG_OK) {
            return fail(rc);
        }
        pack_security_version = *security_version;
    }

    const std::uint32_t count = header->partition_num;
    rl_log_debug("headers size:0x%x\n",
                 static_cast<unsigned>(count * PARTITION_HEADER_BYTES + ROM_HEADER_BYTES));
    for (std::uint32_t i = 0; i < count; ++i) {
        partitions[i] = Partition_Header{};
    }
    // The walk stops at the first failure (rc: its code, for fail()) or at an
    // upgrader tool (rc: UPD_MSG_UPGRADER_TOOL, returned as it is).
    bool failed = false;
    const PartitionWalkEnd end =
        partition_walk(bytes, header->rom_header_size, count, [&](const PartitionStep &step) {
            const std::uint32_t i = step.index;
            partitions[i] = step.record;
            rc = rompack_check_partition(bytes, step);
            if (rc != UPD_MSG_OK) {
                failed = true;
                return false;
            }
            const std::int32_t r = partition_upgrade_check_on(device, &partitions[i], table,
                                                              header->process_type, pack, pack_len);
            device.admitted(i, partitions[i], r);
            if (r < 0) {
                rc = r;
                failed = true;
                return false;
            }
            if (r == UPD_MSG_OK) {
                flags[i] = 1;
                return true;
            }
            update_msg_printf(r);
            flags[i] = 0;
            rc = r;
            return r != UPD_MSG_UPGRADER_TOOL;
        });
    if (failed) {
        return fail(rc);
    }
    if (rc == UPD_MSG_UPGRADER_TOOL) {
        return rc;
    }
    if (end.outside) {
        return fail(header_outside(bytes, end.pos));
    }

    rl_log_debug("rom_upgrade_check start\n");
    rc = rom_upgrade_check_on(device, header, table);
    if (rc < 0) {
        return fail(rc);
    }
    return UPD_MSG_OK;
}
