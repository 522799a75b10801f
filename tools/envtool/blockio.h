// Reading and writing a whole boot environment block, from and to a plain file
// or an MTD character device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace envtool {

// Largest input taken (a boot environment block is a few KiB).
inline constexpr std::size_t kMaxInput = 1u << 24;

// Reads the whole of path (a file or a device, read until its end). false with
// a message in err when it cannot be read or is larger than kMaxInput.
bool read_whole(const std::string &path, std::vector<std::uint8_t> &data, std::string &err);

// Writes block whole to path. On an MTD character device each erase block the
// block covers is erased and at once written, from offset 0, and the whole is
// read back; a failed attempt is made once more, and when that fails too the
// content the device held before is put back in the erase blocks that now
// read otherwise (those whose erase failed are left alone), each verified and
// tried twice (err says what was put back and whether that worked). Anything
// else is written to a temporary file beside path that is then renamed over
// it. false with a message in err on failure.
bool write_whole(const std::string &path, const std::vector<std::uint8_t> &block, std::string &err);

}  // namespace envtool
