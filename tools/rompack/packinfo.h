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

#include "code_name.h"
#include "rompack/format.h"
#include "rompack/signature.h"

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
    std::string file;    // payload file name for extract ("mtd5.bin", "mtd5-2.bin", ...)
    std::string sha256;  // lower-case hex digest of the payload; empty when it lies outside
};

struct PackInfo {
    std::uint64_t size = 0;
    bool too_short = false;  // shorter than the 140-byte header: nothing else was read
    // Why the file is no ROM pack at all ("" when its first word is the pack
    // magic): then nothing past the first word means anything.
    std::string not_a_pack;
    // The bytes the header announces (its own and the ROM span's), when the
    // header could be read; more than size: the pack is truncated.
    std::uint64_t announced = 0;
    Rom_Header header;  // descrambled
    bool scrambled = false;
    std::vector<PartitionInfo> partitions;
    std::vector<Check> checks;
    std::int32_t validation = 0;  // the upgrader's byte-level verdict (upd_msg_e)
    // Whether a signature partition is there and its key ID (judged only when
    // the header passed; not verified: that needs keys, rompack verify).
    std::optional<SignatureVerdict> signature;
    bool good() const;
};

PackInfo inspect_pack(std::span<const std::uint8_t> pack);

// Payload bytes that no sum covers: the last 1 to 3 bytes of a payload whose
// size is not a multiple of 4, where the ROM sum's words do not reach over
// them either (the format allows it; a change there goes unseen). Bounds are
// pack offsets, half-open.
struct Uncovered {
    std::size_t index = 0;  // the partition
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
std::vector<Uncovered> uncovered_bytes(const PackInfo &info);
// "partition 2 (mtd6.bin): bytes 0x1f5 to 0x1f8 (the last 3 of its payload) are in no sum ..."
std::string uncovered_text(const PackInfo &info, const Uncovered &u);
nlohmann::json to_json(const PackInfo &info);
std::string to_text(const PackInfo &info);

// File name for partition i's payload ("mtd5.bin", "upgrader_tool", ...).
std::string payload_name(const Partition_Header &header);

// The manifest file that extract writes beside the payloads.
inline constexpr const char *kExtractManifest = "pack.toml";

// A manifest that names the payloads by their extract file names and carries
// every header field the builder takes.
std::string manifest_text(const PackInfo &info);

struct Extraction {
    std::vector<std::filesystem::path> files;  // the payloads, then the manifest
    bool rebuilds = false;                     // building the manifest gives the pack again
    std::string differs;                       // why it does not, when it does not
};

// Makes dir (its parent must exist), writes every payload and the manifest
// into it, then builds the manifest to see whether it gives this pack byte
// for byte. Throws std::runtime_error naming the file or folder that failed.
Extraction extract_payloads(std::span<const std::uint8_t> pack, const std::filesystem::path &dir);

// Writes bytes to path ("-": standard output), replacing the file. Throws
// std::runtime_error naming the file and the errno.
void write_bytes(const std::string &path, std::span<const std::uint8_t> bytes);

// The whole of an open file: one read of its known size, or stream by stream
// when it has none (a pipe).
std::vector<std::uint8_t> read_all(std::ifstream &in);

// Reads a whole file; throws std::runtime_error naming it (and, for a
// folder, what the file should have been: "a pack file", "a key file").
std::vector<std::uint8_t> read_file(const std::filesystem::path &path,
                                    const char *what = "a pack file");

}  // namespace rompack
