// Device layer: the LCD canvas. Every primitive is built from single-pixel
// operations; the only bound is the byte index against the buffer length, so
// an x past the last column lands in the following row.
#include "device/lcd.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "device/display.h"
#include "device/lcd_132x64_1Bit_HBYTE.h"
#include "support/bytes_equal.h"
#include "support/rl_log.h"

char g_lcdbuffer[LCD_BUFFER_SIZE] = {};
void *g_framebuffer = nullptr;
std::uint16_t g_refresh_x1 = 0;
std::uint16_t g_refresh_y1 = 0;
std::uint16_t g_refresh_x2 = LCD_WIDTH - 1;
std::uint16_t g_refresh_y2 = LCD_HEIGHT - 1;
int g_lcd_fast_path = 0;

namespace {

// Bit index of pixel (x, y) in a 132-pixel-wide buffer. Worked in 64 bits so
// that no int argument can overflow; a negative index lies outside the buffer
// just as one past its end does.
std::int64_t pixel_index(int x, int y) {
    return static_cast<std::int64_t>(x) + static_cast<std::int64_t>(LCD_WIDTH) * y;
}

// Byte index of a bit index, truncating toward zero as the addressing rule says.
std::int64_t byte_of(std::int64_t index) {
    return index / 8;
}

bool inside(std::int64_t index, int len) {
    return index >= 0 && byte_of(index) < len;
}

constexpr std::int64_t kCanvasBits = static_cast<std::int64_t>(LCD_BUFFER_SIZE) * 8;

// Sets or clears the canvas bits first..last (inclusive), a byte at a time
// where whole bytes are covered. Bits past the canvas are left alone, as the
// single-pixel path leaves them.
void put_bit_range(std::int64_t first, std::int64_t last, bool set) {
    last = std::min(last, kCanvasBits - 1);
    if (first > last) {
        return;
    }
    auto *buf = reinterpret_cast<unsigned char *>(g_lcdbuffer);
    // Bits lo..hi (0 to 7) of one byte at once.
    auto put = [set](unsigned char &byte, int lo, int hi) {
        const auto mask = static_cast<unsigned char>((0xFFu << lo) & (0xFFu >> (7 - hi)));
        byte = static_cast<unsigned char>(set ? byte | mask : byte & ~mask);
    };
    const std::int64_t first_byte = first / 8;
    const std::int64_t last_byte = last / 8;
    const int lo = static_cast<int>(first % 8);
    const int hi = static_cast<int>(last % 8);
    if (first_byte == last_byte) {
        put(buf[first_byte], lo, hi);
        return;
    }
    put(buf[first_byte], lo, 7);
    std::memset(buf + first_byte + 1, set ? 0xFF : 0x00,
                static_cast<std::size_t>(last_byte - first_byte - 1));
    put(buf[last_byte], 0, hi);
}

// The fast fill: each row of the box is one run of bits, since a row of the
// canvas follows the previous one without a gap. Only boxes whose
// coordinates stay within 16 bits take it; the others wrap per coordinate.
bool fill_fast(int x, int y, int last_col, int last_row, bool set) {
    if (last_col > UINT16_MAX || last_row > UINT16_MAX) {
        return false;
    }
    // A box as wide as the canvas is one run from its first row to its last.
    if (x == 0 && last_col == LCD_WIDTH - 1) {
        const std::int64_t first = static_cast<std::int64_t>(LCD_WIDTH) * y;
        if (first < kCanvasBits) {
            put_bit_range(first, static_cast<std::int64_t>(LCD_WIDTH) * last_row + last_col, set);
        }
        return true;
    }
    for (int row = y; row <= last_row; ++row) {
        std::int64_t base = static_cast<std::int64_t>(LCD_WIDTH) * row;
        if (base + x >= kCanvasBits) {
            break;
        }
        put_bit_range(base + x, base + last_col, set);
    }
    return true;
}

// The fast copy of a full-width picture at the origin: its bit order is the
// canvas's own, so whole bytes are copied and the rest goes bit by bit.
bool icon_fast(int x, int y, int w, int h, const char *data, int len) {
    if (x != 0 || y != 0 || w != LCD_WIDTH || h > LCD_HEIGHT || data == nullptr) {
        return false;
    }
    int bits = w * h;
    int whole = std::min(bits / 8, std::max(len, 0));
    std::memcpy(g_lcdbuffer, data, static_cast<std::size_t>(whole));
    for (int i = whole * 8; i < bits; ++i) {
        put_bit_range(i, i, test_bit(i, data, len) == 1);
    }
    return true;
}

}  // namespace

