// Boot environment block, in the boot loader's two formats:
//   single:    0 CRC-32 (LE, zlib's crc32) of bytes 4..S | 4 data
//   redundant: 0 CRC-32 (LE) of bytes 5..S | 4 flag | 5 data   (one of two copies)
// The data are "name=value" entries each ended by a NUL, one more NUL after
// the last entry, and the rest of the block 0x00. S is fixed by where the
// block lives (4096 bytes a copy on the phone). The flag is outside the CRC,
// so that the copy that stops being current is marked by clearing one byte.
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

enum class Format {
    single,     // CRC, data
    redundant,  // CRC, flag, data: one of two copies
};

// Offset of the flag byte of a redundant copy, and its values as this tool
// writes them (the boot loader's "boolean" scheme for NOR: the new copy is
// written active, then the old one's flag is cleared without an erase).
inline constexpr std::size_t kFlagOffset = 4;
inline constexpr std::uint8_t kFlagActive = 1;
inline constexpr std::uint8_t kFlagObsolete = 0;

// Where the data area starts: 4 (single) or 5 (redundant).
constexpr std::size_t data_offset(Format format) {
    return format == Format::single ? kCrcSize : kCrcSize + 1;
}

// "single" or "redundant".
const char *format_name(Format format);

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
    too_small,  // no room for the CRC (and flag) and the end mark
    bad_crc,    // stored CRC differs from the CRC of the data area
    malformed,  // an entry without '=' or an empty name, or no end mark
};

struct ParseResult {
    ParseError error = ParseError::none;
    std::uint32_t stored_crc = 0;    // the first four bytes
    std::uint32_t computed_crc = 0;  // CRC-32 of the data area
    std::uint8_t flag = 0;           // a redundant copy's flag byte
    std::size_t error_offset = 0;    // block offset of a malformed entry
    Environment env;
};

// CRC-32 of the data area (everything from data_offset(format) on).
std::uint32_t data_crc(std::span<const std::uint8_t> block, Format format = Format::single);

// Reads a block (a redundant copy: flag set from byte 4). Entries are taken
// only when the CRC matches.
ParseResult parse(std::span<const std::uint8_t> block, Format format = Format::single);

// Lays env out in a block of block_size bytes (a redundant copy with the flag
// byte given). false when the entries and the end mark do not fit (the block
// is then left empty).
bool serialize(const Environment &env, std::size_t block_size, std::vector<std::uint8_t> &block,
               Format format = Format::single, std::uint8_t flag = kFlagActive);

// The current one of two redundant copies, by the boot loader's rule: the one
// whose CRC is good when only one is; when both are, by the flags (f0, f1):
// (1,0) -> 0, (0,1) -> 1, (0xFF,0) -> 1, (0,0xFF) -> 0, else the larger
// flag, copy 0 when they are equal. -1 when neither CRC is good.
int current_copy(bool valid0, std::uint8_t flag0, bool valid1, std::uint8_t flag1);

// Bytes the entries take in the data area, end mark included.
std::size_t data_bytes(const Environment &env);

// What set and create take. A name is printable ASCII (0x21 to 0x7e) but '=',
// and not empty; a value holds no line break (each entry is one line of the
// environment dump), no NUL (it would end the entry, and what follows would
// read as another one) and no other control byte but the tab, and no
// byte-order mark. Returns the reason, or an empty view when valid.
std::string_view check_name(std::string_view name);
std::string_view check_value(std::string_view value);

// "name=value\n" per entry.
std::string print_text(const Environment &env);
// "name value\n" per entry: the environment dump the phone keeps at /tmp/env.conf.
std::string dump_text(const Environment &env);
// The first entry that the dump cannot show as one "name value" line (an
// empty name, a name with '=', a blank, a tab or a line break, or a value with
// a line break: a line break would make a line of its own, which the phone
// reads as a variable), or nullptr. A block written by another tool may hold
// one; set never writes one.
[[nodiscard]] const Entry *undumpable(const Environment &env);
// text with line breaks, tabs and other control bytes as \n, \r, \t, \xHH,
// for a message.
std::string escaped(std::string_view text);

// Text of a parse error for the file named path.
std::string describe(const ParseResult &r, const std::string &path);

}  // namespace envtool
