// Host tool library: glyph matching over captured frames.
#include "screentext/screentext.h"

#include <optional>

#include "device/font.h"

namespace screentext {
namespace {

constexpr int kRows = 12;  // glyph and text band height

// One glyph as its column masks (bit r = row r inked).
struct Glyph {
    char ch;
    std::vector<std::uint16_t> columns;
};

std::uint16_t be16(int off) {
    return static_cast<std::uint16_t>((ascii_12_Arial[off] << 8) | ascii_12_Arial[off + 1]);
}

Glyph load_glyph(int code) {
    const int first = be16(6);
    const int size = be16(10);
    const int start = be16(12);
    const unsigned char *rec = ascii_12_Arial + start + (code - first) * size;
    const int w = rec[0];
    const int h = rec[1] < kRows ? rec[1] : kRows;
    Glyph g{static_cast<char>(code), std::vector<std::uint16_t>(static_cast<std::size_t>(w), 0)};
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const int n = r * w + c;
            if (n / 8 < FONT_RECORD_SIZE - 2 && ((rec[2 + n / 8] >> (n % 8)) & 1) != 0) {
                g.columns[static_cast<std::size_t>(c)] |= static_cast<std::uint16_t>(1u << r);
            }
        }
    }
    return g;
}

// The printable glyphs in the order ties are broken: letters first, then
// digits, then punctuation, the space last.
const std::vector<Glyph> &glyphs() {
    static const std::vector<Glyph> table = [] {
        std::vector<Glyph> t;
        auto add = [&t](int from, int to) {
            for (int c = from; c <= to; ++c) {
                t.push_back(load_glyph(c));
            }
        };
        add('a', 'z');
        add('A', 'Z');
        add('0', '9');
        add(33, 47);
        add(58, 64);
        add(91, 96);
        add(123, 126);
        add(' ', ' ');
        return t;
    }();
    return table;
}

bool blank(const Glyph &g) {
    for (auto m : g.columns) {
        if (m != 0) {
            return false;
        }
    }
    return true;
}

// Reads the columns [from, to) of a band as ink masks.
std::vector<std::uint16_t> ink_columns(std::span<const std::uint8_t> frame, int x0, int y,
                                       int width, int ink) {
    std::vector<std::uint16_t> cols(static_cast<std::size_t>(width), 0);
    for (int c = 0; c < width; ++c) {
        for (int r = 0; r < kRows; ++r) {
            if (pixel(frame, x0 + c, y + r) == ink) {
                cols[static_cast<std::size_t>(c)] |= static_cast<std::uint16_t>(1u << r);
            }
        }
    }
    return cols;
}

bool glyph_fits(const Glyph &g, const std::vector<std::uint16_t> &cols, int pos) {
    for (std::size_t c = 0; c < g.columns.size(); ++c) {
        const int at = pos + static_cast<int>(c);
        const std::uint16_t have =
            at < static_cast<int>(cols.size()) ? cols[static_cast<std::size_t>(at)] : 0;
        if (have != g.columns[c]) {
            return false;
        }
    }
    return true;
}

// A sequence of glyph cells starting at column start that reproduces every
// inked column up to last exactly; nullopt when there is none.
std::optional<std::string> parse_from(const std::vector<std::uint16_t> &cols, int start, int last) {
    const int limit = static_cast<int>(cols.size()) + 16;
    std::vector<int> prev(static_cast<std::size_t>(limit + 1), -2);
    std::vector<char> via(static_cast<std::size_t>(limit + 1), 0);
    prev[static_cast<std::size_t>(start)] = -1;
    for (int p = start; p <= last; ++p) {
        if (prev[static_cast<std::size_t>(p)] == -2) {
            continue;
        }
        for (const Glyph &g : glyphs()) {
            const int next = p + static_cast<int>(g.columns.size());
            if (next > limit || prev[static_cast<std::size_t>(next)] != -2) {
                continue;
            }
            // A space may stand only between inked cells, never at the end.
            if (blank(g) && next > last) {
                continue;
            }
            if (glyph_fits(g, cols, p)) {
                prev[static_cast<std::size_t>(next)] = p;
                via[static_cast<std::size_t>(next)] = g.ch;
            }
        }
    }
    for (int end = last + 1; end <= limit; ++end) {
        if (prev[static_cast<std::size_t>(end)] == -2) {
            continue;
        }
        std::string text;
        for (int at = end; at != start; at = prev[static_cast<std::size_t>(at)]) {
            text.insert(text.begin(), via[static_cast<std::size_t>(at)]);
        }
        return text;
    }
    return std::nullopt;
}

