// Test helpers: reading and clearing the LCD canvas.
#pragma once

#include <cstring>

#include "device/lcd.h"

inline void clear_canvas() {
    std::memset(g_lcdbuffer, 0, sizeof g_lcdbuffer);
}

inline bool canvas_pixel(int x, int y) {
    int i = x + LCD_WIDTH * y;
    return ((static_cast<unsigned char>(g_lcdbuffer[i / 8]) >> (i % 8)) & 1) != 0;
}

inline int canvas_count() {
    int n = 0;
    for (int y = 0; y < LCD_HEIGHT; ++y) {
        for (int x = 0; x < LCD_WIDTH; ++x) {
            n += canvas_pixel(x, y) ? 1 : 0;
        }
    }
    return n;
}

// Pixels set inside the box [x0, x1] x [y0, y1] (inclusive).
inline int canvas_count_in(int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
            n += canvas_pixel(x, y) ? 1 : 0;
        }
    }
    return n;
}
