// Screens layer: the dialog engine. Opens a dialog, redraws it and moves the
// focus between its focusable controls.
#include "ui/dlg.h"

#include "device/lcd.h"
#include "support/rl_log.h"

namespace {

constexpr int kBandRows = 8;

bool focus_in_range(const dlg_item *dlg) {
    return dlg->focus >= dlg->first_focus && dlg->focus <= dlg->last_focus &&
           dlg->focus < DLG_CONTROLS;
}

void lose_focus(ctrl_item *ctrl) {
    ctrl->focused = 0;
    ctrl->highlight_last = 0;
    ctrl->cursor_visible = 0;
    ctrl->tap_age = 2;
    ctrl->redraw = 1;
}

}  // namespace

void open_dlg(dlg_item *dlg, void *param) {
    if (dlg == nullptr) {
        return;
    }
    rl_log_debug("Opened Dialog 0x%X.", static_cast<unsigned>(dlg->id));
    if (dlg->init != nullptr) {
        dlg->init(dlg, param);
    }
    if (dlg->show != nullptr) {
        dlg->show(dlg, 1);
    }
}

void dlg_show(dlg_item *dlg, std::uint8_t force) {
    if (dlg == nullptr) {
        return;
    }
    bool full = force != 0 || dlg->redraw != 0;
    if (full) {
        lcd_set_redraw(dlg->x, dlg->y, static_cast<std::uint16_t>(dlg->x + dlg->width - 1),
                       static_cast<std::uint16_t>(dlg->y + dlg->height - 1));
        // The background always starts at the screen origin.
        if (dlg->background != DLG_BACKGROUND_CLEAR && dlg->background != DLG_BACKGROUND_SET) {
            const auto *picture = reinterpret_cast<const char *>(dlg->background);
            lcd_draw_icon(0, 0, dlg->width, dlg->height, picture, dlg->width * dlg->height / 8);
        } else {
            auto colour = static_cast<std::uint16_t>(dlg->background);
            for (int band = 0; band < dlg->height / kBandRows; ++band) {
                lcd_fill_color(0, static_cast<std::uint16_t>(kBandRows * band), dlg->width,
                               kBandRows, colour);
            }
        }
        dlg->redraw = 0;
    }
    for (int i = 0; i < dlg->count && i < DLG_CONTROLS; ++i) {
        ctrl_show(&dlg->ctrls[i], full ? 1 : 0);
    }
    (void)lcd_refresh();
}

void dlg_next_item(dlg_item *dlg) {
    if (dlg == nullptr || !focus_in_range(dlg)) {
        return;
    }
    lose_focus(&dlg->ctrls[dlg->focus]);
    dlg->focus = dlg->focus == dlg->last_focus ? dlg->first_focus
                                               : static_cast<std::uint8_t>(dlg->focus + 1);
    ctrl_item *gained = &dlg->ctrls[dlg->focus];
    gained->focused = 1;
    gained->redraw = 1;
}

void dlg_prev_item(dlg_item *dlg) {
    if (dlg == nullptr || !focus_in_range(dlg)) {
        return;
    }
    lose_focus(&dlg->ctrls[dlg->focus]);
    dlg->focus = dlg->focus == dlg->first_focus ? dlg->last_focus
                                                : static_cast<std::uint8_t>(dlg->focus - 1);
    ctrl_item *gained = &dlg->ctrls[dlg->focus];
    gained->focused = 1;
    gained->cursor_visible = 1;
    gained->redraw = 1;
}
