// Redraw cost, counted by callgrind: every screen of the facade and one step
// of the progress bar, each measured as one call on the drawing path named on
// the command line. Run it as
//   valgrind --tool=callgrind --collect-atstart=no bench_redraw PATH PANEL CANVASES
// (PATH: reference or fast; PANEL: a scratch file that stands in for the
// panel device). Each measurement is one callgrind dump named after it; the
// canvas after every call is appended to CANVASES, so that the two paths can
// be compared bit for bit.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "device/display.h"
#include "device/lcd.h"
#include "support/rl_log.h"
#include "ui/basicUI.h"

namespace {

struct Measurement {
    const char *name;                        // dump name: "progress" or "screen:<method>"
    std::function<void(CBasicUI &)> before;  // puts a different picture up first
    std::function<void(CBasicUI &)> call;    // the one measured call
};

const char *const kInfoItems[] = {"Information", "Model: 25", "Version: 2.0.0.1",
                                  "MAC: 00:15:65:00:00:01", "IP: 192.168.0.2"};

std::vector<Measurement> measurements() {
    auto notice = [](CBasicUI &ui) { ui.DispNoticeInfo("Rebooting..."); };
    auto failed = [](CBasicUI &ui) { ui.ShowUpgradingFailedInfo("Upgrade failed", 0); };
    return {
        // One bar step as the burner makes it: the upgrading screen is up and
        // the percentage moves on by one.
        {"progress", [](CBasicUI &ui) { ui.SetUpgradingProgressBar(49); },
         [](CBasicUI &ui) { ui.SetUpgradingProgressBar(50); }},
        // The same percentage again, as most blocks of a burn leave it.
        {"progress-same", [](CBasicUI &ui) { ui.SetUpgradingProgressBar(50); },
         [](CBasicUI &ui) { ui.SetUpgradingProgressBar(50); }},
        // Whole screens, each drawn over a different picture.
        {"screen:SetUpgradingProgressBar", failed,
         [](CBasicUI &ui) { ui.SetUpgradingProgressBar(15); }},
        {"screen:DispNoticeInfo", failed, notice},
        {"screen:ShowUpgradingFailedInfo", notice, failed},
        {"screen:ShowUpgradingFailedInfoWithID", notice,
         [](CBasicUI &ui) { ui.ShowUpgradingFailedInfoWithID("Burn flash failed", -104); }},
        {"screen:ShowUpgradingAutop2FailedInfoWithID", notice,
         [](CBasicUI &ui) { ui.ShowUpgradingAutop2FailedInfoWithID(-101, 60); }},
        {"screen:ShowUpgradedExtInfo", notice, [](CBasicUI &ui) { ui.ShowUpgradedExtInfo(3); }},
        {"screen:ShowUpgradingExtInfo", notice, [](CBasicUI &ui) { ui.ShowUpgradingExtInfo(3); }},
        {"screen:ShowUpgradingExtFailed", notice,
         [](CBasicUI &ui) { ui.ShowUpgradingExtFailed(); }},
        {"screen:ShowInfo", notice, [](CBasicUI &ui) { ui.ShowInfo(kInfoItems, 5); }},
    };
}

bool select_path(const std::string &path) {
    if (path == "reference") {
        g_lcd_fast_path = 0;
        return true;
    }
    if (path == "fast") {
        g_lcd_fast_path = 1;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_redraw reference|fast PANEL-FILE CANVASES-FILE\n");
        return 2;
    }
    if (!select_path(argv[1])) {
        std::fprintf(stderr, "bench_redraw: unknown drawing path '%s'\n", argv[1]);
        return 2;
    }
    // Log lines are counted with the burn, not here.
    rl_log_reset_level(-1);
    g_fb_device_path = argv[2];
    CBasicUI ui;
    if (ui.Init() != 0) {
        std::fprintf(stderr, "bench_redraw: cannot open the panel stand-in %s\n", argv[2]);
        return 2;
    }
    std::ofstream canvases(argv[3], std::ios::binary | std::ios::trunc);
    auto keep = [&canvases] { canvases.write(g_lcdbuffer, LCD_BUFFER_SIZE); };
    for (const Measurement &m : measurements()) {
        // Once unmeasured, so that first-call work (lazy binding, statics) is not counted.
        m.call(ui);
        keep();
        m.before(ui);
        keep();
        CALLGRIND_ZERO_STATS;
        CALLGRIND_TOGGLE_COLLECT;
        m.call(ui);
        CALLGRIND_TOGGLE_COLLECT;
        CALLGRIND_DUMP_STATS_AT(m.name);
        keep();
        // The same call again over its own picture, as the burner repeats a percentage.
        m.call(ui);
        keep();
    }
    canvases.close();
    if (!canvases) {
        std::fprintf(stderr, "bench_redraw: cannot write %s\n", argv[3]);
        return 2;
    }
    ui.Deinit();
    return 0;
}
