// Device layer: the panel format of the canvas (132 x 64, one bit per pixel,
// packed along the rows) and its connection to the display device's hooks.
#pragma once

// Copies one 1056-byte picture from src to dst when both are non-null.
void lcd_copy_framebuffer(void *dst, const char *src);
// Runs the display device's refresh hook and returns its result.
int lcd_devctrl_refresh();
