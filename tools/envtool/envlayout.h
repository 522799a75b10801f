// Where the boot environment lives and in which format: the configuration
// file (the boot loader's fw_env.config lines, or envtool's own "DEVICE
// [SIZE]" lines), the format read off a block when there is none, and the
// copies read out of the bytes of their devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "envblock.h"

namespace envtool {

// The boot loader's environment size, the phone's: the block read off an
// input larger than it when the whole input is not a block.
inline constexpr std::size_t kBootEnvSize = 4096;

// Where one copy lives.
struct Place {
    std::string device;        // a file or an MTD device
    std::uint64_t offset = 0;  // of the copy's first byte in it
};

struct Layout {
    Format format = Format::single;
    std::size_t size = 0;           // bytes a copy; 0: the whole input (single only)
    std::vector<Place> copies;      // 1 (single) or 2 (redundant); none: no device named
    std::uint64_t sector_size = 0;  // the configuration's erase-sector size (0: not given)
    std::uint64_t sectors = 0;      // the configuration's sector count (0: not given)
};

// A configuration file read. Its first two device lines count (as for the
// boot loader's tools); a second one makes the environment redundant:
//   U-Boot's form:   DEVICE OFFSET ENVSIZE [SECTORSIZE [NSECTORS]]
//                    (OFFSET as in C: 0x hex, 0 octal, else decimal; the
//                    others hexadecimal with or without 0x, as the boot
//                    loader's tools read them)
//   envtool's form:  DEVICE [SIZE]   (SIZE decimal or 0x hex; left out: the
//                    whole device; a second copy needs it and follows the
//                    first on the same device, or starts its own device)
// '#' starts a comment (a whole line, or the rest of one); blank lines are
// left out.
struct Config {
    std::string path;         // the file read
    bool uboot_form = false;  // its lines are in the boot loader's form
    Layout layout;            // copies empty: the file names no device
};

// Parses text, the content of the file path. false with a message naming
// path and the line in err.
bool parse_config(std::string_view text, const std::string &path, Config &config, std::string &err);

// The bytes of each device read.
using Images = std::map<std::string, std::vector<std::uint8_t>>;

// One copy as read.
struct CopyRead {
    bool present = false;  // its device holds all of its bytes
    ParseResult parsed;    // too_small when not present
    // The CRC is good (the entries may still be malformed).
    [[nodiscard]] bool valid() const {
        return present && parsed.error != ParseError::bad_crc &&
               parsed.error != ParseError::too_small;
    }
};

struct Reading {
    std::vector<CopyRead> copies;  // one per copy of the layout
    int current = -1;              // the copy in force (current_copy's rule), -1: none valid
};

// Reads every copy of layout (size resolved, not 0) out of images.
Reading read_copies(const Images &images, const Layout &layout);

// layout with a size of 0 made the size of the block on device: the whole
// input, or kBootEnvSize when the input is larger, not a block as a whole,
// and a block in its first kBootEnvSize bytes (a partition that a layout
// change made larger keeps its environment at its start).
Layout resolve_size(const Layout &layout, std::span<const std::uint8_t> input);

// The layout of input, on device, when no configuration says it. In this
// order: the whole input as one block; two redundant copies of half the input
// each (one valid is enough); a block in the first kBootEnvSize bytes; two
// copies of kBootEnvSize at the start; a lone redundant copy of the whole
// input (the output of the boot loader's image maker for a redundant
// environment), whose second copy would follow it. Otherwise the single
// format over the whole input, at most kBootEnvSize bytes of it.
Layout detect(std::span<const std::uint8_t> input, const std::string &device);

// When layout (configured, size resolved) has no valid copy in images: the
// other format in which the same place reads valid, if one does.
std::optional<Layout> other_format(const Images &images, const Layout &layout);

// "the single format (4096 bytes at 0x0)", "the redundant format (two
// copies of 4096 bytes at 0x0 and 0x1000)".
std::string describe_layout(const Layout &layout);

}  // namespace envtool
