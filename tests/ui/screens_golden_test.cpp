// Golden screens: every screen of the facade, drawn by the real code, is
// compared bit for bit with the canvas committed under tests/data/screens.
// On a mismatch the test writes the actual and the expected picture as PNGs
// into the build tree. UPG_UPDATE_SCREENS=1 rewrites the goldens and the
// gallery pictures in docs/screens instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "device/display.h"
#include "device/lcd.h"
#include "ui/basicUI.h"
#include "ui/dlg_displayinfo.h"
#include "ui/simpleui.h"
#ifdef UPG_HAVE_SCREENS
#include "screens/screens.h"
#endif

namespace {

namespace fs = std::filesystem;

struct Golden {
    const char *name;
    std::function<void()> draw;
};

// The user-setting screen after typing: user "admin" (multi-tap in mode abc),
// the mode button switched to 123 on the password, and the password 2580
// whose last digit is still shown.
void draw_user_setting() {
    user_setting_req req{};
    std::strcpy(req.title, "User Settings");
    std::strcpy(req.user_caption, "User:");
    std::strcpy(req.passwd_caption, "Passwd:");
    display_line_info record;
    basicui_user_setting_record(&req, &record);
    open_dlg(&g_dlgdisplay, &record);
    auto key = [](std::uint8_t k) { (void)g_dlgdisplay.keydown(&g_dlgdisplay, k); };
    auto tick = [] { g_dlgdisplay.process_1s(&g_dlgdisplay); };
    // a (2), d (3), m (6), i (4 x3), n (6 x2), with two ticks between letters
    // of the same key.
    key(2);
    key(3);
    key(6);
    key(4);
    key(4);
    key(4);
    tick();
    tick();
    key(6);
    key(6);
    tick();
    tick();
    tick();
    key(KEY_NEXT);
    key(KEY_MODE);
    for (std::uint8_t k : {2, 5, 8}) {
        key(k);
        tick();
        tick();
    }
    key(KEY_DIGIT_0);
    tick();  // the cursor shows, the last digit is still readable
}

const std::vector<Golden> &goldens() {
    static const std::vector<Golden> all = [] {
        static CBasicUI ui;
        std::vector<Golden> g;
        g.push_back({"version_banner", [] {
                         (void)ui.Init();
                         ui.ShowVersion();
                     }});
        for (int p : {0, 1, 15, 50, 100, 150}) {
            g.push_back({nullptr, [p] { (void)ui.SetUpgradingProgressBar(p); }});
        }
        g.push_back({"failed_load_rom",
                     [] { ui.ShowUpgradingFailedInfoWithID("Load Rom Failed!", -199); }});
        g.push_back(
            {"failed_get_shm", [] { ui.ShowUpgradingFailedInfoWithID("Get shm Failed!", -198); }});
        g.push_back({"failed_rom_check",
                     [] { ui.ShowUpgradingFailedInfoWithID("Rom check Failed!", -80); }});
        g.push_back({"failed_killapps",
                     [] { ui.ShowUpgradingFailedInfoWithID("Killapps Failed!", -192); }});
        g.push_back({"failed_burn_flash",
                     [] { ui.ShowUpgradingFailedInfoWithID("Burn Flash Failed!", -191); }});
        g.push_back(
            {"failed_upgrade", [] { ui.ShowUpgradingFailedInfoWithID("Upgrade Failed!", -190); }});
        g.push_back({"failed_no_id", [] { ui.ShowUpgradingFailedInfo("Load Rom Failed!", 0); }});
        g.push_back(
            {"autop_countdown_60", [] { ui.ShowUpgradingAutop2FailedInfoWithID(-101, 60); }});
        g.push_back({"autop_countdown_1", [] { ui.ShowUpgradingAutop2FailedInfoWithID(-101, 1); }});
        g.push_back({"rebooting", [] { ui.DispNoticeInfo("Rebooting..."); }});
        g.push_back({"expansion_upgraded", [] { ui.ShowUpgradedExtInfo(3); }});
        g.push_back({"expansion_upgrading", [] { ui.ShowUpgradingExtInfo(3); }});
        g.push_back({"expansion_failed", [] { ui.ShowUpgradingExtFailed(); }});
        g.push_back({"show_info", [] {
                         const char *items[] = {"Device Information", "Model: 25",
                                                "Hardware: 25.0.0.0.0.0.0.0", "Firmware: 1.0.0.48",
                                                "IP: 192.168.1.20"};
                         ui.ShowInfo(items, 5);
                     }});
        g.push_back({"user_setting", draw_user_setting});
        return g;
    }();
    return all;
}

std::string golden_name(std::size_t i) {
    static const int percents[] = {0, 1, 15, 50, 100, 150};
    const Golden &g = goldens()[i];
    if (g.name != nullptr) {
        return g.name;
    }
    return "upgrading_" + std::to_string(percents[i - 1]);
}

fs::path golden_path(const std::string &name) {
    return fs::path(UPG_SOURCE_DIR) / "tests/data/screens" / (name + ".bin");
}

std::vector<std::uint8_t> canvas_now() {
    const auto *p = reinterpret_cast<const std::uint8_t *>(g_lcdbuffer);
    return {p, p + LCD_BUFFER_SIZE};
}

void write_file(const fs::path &path, const std::vector<std::uint8_t> &data) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
}

