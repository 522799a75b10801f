// ROM pack layer: admission of one partition header. Flash partitions are
// admitted, skipped or refused; special partitions are extracted into files.
#include "rompack/admission.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rompack/upd_msg.h"
#include "support/fdio.h"
#include "support/rl_log.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"
#include "support/version.h"

namespace {

constexpr int kTouchAttempts = 3;
constexpr int kMaxFlashPartition = 8;
constexpr std::uint32_t kFirstSpecialId = 255;

enum SpecialType : std::uint32_t {
    kUpgraderTool = 1,
    kMtdConfig = 2,
    kConfigModify = 3,
};

// Writes the payload of record to path; false when it lies outside the pack
// or was not written whole.
bool extract(PackDevice &device, const Partition_Header &record, const std::uint8_t *pack,
             std::size_t pack_len, const char *path) {
    const auto payload = partition_payload(std::span<const std::uint8_t>(pack, pack_len), record);
    if (!payload) {
        rl_log_err("%s: payload of %u bytes at %u lies outside the pack of %zu bytes\n", path,
                   record.partition_size, record.partition_offset, pack_len);
        return false;
    }
    return device.write_file(path, payload->data(), payload->size());
}

std::int32_t special_partition(PackDevice &device, const Partition_Header &record,
                               const std::uint8_t *pack, std::size_t pack_len) {
    switch (record.partition_type) {
        case kUpgraderTool: {
            rl_log_info("ppartition_addr->partition_type:%d\n",
                        static_cast<int>(record.partition_type));
            if (pack == nullptr) {
                return UPD_MSG_PART_SKIP;
            }
            upgrader_tool_version = record.partition_version;
            if (version_text(record.partition_version) == upgrader_version_text()) {
                rl_log_info("upgrader version same!\n");
                return UPD_MSG_PART_SKIP;
            }
            // A tool that an earlier run extracted is kept; what another user
            // put at the path is removed by the extraction (write_payload_file).
            if (device.own_file_exists(UPGRADER_TOOL_PATH)) {
                return UPD_MSG_PART_SKIP;
            }
            // A pack that carries a tool of another version is meant for it:
            // this upgrader burns none of it when the tool cannot be put in
            // place (another user re-creates the path, a full /tmp).
            if (!extract(device, record, pack, pack_len, UPGRADER_TOOL_PATH)) {
                rl_log_err("the pack's upgrader tool %s was not put at %s; nothing is burned\n",
                           version_text(record.partition_version).c_str(), UPGRADER_TOOL_PATH);
                return UPD_MSG_UPGRADER_TOOL_ERR;
            }
            return UPD_MSG_UPGRADER_TOOL;
        }
        case kMtdConfig:
            rl_log_info("MTD CONFIG ppartition_addr->partition_type:%d\n",
                        static_cast<int>(record.partition_type));
            if (pack == nullptr) {
                return UPD_MSG_MTD_CONFIG;
            }
            if (extract(device, record, pack, pack_len, MTD_CONFIG_PATH)) {
                mtd_config = 1;
            }
            return UPD_MSG_MTD_CONFIG;
        case kConfigModify:
            rl_log_info("CONFIG MODIFY ppartition_addr->partition_type:%d\n",
                        static_cast<int>(record.partition_type));
            if (pack == nullptr) {
                return UPD_MSG_CONFIG_MODIFY;
            }
            (void)extract(device, record, pack, pack_len, CONFIG_MODIFY_PATH);
            return UPD_MSG_CONFIG_MODIFY;
        default:
            return UPD_MSG_PART_SKIP;
    }
}

std::int32_t flash_partition(PackDevice &device, const Partition_Header &record,
                             const env_info *table, std::uint32_t rom_process_type) {
    if (record.partition_id > kMaxFlashPartition) {
        return UPD_MSG_PARTITION_ID_ERROR;
    }
    if (record.partition_type != 0) {
        return UPD_MSG_PARTITION_TYPE_ERROR;
    }
    const int id = static_cast<int>(record.partition_id);
    char name[16];
    std::snprintf(name, sizeof name, "mtd%d", id);
    std::uint32_t idx = 0;
    if (get_mtd_info(table, name, &idx) != 0) {
        rl_log_err("%s isnot exist!\n", name);
        return UPD_MSG_MTD_ENV_LOSED;
    }
    const env_mtd_bounds bounds = table[idx].value.mtd;
    rl_log_info("%s start_addr:%x end_addr:%x\n", name, bounds.start, bounds.end);
    if (bounds.start >= bounds.end || bounds.end - bounds.start < record.partition_size) {
        return UPD_MSG_MTD_ADDR_ERR;
    }

    if (!device.mtd_opens(id)) {
        rl_log_err("/dev/mtd%d open failed!\n", id);
        return UPD_MSG_MTD_OPEN_ERR;
    }

    if (rom_process_type == 1) {
        rl_log_info("rom force upgrade!\n");
        return UPD_MSG_OK;
    }
    if (record.process_type == 1) {
        rl_log_info("mtd%d force upgrade!\n", id);
        return UPD_MSG_OK;
    }
    char vname[32];
    std::snprintf(vname, sizeof vname, "Mtd%dVersion", id);
    if (get_mtd_info(table, vname, &idx) != 0) {
        rl_log_info("%s env isnot exist!\n", vname);
        return UPD_MSG_OK;
    }
    char installed[ENV_VALUE_SIZE + 1] = {};
    std::memcpy(installed, table[idx].value.text, ENV_VALUE_SIZE);
    rl_log_info("%s name:%s value:%s\n", vname, table[idx].name, installed);
    char version[16];
    version_text(record.partition_version, version, sizeof version);
    rl_log_info("mtdn_version:%s version:%s\n", installed, version);
    return std::strcmp(installed, version) == 0 ? UPD_MSG_PART_VERSION_SAME : UPD_MSG_OK;
}

}  // namespace

