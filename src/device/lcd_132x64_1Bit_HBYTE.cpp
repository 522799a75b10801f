// Device layer: the panel format of the canvas and its hand-over to the
// display device: one 1056-byte copy, then the device's refresh hook.
#include "device/lcd_132x64_1Bit_HBYTE.h"

#include <cstring>

#include "device/display.h"
#include "device/lcd.h"

void lcd_copy_framebuffer(void *dst, const char *src) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    std::memcpy(dst, src, LCD_BUFFER_SIZE);
}

int lcd_devctrl_refresh() {
    return devctrl_refresh_lcd();
}
