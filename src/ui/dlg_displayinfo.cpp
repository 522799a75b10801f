// Screens layer: the display-info dialog. It is filled from a display-line
// record, maps keypad keys to editing and focus actions and blinks the cursor.
#include "ui/dlg_displayinfo.h"

#include <cstring>

#include "device/font.h"
#include "device/lcd.h"

namespace {

constexpr int kModeButton = 9;  // control that shows the input mode's name

ctrl_item *focused_ctrl(dlg_item *dlg) {
    return dlg->focus < DLG_CONTROLS ? &dlg->ctrls[dlg->focus] : nullptr;
}

// Moves the focus and lets the new control keep the input mode of the old one.
void move_focus(dlg_item *dlg, void (*move)(dlg_item *)) {
    std::uint8_t mode = dlg->ctrls[dlg->focus].input_mode;
    move(dlg);
    if (ctrl_item *now = focused_ctrl(dlg)) {
        now->input_mode = mode;
    }
}

}  // namespace

dlg_item g_dlgdisplay = {
    .init = displayinfo_init,
    .show = displayinfo_show,
    .keydown = displayinfo_keydown,
    .keyup = displayinfo_keyup,
    .process_1s = displayinfo_process_1s,
    .x = 0,
    .y = 0,
    .width = LCD_WIDTH,
    .height = LCD_HEIGHT,
    .id = 0,
    .redraw = 1,
    .count = 0,
    .focus = 0,
    .first_focus = 0,
    .last_focus = 0,
    .background = DLG_BACKGROUND_CLEAR,
    .ctrls = {},
    .source = nullptr,
};

void displayinfo_init(dlg_item *dlg, void *param) {
    auto *record = static_cast<display_line_info *>(param);
    if (dlg == nullptr || record == nullptr) {
        return;
    }
    dlg->source = record;
    dlg->background = record->background;
    for (int i = 0; i < DISPLAY_LINES; ++i) {
        const display_line &line = record->lines[i];
        ctrl_item *ctrl = &dlg->ctrls[i];
        char caption[DISPLAY_TEXT_SIZE];
        char value[DISPLAY_TEXT_SIZE];
        std::memcpy(caption, line.caption, sizeof caption);
        std::memcpy(value, line.value, sizeof value);
        caption[DISPLAY_TEXT_SIZE - 1] = '\0';
        value[DISPLAY_TEXT_SIZE - 1] = '\0';
        ctrl_init(ctrl, CTRL_KIND_LABEL, static_cast<std::uint16_t>(line.x),
                  static_cast<std::uint16_t>(line.y), static_cast<std::uint16_t>(line.width),
                  static_cast<std::uint16_t>(line.height),
                  static_cast<std::uint16_t>(line.value_width), caption, value);
        ctrl_set_align(ctrl, line.align);
        ctrl_set_reverse(ctrl, line.reverse);
        ctrl->framed = line.framed;
        // Set after the initialisation: an input starts with its cursor at 0, hidden.
        ctrl->kind = line.kind;
    }
    if (record->focus < DLG_CONTROLS) {
        dlg->ctrls[record->focus].focused = 1;
    }
    dlg->focus = record->focus;
    dlg->first_focus = record->first_focus;
    dlg->last_focus = record->last_focus;
    dlg->count = DLG_CONTROLS;
}

void displayinfo_show(dlg_item *dlg, std::uint8_t force) {
    if (dlg != nullptr) {
        dlg_show(dlg, force);
    }
}

int displayinfo_keydown(dlg_item *dlg, std::uint8_t key) {
    if (dlg == nullptr) {
        return DLG_RESULT_NO_FOCUS;
    }
    ctrl_item *ctrl = focused_ctrl(dlg);
    if (ctrl == nullptr) {
        return DLG_RESULT_NO_FOCUS;
    }
    switch (key) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
            (void)ctrl_add_char(ctrl, static_cast<char>('0' + key));
            break;
        case KEY_DIGIT_0:
            (void)ctrl_add_char(ctrl, '0');
            break;
        case KEY_STAR:
            (void)ctrl_add_char(ctrl, '*');
            break;
        case KEY_HASH:
            (void)ctrl_add_char(ctrl, '#');
            break;
        case KEY_PREV:
            move_focus(dlg, dlg_prev_item);
            break;
        case KEY_NEXT:
            move_focus(dlg, dlg_next_item);
            break;
        case KEY_LEFT:
            ctrl_move_left(ctrl);
            break;
        case KEY_RIGHT:
            ctrl_move_right(ctrl);
            break;
        case KEY_OK:
        case KEY_OK2:
            if (auto *record = static_cast<display_line_info *>(dlg->source)) {
                for (int i = 0; i < DISPLAY_LINES; ++i) {
                    std::memcpy(record->lines[i].value, dlg->ctrls[i].value, DISPLAY_TEXT_SIZE);
                }
            }
            return DLG_RESULT_CONFIRMED;
        case KEY_DELETE:
        case KEY_DELETE2:
            (void)ctrl_del_char(ctrl);
            break;
        case KEY_CANCEL:
            return DLG_RESULT_CANCELLED;
        case KEY_MODE: {
            ctrl_switch_input(ctrl);
            ctrl_item *button = &dlg->ctrls[kModeButton];
            std::memset(button->caption, 0, sizeof button->caption);
            std::strncpy(button->caption, ctrl_get_input_text(ctrl->input_mode),
                         sizeof button->caption - 1);
            button->redraw = 1;
            break;
        }
        default:
            break;
    }
    if (dlg->show != nullptr) {
        dlg->show(dlg, 0);
    }
    return DLG_RESULT_HANDLED;
}

void displayinfo_keyup(dlg_item *, std::uint8_t) {}

void displayinfo_process_1s(dlg_item *dlg) {
    if (dlg == nullptr) {
        return;
    }
    ctrl_item *ctrl = focused_ctrl(dlg);
    if (ctrl == nullptr) {
        return;
    }
    ctrl_show_cursor(ctrl, ctrl->cursor_visible != 0 ? 0 : 1);
    if (dlg->show != nullptr) {
        dlg->show(dlg, 0);
    }
}