bool write_payload_file(const char *path, const std::uint8_t *data, std::size_t size) {
    if (path == nullptr || (data == nullptr && size > 0)) {
        return false;
    }
    // A file in /tmp that another user put there first is removed: the run
    // reads this one back, or runs it.
    if (std::strncmp(path, "/tmp/", 5) == 0 && tmp_claim(path, TMP_CLAIM_FILE, 0644) < 0) {
        rl_log_err("%s open failed!\n", path);
        return false;
    }
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "/tmp/bin/touch %s", path);
    // The open below finds out whether the file is there.
    (void)run_shell_retry(cmd, {kTouchAttempts, nullptr, false, 1});
    // Executable for the upgrader tool, but never writable by others: the
    // file is run as root.
    std::snprintf(cmd, sizeof cmd, "/tmp/bin/chmod 755 %s", path);
    (void)run_shell(cmd, ShellLog::none);

    UniqueFd fd(::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        rl_log_err("%s open failed!\n", path);
        return false;
    }
    // errno stays 0 when the write made no progress without failing.
    errno = 0;
    const std::size_t done = write_full(fd.get(), data, size);
    if (done != size) {
        const int saved = errno;
        rl_log_err("%s write failed after %zu of %zu bytes: %s\n", path, done, size,
                   saved != 0 ? std::strerror(saved) : "no progress");
        fd.reset();
        ::unlink(path);
        return false;
    }
    if (::close(fd.release()) != 0) {
        const int saved = errno;
        rl_log_err("%s close failed: %s\n", path, std::strerror(saved));
        ::unlink(path);
        return false;
    }
    return true;
}

std::int32_t partition_upgrade_check(const Partition_Header *record, const env_info *table,
                                     std::uint32_t rom_process_type, const std::uint8_t *pack,
                                     std::size_t pack_len) {
    return partition_upgrade_check_on(phone_pack_device(), record, table, rom_process_type, pack,
                                      pack_len);
}

std::int32_t partition_upgrade_check_on(PackDevice &device, const Partition_Header *record,
                                        const env_info *table, std::uint32_t rom_process_type,
                                        const std::uint8_t *pack, std::size_t pack_len) {
    if (record == nullptr || table == nullptr) {
        return UPD_MSG_FAILED;
    }
    if (record->partition_id >= kFirstSpecialId) {
        return special_partition(device, *record, pack, pack_len);
    }
    return flash_partition(device, *record, table, rom_process_type);
}
