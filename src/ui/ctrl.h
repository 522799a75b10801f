// Screens layer: one rectangular control (label, text input, password input)
// with multi-tap text entry from a telephone keypad.
#pragma once

#include <cstdint>

inline constexpr int CTRL_TEXT_SIZE = 64;  // caption and value hold at most 63 characters

inline constexpr std::uint8_t CTRL_KIND_LABEL = 0;
inline constexpr std::uint8_t CTRL_KIND_TEXT = 1;
inline constexpr std::uint8_t CTRL_KIND_PASSWORD = 2;

inline constexpr std::uint8_t CTRL_ALIGN_LEFT = 0;
inline constexpr std::uint8_t CTRL_ALIGN_CENTER = 1;
inline constexpr std::uint8_t CTRL_ALIGN_RIGHT = 2;

inline constexpr int CTRL_INPUT_MODES = 4;  // "ABC", "abc", "123", "1Ab"
inline constexpr int CTRL_INPUT_KEYS = 12;  // "0".."9", "*", "#"

struct ctrl_item {
    std::uint16_t x;               // left column of the box
    std::uint16_t y;               // top row of the box
    std::uint16_t width;           // box width; 0: never drawn
    std::uint16_t height;          // box height; 0: never drawn
    std::uint16_t value_width;     // value area at the right end of the box
    std::uint8_t kind;             // CTRL_KIND_*
    std::uint8_t redraw;           // draw again at the next ordinary redraw
    std::uint8_t hidden;           // paint the box but draw no text
    std::uint8_t focused;          // set by the dialog; draws the frame
    std::uint16_t font_size;       // 12
    std::uint16_t bkcolor;         // background colour, bit 0 counts
    std::uint16_t fgcolor;         // foreground colour, bit 0 counts
    std::uint8_t align;            // CTRL_ALIGN_*, for caption and value
    std::uint8_t reverse;          // swap foreground and background
    std::uint8_t framed;           // always draw the frame
    std::uint8_t cursor;           // characters of the value before the cursor
    std::uint8_t cursor_visible;   // draw the cursor line
    std::uint8_t input_mode;       // 0..3, index of g_input_text
    std::uint8_t tap_age;          // cursor ticks since the last key press, 0..2
    std::uint8_t last_key;         // character of the last key given to ctrl_add_char
    std::uint8_t tap_index;        // position of the cycled character in its list
    std::uint8_t highlight_last;   // draw the character before the cursor reversed
    char caption[CTRL_TEXT_SIZE];  // NUL-terminated
    char value[CTRL_TEXT_SIZE];    // NUL-terminated
};

// Input mode names and the multi-tap character lists per mode and key.
extern const char *const g_input_text[CTRL_INPUT_MODES];
extern const char *const g_input_char_list[CTRL_INPUT_MODES][CTRL_INPUT_KEYS];

void ctrl_init(ctrl_item *ctrl, std::uint8_t kind, std::uint16_t x, std::uint16_t y,
               std::uint16_t width, std::uint16_t height, std::uint16_t value_width,
               const char *caption, const char *value);
void ctrl_show(ctrl_item *ctrl, std::uint8_t force);

void ctrl_set_align(ctrl_item *ctrl, std::uint8_t align);
void ctrl_set_reverse(ctrl_item *ctrl, std::uint8_t reverse);
void ctrl_set_bkcolor(ctrl_item *ctrl, std::uint16_t colour);
void ctrl_set_pos(ctrl_item *ctrl, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                  std::uint16_t height);
void ctrl_set_hide(ctrl_item *ctrl, std::uint8_t hidden);

// Name of an input mode; modes above 3 give "abc".
const char *ctrl_get_input_text(std::uint8_t mode);
// Next input mode: abc -> 123 -> 1Ab -> ABC -> abc.
void ctrl_switch_input(ctrl_item *ctrl);
// One multi-tap key press ('0'..'9', '*', '#'): 0 handled, -1 refused.
int ctrl_add_char(ctrl_item *ctrl, char key);
// Deletes the character before the cursor: 0, or -1 at the start.
int ctrl_del_char(ctrl_item *ctrl);
void ctrl_move_left(ctrl_item *ctrl);
void ctrl_move_right(ctrl_item *ctrl);
// Sets the cursor's visibility and ages the last tap (the cursor tick).
void ctrl_show_cursor(ctrl_item *ctrl, std::uint8_t visible);

// Inserts / removes one character at the cursor: 0, or -1 when impossible.
int add_raw_char(ctrl_item *ctrl, char c);
int del_raw_char(ctrl_item *ctrl);