std::string read_band(std::span<const std::uint8_t> frame, int x, int y, int width, int ink) {
    const auto cols = ink_columns(frame, x, y, width, ink);
    int first = -1;
    int last = -1;
    for (int c = 0; c < width; ++c) {
        if (cols[static_cast<std::size_t>(c)] != 0) {
            if (first < 0) {
                first = c;
            }
            last = c;
        }
    }
    if (first < 0) {
        return "";
    }
    // The first inked column lies in the first cell, at most 8 columns in.
    for (int back = 0; back <= 8 && first - back >= 0; ++back) {
        if (auto text = parse_from(cols, first - back, last)) {
            return *text;
        }
    }
    // No exact reading: read as far as the glyphs go from the left.
    std::string partial;
    for (int end = last; end > first; --end) {
        for (int back = 0; back <= 8 && first - back >= 0; ++back) {
            std::vector<std::uint16_t> cut(cols.begin(), cols.begin() + end + 1);
            while (!cut.empty() && cut.back() == 0) {
                cut.pop_back();
            }
            if (cut.empty()) {
                break;
            }
            if (auto text = parse_from(cut, first - back, static_cast<int>(cut.size()) - 1)) {
                return *text + "?";
            }
        }
    }
    return "?";
}

int count_set(std::span<const std::uint8_t> frame, int x, int y, int w, int h) {
    int n = 0;
    for (int r = y; r < y + h; ++r) {
        for (int c = x; c < x + w; ++c) {
            n += pixel(frame, c, r);
        }
    }
    return n;
}

bool all_equal(std::span<const std::uint8_t> frame, int x1, int x2, int y, int value) {
    for (int c = x1; c <= x2; ++c) {
        if (pixel(frame, c, y) != value) {
            return false;
        }
    }
    return true;
}

bool reversed_box(std::span<const std::uint8_t> frame, int x, int y, int w, int h) {
    return count_set(frame, x, y, w, h) * 3 > w * h * 2;
}

constexpr int kButtonX[4] = {0, 33, 66, 99};
constexpr int kButtonWidth = 32;
constexpr int kButtonY = 52;

}  // namespace

const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::Blank:
            return "blank";
        case Kind::UpdateInfo:
            return "update_info";
        case Kind::Notice:
            return "notice";
        case Kind::Upgrading:
            return "upgrading";
        case Kind::Unknown:
            break;
    }
    return "unknown";
}

int pixel(std::span<const std::uint8_t> frame, int x, int y) {
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) {
        return 0;
    }
    const std::size_t i = static_cast<std::size_t>(x + kWidth * y);
    if (i / 8 >= frame.size()) {
        return 0;
    }
    return (frame[i / 8] >> (i % 8)) & 1;
}

std::string read_box(std::span<const std::uint8_t> frame, int x, int y, int width) {
    const int ink = reversed_box(frame, x, y, width, kRows) ? 0 : 1;
    return read_band(frame, x, y, width, ink);
}

Screen decode(std::span<const std::uint8_t> frame) {
    Screen s;
    if (frame.size() != kFrameBytes) {
        return s;
    }
    const int total = count_set(frame, 0, 0, kWidth, kHeight);
    if (total == 0) {
        s.kind = Kind::Blank;
        return s;
    }
    // Upgrading: the set outer bar with the clear field inside it.
    if (all_equal(frame, 15, 116, 48, 1) && all_equal(frame, 16, 115, 49, 0) &&
        all_equal(frame, 16, 115, 58, 0) && pixel(frame, 16, 54) == 0) {
        s.kind = Kind::Upgrading;
        int fill = 0;
        while (fill < 98 && pixel(frame, 17 + fill, 54) == 1) {
            ++fill;
        }
        s.bar_width = fill;
        s.progress = (fill * 100 + 97) / 98;
        return s;
    }
    // Notice: one line on a clear screen.
    if (count_set(frame, 0, 26, kWidth, kRows) == total) {
        s.kind = Kind::Notice;
        s.lines.push_back(read_band(frame, 0, 26, kWidth, 1));
        return s;
    }
    // Update information: the reversed title bar.
    if (reversed_box(frame, 0, 0, kWidth, kRows)) {
        s.kind = Kind::UpdateInfo;
        s.lines.push_back(read_band(frame, 0, 0, kWidth, 0));
        for (int y : {12, 24, 36}) {
            s.lines.push_back(read_band(frame, 0, y, kWidth, 1));
        }
        int line4_width = kWidth;
        for (int b = 3; b >= 0; --b) {
            if (reversed_box(frame, kButtonX[b], kButtonY, kButtonWidth, kRows)) {
                s.buttons[static_cast<std::size_t>(b)] =
                    read_band(frame, kButtonX[b], kButtonY, kButtonWidth, 0);
                line4_width = kButtonX[b];
            }
        }
        // The bottom line's own text (the countdown's seconds), then the
        // captions, two spaces apart from it so that neither reads as part of
        // the other; the captions stay in buttons too.
        std::string bottom = read_band(frame, 0, 48, line4_width, 1);
        bool caption = false;
        for (const std::string &label : s.buttons) {
            if (!label.empty()) {
                bottom += bottom.empty() ? label : (caption ? " " : "  ") + label;
                caption = true;
            }
        }
        s.lines.push_back(bottom);
        return s;
    }
    for (int y : {0, 12, 24, 36, 48}) {
        s.lines.push_back(read_box(frame, 0, y, kWidth));
    }
    return s;
}

}  // namespace screentext
