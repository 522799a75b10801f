// rompack tool: reads a pack back with the upgrader's own code and judges
// every magic word and sum.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rompack/format.h"

namespace rompack {

// One judged word: good when actual is there and equals expected.
struct Check {
    std::string name;  // "header magic", "ROM sum", "partition 0 sum", ...
    std::uint32_t expected = 0;
    std::optional<std::uint32_t> actual;  // nullopt: the span lies outside the pack
    bool good() const { return actual && *actual == expected; }
};

struct PartitionInfo {
    std::uint64_t position = 0;  // pack offset of the header
    Partition_Header header;
};

struct PackInfo {
    std::uint64_t size = 0;
    Rom_Header header;  // descrambled
    bool scrambled = false;
    std::vector<PartitionInfo> partitions;
    std::vector<Check> checks;
    std::int32_t validation = 0;  // the upgrader's byte-level verdict (upd_msg_e)
    bool good() const;
};

PackInfo inspect_pack(std::span<const std::uint8_t> pack);
nlohmann::json to_json(const PackInfo &info);
std::string to_text(const PackInfo &info);

// File name for partition i's payload ("mtd5.bin", "upgrader_tool", ...).
std::string payload_name(const Partition_Header &header);

// Writes every payload into dir; returns the files written. Throws
// std::runtime_error naming the file that could not be written.
std::vector<std::filesystem::path> extract_payloads(std::span<const std::uint8_t> pack,
                                                    const std::filesystem::path &dir);

// The whole of an open file: one read of its known size, or stream by stream
// when it has none (a pipe).
std::vector<std::uint8_t> read_all(std::ifstream &in);

// Reads a whole file; throws std::runtime_error naming it.
std::vector<std::uint8_t> read_file(const std::filesystem::path &path);

}  // namespace rompack
