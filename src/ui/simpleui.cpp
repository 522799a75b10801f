// Screens layer: the screen builders. Each screen is described as a
// display-line record on the builder's stack and shown through the one
// display-info dialog.
#include "ui/simpleui.h"

#include <unistd.h>
#include <cstdint>
#include <cstring>

#include "device/key.h"
#include "device/lcd.h"
#include "support/bytes_equal.h"
#include "support/rl_log.h"
#include "ui/dlg_displayinfo.h"

namespace {

constexpr useconds_t kPollPause = 50000;  // between two looks at the keypad
constexpr int kTicksPerBlink = 10;        // polls per cursor tick
constexpr int kBarFullWidth = 98;

// One tick counter for the whole run: a new wait may tick early.
int g_tick_count = 0;

void copy_text(char (&dst)[DISPLAY_TEXT_SIZE], const char *src) {
    std::memset(dst, 0, sizeof dst);
    if (src != nullptr) {
        std::memcpy(dst, src, ::strnlen(src, DISPLAY_TEXT_SIZE - 1));
    }
}

void set_line(display_line &line, std::uint32_t x, std::uint32_t y, std::uint32_t w,
              std::uint32_t h, std::uint8_t align, std::uint8_t reverse, const char *caption) {
    line.x = x;
    line.y = y;
    line.width = w;
    line.height = h;
    line.align = align;
    line.reverse = reverse;
    line.kind = CTRL_KIND_LABEL;
    copy_text(line.caption, caption);
}

void set_rect(display_line &line, const ui_rect &r, std::uint8_t align, std::uint8_t reverse,
              const char *caption) {
    set_line(line, r.x, r.y, r.width, r.height, align, reverse, caption);
}

// Copies a value out of the record, cut to the request's slot.
void copy_out(char (&dst)[UI_TEXT_SIZE], const char (&src)[DISPLAY_TEXT_SIZE]) {
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, src, ::strnlen(src, UI_TEXT_SIZE - 1));
}

// The last screen drawn without a wait: the record it was built from. A
// screen opened again from an equal record, over the canvas that drawing left
// (the device layer remembers both the canvas and the drawing's rectangle),
// draws exactly these bits once more, so on the fast path the drawing is left
// out: the dialog is still opened (its log line), the rectangle still widened
// and the display still refreshed. The dialog itself need not be compared:
// only this module opens it, and it builds it from the record alone (a waiting
// screen, whose keys change it, forgets the last one).
struct LastScreen {
    bool valid = false;
    display_line_info record;
    // The record is the upgrading screen's with a bar this many pixels long
    // (-1: another screen's), so that the next progress step at the same
    // length need not build and compare a record to know it equal.
    int upgrading_fill = -1;
    // The drawing set every pixel of the canvas (a full-screen dialog over a
    // full-screen picture): over any canvas, drawing the record again gives
    // the bits the last drawing left.
    bool covers_canvas = false;
};
LastScreen g_last;

// True when the dialog's show sets every pixel whatever the canvas held: it
// fills the whole screen from its background picture, opaque, first.
bool covers_canvas(const dlg_item &dlg) {
    return dlg.x == 0 && dlg.y == 0 && dlg.width == LCD_WIDTH && dlg.height == LCD_HEIGHT &&
           dlg.background != DLG_BACKGROUND_CLEAR && dlg.background != DLG_BACKGROUND_SET;
}

// The canvas holds what the last drawing left, or is made to: a drawing that
// covers the canvas is put back (cheaper than comparing the canvas, and the
// same bits as drawing it again); another is compared.
bool last_canvas_stands() {
    return g_last.covers_canvas ? lcd_canvas_restore() : lcd_canvas_unchanged();
}

bool same_screen(const display_line_info &record) {
    return g_last.valid && g_lcd_fast_path != 0 &&
           bytes_equal(&g_last.record, &record, sizeof record) && last_canvas_stands();
}

