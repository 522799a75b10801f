// Screens layer: the screen builders. Each turns a request into a
// display-line record and opens the display-info dialog with it.
#pragma once

#include <cstdint>

#include "device/lcd.h"
#include "ui/dlg_displayinfo.h"

inline constexpr int UI_TEXT_SIZE = 64;  // each slot holds at most 63 characters

// Update-information request: title, four text lines, four button labels
// (an empty label means no button).
struct update_info_req {
    char title[UI_TEXT_SIZE];
    char lines[4][UI_TEXT_SIZE];
    char buttons[4][UI_TEXT_SIZE];
};

// User-setting request: three captions in, the typed values and the result out.
struct user_setting_req {
    char title[UI_TEXT_SIZE];           // in
    char user_caption[UI_TEXT_SIZE];    // in
    char passwd_caption[UI_TEXT_SIZE];  // in
    char user[UI_TEXT_SIZE];            // out
    char passwd[UI_TEXT_SIZE];          // out
    int result;                         // out: 1 confirmed, 2 cancelled
};

struct ui_rect {
    std::uint16_t x, y, width, height;
};

// Button boxes 1 to 4 along the bottom edge, left to right.
extern const ui_rect g_button_rects[4];
// Full-screen background of the upgrading screen, in the canvas layout.
extern const unsigned char g_image_upgrading[LCD_BUFFER_SIZE];

int basicui_init();
void basicui_deinit();
int basicui_get_keypressed();
void basicui_displayline_init(display_line_info *record);
// Opens the dialog; wait = 0 returns 0 at once, otherwise the key loop runs
// until it returns 1 (confirmed) or 2 (cancelled).
int basicui_open_display_info(display_line_info *record, int wait);
// Fills the display-line record of the user-setting screen from the request.
void basicui_user_setting_record(const user_setting_req *request, display_line_info *record);
void basicui_open_user_setting(user_setting_req *request);
void basicui_open_upgrading(int percent);
void basicui_open_update_info(const update_info_req *request);
void basicui_display_updating_line(const char *text);
