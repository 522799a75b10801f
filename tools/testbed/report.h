// Testbed: the report's sections that every target writes alike from what it
// recorded: the frames of the panel, the flash from the partitions' images
// and counters, the boot environment block, and the artefacts beside
// report.json (frames, images, logs). The testbed's session and the board's
// runner both build their reports with these.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testbed/devfs.h"
#include "testbed/nor.h"
#include "testbed/scenario.h"

namespace testbed {

// The boot environment block: the first 4096 bytes of mtd3, whatever the
// window's size (a layout change may grow it).
inline constexpr std::size_t kEnvBlockSize = 4096;

using Env = std::vector<std::pair<std::string, std::string>>;
// Every partition's bytes, in order.
using Images = std::array<std::vector<std::uint8_t>, kPartitions>;
using AllCounters = std::array<Counters, kPartitions>;

// The factory block of the device: its environment, CRC over the block.
std::vector<std::uint8_t> factory_env_block(const Device &device);
// The environment in mtd3's block; nullopt when the block is not valid. A
// block that is not valid at the start of an mtd3 of two blocks or more is
// read as a redundant pair (two 4096-byte copies, each [CRC-32 over bytes
// 5..4096][flag][data]): the current copy, by the boot loader's rule (the
// one valid copy; of two, flags 1,0 or 0,0xFF copy 0, 0,1 or 0xFF,0 copy 1,
// else the larger flag, copy 0 when equal).
std::optional<Env> env_of(const std::vector<std::uint8_t> &mtd3);
// The report's "env": the variables, or null for an invalid block.
nlohmann::json env_report(const std::vector<std::uint8_t> &mtd3);

// Each picture the panel received, with its file names and what it shows.
nlohmann::json frames_report(const std::vector<Frame> &frames);

// The report's "flash": per partition its hash, size, place and counters.
// Times are seconds since epoch, null for a request that never came.
nlohmann::json flash_report(const Images &images, const std::array<Window, kPartitions> &windows,
                            const AllCounters &counters,
                            std::chrono::steady_clock::time_point epoch);

// Beside report.json: the frames (and their pictures), the final partition
// images, stdout.log, syslog.log, ipc.log and report.json itself.
void write_artefacts(const std::filesystem::path &dir, const nlohmann::json &report,
                     const std::vector<Frame> &frames, const Images &images);

}  // namespace testbed
