// Device layer: the in-memory picture of the 132 x 64 one-bit LCD and the
// drawing primitives, all composed from single-pixel operations.
#pragma once

#include <cstdint>

inline constexpr int LCD_WIDTH = 132;
inline constexpr int LCD_HEIGHT = 64;
inline constexpr int LCD_BUFFER_SIZE = LCD_WIDTH * LCD_HEIGHT / 8;  // 1056

// Pixel (x, y) is bit x + 132 * y, least significant bit first.
extern char g_lcdbuffer[LCD_BUFFER_SIZE];
// Device frame buffer that lcd_refresh copies into; null while none is connected.
extern void *g_framebuffer;
// Dirty rectangle, inclusive corners; starts as the whole screen.
extern std::uint16_t g_refresh_x1, g_refresh_y1, g_refresh_x2, g_refresh_y2;
// 0 (the default): every primitive is drawn pixel by pixel, the reference.
// 1: fills, and full-width pictures at the origin, are written a byte at a
// time; tests prove every result identical to the reference.
extern int g_lcd_fast_path;

// Bit `index` of `data` (LSB first): 1 or 0; 0 when data is null or outside len bytes.
int test_bit(int index, const char *data, int len);
// Pixel operations on a 132-pixel-wide buffer of len bytes; no per-axis clipping.
void SetBitHByte(int x, int y, char *buf, int len);
void ClearBitHByte(int x, int y, char *buf, int len);
int GetBitHByte(int x, int y, const char *data, int size);
void SetBit(int x, int y, char *buf, int len);
void ClearBit(int x, int y, char *buf, int len);
int GetBit(int x, int y, const char *data, int size);

// Connects the canvas to the display device: 0 on success, -1 on failure.
int lcd_init();

// Drawing primitives; coordinates, sizes and colours are 16-bit values and a
// colour sets the pixel when non-zero.
void lcd_draw_point(std::uint16_t x, std::uint16_t y, std::uint16_t colour);
int lcd_get_point_color(std::uint16_t x, std::uint16_t y);
void lcd_draw_line(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2,
                   std::uint16_t colour);
void lcd_fill_color(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                    std::uint16_t colour);
void lcd_draw_rect(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2,
                   std::uint16_t colour);
void lcd_draw_icon(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h,
                   const char *data, int len);
void lcd_draw_roundrect(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);
void lcd_fill_roundrect(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d);
void lcd_show_char(std::uint16_t x, std::uint16_t y, std::uint8_t a, std::uint8_t b);

// Widens the dirty rectangle; ignored when x1 > x2 or y1 > y2.
void lcd_set_redraw(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2);
// Reads the dirty rectangle and resets all four corners to 0.
void lcd_get_redraw(std::uint16_t *x1, std::uint16_t *y1, std::uint16_t *x2, std::uint16_t *y2);

// The last drawing, as the canvas remembers it, so that a screen drawn again
// from the same record over the same canvas can leave the drawing out:
//   lcd_drawing_begin()    collect the drawing's own dirty rectangle from an
//                          empty one (the rectangle that was there is kept);
//   lcd_drawing_end()      widen the kept rectangle by the drawing's, and keep
//                          the canvas as the drawing left it;
//   lcd_canvas_unchanged() true while the canvas still holds what the last
//                          drawing left (false before any drawing);
//   lcd_drawing_replay()   widen the dirty rectangle by the last drawing's, as
//                          drawing the same bits once more would;
//   lcd_canvas_restore()   put the canvas the last drawing left back (false,
//                          and nothing done, before any drawing): for a
//                          drawing that sets every pixel, the same bits as
//                          drawing it again over whatever the canvas holds;
//   lcd_refresh_replayed() lcd_refresh() after a replay, over the canvas the
//                          last drawing left: nothing is copied or sent when
//                          an earlier refresh found the panel showing it and
//                          the panel has been handed nothing since;
//   lcd_drawing_shown()    after lcd_drawing_end(), when the drawing ended
//                          with lcd_refresh() and drew nothing after it: that
//                          refresh is the one that found the panel showing
//                          the drawing's canvas (or not).
void lcd_drawing_begin();
void lcd_drawing_end();
bool lcd_canvas_unchanged();
void lcd_drawing_replay();
bool lcd_canvas_restore();
int lcd_refresh_replayed();
void lcd_drawing_shown();

// Copies the canvas to the device frame buffer and triggers a device refresh;
// returns the refresh hook's result.
int lcd_refresh();
