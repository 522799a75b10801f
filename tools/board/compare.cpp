// Board: where the board's report and the testbed's disagree.
#include "board/board.h"

#include <map>

using nlohmann::json;

namespace board {

// Collects the differences between two reports as lines of text and goes on after each one, so a
// single call shows them together. Plain fields and flash counters are compared as they stand.
// Screens and IPC records are first reduced to a comparable form, repeated drawings dropped and
// records grouped by receiver.
std::vector<std::string> compare_reports(const json &testbed, const json &board) {
    std::vector<std::string> diffs;
    auto same = [&](const std::string &what, const json &a, const json &b) {
        if (a != b)
            diffs.push_back(what + ": testbed " + a.dump() + ", board " + b.dump());
    };
    // A key that a report lacks reads as null, so one missing from both counts as equal and one
    // missing from a single side is printed as null.
    for (const char *k :
         {"exit_status", "signal", "rebooted", "reboot_commands", "env", "files", "semaphores"})
        same(k, testbed.value(k, json()), board.value(k, json()));
    for (int i = 0; i < 9; ++i) {
        const std::string m = "mtd" + std::to_string(i);
        for (const char *k : {"sha256", "erases", "bytes_written", "writes_over_unerased"})
            same("flash." + m + "." + k, testbed["flash"][m].value(k, json()),
                 board["flash"][m].value(k, json()));
    }
    // The screens the phone showed, in order, a screen once however often it was drawn.
    auto screens = [](const json &report) {
        json out = json::array();
        for (const auto &f : report.value("frames", json::array())) {
            json screen = {f.value("kind", ""), f.value("lines", json::array()),
                           f.value("buttons", json::array()), f.value("progress", -1)};
            // Only a repeat of the screen just before is dropped: A, A, B, A becomes A, B, A. A
            // changed progress value makes a new screen.
            if (out.empty() || out.back() != screen)
                out.push_back(screen);
        }
        return out;
    };
    const json a_screens = screens(testbed), b_screens = screens(board);
    if (a_screens != b_screens) {
        // The first screen that differs, as text.
        auto text = [](const json &list, std::size_t i) {
            if (i >= list.size())
                return std::string("none");
            std::string t = list[i][0].get<std::string>() + ":";
            for (const auto &l : list[i][1])
                if (!l.get<std::string>().empty())
                    t += " \"" + l.get<std::string>() + "\"";
            return t;
        };
        // Stops at the first differing pair or at the end of the shorter list: with 3 and 2
        // screens whose first two match, i is 2 and the message names screen 3, "none" on the
        // board.
        std::size_t i = 0;
        while (i < a_screens.size() && i < b_screens.size() && a_screens[i] == b_screens[i]) ++i;
        diffs.push_back("screens: " + std::to_string(a_screens.size()) + " on the testbed, " +
                        std::to_string(b_screens.size()) + " on the board; screen " +
                        std::to_string(i + 1) + " is " + text(a_screens, i) + " on the testbed, " +
                        text(b_screens, i) + " on the board");
    }
    // The IPC records in the order each receiver got them.
    auto per_receiver = [](const json &report) {
        // Grouping drops the order between receivers, so a different interleaving is no
        // difference.
        std::map<int, std::vector<json>> out;
        for (const auto &r : report.value("ipc", json::array()))
            out[r.value("to", -1)].push_back({r["code"], r["sender"], r["p1"], r["p2"]});
        return out;
    };
    const auto a = per_receiver(testbed);
    const auto b = per_receiver(board);
    if (a != b) {
        for (const auto &[to, recs] : a) {
            const auto it = b.find(to);
            same("ipc to " + std::to_string(to), json(recs),
                 it == b.end() ? json::array() : json(it->second));
        }
        // The loop above covered the testbed's receivers; this one adds those found only on the
        // board.
        for (const auto &[to, recs] : b)
            if (!a.count(to))
                same("ipc to " + std::to_string(to), json::array(), json(recs));
    }
    return diffs;
}

}  // namespace board
