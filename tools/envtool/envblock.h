// Boot environment block: a 4-byte little-endian CRC-32 (zlib's crc32) over the
// data area, then "name=value" entries each ended by a NUL, one more NUL after
// the last entry, and the rest of the block 0x00. The block's size is fixed by
// where it lives (4096 bytes for partition 3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace envtool {

inline constexpr std::size_t kCrcSize = 4;

struct Entry {
    std::string name;
    std::string value;
};

// The variables of one block, in stored order.
struct Environment {
    std::vector<Entry> entries;

    // Sets name to value: the first entry of that name gets the value and later
    // ones are dropped; a new name is appended.
    void set(const std::string &name, const std::string &value);
    // Removes every entry of that name; false when there was none.
    bool erase(const std::string &name);
    // The value of the first entry of that name, or nullptr.
    [[nodiscard]] const std::string *find(const std::string &name) const;
};

enum class ParseError {
    none,
    too_small,  // fewer than 5 bytes: no room for the CRC and the end mark
    bad_crc,    // stored CRC differs from the CRC of the data area
    malformed,  // an entry without '=' or an empty name, or no end mark
};

struct ParseResult {
    ParseError error = ParseError::none;
    std::uint32_t stored_crc = 0;    // the first four bytes
    std::uint32_t computed_crc = 0;  // CRC-32 of the data area
    std::size_t error_offset = 0;    // block offset of a malformed entry
    Environment env;
};

// CRC-32 of the data area (everything after the first four bytes).
std::uint32_t data_crc(std::span<const std::uint8_t> block);

// Reads a block. Entries are taken only when the CRC matches.
ParseResult parse(std::span<const std::uint8_t> block);

// Lays env out in a block of block_size bytes. false when the entries and the
// end mark do not fit (the block is then left empty).
bool serialize(const Environment &env, std::size_t block_size, std::vector<std::uint8_t> &block);

// Bytes the entries take in the data area, end mark included.
std::size_t data_bytes(const Environment &env);

// A name is non-empty and holds no '=', blank, tab, carriage return or line
// feed; a value holds no carriage return or line feed (each entry is one line
// of the environment dump). Returns the reason, or an empty view when valid.
std::string_view check_name(std::string_view name);
std::string_view check_value(std::string_view value);

// "name=value\n" per entry.
std::string print_text(const Environment &env);
// "name value\n" per entry: the environment dump the phone keeps at /tmp/env.conf.
std::string dump_text(const Environment &env);
// The first entry that the dump cannot show as one "name value" line (a name
// or a value that check_name or check_value refuses: a line break would make
// a line of its own, which the phone reads as a variable), or nullptr. A block
// written by another tool may hold one; set never writes one.
[[nodiscard]] const Entry *undumpable(const Environment &env);
// text with line breaks, tabs and other control bytes as \n, \r, \t, \xHH,
// for a message.
std::string escaped(std::string_view text);

// Text of a parse error for the file named path.
std::string describe(const ParseResult &r, const std::string &path);

}  // namespace envtool
