// Device layer: glyph lookup and single-line text drawing. Glyph pixels go
// through lcd_draw_point one by one; clear glyph bits are not drawn, so the
// caller fills the box first.
#include "device/font.h"

#include <algorithm>
#include <cstdint>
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

// The fast path for one glyph row: the row's pixels (px0 .. px0 + gw - 1, row
// py) lie next to each other in the canvas's bit order, so the set bits of the
// row are put in with a mask per canvas byte; columns past the box's limit
// (last_px) are left out, as the single-pixel path leaves them. Returns false,
// having drawn nothing, when the row needs that path's rules: a coordinate
// that wraps at 16 bits, bits past the canvas or past the bitmap's length
// limit, or a glyph wider than 16.
bool glyph_row_fast(const char *bitmap, int first_bit, int gw, int px0, int last_px, int py,
                    std::uint16_t ink) {
    if (gw <= 0 || gw > 16 || px0 < 0) {
        return false;
    }
    if (px0 > last_px) {
        return true;  // the whole row lies past the box: nothing is drawn
    }
    gw = std::min(gw, last_px - px0 + 1);
    const int last_col = px0 + gw - 1;
    if (last_col > UINT16_MAX || py < 0 || py > UINT16_MAX ||
        first_bit + gw > kGlyphBitmapLimit * 8) {
        return false;
    }
    const std::int64_t index = px0 + static_cast<std::int64_t>(LCD_WIDTH) * py;
    if (index + gw > static_cast<std::int64_t>(LCD_BUFFER_SIZE) * 8) {
        return false;
    }
    // The row's bits from the bitmap, least significant first.
    std::uint32_t bits = 0;
    const int first_byte = first_bit / 8;
    const int last_byte = (first_bit + gw - 1) / 8;
    for (int b = first_byte; b <= last_byte; ++b) {
        bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bitmap[b]))
                << (8 * (b - first_byte));
    }
    bits = (bits >> (first_bit % 8)) & ((1u << gw) - 1);
    if (bits == 0) {
        return true;
    }
    const std::uint32_t mask = bits << (index % 8);
    auto *canvas = reinterpret_cast<unsigned char *>(g_lcdbuffer) + index / 8;
    for (int k = 0; k < 3; ++k) {
        const auto m = static_cast<unsigned char>(mask >> (8 * k));
        if (m != 0) {
            canvas[k] = static_cast<unsigned char>(ink != 0 ? canvas[k] | m : canvas[k] & ~m);
        }
    }
    return true;
}

}  // namespace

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
            if (g_lcd_fast_path != 0 &&
                glyph_row_fast(bitmap, r * gw, gw, x + d + pen + 1, x + width, y + r, ink)) {
                if (r > height) {
                    break;
                }
                continue;
            }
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
