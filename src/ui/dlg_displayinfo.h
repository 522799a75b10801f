// Screens layer: the display-info dialog, filled from a display-line record,
// with the keypad key numbers it understands.
#pragma once

#include <cstdint>

#include "ui/dlg.h"

inline constexpr int DISPLAY_LINES = 12;
inline constexpr int DISPLAY_TEXT_SIZE = 64;

// One box of text; line i becomes control i.
struct display_line {
    std::uint32_t x, y, width, height;  // the box, used as 16-bit values
    std::uint32_t value_width;          // value area at the right end of the box
    std::uint8_t align;                 // 0 left, 1 centre, 2 right
    std::uint8_t font_size;             // 12; not used by the dialog
    std::uint8_t framed;                // draw a frame around the box
    std::uint8_t reverse;               // reverse video
    std::uint8_t kind;                  // CTRL_KIND_*
    char caption[DISPLAY_TEXT_SIZE];    // NUL-terminated
    char value[DISPLAY_TEXT_SIZE];      // NUL-terminated; written back on confirm
};

// The plain description of one screen.
struct display_line_info {
    std::uint8_t focus;         // control focused at open; 255 none
    std::uint8_t first_focus;   // lowest index the focus visits
    std::uint8_t last_focus;    // highest index the focus visits
    std::uintptr_t background;  // 0/1 fill colour, else a picture's address
    display_line lines[DISPLAY_LINES];
};

// Keypad key numbers (low 8 bits of the reported key code).
inline constexpr std::uint8_t KEY_DIGIT_1 = 1;  // 1..9 are the digits "1".."9"
inline constexpr std::uint8_t KEY_DIGIT_0 = 10;
inline constexpr std::uint8_t KEY_STAR = 11;
inline constexpr std::uint8_t KEY_HASH = 12;
inline constexpr std::uint8_t KEY_PREV = 13;
inline constexpr std::uint8_t KEY_NEXT = 14;
inline constexpr std::uint8_t KEY_LEFT = 15;
inline constexpr std::uint8_t KEY_RIGHT = 16;
inline constexpr std::uint8_t KEY_OK = 17;
inline constexpr std::uint8_t KEY_DELETE = 18;
inline constexpr std::uint8_t KEY_CANCEL = 32;
inline constexpr std::uint8_t KEY_MODE = 33;
inline constexpr std::uint8_t KEY_DELETE2 = 34;
inline constexpr std::uint8_t KEY_OK2 = 35;

inline constexpr int DLG_RESULT_HANDLED = 0;
inline constexpr int DLG_RESULT_CONFIRMED = 1;
inline constexpr int DLG_RESULT_CANCELLED = 2;
inline constexpr int DLG_RESULT_NO_FOCUS = -1;

// The one dialog object, reused for every screen.
extern dlg_item g_dlgdisplay;

void displayinfo_init(dlg_item *dlg, void *record);
void displayinfo_show(dlg_item *dlg, std::uint8_t force);
int displayinfo_keydown(dlg_item *dlg, std::uint8_t key);
void displayinfo_keyup(dlg_item *dlg, std::uint8_t key);
void displayinfo_process_1s(dlg_item *dlg);
