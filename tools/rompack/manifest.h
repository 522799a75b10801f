// rompack tool: the TOML manifest that describes a pack to build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace rompack {

struct PartitionSpec {
    std::uint32_t partition_id = 0;
    std::uint32_t partition_type = 0;
    std::uint32_t process_type = 0;
    std::uint32_t partition_data_type = 0;
    std::uint32_t partition_version = 0;
    std::filesystem::path file;      // payload, resolved against the manifest's folder
    std::vector<std::uint8_t> data;  // the payload's bytes
    int line = 0;                    // line of the [[partition]] table
};

struct Manifest {
    std::uint32_t rom_type = 0;
    std::uint32_t process_type = 0;
    std::uint32_t device_id = 0;
    std::uint32_t oem_id = 0;
    std::uint32_t rom_version = 0;
    std::vector<std::uint8_t> match_ids;  // up to 16; the rest are 0
    std::uint32_t mid_version = 0;
    std::uint32_t sw_protect = 0;
    std::uint32_t rom_header_size = 128;  // below 128: a plain header
    std::uint8_t rotation = 0;            // rotation byte of the descrambling
    // The pack accepts the cut window of its layout move (the header's
    // layout flags, ROM_LAYOUT_ACCEPTS_CUT_WINDOW).
    bool accept_layout_window = false;
    int accept_layout_window_line = 0;  // its line, 0 when not given
    std::vector<PartitionSpec> partitions;
};

// A manifest error names the file, the key and its line, and what to do.
class ManifestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads a manifest and every payload it names. Throws ManifestError.
Manifest load_manifest(const std::filesystem::path &path);
// The same from text; payload paths are resolved against base.
Manifest parse_manifest(const std::string &text, const std::filesystem::path &base,
                        const std::string &source_name);

}  // namespace rompack
