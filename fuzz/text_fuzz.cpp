// Fuzz target: text drawing into the canvas with arbitrary strings, boxes
// and text states. Input: 4 bytes of text state, 8 bytes of box (x, y,
// width, height, little-endian 16-bit), a font size byte and a colour byte,
// then the string (which may hold any byte; a NUL ends it, as in C).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "device/font.h"
#include "device/lcd.h"
#include "fuzz_quiet.h"
#include "support/le.h"

namespace {

constexpr std::size_t kHead = 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_quiet();
    if (size < kHead || size > 4096) {
        return 0;
    }
    const std::span<const std::uint8_t> in(data, size);
    const text_state given{data[0], data[1], data[2], data[3]};
    const auto x = le::get16(in, 4);
    const auto y = le::get16(in, 6);
    const auto w = le::get16(in, 8);
    const auto h = le::get16(in, 10);
    const std::uint8_t font_size = data[12];
    const std::uint16_t colour = data[13];
    // The string on the heap, exactly as long as it is, so that a read past
    // its NUL is caught.
    std::vector<char> text(data + kHead, data + size);
    text.push_back('\0');
    const std::size_t len = std::strlen(text.data());

    std::memset(g_lcdbuffer, 0, sizeof g_lcdbuffer);
    text_state state = given;
    lcd_draw_text(&state, x, y, w, h, text.data(), font_size, colour);
    if (std::memcmp(&state, &given, sizeof state) != 0) {
        __builtin_trap();  // drawing leaves the state alone
    }
    std::vector<char> first(g_lcdbuffer, g_lcdbuffer + LCD_BUFFER_SIZE);

    // Drawing is a function of its arguments and the canvas: the same call on
    // the same canvas gives the same picture.
    std::memset(g_lcdbuffer, 0, sizeof g_lcdbuffer);
    lcd_draw_text(&state, x, y, w, h, text.data(), font_size, colour);
    if (std::memcmp(first.data(), g_lcdbuffer, LCD_BUFFER_SIZE) != 0) {
        __builtin_trap();
    }

    // Scrolling to the cursor drops characters but never moves the cursor up
    // or past the end of the text.
    state = given;
    lcd_show_text(&state, x, y, w, h, text.data(), font_size, colour);
    if (state.cursor > given.cursor) {
        __builtin_trap();
    }
    if (given.cursor != TEXT_NO_CURSOR && given.cursor <= len && state.cursor > len) {
        __builtin_trap();
    }

    // The box's outline and a glyph as an icon, at the same coordinates.
    lcd_draw_rect(x, y, static_cast<std::uint16_t>(x + (w & 0x3FF)),
                  static_cast<std::uint16_t>(y + (h & 0x3FF)), colour);
    const unsigned char *glyph =
        font_get_data(len > 0 ? static_cast<unsigned char>(text[0]) : 0, font_size);
    lcd_draw_icon(x, y, glyph[0], glyph[1], reinterpret_cast<const char *>(glyph + 2),
                  FONT_RECORD_SIZE - 2);
    (void)lcd_get_point_color(x, y);
    return 0;
}
