// The boot environment's configuration, its format read off a block, and its
// copies read out of their devices.
#include "envlayout.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>

#include "blockio.h"

namespace envtool {

namespace {

// Largest number a size or an offset may be.
constexpr std::uint64_t kMaxNumber = std::uint64_t{1} << 40;

// A whole number in base 10, 16 ("0x" taken off before) or 8, the whole of
// text.
bool number_in(std::string_view text, int base, std::uint64_t &n) {
    if (text.empty()) {
        return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
    return ec == std::errc() && ptr == text.data() + text.size() && n <= kMaxNumber;
}

bool has_hex_prefix(std::string_view text) {
    return text.starts_with("0x") || text.starts_with("0X");
}

// envtool's SIZE: decimal, or hexadecimal after 0x.
bool decimal_or_hex(std::string_view text, std::uint64_t &n) {
    return has_hex_prefix(text) ? number_in(text.substr(2), 16, n) : number_in(text, 10, n);
}

// The boot loader's OFFSET, read as C reads a number: 0x hex, a leading 0
// octal, else decimal.
bool c_number(std::string_view text, std::uint64_t &n) {
    if (has_hex_prefix(text)) {
        return number_in(text.substr(2), 16, n);
    }
    if (text.size() > 1 && text.front() == '0') {
        return number_in(text.substr(1), 8, n);
    }
    return number_in(text, 10, n);
}

// The boot loader's sizes: hexadecimal, with or without 0x.
bool hex_number(std::string_view text, std::uint64_t &n) {
    return number_in(has_hex_prefix(text) ? text.substr(2) : text, 16, n);
}

std::string hex(std::uint64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return buf;
}

// One device line.
struct Line {
    int number = 0;
    bool uboot_form = false;
    Place place;
    std::uint64_t size = 0;  // 0: not given (envtool's form)
    std::uint64_t sector_size = 0;
    std::uint64_t sectors = 0;
};

// The words of a line up to a comment.
std::vector<std::string> words_of(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        if (w.front() == '#') {
            break;
        }
        words.push_back(std::move(w));
    }
    return words;
}

bool parse_line(const std::vector<std::string> &w, Line &line, std::string &why) {
    if (w.size() > 5) {
        why =
            "expected \"DEVICE OFFSET ENVSIZE [SECTORSIZE [NSECTORS]]\" (the boot loader's "
            "form) or \"DEVICE [SIZE]\"; this line has " +
            std::to_string(w.size()) + " fields";
        return false;
    }
    line.place.device = w[0];
    if (w.size() <= 2) {
        if (w.size() == 2 && (!decimal_or_hex(w[1], line.size) || line.size == 0)) {
            why = "SIZE '" + w[1] + "' of \"DEVICE [SIZE]\": give a number of bytes, decimal or " +
                  "0x hex";
            return false;
        }
        return true;
    }
    line.uboot_form = true;
    if (!c_number(w[1], line.place.offset)) {
        why = "OFFSET '" + w[1] + "': give a byte offset (0x hex, or decimal)";
        return false;
    }
    if (!hex_number(w[2], line.size) || line.size == 0) {
        why = "ENVSIZE '" + w[2] + "': give a size in hexadecimal (the boot loader reads it so, " +
              "with or without 0x)";
        return false;
    }
    if (w.size() > 3 && !hex_number(w[3], line.sector_size)) {
        why = "SECTORSIZE '" + w[3] + "': give a size in hexadecimal";
        return false;
    }
    if (w.size() > 4 && !hex_number(w[4], line.sectors)) {
        why = "NSECTORS '" + w[4] + "': give a number in hexadecimal";
        return false;
    }
    return true;
}

// The layout that the device lines give; false with why and the line.
bool layout_of(const std::vector<Line> &lines, Layout &layout, std::string &why, int &at) {
    layout = Layout{};
    if (lines.empty()) {
        return true;
    }
    layout.format = lines.size() == 2 ? Format::redundant : Format::single;
    const std::size_t least = data_offset(layout.format) + 1;
    const Line &first = lines[0];
    for (const Line &l : lines) {
        at = l.number;
        if (l.uboot_form != first.uboot_form) {
            why = "both lines must have the same form (line " + std::to_string(first.number) +
                  " has " + (first.uboot_form ? "DEVICE OFFSET ENVSIZE" : "DEVICE [SIZE]") + ")";
            return false;
        }
        if (l.size != 0 && (l.size < least || l.size > kMaxInput)) {
            why = "the size " + std::to_string(l.size) + " is not from " + std::to_string(least) +
                  " to " + std::to_string(kMaxInput) + " bytes";
            return false;
        }
        if (layout.format == Format::redundant && l.size == 0) {
            why = "a redundant environment (two lines) needs the size of a copy: \"DEVICE SIZE\"";
            return false;
        }
        if (l.size != first.size) {
            why = "both copies must have the same size (line " + std::to_string(first.number) +
                  " gives " + std::to_string(first.size) + " bytes, this one " +
                  std::to_string(l.size) + ")";
            return false;
        }
        Place place = l.place;
        if (!l.uboot_form && &l != &first && place.device == first.place.device) {
            place.offset = first.size;  // the second copy follows the first
        }
        layout.copies.push_back(place);
    }
    layout.size = static_cast<std::size_t>(first.size);
    layout.sector_size = first.sector_size;
    layout.sectors = first.sectors;
    if (layout.copies.size() == 2 && layout.copies[0].device == layout.copies[1].device) {
        const std::uint64_t a = layout.copies[0].offset;
        const std::uint64_t b = layout.copies[1].offset;
        if ((a > b ? a - b : b - a) < layout.size) {
            why = "the two copies overlap (at " + hex(a) + " and " + hex(b) + ", " +
                  std::to_string(layout.size) + " bytes each)";
            return false;
        }
    }
    return true;
}

// The copy at place, of size bytes.
CopyRead read_copy(const Images &images, const Place &place, std::size_t size, Format format) {
    CopyRead c;
    const auto it = images.find(place.device);
    if (it == images.end() || place.offset > it->second.size() ||
        it->second.size() - place.offset < size) {
        c.parsed.error = ParseError::too_small;
        return c;
    }
    c.present = true;
    c.parsed = parse(std::span(it->second).subspan(place.offset, size), format);
    return c;
}

bool any_valid(const Images &images, const Layout &layout) {
    return read_copies(images, layout).current >= 0;
}

Layout one_block(Format format, std::size_t size, const std::string &device,
                 std::uint64_t offset = 0) {
    Layout l;
    l.format = format;
    l.size = size;
    l.copies.push_back({device, offset});
    if (format == Format::redundant) {
        l.copies.push_back({device, offset + size});
    }
    return l;
}

}  // namespace

bool parse_config(std::string_view text, const std::string &path, Config &config,
                  std::string &err) {
    config = Config{};
    config.path = path;
    std::istringstream in{std::string(text)};
    std::vector<Line> lines;
    std::string raw;
    for (int number = 1; std::getline(in, raw) && lines.size() < 2; ++number) {
        const std::vector<std::string> w = words_of(raw);
        if (w.empty()) {
            continue;
        }
        Line line;
        line.number = number;
        std::string why;
        if (!parse_line(w, line, why)) {
            err = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        lines.push_back(line);
    }
    std::string why;
    int at = 0;
    if (!layout_of(lines, config.layout, why, at)) {
        err = path + ":" + std::to_string(at) + ": " + why;
        return false;
    }
    config.uboot_form = !lines.empty() && lines[0].uboot_form;
    return true;
}

Reading read_copies(const Images &images, const Layout &layout) {
    Reading r;
    for (const Place &place : layout.copies) {
        r.copies.push_back(read_copy(images, place, layout.size, layout.format));
    }
    if (layout.format == Format::single) {
        r.current = !r.copies.empty() && r.copies[0].valid() ? 0 : -1;
    } else if (r.copies.size() == 2) {
        r.current = current_copy(r.copies[0].valid(), r.copies[0].parsed.flag, r.copies[1].valid(),
                                 r.copies[1].parsed.flag);
    }
    return r;
}

Layout resolve_size(const Layout &layout, std::span<const std::uint8_t> input) {
    Layout l = layout;
    if (l.size != 0 || l.copies.empty()) {
        return l;
    }
    const std::uint64_t offset = l.copies[0].offset;
    const std::size_t room = offset < input.size() ? input.size() - offset : 0;
    l.size = room;
    if (room > kBootEnvSize && parse(input.subspan(offset, room)).error == ParseError::bad_crc &&
        parse(input.subspan(offset, kBootEnvSize)).error == ParseError::none) {
        l.size = kBootEnvSize;
    }
    return l;
}

Layout detect(std::span<const std::uint8_t> input, const std::string &device) {
    const Images images{{device, std::vector<std::uint8_t>(input.begin(), input.end())}};
    const std::size_t n = input.size();
    std::vector<Layout> candidates;
    candidates.push_back(one_block(Format::single, n, device));
    if (n % 2 == 0) {
        candidates.push_back(one_block(Format::redundant, n / 2, device));
    }
    if (n > kBootEnvSize) {
        candidates.push_back(one_block(Format::single, kBootEnvSize, device));
    }
    if (n > 2 * kBootEnvSize) {
        candidates.push_back(one_block(Format::redundant, kBootEnvSize, device));
    }
    candidates.push_back(one_block(Format::redundant, n, device));
    for (const Layout &l : candidates) {
        if (l.size >= data_offset(l.format) + 1 && any_valid(images, l)) {
            return l;
        }
    }
    return one_block(Format::single, std::min(n, kBootEnvSize), device);
}

std::optional<Layout> other_format(const Images &images, const Layout &layout) {
    if (layout.copies.empty() || layout.size == 0) {
        return std::nullopt;
    }
    const Place &first = layout.copies[0];
    std::vector<Layout> candidates;
    if (layout.format == Format::single) {
        // A redundant pair in the configured block, or a lone copy there.
        if (layout.size % 2 == 0) {
            candidates.push_back(
                one_block(Format::redundant, layout.size / 2, first.device, first.offset));
        }
        candidates.push_back(one_block(Format::redundant, layout.size, first.device, first.offset));
    } else {
        // A single block at a copy's place, or over both when they follow
        // each other.
        for (const Place &p : layout.copies) {
            candidates.push_back(one_block(Format::single, layout.size, p.device, p.offset));
        }
        const Place &second = layout.copies[1];
        if (second.device == first.device && second.offset == first.offset + layout.size) {
            candidates.push_back(
                one_block(Format::single, 2 * layout.size, first.device, first.offset));
        }
    }
    for (const Layout &l : candidates) {
        if (l.size >= data_offset(l.format) + 1 && any_valid(images, l)) {
            return l;
        }
    }
    return std::nullopt;
}

std::string describe_layout(const Layout &layout) {
    std::string text = std::string("the ") + format_name(layout.format) + " format (";
    if (layout.format == Format::single) {
        text += std::to_string(layout.size) + " bytes";
        if (!layout.copies.empty()) {
            text += " at " + hex(layout.copies[0].offset);
        }
    } else {
        text += "two copies of " + std::to_string(layout.size) + " bytes";
        if (layout.copies.size() == 2) {
            text += " at " + hex(layout.copies[0].offset);
            if (layout.copies[1].device != layout.copies[0].device) {
                text += " of " + layout.copies[0].device;
            }
            text += " and " + hex(layout.copies[1].offset);
            if (layout.copies[1].device != layout.copies[0].device) {
                text += " of " + layout.copies[1].device;
            }
        }
    }
    return text + ")";
}

}  // namespace envtool
