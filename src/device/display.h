// Device layer: the LCD frame-buffer connection and refresh hooks, the raw
// frame-buffer write and the LED and backlight requests of the misc device.
#pragma once

#include <cstdint>

// Misc-device requests (_IOC encoding, one 32-bit integer argument).
inline constexpr unsigned long MISC_IOCS_LED = 0x40044d07;      // write 'M' 7
inline constexpr unsigned long MISC_IOCG_LED = 0x80044d08;      // read 'M' 8
inline constexpr unsigned long MISC_IOCS_BKLIGHT = 0x40044d09;  // write 'M' 9
inline constexpr unsigned long MISC_IOCG_BKLIGHT = 0x80044d0a;  // read 'M' 10
inline constexpr unsigned long MISC_IOCS_EXT_LED = 0x40044d11;  // write 'M' 17

inline constexpr int FB_FIX_INFO_SIZE = 68;        // fixed screen information record
inline constexpr int FB_VAR_INFO_SIZE = 160;       // variable screen information record
inline constexpr int FB_FIX_SMEM_LEN_OFFSET = 20;  // 32-bit length of the frame-buffer memory

// Frame-buffer connection state, filled by devctrl_open_lcd when the panel
// device can be opened.
extern int fb_fd;                                 // panel device, -1 when not connected
extern void *fb_buf;                              // frame buffer the canvas copies into
extern unsigned char fix_info[FB_FIX_INFO_SIZE];  // fixed screen information
extern unsigned char var_info[FB_VAR_INFO_SIZE];  // variable screen information

// Path of the panel device ("/dev/fb0"); tests point it elsewhere.
extern const char *g_fb_device_path;

// Connects the panel when it can be opened and hands its frame buffer to
// *framebuffer. Returns 0 (or a positive value when already connected); a
// negative value means the frame buffer could not be mapped.
int devctrl_open_lcd(void **framebuffer);
void devctrl_close_lcd();
// Sends the frame buffer to the panel when it differs from the last picture
// sent; always 0, the screens never fail because of the panel.
int devctrl_refresh_lcd();
// What the panel shows, for a canvas that would hand it the same picture
// again: a number that changes whenever the panel may come to show something
// else (it is connected or closed, a picture is sent or a transfer fails,
// anything is written to the device), and whether it shows the frame buffer
// as the last refresh found it (true too while no panel is connected: a
// refresh has nothing to send).
std::uint32_t devctrl_panel_serial();
bool devctrl_panel_current();
int devctrl_refresh_lcd_Basalt();
int devctrl_get_led();
int devctrl_set_led(int value);
int devctrl_set_led_ex(int value);
int devctrl_get_bklight();
int devctrl_set_bklight(int value);
int devctrl_set_ext_led(int value);
// Writes len bytes of data at the start of the panel device: 0 or -1.
int devctrl_flush_fbdata(const void *data, int len);
