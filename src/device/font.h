// Device layer: the one 12-pixel bitmap font and single-line text drawing
// into the canvas.
#pragma once

#include <cstdint>

inline constexpr int FONT_TABLE_SIZE = 7182;  // 14-byte header + 256 records of 28 bytes
inline constexpr int FONT_HEADER_SIZE = 14;
inline constexpr int FONT_RECORD_SIZE = 28;  // width, height, 26 bitmap bytes
inline constexpr int FONT_HEIGHT = 12;
inline constexpr int FONT_LAST_CODE = 128;  // codes above draw as a space

// State of one text call; the caller fills a fresh one for every draw.
struct text_state {
    std::uint8_t align;           // 0 left, 1 centre, 2 right; anything else draws as left
    std::uint8_t cursor;          // characters before the cursor; 255 = no cursor
    std::uint8_t cursor_visible;  // draw the cursor line
    std::uint8_t highlight_last;  // invert the cell of the character before the cursor
};

inline constexpr std::uint8_t TEXT_ALIGN_LEFT = 0;
inline constexpr std::uint8_t TEXT_ALIGN_CENTER = 1;
inline constexpr std::uint8_t TEXT_ALIGN_RIGHT = 2;
inline constexpr std::uint8_t TEXT_NO_CURSOR = 255;

// The font table. Header: seven big-endian 16-bit words (E0E1, total size,
// A220, first code, last code, record size, offset of the first record);
// then 256 glyph records: byte 0 width, byte 1 height, bytes 2..27 bitmap,
// pixel (c, r) being bit r * width + c, least significant bit first.
extern const unsigned char ascii_12_Arial[FONT_TABLE_SIZE];

// Exchanges the two bytes of a 16-bit value.
std::uint16_t NTOHS(std::uint16_t value);
// The glyph record of a character code; codes outside 0..128 give the space.
// The size is ignored (there is one font). Never null.
const unsigned char *font_get_data(int code, int size);

// Measures, aligns and draws one line of text into the box, with clipping,
// an optional cursor line and an inverted last character.
void lcd_draw_text(const text_state *state, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, const char *text, std::uint8_t font_size,
                   std::uint16_t colour);
// As lcd_draw_text, first dropping leading characters so that the cursor
// stays inside the box; may lower state->cursor.
void lcd_show_text(text_state *state, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                   std::uint16_t height, const char *text, std::uint8_t font_size,
                   std::uint16_t colour);
