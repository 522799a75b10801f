// Boot environment block: parsing, editing and layout.
#include "envblock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#ifndef ENVTOOL_OWN_CRC32
#include <zlib.h>
#endif

#include "support/le.h"

namespace envtool {

#ifdef ENVTOOL_OWN_CRC32
namespace {

// The CRC-32 that zlib computes (reflected, polynomial 0xEDB88320, initial
// and final value all ones), for targets without zlib.
constexpr std::uint32_t crc32_of(const std::uint8_t *p, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

constexpr std::uint8_t kCheckInput[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc32_of(kCheckInput, sizeof kCheckInput) == 0xCBF43926u);

}  // namespace
#endif

void Environment::set(const std::string &name, const std::string &value) {
    auto first = std::find_if(entries.begin(), entries.end(),
                              [&](const Entry &e) { return e.name == name; });
    if (first == entries.end()) {
        entries.push_back({name, value});
        return;
    }
    first->value = value;
    auto rest =
        std::remove_if(first + 1, entries.end(), [&](const Entry &e) { return e.name == name; });
    entries.erase(rest, entries.end());
}

bool Environment::erase(const std::string &name) {
    auto rest = std::remove_if(entries.begin(), entries.end(),
                               [&](const Entry &e) { return e.name == name; });
    bool found = rest != entries.end();
    entries.erase(rest, entries.end());
    return found;
}

const std::string *Environment::find(const std::string &name) const {
    for (const Entry &e : entries) {
        if (e.name == name) {
            return &e.value;
        }
    }
    return nullptr;
}

const char *format_name(Format format) {
    return format == Format::single ? "single" : "redundant";
}

std::uint32_t data_crc(std::span<const std::uint8_t> block, Format format) {
    const std::size_t from = data_offset(format);
#ifdef ENVTOOL_OWN_CRC32
    if (block.size() <= from) {
        return 0;
    }
    return crc32_of(block.data() + from, block.size() - from);
#else
    if (block.size() <= from) {
        return static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    }
    // zlib takes a uInt length; a boot environment is far below that limit,
    // but feed it in pieces all the same.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    std::span<const std::uint8_t> data = block.subspan(from);
    while (!data.empty()) {
        std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
        crc = ::crc32(crc, data.data(), static_cast<uInt>(n));
        data = data.subspan(n);
    }
    return static_cast<std::uint32_t>(crc);
#endif
}

int current_copy(bool valid0, std::uint8_t flag0, bool valid1, std::uint8_t flag1) {
    if (!valid0 || !valid1) {
        return valid0 ? 0 : valid1 ? 1 : -1;
    }
    if (flag0 == 0xFF && flag1 == 0) {
        return 1;
    }
    if (flag1 == 0xFF && flag0 == 0) {
        return 0;
    }
    return flag1 > flag0 ? 1 : 0;
}

ParseResult parse(std::span<const std::uint8_t> block, Format format) {
    ParseResult r;
    const std::size_t from = data_offset(format);
    if (block.size() < from + 1) {
        r.error = ParseError::too_small;
        return r;
    }
    r.stored_crc = le::get32(block, 0);
    r.computed_crc = data_crc(block, format);
    if (format == Format::redundant) {
        r.flag = block[kFlagOffset];
    }
    if (r.stored_crc != r.computed_crc) {
        r.error = ParseError::bad_crc;
        return r;
    }
    std::size_t p = from;
    while (p < block.size() && block[p] != 0) {
        const auto *start = block.data() + p;
        const auto *nul =
            static_cast<const std::uint8_t *>(std::memchr(start, 0, block.size() - p));
        if (nul == nullptr) {
            r.error = ParseError::malformed;
            r.error_offset = p;
            r.env.entries.clear();
            return r;
        }
        std::string_view text(reinterpret_cast<const char *>(start),
                              static_cast<std::size_t>(nul - start));
        std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            r.error = ParseError::malformed;
            r.error_offset = p;
            r.env.entries.clear();
            return r;
        }
        r.env.entries.push_back(
            {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
        p += text.size() + 1;
    }
    if (p >= block.size()) {
        // The last entry used the block up to its end: there is no end mark.
        r.error = ParseError::malformed;
        r.error_offset = p;
        r.env.entries.clear();
    }
    return r;
}

std::size_t data_bytes(const Environment &env) {
    std::size_t n = 1;  // the end mark
    for (const Entry &e : env.entries) {
        n += e.name.size() + 1 + e.value.size() + 1;
    }
    return n;
}

bool serialize(const Environment &env, std::size_t block_size, std::vector<std::uint8_t> &block,
               Format format, std::uint8_t flag) {
    const std::size_t from = data_offset(format);
    block.assign(block_size, 0);
    if (block_size < from || data_bytes(env) > block_size - from) {
        block.clear();
        return false;
    }
    if (format == Format::redundant) {
        block[kFlagOffset] = flag;
    }
    std::size_t p = from;
    for (const Entry &e : env.entries) {
        std::memcpy(block.data() + p, e.name.data(), e.name.size());
        p += e.name.size();
        block[p++] = '=';
        std::memcpy(block.data() + p, e.value.data(), e.value.size());
        p += e.value.size();
        block[p++] = 0;
    }
    // The end mark and the rest of the block are already 0.
    le::put32(block, 0, data_crc(block, format));
    return true;
}

namespace {

// The byte-order mark in UTF-8, which an editor may put at a script's start.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A control byte (NUL to 0x1f, and DEL).
bool is_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
}

// What the dump cannot show in one "name value" line.
bool breaks_dump_name(std::string_view name) {
    return name.empty() || name.find_first_of("= \t\r\n") != std::string_view::npos;
}
bool breaks_dump_value(std::string_view value) {
    return value.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

std::string_view check_name(std::string_view name) {
    if (name.empty()) {
        return "the name is empty";
    }
    if (name.starts_with(kByteOrderMark)) {
        return "the name starts with a byte-order mark (EF BB BF); save the text without it";
    }
    if (name.find_first_of("= \t\r\n") != std::string_view::npos) {
        return "a name may not hold '=', blanks, tabs or line breaks";
    }
    if (std::any_of(name.begin(), name.end(), is_control)) {
        return "a name may not hold NUL or other control bytes";
    }
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 0x7e; })) {
        return "a name is printable ASCII: no bytes above 0x7e";
    }
    return {};
}

std::string_view check_value(std::string_view value) {
    if (breaks_dump_value(value)) {
        return "a value may not hold line breaks";
    }
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c != '\t' && is_control(c); })) {
        return "a value may not hold NUL or other control bytes (a tab aside)";
    }
    if (value.find(kByteOrderMark) != std::string_view::npos) {
        return "a value may not hold a byte-order mark (EF BB BF)";
    }
    return {};
}