int test_bit(int index, const char *data, int len) {
    if (data == nullptr || !inside(index, len)) {
        return 0;
    }
    return (static_cast<unsigned char>(data[index / 8]) >> (index % 8)) & 1;
}

void SetBitHByte(int x, int y, char *buf, int len) {
    std::int64_t index = pixel_index(x, y);
    if (buf == nullptr || !inside(index, len)) {
        return;
    }
    buf[index / 8] = static_cast<char>(buf[index / 8] | (1 << (index % 8)));
}

void ClearBitHByte(int x, int y, char *buf, int len) {
    std::int64_t index = pixel_index(x, y);
    if (buf == nullptr || !inside(index, len)) {
        return;
    }
    buf[index / 8] = static_cast<char>(buf[index / 8] & ~(1 << (index % 8)));
}

int GetBitHByte(int x, int y, const char *data, int size) {
    if (data == nullptr) {
        return 0;
    }
    std::int64_t index = pixel_index(x, y);
    if (!inside(index, size)) {
        rl_log_err("%s failed: byte_offset = %d, size = %d", "GetBitHByte",
                   static_cast<int>(byte_of(index)), size);
        return 0;
    }
    return (static_cast<unsigned char>(data[index / 8]) >> (index % 8)) & 1;
}

void SetBit(int x, int y, char *buf, int len) {
    SetBitHByte(x, y, buf, len);
}
void ClearBit(int x, int y, char *buf, int len) {
    ClearBitHByte(x, y, buf, len);
}
int GetBit(int x, int y, const char *data, int size) {
    return GetBitHByte(x, y, data, size);
}

int lcd_init() {
    if (devctrl_open_lcd(&g_framebuffer) < 0) {
        rl_log_err("Unable to mmap framebuffer\n");
        return -1;
    }
    return 0;
}

void lcd_draw_point(std::uint16_t x, std::uint16_t y, std::uint16_t colour) {
    if (colour != 0) {
        SetBit(x, y, g_lcdbuffer, LCD_BUFFER_SIZE);
    } else {
        ClearBit(x, y, g_lcdbuffer, LCD_BUFFER_SIZE);
    }
}

int lcd_get_point_color(std::uint16_t x, std::uint16_t y) {
    return GetBit(x, y, g_lcdbuffer, LCD_BUFFER_SIZE);
}

// The loops count in int: with 16-bit counters a bound of 65535 would never
// be passed. Coordinates still reach the pixel call as 16-bit values.
void lcd_draw_line(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2,
                   std::uint16_t colour) {
    int xa = std::min(x1, x2);
    int xb = std::max(x1, x2);
    int ya = std::min(y1, y2);
    int yb = std::max(y1, y2);
    for (int x = xa; x <= xb; ++x) {
        for (int y = ya; y <= yb; ++y) {
            lcd_draw_point(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), colour);
        }
    }
}

void lcd_fill_color(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                    std::uint16_t colour) {
    int last_col = x + w - 1;
    int last_row = y + h - 1;
    if (last_col < 0 || last_row < 0) {
        return;
    }
    if (g_lcd_fast_path != 0 && fill_fast(x, y, last_col, last_row, colour != 0)) {
        return;
    }
    for (int col = x; col <= last_col; ++col) {
        for (int row = y; row <= last_row; ++row) {
            lcd_draw_point(static_cast<std::uint16_t>(col), static_cast<std::uint16_t>(row),
                           colour);
        }
    }
}

void lcd_draw_rect(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2,
                   std::uint16_t colour) {
    lcd_draw_line(x1, y1, x1, y2, colour);
    lcd_draw_line(x2, y1, x2, y2, colour);
    lcd_draw_line(x1, y1, x2, y1, colour);
    lcd_draw_line(x1, y2, x2, y2, colour);
}

void lcd_draw_icon(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                   const char *data, int len) {
    if (g_lcd_fast_path != 0 && icon_fast(x, y, w, h, data, len)) {
        return;
    }
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            std::int64_t bit = static_cast<std::int64_t>(i) * w + j;
            int b = bit <= INT32_MAX ? test_bit(static_cast<int>(bit), data, len) : 0;
            lcd_draw_point(static_cast<std::uint16_t>(x + j), static_cast<std::uint16_t>(y + i),
                           b == 1 ? 1 : 0);
        }
    }
}