// Each screen is drawn by the single-pixel reference path and by the fast
// path; both must give the golden bits.
class GoldenScreen : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(GoldenScreen, MatchesCommittedCanvas) {
    // No panel: the screens go to the canvas only.
    g_fb_device_path = "/nonexistent/fb0";
    const auto [index, fast] = GetParam();
    g_lcd_fast_path = fast ? 1 : 0;
    std::memset(g_lcdbuffer, 0, sizeof g_lcdbuffer);  // a fresh canvas, also in one process
    const std::string name = golden_name(index);
    goldens()[index].draw();
    std::vector<std::uint8_t> actual = canvas_now();

    if (const char *update = std::getenv("UPG_UPDATE_SCREENS"); update && *update == '1') {
        if (fast) {
            GTEST_SKIP() << "goldens are written from the reference path";
        }
        write_file(golden_path(name), actual);
#ifdef UPG_HAVE_SCREENS
        std::string error;
        ASSERT_TRUE(screens::write_png(
            (fs::path(UPG_SOURCE_DIR) / "docs/screens" / (name + ".png")).string(), actual, 4,
            &error))
            << error;
#endif
        GTEST_SKIP() << "golden " << name << " rewritten";
    }

    std::ifstream in(golden_path(name), std::ios::binary);
    ASSERT_TRUE(in) << "no golden canvas " << golden_path(name)
                    << "; run with UPG_UPDATE_SCREENS=1 to create it";
    std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
    ASSERT_EQ(expected.size(), LCD_BUFFER_SIZE) << golden_path(name);
    if (expected == actual) {
        return;
    }
    int differing = 0;
    for (int y = 0; y < LCD_HEIGHT; ++y) {
        for (int x = 0; x < LCD_WIDTH; ++x) {
            int i = x + LCD_WIDTH * y;
            differing += ((expected[i / 8] ^ actual[i / 8]) >> (i % 8)) & 1;
        }
    }
    std::string where;
#ifdef UPG_HAVE_SCREENS
    fs::path dir = fs::path(UPG_BINARY_DIR) / "screens-mismatch";
    fs::create_directories(dir);
    (void)screens::write_png((dir / (name + ".actual.png")).string(), actual);
    (void)screens::write_png((dir / (name + ".expected.png")).string(), expected);
    where = "; pictures in " + dir.string() + "\nactual:\n" + screens::to_terminal(actual, true);
#endif
    FAIL() << name << ": " << differing << " pixels differ from the golden canvas" << where;
}

INSTANTIATE_TEST_SUITE_P(Screens, GoldenScreen,
                         ::testing::Combine(::testing::Range<std::size_t>(0, goldens().size()),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<std::size_t, bool>> &param) {
                             return golden_name(std::get<0>(param.param)) +
                                    (std::get<1>(param.param) ? "_fast" : "_reference");
                         });

}  // namespace