std::string print_text(const Environment &env) {
    std::string out;
    for (const Entry &e : env.entries) {
        out += e.name;
        out += '=';
        out += e.value;
        out += '\n';
    }
    return out;
}

std::string dump_text(const Environment &env) {
    std::string out;
    for (const Entry &e : env.entries) {
        out += e.name;
        out += ' ';
        out += e.value;
        out += '\n';
    }
    return out;
}

const Entry *undumpable(const Environment &env) {
    for (const Entry &e : env.entries) {
        if (breaks_dump_name(e.name) || breaks_dump_value(e.value)) {
            return &e;
        }
    }
    return nullptr;
}

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", b);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string describe(const ParseResult &r, const std::string &path) {
    char buf[160];
    switch (r.error) {
        case ParseError::none:
            return {};
        case ParseError::too_small:
            return path + ": too small for a boot environment block";
        case ParseError::bad_crc:
            std::snprintf(buf, sizeof buf,
                          ": bad CRC (stored 0x%08x, computed 0x%08x); not a valid "
                          "boot environment block",
                          r.stored_crc, r.computed_crc);
            return path + buf;
        case ParseError::malformed:
            std::snprintf(buf, sizeof buf,
                          ": malformed entry at offset %zu (no '=', empty name or "
                          "no end mark)",
                          r.error_offset);
            return path + buf;
    }
    return path + ": unreadable boot environment block";
}

}  // namespace envtool