void lcd_draw_roundrect(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t) {}
void lcd_fill_roundrect(std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t) {}
void lcd_show_char(std::uint16_t, std::uint16_t, std::uint8_t, std::uint8_t) {}

void lcd_set_redraw(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    if (x1 > x2 || y1 > y2) {
        return;
    }
    g_refresh_x1 = std::min(g_refresh_x1, x1);
    g_refresh_x2 = std::max(g_refresh_x2, x2);
    g_refresh_y1 = std::min(g_refresh_y1, y1);
    g_refresh_y2 = std::max(g_refresh_y2, y2);
}

void lcd_get_redraw(std::uint16_t *x1, std::uint16_t *y1, std::uint16_t *x2, std::uint16_t *y2) {
    if (x1 != nullptr) {
        *x1 = g_refresh_x1;
    }
    if (y1 != nullptr) {
        *y1 = g_refresh_y1;
    }
    if (x2 != nullptr) {
        *x2 = g_refresh_x2;
    }
    if (y2 != nullptr) {
        *y2 = g_refresh_y2;
    }
    g_refresh_x1 = g_refresh_y1 = g_refresh_x2 = g_refresh_y2 = 0;
}

namespace {

// The last drawing: the rectangle that stood before it, its own rectangle and
// the canvas it left.
struct LastDrawing {
    bool valid = false;
    std::uint16_t before[4] = {};
    std::uint16_t drawn[4] = {};
    char canvas[LCD_BUFFER_SIZE] = {};
    // A replay's refresh found the panel showing this canvas; the panel's
    // serial number then.
    bool panel_shows = false;
    std::uint32_t panel_serial = 0;
};
LastDrawing g_last_drawing;

}  // namespace

void lcd_drawing_begin() {
    g_last_drawing.before[0] = g_refresh_x1;
    g_last_drawing.before[1] = g_refresh_y1;
    g_last_drawing.before[2] = g_refresh_x2;
    g_last_drawing.before[3] = g_refresh_y2;
    g_refresh_x1 = g_refresh_y1 = UINT16_MAX;
    g_refresh_x2 = g_refresh_y2 = 0;
}

void lcd_drawing_end() {
    LastDrawing &d = g_last_drawing;
    d.drawn[0] = g_refresh_x1;
    d.drawn[1] = g_refresh_y1;
    d.drawn[2] = g_refresh_x2;
    d.drawn[3] = g_refresh_y2;
    g_refresh_x1 = d.before[0];
    g_refresh_y1 = d.before[1];
    g_refresh_x2 = d.before[2];
    g_refresh_y2 = d.before[3];
    lcd_drawing_replay();
    std::memcpy(d.canvas, g_lcdbuffer, LCD_BUFFER_SIZE);
    d.valid = true;
    d.panel_shows = false;
}

bool lcd_canvas_unchanged() {
    return g_last_drawing.valid && bytes_equal(g_last_drawing.canvas, g_lcdbuffer, LCD_BUFFER_SIZE);
}

bool lcd_canvas_restore() {
    if (!g_last_drawing.valid) {
        return false;
    }
    std::memcpy(g_lcdbuffer, g_last_drawing.canvas, LCD_BUFFER_SIZE);
    return true;
}

void lcd_drawing_shown() {
    LastDrawing &d = g_last_drawing;
    d.panel_shows = d.valid && devctrl_panel_current();
    d.panel_serial = devctrl_panel_serial();
}

int lcd_refresh_replayed() {
    const LastDrawing &d = g_last_drawing;
    if (d.panel_shows && d.panel_serial == devctrl_panel_serial()) {
        return 0;
    }
    const int rc = lcd_refresh();
    lcd_drawing_shown();
    return rc;
}

void lcd_drawing_replay() {
    const LastDrawing &d = g_last_drawing;
    lcd_set_redraw(d.drawn[0], d.drawn[1], d.drawn[2], d.drawn[3]);
}

int lcd_refresh() {
    lcd_copy_framebuffer(g_framebuffer, g_lcdbuffer);
    return lcd_devctrl_refresh();
}
