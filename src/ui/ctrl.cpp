// Screens layer: controls and multi-tap text entry. A control paints its box,
// frame, caption and value through the canvas and text routines.
#include "ui/ctrl.h"

#include <cstring>

#include "device/font.h"
#include "device/lcd.h"

namespace {

constexpr int kMaxText = CTRL_TEXT_SIZE - 1;
constexpr std::uint8_t kTapFresh = 0;  // key just pressed
constexpr std::uint8_t kTapOld = 2;    // cycling window over
constexpr const char *kStarList = "*.!@$^-_+{}[]():;\"/,'<>~#";

void copy_text(char (&dst)[CTRL_TEXT_SIZE], const char *src) {
    std::memset(dst, 0, sizeof dst);
    if (src != nullptr) {
        std::strncpy(dst, src, kMaxText);
    }
}

int key_entry(char key) {
    if (key >= '0' && key <= '9') {
        return key - '0';
    }
    if (key == '*') {
        return 10;
    }
    if (key == '#') {
        return 11;
    }
    return -1;
}

}  // namespace

const char *const g_input_text[CTRL_INPUT_MODES] = {"ABC", "abc", "123", "1Ab"};

const char *const g_input_char_list[CTRL_INPUT_MODES][CTRL_INPUT_KEYS] = {
    {" 0", "1", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ", kStarList, "#"},
    {" 0", "1", "abc", "def", "ghi", "jkl", "mno", "pqrs", "tuv", "wxyz", kStarList, "#"},
    {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "*.:@-/", "#"},
    {"0 ", "1", "2abcABC", "3defDEF", "4ghiGHI", "5jklJKL", "6mnoMNO", "7pqrsPQRS", "8tuvTUV",
     "9wxyzWXYZ", kStarList, "#"},
};

void ctrl_init(ctrl_item *ctrl, std::uint8_t kind, std::uint16_t x, std::uint16_t y,
               std::uint16_t width, std::uint16_t height, std::uint16_t value_width,
               const char *caption, const char *value) {
    if (ctrl == nullptr) {
        return;
    }
    std::memset(ctrl, 0, sizeof *ctrl);
    ctrl->kind = kind;
    ctrl->x = x;
    ctrl->y = y;
    ctrl->width = width;
    ctrl->height = height;
    ctrl->value_width = value_width;
    ctrl->redraw = 1;
    ctrl->font_size = FONT_HEIGHT;
    ctrl->bkcolor = 0;
    ctrl->fgcolor = 1;
    ctrl->input_mode = 1;
    copy_text(ctrl->caption, caption);
    copy_text(ctrl->value, value);
    if (kind == CTRL_KIND_TEXT || kind == CTRL_KIND_PASSWORD) {
        ctrl->cursor_visible = 1;
        ctrl->cursor = static_cast<std::uint8_t>(std::strlen(ctrl->value));
    }
}

void ctrl_show(ctrl_item *ctrl, std::uint8_t force) {
    if (ctrl == nullptr || ctrl->width == 0 || ctrl->height == 0) {
        return;
    }
    if (force == 0 && ctrl->redraw == 0) {
        return;
    }
    const int x = ctrl->x;
    const int y = ctrl->y;
    const int w = ctrl->width;
    const int h = ctrl->height;
    lcd_set_redraw(ctrl->x, ctrl->y, static_cast<std::uint16_t>(x + w - 1),
                   static_cast<std::uint16_t>(y + h - 1));
    ctrl->redraw = 0;

    std::uint16_t fg = ctrl->fgcolor & 1;
    std::uint16_t bg = ctrl->bkcolor & 1;
    if (ctrl->reverse != 0) {
        fg ^= 1;
        bg ^= 1;
    }
    lcd_fill_color(ctrl->x, ctrl->y, ctrl->width, ctrl->height, bg);

    if (ctrl->framed != 0 || ctrl->focused != 0) {
        // The frame stays on the screen even where the box runs past its edge.
        int x2 = x + w > LCD_WIDTH ? LCD_WIDTH - 1 : x + w - 1;
        int y2 = y + h > LCD_HEIGHT ? LCD_HEIGHT - 1 : y + h - 1;
        lcd_draw_rect(ctrl->x, ctrl->y, static_cast<std::uint16_t>(x2),
                      static_cast<std::uint16_t>(y2), fg);
    }
    if (ctrl->hidden != 0) {
        return;
    }

    text_state state{ctrl->align, TEXT_NO_CURSOR, 0, 0};
    lcd_show_text(&state, ctrl->x, ctrl->y, static_cast<std::uint16_t>(w - ctrl->value_width),
                  ctrl->height, ctrl->caption, static_cast<std::uint8_t>(ctrl->font_size), fg);

    if (ctrl->kind != CTRL_KIND_TEXT && ctrl->kind != CTRL_KIND_PASSWORD) {
        return;
    }
    state.cursor = ctrl->cursor;
    state.cursor_visible = ctrl->cursor_visible;
    state.highlight_last = ctrl->highlight_last;
    char shown[CTRL_TEXT_SIZE];
    std::memcpy(shown, ctrl->value, sizeof shown);
    shown[kMaxText] = '\0';
    if (ctrl->kind == CTRL_KIND_PASSWORD) {
        std::size_t len = std::strlen(shown);
        std::memset(shown, '*', len);
        // The character just typed stays readable until the second tick.
        if (ctrl->cursor >= 1 && ctrl->cursor <= len && ctrl->tap_age <= 1) {
            shown[ctrl->cursor - 1] = ctrl->value[ctrl->cursor - 1];
        }
    }
    lcd_show_text(&state, static_cast<std::uint16_t>(x + w - ctrl->value_width), ctrl->y,
                  ctrl->value_width, ctrl->height, shown,
                  static_cast<std::uint8_t>(ctrl->font_size), fg);
}

void ctrl_set_align(ctrl_item *ctrl, std::uint8_t align) {
    if (ctrl != nullptr) {
        ctrl->align = align;
        ctrl->redraw = 1;
    }
}

void ctrl_set_reverse(ctrl_item *ctrl, std::uint8_t reverse) {
    if (ctrl != nullptr) {
        ctrl->reverse = reverse;
        ctrl->redraw = 1;
    }
}

void ctrl_set_bkcolor(ctrl_item *ctrl, std::uint16_t colour) {
    if (ctrl != nullptr) {
        ctrl->bkcolor = colour;
        ctrl->redraw = 1;
    }
}

void ctrl_set_pos(ctrl_item *ctrl, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                  std::uint16_t height) {
    if (ctrl != nullptr) {
        ctrl->x = x;
        ctrl->y = y;
        ctrl->width = width;
        ctrl->height = height;
        ctrl->redraw = 1;
    }
}

void ctrl_set_hide(ctrl_item *ctrl, std::uint8_t hidden) {
    if (ctrl != nullptr) {
        ctrl->hidden = hidden;
        ctrl->redraw = 1;
    }
}

const char *ctrl_get_input_text(std::uint8_t mode) {
    return mode < CTRL_INPUT_MODES ? g_input_text[mode] : g_input_text[1];
}

void ctrl_switch_input(ctrl_item *ctrl) {
    ctrl->input_mode = static_cast<std::uint8_t>((ctrl->input_mode + 1) % CTRL_INPUT_MODES);
}

int add_raw_char(ctrl_item *ctrl, char c) {
    if (ctrl == nullptr) {
        return -1;
    }
    std::size_t len = std::strlen(ctrl->value);
    if (len >= static_cast<std::size_t>(kMaxText)) {
        return -1;
    }
    std::size_t at = ctrl->cursor <= len ? ctrl->cursor : len;
    std::memmove(ctrl->value + at + 1, ctrl->value + at, len - at + 1);
    ctrl->value[at] = c;
    ctrl->cursor = static_cast<std::uint8_t>(at + 1);
    ctrl->redraw = 1;
    return 0;
}

int del_raw_char(ctrl_item *ctrl) {
    if (ctrl == nullptr || ctrl->cursor == 0) {
        return -1;
    }
    std::size_t len = std::strlen(ctrl->value);
    std::size_t cursor = ctrl->cursor <= len ? ctrl->cursor : len;
    if (cursor == 0) {
        return -1;
    }
    std::size_t at = cursor - 1;
    std::memmove(ctrl->value + at, ctrl->value + at + 1, len - at);  // moves the NUL too
    ctrl->cursor = static_cast<std::uint8_t>(at);
    ctrl->tap_age = kTapOld;
    ctrl->highlight_last = 0;
    ctrl->redraw = 1;
    return 0;
}

int ctrl_del_char(ctrl_item *ctrl) {
    return del_raw_char(ctrl);
}

void ctrl_move_left(ctrl_item *ctrl) {
    if (ctrl->cursor > 0) {
        --ctrl->cursor;
    }
    ctrl->tap_age = kTapOld;
    ctrl->highlight_last = 0;
    ctrl->redraw = 1;
}

void ctrl_move_right(ctrl_item *ctrl) {
    if (ctrl->cursor < std::strlen(ctrl->value)) {
        ++ctrl->cursor;
    }
    ctrl->tap_age = kTapOld;
    ctrl->highlight_last = 0;
    ctrl->redraw = 1;
}

void ctrl_show_cursor(ctrl_item *ctrl, std::uint8_t visible) {
    ctrl->cursor_visible = visible;
    if (ctrl->tap_age < kTapOld) {
        ++ctrl->tap_age;
    } else {
        ctrl->highlight_last = 0;
    }
    ctrl->redraw = 1;
}

int ctrl_add_char(ctrl_item *ctrl, char key) {
    if (ctrl == nullptr || (ctrl->kind != CTRL_KIND_TEXT && ctrl->kind != CTRL_KIND_PASSWORD)) {
        return -1;
    }
    int entry = key_entry(key);
    if (entry < 0) {
        return -1;
    }
    std::uint8_t mode = ctrl->input_mode < CTRL_INPUT_MODES ? ctrl->input_mode : 1;
    const char *list = g_input_char_list[mode][entry];
    std::size_t count = std::strlen(list);
    auto k = static_cast<std::uint8_t>(key);
    if (k == ctrl->last_key && ctrl->tap_age <= 1 && count > 1) {
        ctrl->tap_index = static_cast<std::uint8_t>((ctrl->tap_index + 1) % count);
        (void)del_raw_char(ctrl);
        (void)add_raw_char(ctrl, list[ctrl->tap_index]);
    } else {
        ctrl->tap_index = 0;
        (void)add_raw_char(ctrl, list[0]);  // a full value takes nothing more
    }
    ctrl->highlight_last = count > 1 ? 1 : 0;
    ctrl->last_key = k;
    ctrl->tap_age = kTapFresh;
    ctrl->redraw = 1;
    return 0;
}