// The screen opened again from the last record over the canvas its drawing
// left: the dialog's log line, its record, the rectangle and the refresh, as
// drawing the same bits once more would leave them.
void reopen_last(display_line_info *record) {
    rl_log_debug("Opened Dialog 0x%X.", static_cast<unsigned>(g_dlgdisplay.id));
    // The dialog's record is the new one, as opening it would make it.
    g_dlgdisplay.source = record;
    lcd_drawing_replay();
    (void)lcd_refresh_replayed();
}

// The upgrading screen over the canvas its last drawing left, with the bar
// now fill pixels long: the record and the dialog as the full drawing would
// make them, and of the drawing only what can change. The full drawing shows
// the background, the frame (line 1), the field (line 2) and the bar (line 3)
// in that order, and the bar lies inside the field at any length: showing
// the field and the bar again over the last drawing's canvas gives the bits
// of the full drawing. The rectangle is the whole dialog's, as there.
void redraw_bar(int fill) {
    rl_log_debug("Opened Dialog 0x%X.", static_cast<unsigned>(g_dlgdisplay.id));
    g_last.record.lines[3].width = static_cast<std::uint32_t>(fill);
    g_dlgdisplay.source = &g_last.record;
    lcd_drawing_begin();
    lcd_set_redraw(g_dlgdisplay.x, g_dlgdisplay.y,
                   static_cast<std::uint16_t>(g_dlgdisplay.x + g_dlgdisplay.width - 1),
                   static_cast<std::uint16_t>(g_dlgdisplay.y + g_dlgdisplay.height - 1));
    g_dlgdisplay.ctrls[3].width = static_cast<std::uint16_t>(fill);
    ctrl_show(&g_dlgdisplay.ctrls[2], 1);
    ctrl_show(&g_dlgdisplay.ctrls[3], 1);
    (void)lcd_refresh();
    lcd_drawing_end();
    lcd_drawing_shown();
    g_last.upgrading_fill = fill;
}

// Opens the dialog and draws it, noting what it drew.
void draw_screen(display_line_info *record) {
    lcd_drawing_begin();
    open_dlg(&g_dlgdisplay, record);  // its show ends with the refresh
    lcd_drawing_end();
    lcd_drawing_shown();
    std::memcpy(&g_last.record, record, sizeof *record);
    g_last.valid = true;
    g_last.upgrading_fill = -1;
    g_last.covers_canvas = covers_canvas(g_dlgdisplay);
}

}  // namespace

const ui_rect g_button_rects[4] = {
    {0, 52, 32, 12}, {33, 52, 32, 12}, {66, 52, 32, 12}, {99, 52, 32, 12}};

int basicui_init() {
    return lcd_init();
}

void basicui_deinit() {}

int basicui_get_keypressed() {
    return key_get_keypressed();
}

void basicui_displayline_init(display_line_info *record) {
    if (record == nullptr) {
        return;
    }
    std::memset(record, 0, sizeof *record);
    for (display_line &line : record->lines) {
        line.font_size = 12;
    }
    record->focus = DLG_NO_FOCUS;
}

int basicui_open_display_info(display_line_info *record, int wait) {
    if (wait == 0 && record != nullptr && same_screen(*record)) {
        reopen_last(record);
        return 0;
    }
    if (wait == 0) {
        draw_screen(record);
        return 0;
    }
    g_last.valid = false;
    open_dlg(&g_dlgdisplay, record);
    for (;;) {
        ::usleep(kPollPause);
        int key = key_get_keypressed();
        if (key != 0) {
            rl_log_info("KEY = %d", key);
            int result = g_dlgdisplay.keydown(&g_dlgdisplay, static_cast<std::uint8_t>(key & 0xFF));
            if (result == DLG_RESULT_CONFIRMED || result == DLG_RESULT_CANCELLED) {
                return result;
            }
        }
        if (++g_tick_count >= kTicksPerBlink) {
            g_dlgdisplay.process_1s(&g_dlgdisplay);
            g_tick_count = 0;
        }
    }
}

