// Device layer: glyph lookup and single-line text drawing. Glyph pixels go
// through lcd_draw_point one by one; clear glyph bits are not drawn, so the
// caller fills the box first.
#include "device/font.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "device/lcd.h"
#include "support/le.h"

namespace {

constexpr int kHeaderFirstCode = 6;    // big-endian word: code of the first record
constexpr int kHeaderRecordSize = 10;  // big-endian word: bytes per record
constexpr int kHeaderDataStart = 12;   // big-endian word: offset of the first record
constexpr int kGlyphBitmapLimit = 72;  // length limit given to test_bit for a bitmap
constexpr int kNulGlyphCode = 0;

// A header word as the device reads it: two bytes in host (little-endian)
// order, turned around because the table stores them big-endian.
std::uint16_t header_word(int offset) {
    return NTOHS(le::get16(std::span<const std::uint8_t>(ascii_12_Arial, FONT_TABLE_SIZE),
                           static_cast<std::size_t>(offset)));
}

int glyph_width(unsigned char ch) {
    return font_get_data(ch, FONT_HEIGHT)[0];
}

}  // namespace

extern "C" {

std::uint16_t NTOHS(std::uint16_t value) {
    return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

const unsigned char *font_get_data(int code, int /*size*/) {
    if (code < 0 || code > FONT_LAST_CODE) {
        code = ' ';
    }
    int first = header_word(kHeaderFirstCode);
    int record = header_word(kHeaderRecordSize);
    int start = header_word(kHeaderDataStart);
    return ascii_12_Arial + start + (code - first) * record;
}

void lcd_draw_text(const text_state *state, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, const char *text, std::uint8_t font_size,
                   std::uint16_t colour) {
    if (state == nullptr || text == nullptr) {
        return;
    }
    const auto *chars = reinterpret_cast<const unsigned char *>(text);
    std::size_t len = std::strlen(text);

    int total = 0;
    for (std::size_t i = 0; i < len; ++i) {
        total += glyph_width(chars[i]);
    }
    int d = 1;
    if (state->align == TEXT_ALIGN_CENTER && width > total) {
        d = (width - total) / 2;
    } else if (state->align == TEXT_ALIGN_RIGHT && width > total) {
        d = width - total;
    }
    std::uint16_t ink = colour & 1;

    int pen = 0;
    int cursor_x = 0;
    int cursor_w = 0;
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char *glyph = font_get_data(chars[i], font_size);
        int gw = glyph[0];
        int gh = glyph[1];
        const char *bitmap = reinterpret_cast<const char *>(glyph + 2);
        for (int r = 0; r < gh; ++r) {
            for (int c = 0; c < gw; ++c) {
                if (test_bit(r * gw + c, bitmap, kGlyphBitmapLimit) == 0) {
                    continue;
                }
                int px = x + d + c + pen + 1;
                // One column past the box (x + width) is still drawn.
                if (px <= x + width) {
                    lcd_draw_point(static_cast<std::uint16_t>(px),
                                   static_cast<std::uint16_t>(y + r), ink);
                }
            }
            if (r > height) {
                break;
            }
        }
        pen += gw;
        if (i + 1 == state->cursor) {
            cursor_x = pen;
            cursor_w = gw;
        }
    }

    if (state->cursor != TEXT_NO_CURSOR && state->cursor_visible != 0) {
        auto cx = static_cast<std::uint16_t>(x + d + cursor_x + 1);
        lcd_draw_line(cx, y, cx, static_cast<std::uint16_t>(y + height - 1), ink);
    }
    if (state->highlight_last != 0 && cursor_w > 0) {
        for (int col = x + d + cursor_x - cursor_w + 1; col <= x + d + cursor_x; ++col) {
            for (int row = y + 1; row <= y + font_size - 2; ++row) {
                auto px = static_cast<std::uint16_t>(col);
                auto py = static_cast<std::uint16_t>(row);
                lcd_draw_point(px, py, lcd_get_point_color(px, py) != 0 ? 0 : 1);
            }
        }
    }
}

void lcd_show_text(text_state *state, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, const char *text, std::uint8_t font_size,
                   std::uint16_t colour) {
    if (state == nullptr || text == nullptr) {
        return;
    }
    std::size_t len = std::strlen(text);
    int k = state->cursor;
    // The walk reads the text from the cursor on, so a cursor past the end of
    // the text (which the controls never set) does not scroll.
    if (k != TEXT_NO_CURSOR && static_cast<std::size_t>(k) <= len) {
        const auto *chars = reinterpret_cast<const unsigned char *>(text);
        int sum = 0;
        for (int i = k; i >= 0; --i) {
            // At the cursor's own index this is the character after the
            // cursor, or the NUL at the end, which counts as code 0's cell.
            sum += i < static_cast<int>(len) ? glyph_width(chars[i])
                                             : font_get_data(kNulGlyphCode, font_size)[0];
            if (sum >= width) {
                // Never drop the cursor's own cell: at most k characters go,
                // so the text is not advanced past its end and the cursor
                // index never wraps below 0.
                int drop = std::min(i + 1, k);
                text += drop;
                state->cursor = static_cast<std::uint8_t>(k - drop);
                break;
            }
        }
    }
    lcd_draw_text(state, x, y, width, height, text, font_size, colour);
}

}  // extern "C"