void basicui_user_setting_record(const user_setting_req *request, display_line_info *record) {
    if (request == nullptr || record == nullptr) {
        return;
    }
    basicui_displayline_init(record);
    display_line *l = record->lines;
    set_line(l[0], 0, 0, 132, 12, CTRL_ALIGN_CENTER, 1, request->title);
    set_line(l[1], 0, 13, 132, 12, CTRL_ALIGN_LEFT, 0, request->user_caption);
    l[1].value_width = 90;
    l[1].kind = CTRL_KIND_TEXT;
    set_line(l[2], 0, 26, 132, 12, CTRL_ALIGN_LEFT, 0, request->passwd_caption);
    l[2].value_width = 90;
    l[2].kind = CTRL_KIND_PASSWORD;
    const char *labels[4] = {"Cancel", "abc", "Delete", "OK"};
    for (int i = 0; i < 4; ++i) {
        set_rect(l[8 + i], g_button_rects[i], CTRL_ALIGN_CENTER, 1, labels[i]);
    }
    record->focus = 1;
    record->first_focus = 1;
    record->last_focus = 2;
    record->background = DLG_BACKGROUND_CLEAR;
}

void basicui_open_user_setting(user_setting_req *request) {
    if (request == nullptr) {
        return;
    }
    display_line_info record;
    basicui_user_setting_record(request, &record);
    display_line *l = record.lines;
    int result = basicui_open_display_info(&record, 1);
    copy_out(request->user, l[1].value);
    copy_out(request->passwd, l[2].value);
    request->result = result;
}

void basicui_open_upgrading(int percent) {
    // A negative percentage would give a negative width that wraps to a bar
    // running far past the screen: it shows as an empty bar.
    int fill = percent > 100 ? kBarFullWidth : percent < 0 ? 0 : percent * kBarFullWidth / 100;
    if (g_last.valid && g_last.upgrading_fill >= 0 && g_lcd_fast_path != 0 &&
        last_canvas_stands()) {
        // The same bar as the last screen's: that screen's record, which this
        // one would equal byte for byte, opened again.
        if (g_last.upgrading_fill == fill) {
            reopen_last(&g_last.record);
        } else {
            redraw_bar(fill);
        }
        return;
    }
    display_line_info record;
    basicui_displayline_init(&record);
    set_line(record.lines[1], 15, 48, 102, 12, CTRL_ALIGN_LEFT, 1, nullptr);
    set_line(record.lines[2], 16, 49, 100, 10, CTRL_ALIGN_LEFT, 0, nullptr);
    set_line(record.lines[3], 17, 50, static_cast<std::uint32_t>(fill), 8, CTRL_ALIGN_LEFT, 1,
             nullptr);
    record.background = reinterpret_cast<std::uintptr_t>(g_image_upgrading);
    (void)basicui_open_display_info(&record, 0);
    // Drawn or opened again, the last record is now this one.
    if (g_last.valid && g_lcd_fast_path != 0) {
        g_last.upgrading_fill = fill;
    }
}

void basicui_open_update_info(const update_info_req *request) {
    if (request == nullptr) {
        return;
    }
    display_line_info record;
    basicui_displayline_init(&record);
    set_line(record.lines[0], 0, 0, 132, 12, CTRL_ALIGN_CENTER, 1, request->title);
    for (int i = 0; i < 4; ++i) {
        set_line(record.lines[1 + i], 0, static_cast<std::uint32_t>(12 * (i + 1)), 132, 12,
                 CTRL_ALIGN_LEFT, 0, request->lines[i]);
    }
    for (int i = 0; i < 4; ++i) {
        if (request->buttons[i][0] != '\0') {
            set_rect(record.lines[8 + i], g_button_rects[i], CTRL_ALIGN_CENTER, 1,
                     request->buttons[i]);
        }
    }
    record.background = DLG_BACKGROUND_CLEAR;
    (void)basicui_open_display_info(&record, 0);
}

void basicui_display_updating_line(const char *text) {
    if (text == nullptr) {
        return;
    }
    display_line_info record;
    basicui_displayline_init(&record);
    set_line(record.lines[0], 0, 26, 132, 12, CTRL_ALIGN_CENTER, 0, text);
    record.background = DLG_BACKGROUND_CLEAR;
    (void)basicui_open_display_info(&record, 0);
}
