// Testbed: the report page. Map of this file:
//   report_html
//     first_screen     what a tester sees before scrolling: the verdict in
//                      words (verdict.h), a line per run when there were
//                      several, the expectations, the testbed's errors, the
//                      last screen (or the failure's), the partitions against
//                      the pack, the reboot, the boots, the run mode
//     runs_section     one row per run
//     the timeline     add_screens, add_ipc, add_syslog, add_misc, add_flash,
//                      add_runs_faults_errors make the items; emit_rows sorts
//                      them by time: consecutive screens share one strip of
//                      pictures, each burn's upgrading screens one filmstrip
//                      (the first, every tenth and the last shown, the rest
//                      on demand); syslog from warning level up
//     syslog_section   every syslog entry, grouped and folded by level
//     flash_section    the work per partition
//     boot_records_section  each power-on past the boot loader (the board)
//     boots_section    each boot's flash work, when there were several
//     faults_section   the faults that fired, when the report lists them
//     end_state        environment, semaphores, segments, watched files
//     output_section   each run's standard output
#include "testbed/report_html.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <span>
#include <tuple>
#include <vector>

#include <sodium.h>

#include "device/display.h"
#include "driver/failscreen.h"
#include "driver/upgrader.h"
#include "rompack/upd_msg.h"
#include "screens/screens.h"
#include "support/ipc.h"
#include "testbed/verdict.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {
namespace {

// Pictures are drawn 2 pixels per LCD pixel, 1 in strips of
// more than kLargeStrip screens (a progress bar's steps, a countdown).
constexpr int kPictureScale = 2;
constexpr std::size_t kLargeStrip = 8;
constexpr double kBroadcastWindowS = 0.5;
// Syslog entries up to this level (warning) are rows of the timeline; all of
// them are in the syslog section, grouped by level.
constexpr int kTimelineSyslogLevel = 4;
// Of more consecutive syslog rows than this, the rest fold into one row.
constexpr std::size_t kShownSyslogRows = 8;

const char *const kPriorityNames[8] = {"emerg",   "alert",  "crit", "err",
                                       "warning", "notice", "info", "debug"};

const char kStyle[] = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #202020; background: #ffffff; }
h1 { font-size: 1.5em; margin: 0 0 .3em; }
h2 { font-size: 1.15em; margin: 1.6em 0 .4em; border-bottom: 1px solid #d0d0d0; }
table { border-collapse: collapse; }
table.timeline { width: 100%; }
.prefix { color: #8a8a8a; }
td, th { padding: 2px 8px; vertical-align: top; text-align: left; }
th { background: #eeeeee; font-weight: 600; }
tr { border-bottom: 1px solid #ececec; }
.num { text-align: right; font-variant-numeric: tabular-nums; }
.t { white-space: nowrap; text-align: right; font-variant-numeric: tabular-nums; color: #555555; }
.kind { white-space: nowrap; font-weight: 600; }
.mono, pre { font-family: monospace; font-size: 12.5px; }
pre { margin: 0; white-space: pre-wrap; word-break: break-all; }
.verdict { font-size: 1.3em; font-weight: 600; padding: .45em .8em; border-radius: 4px;
  margin: .2em 0 .5em; }
.good { background: #e3f3e3; } .bad { background: #fbe3e0; } .plain { background: #e8edf5; }
.checks { display: inline-block; padding: .2em .6em; border-radius: 4px; margin: 0 0 .4em; }
.top { display: flex; gap: 24px; align-items: flex-start; margin: .6em 0; }
.last .caption { margin: 0 0 .3em; color: #555555; }
.facts p { margin: .5em 0; }
table.parts td, table.parts th { padding: 3px 10px; }
.nav { color: #555555; }
.filmnote { margin: 0 0 .3em; }
.errors li { color: #a01010; }
.strip { display: flex; flex-wrap: wrap; gap: 10px; }
figure { margin: 0; }
figure img { display: block; image-rendering: pixelated; border: 1px solid #8a8a8a; }
figcaption { font-size: 12px; max-width: 272px; overflow-wrap: anywhere; }
.small figcaption { font-size: 11px; max-width: 136px; }
.meaning { color: #1a4d8f; }
tr.ipc .kind { color: #1a4d8f; } tr.run .kind, tr.reboot .kind { color: #6a2a8a; }
tr.flash .kind { color: #8a5a00; } tr.fault .kind, tr.error .kind { color: #b00000; }
tr.fault, tr.error, tr.p0, tr.p1, tr.p2, tr.p3 { background: #fdf0ee; }
tr.p4 { background: #fdf8e6; }
tr.expected { background: #f4f4f4; } tr.expected .kind { color: #6a6a6a; }
.note td { color: #555555; font-size: 12.5px; padding-top: 0; }
tr.idle td { color: #9a9a9a; }
details summary { cursor: pointer; color: #555555; }
)";

std::string esc(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string base64(std::span<const std::uint8_t> data) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string seconds(double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", t);
    return buf;
}

std::string hex32(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%08" PRIx64, v);
    return buf;
}

std::optional<double> number(const json &j, const char *key) {
    if (!j.is_object() || !j.contains(key) || !j[key].is_number())
        return std::nullopt;
    return j[key].get<double>();
}

std::string text_of(const json &j) {
    if (j.is_string())
        return j.get<std::string>();
    if (j.is_null())
        return "";
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// j[key], or null when j has no such member.
const json &member(const json &j, const char *key) {
    static const json none;
    return j.is_object() && j.contains(key) ? j[key] : none;
}

// j[key] when it is a boolean, else otherwise.
bool flag(const json &j, const char *key, bool otherwise = false) {
    const json &v = member(j, key);
    return v.is_boolean() ? v.get<bool>() : otherwise;
}

// j[key] when it is an array, else an empty one.
const json &array_of(const json &j, const char *key) {
    static const json empty = json::array();
    return j.is_object() && j.contains(key) && j[key].is_array() ? j[key] : empty;
}

// j[key] when it is an object, else an empty one.
const json &object_of(const json &j, const char *key) {
    static const json empty = json::object();
    return j.is_object() && j.contains(key) && j[key].is_object() ? j[key] : empty;
}

std::string field(const json &j, const char *key) {
    return text_of(member(j, key));
}

std::string scenario_name(const json &report) {
    const json &name = member(report, "scenario");
    return name.is_string() ? name.get<std::string>() : "testbed run";
}

// ---- names from the program's own tables ---------------------------------

std::string ipc_name(const json &id) {
    if (!id.is_number_integer())
        return text_of(id);
    const int n = id.get<int>();
    if (n >= 0 && n < IPC_ID_MAX)
        return std::string(ipc_id_str[n]) + " (" + std::to_string(n) + ")";
    return std::to_string(n);
}

std::string ipc_meaning(const json &code, const json &p1) {
    if (!code.is_number_integer() || !p1.is_number_integer())
        return "";
    const int c = code.get<int>();
    const int p = p1.get<int>();
    if (c == UPGRADER_MSG_STATUS) {
        switch (p) {
            case UPGRADER_STATUS_ROM_REJECTED:
                return "the upgrader rejected the ROM pack";
            case UPGRADER_STATUS_STARTING:
                return "the upgrader accepted the pack; the applications are stopped next";
            case UPGRADER_STATUS_KILLAPPS_FAILED:
                return "the applications could not be stopped";
            case UPGRADER_STATUS_BURN_FAILED:
                return "burning the partitions failed";
            default:
                return "an upgrader status the program does not send";
        }
    }
    if (c == UPGRADER_MSG_FAILED_SCREEN && p == 0)
        return "a failure screen or the automatic-reboot countdown took the display";
    return "";
}

// The name of a result or failure code with its meaning, from the
// upgrader's tables ("" for a value that is neither).
std::string code_name(int code) {
    if (const update_msg_info *msg = update_msg_find(code)) {
        return std::string(msg->name) + ": " + msg->meaning;
    }
    if (const upgrader_result_info *result = upgrader_result_find(code)) {
        return std::string(result->name) + ": " + result->cause;
    }
    return "";
}

std::string exit_meaning(const json &status) {
    if (!status.is_number_integer())
        return "";
    const int s = status.get<int>();
    if (s == 0)
        return "success, hand-off or a quiet exit";
    const std::string name = code_name(s - 256);
    if (name.empty())
        return "";
    return "result " + std::to_string(s - 256) + ": " + name;
}

std::string misc_text(const json &m) {
    const auto req = number(m, "request");
    const std::string v = field(m, "value");
    switch (req ? static_cast<unsigned long>(*req) : 0ul) {
        case MISC_IOCS_LED:
            return "LED set to " + v;
        case MISC_IOCG_LED:
            return "LED read";
        case MISC_IOCS_BKLIGHT:
            return "backlight set to " + v;
        case MISC_IOCG_BKLIGHT:
            return "backlight read";
        case MISC_IOCS_EXT_LED:
            return "extension LED set to " + v;
        default:
            return "request " + (req ? hex32(static_cast<std::uint64_t>(*req)) : "?") + " value " +
                   v;
    }
}

// ---- boots past the boot loader ----------------------------------------

// A boot record (boots.h) as against the testbed's own entry of a boot.
bool is_boot_record(const json &b) {
    return member(b, "outcome").is_string() && member(b, "index").is_number();
}

std::string yes_no(const json &b, const char *key) {
    const json &v = member(b, key);
    return v.is_boolean() ? (v.get<bool>() ? "yes" : "<b>no</b>") : "";
}

// What the boot loader found and loaded, in one cell.
std::string loader_cell(const json &b) {
    std::vector<std::string> parts;
    const std::string env = field(b, "env");
    if (!env.empty())
        parts.push_back(env == "bad" ? "<b>no valid environment</b>" : "environment " + esc(env));
    if (!field(b, "slot").empty()) {
        std::string slot = "slot " + esc(field(b, "slot"));
        if (number(b, "tries").value_or(0) > 0)
            slot += ", try " + esc(field(b, "tries"));
        if (flag(b, "fell_back"))
            slot += ", <b>fell back</b>";
        parts.push_back(slot);
    }
    for (const auto &[part, loaded, what] :
         {std::tuple{"kernel_part", "kernel_loaded", "kernel part"},
          std::tuple{"root_part", "root_loaded", "root"}}) {
        if (field(b, part).empty())
            continue;
        parts.push_back(std::string(what) + " " + esc(field(b, part)) +
                        (flag(b, loaded) ? " loaded" : " <b>not loaded</b>"));
    }
    if (!field(b, "loader_stop").empty())
        parts.push_back("stopped at <span class=\"mono\">" + esc(field(b, "loader_stop")) +
                        "</span>");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

// ---- the timeline ---------------------------------------------------------

enum class Row { Screen, Ipc, Syslog, Misc, Flash, Run, Reboot, Fault, Error };

const char *row_class(Row r) {
    switch (r) {
        case Row::Screen:
            return "screen";
        case Row::Ipc:
            return "ipc";
        case Row::Syslog:
            return "syslog";
        case Row::Misc:
            return "misc";
        case Row::Flash:
            return "flash";
        case Row::Run:
            return "run";
        case Row::Reboot:
            return "reboot";
        case Row::Fault:
            return "fault";
        case Row::Error:
            return "error";
    }
    return "";
}

struct Item {
    double t = 0;
    Row row = Row::Syslog;
    std::string kind;                                 // the row's label
    std::string html;                                 // the row's content
    std::string extra;                                // a further class for the row
    std::optional<std::vector<std::uint8_t>> canvas;  // Screen: the picture, when readable
    json frame;                                       // Screen: the report's frame (no hex)
    int repeats = 1;         // Screen: times the same picture was drawn in a row
    double last_t = 0;       // Screen: when it was drawn the last time
    std::vector<Item> film;  // Screen: the upgrading screens folded into this one strip
};

Item make_item(double t, Row row, std::string kind, std::string html) {
    Item it;
    it.t = t;
    it.row = row;
    it.kind = std::move(kind);
    it.html = std::move(html);
    return it;
}

std::optional<std::vector<std::uint8_t>> frame_canvas(const json &frame, const fs::path &dir) {
    const std::string file = field(frame, "file");
    if (!file.empty()) {
        std::ifstream in(dir / file, std::ios::binary);
        std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        if (data.size() == screens::kCanvasBytes)
            return data;
    }
    const std::string hex = field(frame, "hex");
    if (hex.size() != 2 * screens::kCanvasBytes)
        return std::nullopt;
    std::vector<std::uint8_t> data(screens::kCanvasBytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::string byte = hex.substr(2 * i, 2);
        if (byte.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        data[i] = static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16));
    }
    return data;
}

// The text lines of a frame as the report read them ("" where a line is empty).
std::vector<std::string> frame_lines(const json &frame) {
    std::vector<std::string> lines;
    for (const auto &l : array_of(frame, "lines")) lines.push_back(text_of(l));
    return lines;
}

// A screen's caption: its text, and the names of failure codes after the
// text ("Rom check Failed!:-97"). With previous (the screen before it in a
// strip of small pictures) only what changed: the progress, or the lines
// that differ.
std::string screen_caption(const json &frame, const json *previous) {
    const std::string kind = field(frame, "kind");
    const bool changes_only = previous != nullptr && field(*previous, "kind") == kind;
    const std::vector<std::string> before =
        previous ? frame_lines(*previous) : std::vector<std::string>{};
    std::vector<std::string> lines;
    const std::vector<std::string> all = frame_lines(frame);
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!all[i].empty() && (!changes_only || i >= before.size() || before[i] != all[i]))
            lines.push_back(all[i]);
    }
    std::string out;
    if (kind == "upgrading") {
        out =
            (changes_only ? "progress " : "upgrading, progress ") + field(frame, "progress") + "%";
    } else if (kind == "blank") {
        out = "blank screen";
    } else {
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? " / " : "") + esc(lines[i]);
        if (out.empty())
            out = changes_only ? "the same text" : "a screen without text";
    }
    static const std::regex code_at_end(":(-?[0-9]{1,4})$");
    for (const auto &l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, code_at_end)) {
            const std::string name = code_name(std::stoi(m[1].str()));
            if (!name.empty())
                out += "<br><span class=\"meaning\">" + esc(m[1].str()) + " is " + esc(name) +
                       "</span>";
        }
    }
    return out;
}

// Where one run or boot gives way to the next: each run's start and each
// boot's, in seconds; a filmstrip never spans one.
std::vector<double> run_boundaries(const json &report) {
    std::vector<double> at;
    for (const auto &r : array_of(report, "runs"))
        if (const auto t = number(r, "start_s"))
            at.push_back(*t);
    for (const auto &b : array_of(report, "boots")) {
        if (const auto t = number(b, "t"))
            at.push_back(*t);
        if (const auto t = number(b, "power_on_s"))
            at.push_back(*t);
    }
    std::sort(at.begin(), at.end());
    return at;
}

// Whether a run or a boot began after a and by b.
bool apart(const std::vector<double> &bounds, double a, double b) {
    const auto next = std::upper_bound(bounds.begin(), bounds.end(), a);
    return next != bounds.end() && *next <= b;
}

void collect_screens(const json &report, const fs::path &dir, std::vector<Item> &items) {
    if (!report.contains("frames") || !report["frames"].is_array())
        return;
    const std::vector<double> bounds = run_boundaries(report);
    std::optional<std::vector<std::uint8_t>> previous;
    Item *last = nullptr;
    for (const auto &frame : report["frames"]) {
        const double t = number(frame, "t").value_or(0);
        const auto canvas = frame_canvas(frame, dir);
        if (canvas && previous && *canvas == *previous && last != nullptr &&
            !apart(bounds, last->last_t, t)) {
            ++last->repeats;
            last->last_t = t;
            continue;
        }
        previous = canvas;
        Item it;
        it.t = t;
        it.last_t = t;
        it.row = Row::Screen;
        it.kind = "screen";
        it.frame = frame;
        it.frame.erase("hex");
        it.canvas = canvas;
        items.push_back(std::move(it));
        last = &items.back();
    }
}

// The screens, a picture drawn again in a row counted on the first; each run
// of consecutive upgrading screens (the progress bar's steps) is folded into
// one filmstrip, whatever happens between them, one per burn: a run's or a
// boot's start ends it.
void add_screens(const json &report, const fs::path &dir, std::vector<Item> &items) {
    std::vector<Item> screens;
    collect_screens(report, dir, screens);
    const std::vector<double> bounds = run_boundaries(report);
    for (std::size_t i = 0; i < screens.size();) {
        std::size_t j = i;
        while (j < screens.size() && field(screens[j].frame, "kind") == "upgrading" &&
               (j == i || !apart(bounds, screens[j - 1].last_t, screens[j].t)))
            ++j;
        if (j - i < 2) {
            items.push_back(std::move(screens[i]));
            ++i;
            continue;
        }
        Item film;
        film.t = screens[i].t;
        film.last_t = screens[j - 1].last_t;
        film.row = Row::Screen;
        film.kind = "upgrading";
        film.film.assign(std::make_move_iterator(screens.begin() + static_cast<std::ptrdiff_t>(i)),
                         std::make_move_iterator(screens.begin() + static_cast<std::ptrdiff_t>(j)));
        items.push_back(std::move(film));
        i = j;
    }
}

// IPC records in the order received; the records of one broadcast (same
// notice, different receivers, close together) become one row.
void add_ipc(const json &report, std::vector<Item> &items) {
    if (!report.contains("ipc") || !report["ipc"].is_array())
        return;
    const json &ipc = report["ipc"];
    auto same_notice = [](const json &a, const json &b) {
        for (const char *k : {"code", "p1", "p2", "sender", "payload", "len", "bytes"}) {
            if (member(a, k) != member(b, k))
                return false;
        }
        return true;
    };
    for (std::size_t i = 0; i < ipc.size();) {
        const json &first = ipc[i];
        const double t = number(first, "t").value_or(0);
        std::vector<std::string> receivers = {field(first, "to")};
        std::size_t j = i + 1;
        while (j < ipc.size() && same_notice(first, ipc[j]) &&
               number(ipc[j], "t").value_or(0) - t < kBroadcastWindowS &&
               std::find(receivers.begin(), receivers.end(), field(ipc[j], "to")) ==
                   receivers.end()) {
            receivers.push_back(field(ipc[j], "to"));
            ++j;
        }
        std::string to;
        for (const auto &r : receivers) to += (to.empty() ? "" : " ") + r;
        Item it;
        it.t = t;
        it.row = Row::Ipc;
        it.kind = "IPC";
        it.html = "<b>" + esc(field(first, "code")) + "/" + esc(field(first, "p1")) +
                  "</b> (second parameter " + esc(field(first, "p2")) + ") from " +
                  esc(ipc_name(member(first, "sender"))) + " to " +
                  (receivers.size() > 1 ? "IDs " : "ID ") + esc(to);
        const std::string meaning = ipc_meaning(member(first, "code"), member(first, "p1"));
        if (!meaning.empty())
            it.html += ": <span class=\"meaning\">" + esc(meaning) + "</span>";
        const std::string payload = field(first, "payload");
        if (!payload.empty())
            it.html += "<br>payload <span class=\"mono\">" + esc(payload) + "</span>";
        if (member(first, "len") != member(first, "bytes"))
            it.html += "<br>length word " + esc(field(first, "len")) + ", " +
                       esc(field(first, "bytes")) + " bytes received";
        items.push_back(std::move(it));
        i = j;
    }
}

// A syslog text with the program's prefix ("name pidP,tidT,lL: ") in grey.
std::string syslog_html(const std::string &text) {
    static const std::regex prefix("^:? ?[^ ]* pid[0-9]+,tid[0-9]+,l[0-7]: ");
    std::smatch m;
    if (std::regex_search(text, m, prefix))
        return "<span class=\"prefix\">" + esc(m.str()) + "</span>" + esc(m.suffix().str());
    return esc(text);
}

// Why an error the program always logs is no fault, or "" for any other
// entry: a broadcast goes to every ID, the sender's own among them, where
// nothing listens.
std::string expected_because(const std::string &text) {
    static const std::string own =
        "connect " + std::to_string(IPC_ID_UPGRADER) + " failed: Connection refused";
    static const std::string own_missing =
        "connect " + std::to_string(IPC_ID_UPGRADER) + " failed: No such file or directory";
    if (text.ends_with(own) || text.ends_with(own_missing))
        return "expected: the upgrader's broadcasts go to every ID from " +
               std::to_string(IPC_BROADCAST_FIRST_ID) + " to " +
               std::to_string(IPC_BROADCAST_LAST_ID) + ", its own ID " +
               std::to_string(IPC_ID_UPGRADER) + " among them, where nothing listens";
    return "";
}

// The syslog entries of warning level and above, as rows of the timeline.
void add_syslog(const json &report, std::vector<Item> &items) {
    if (!report.contains("syslog") || !report["syslog"].is_array())
        return;
    for (const auto &s : report["syslog"]) {
        const auto pri = number(s, "priority");
        const int p = pri ? static_cast<int>(*pri) : -1;
        if (p > kTimelineSyslogLevel)
            continue;  // in the syslog section only
        Item it;
        it.t = number(s, "t").value_or(0);
        it.row = Row::Syslog;
        it.kind = p >= 0 ? std::string("syslog ") + kPriorityNames[p] : "syslog";
        it.extra = p >= 0 ? "p" + std::to_string(p) : "";
        it.html = "<pre>" + syslog_html(field(s, "text")) + "</pre>";
        if (const std::string why = expected_because(field(s, "text")); !why.empty()) {
            it.extra = "expected";
            it.html += "<span class=\"meaning\">" + esc(why) + "</span>";
        }
        items.push_back(std::move(it));
    }
}

void add_misc(const json &report, std::vector<Item> &items) {
    if (!report.contains("misc") || !report["misc"].is_array())
        return;
    for (const auto &m : report["misc"]) {
        items.push_back(
            make_item(number(m, "t").value_or(0), Row::Misc, "LED, backlight", esc(misc_text(m))));
    }
}

// j[key] and the noun after it, "1 write", "3 writes".
std::string counted(const json &j, const char *key, const std::string &noun) {
    const std::string n = field(j, key);
    return esc(n) + " " + esc(noun) + (n == "1" ? "" : "s");
}

void add_flash(const json &report, std::vector<Item> &items) {
    if (!report.contains("flash") || !report["flash"].is_object())
        return;
    for (const auto &[name, p] : report["flash"].items()) {
        if (const auto t = number(p, "first_erase_s")) {
            items.push_back(make_item(*t, Row::Flash, "flash",
                                      esc(name) + ": first erase (by the end " +
                                          counted(p, "erases", "erase block") + " in " +
                                          counted(p, "erase_requests", "request") + ")"));
        }
        if (const auto t = number(p, "last_write_s")) {
            items.push_back(make_item(*t, Row::Flash, "flash",
                                      esc(name) + ": last write (" + counted(p, "writes", "write") +
                                          ", " + counted(p, "bytes_written", "byte") + " in all)"));
        }
    }
}

// The fields of fault entries: the usual ones first, in the order a person
// reads a fault, then any others as the entries have them.
std::vector<std::string> fault_keys(const json &faults) {
    std::vector<std::string> keys = {"t",    "boot", "mtd",    "op",     "nth",
                                     "kind", "hit",  "offset", "length", "result"};
    std::vector<bool> used(keys.size(), false);
    std::vector<std::string> others;
    for (const auto &f : faults) {
        if (!f.is_object())
            continue;
        for (const auto &[k, v] : f.items()) {
            const auto at = std::find(keys.begin(), keys.end(), k);
            if (at != keys.end())
                used[static_cast<std::size_t>(at - keys.begin())] = true;
            else if (std::find(others.begin(), others.end(), k) == others.end())
                others.push_back(k);
        }
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (used[i])
            out.push_back(keys[i]);
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

std::string fault_text(const json &f) {
    std::string out;
    for (const auto &k : fault_keys(json::array({f}))) {
        if (k != "t")
            out += (out.empty() ? "" : ", ") + esc(k) + " " + esc(text_of(member(f, k.c_str())));
    }
    return out;
}

void add_runs_faults_errors(const json &report, std::vector<Item> &items) {
    if (report.contains("runs") && report["runs"].is_array()) {
        for (std::size_t i = 0; i < report["runs"].size(); ++i) {
            const json &r = report["runs"][i];
            const std::string run = "run " + std::to_string(i);
            if (const auto t = number(r, "start_s")) {
                items.push_back(
                    make_item(*t, Row::Run, "run",
                              esc(run) + " starts (boot " + esc(field(r, "boot")) + ")"));
            }
            const auto end = number(r, "end_s");
            if (!end)
                continue;
            std::string html = esc(run) + " ends";
            if (member(r, "exit_status").is_number()) {
                html += ": exit status " + esc(field(r, "exit_status"));
                const std::string meaning = exit_meaning(r["exit_status"]);
                if (!meaning.empty())
                    html += " (<span class=\"meaning\">" + esc(meaning) + "</span>)";
            }
            if (member(r, "signal").is_number())
                html += ", ended by signal " + esc(field(r, "signal"));
            if (flag(r, "timed_out", false))
                html += ", stopped at its time limit";
            Row row = Row::Run;
            if (flag(r, "rebooted", false)) {
                row = Row::Reboot;
                html += "; the phone went down (reboot";
                for (const auto &c : array_of(r, "reboot_commands"))
                    html += " by <span class=\"mono\">" + esc(text_of(c)) + "</span>";
                html += ")";
            }
            items.push_back(make_item(*end, row, row == Row::Reboot ? "reboot" : "run", html));
        }
    }
    for (const auto &b : array_of(report, "boots")) {
        if (is_boot_record(b)) {
            std::string html = "power-on " + esc(field(b, "index"));
            if (!field(b, "cause").empty())
                html += " (" + esc(field(b, "cause")) + ")";
            html += ": " + esc(field(b, "outcome"));
            const std::string loader = loader_cell(b);
            if (!loader.empty())
                html += "; " + loader;
            if (!field(b, "firmware").empty())
                html += "; firmware " + esc(field(b, "firmware"));
            items.push_back(make_item(number(b, "power_on_s").value_or(0), Row::Run, "boot", html));
            continue;
        }
        const auto t = number(b, "t");
        if (!t)
            continue;
        std::string html = "boot " + esc(field(b, "boot")) + " begins";
        const json &valid = member(b, "env_valid");
        if (valid.is_boolean())
            html += valid.get<bool>() ? ": the environment block in mtd3 is valid"
                                      : ": <b>the environment block in mtd3 is not valid</b>; "
                                        "the boot hands on no variables";
        if (!field(b, "env_conf").empty())
            html += "<details><summary>/tmp/env.conf</summary><pre>" + esc(field(b, "env_conf")) +
                    "</pre></details>";
        items.push_back(make_item(*t, Row::Run, "boot", html));
    }
    for (const auto &r : array_of(report, "runs")) {
        for (const auto &c : array_of(r, "user_commands")) {
            const auto t = number(c, "t");
            if (!t)
                continue;
            std::string cmd;
            for (const auto &a : array_of(c, "command"))
                cmd += (cmd.empty() ? "" : " ") + text_of(a);
            std::string html = "<span class=\"mono\">" + esc(cmd) + "</span> as user " +
                               esc(field(c, "uid")) + ", group " + esc(field(c, "gid"));
            if (member(c, "exit_status").is_number())
                html += ": exit status " + esc(field(c, "exit_status"));
            if (member(c, "signal").is_number())
                html += ": ended by signal " + esc(field(c, "signal"));
            if (flag(c, "running"))
                html += ": still running at the end of the run";
            if (!field(c, "output").empty())
                html += "<details><summary>output</summary><pre>" + esc(field(c, "output")) +
                        "</pre></details>";
            items.push_back(make_item(*t, Row::Run, "user command", html));
        }
    }
    if (report.contains("faults") && report["faults"].is_array()) {
        for (const auto &f : report["faults"]) {
            if (const auto t = number(f, "t"))
                items.push_back(make_item(*t, Row::Fault, "fault", fault_text(f)));
        }
    }
    if (report.contains("errors") && report["errors"].is_array()) {
        for (const auto &e : report["errors"]) {
            if (const auto t = number(e, "t"))
                items.push_back(make_item(*t, Row::Error, "testbed error", esc(field(e, "text"))));
        }
    }
}

std::string row(const Item &it) {
    std::string cls = row_class(it.row);
    if (!it.extra.empty())
        cls += " " + it.extra;
    return "<tr class=\"" + cls + "\"><td class=\"t\">" + seconds(it.t) +
           "</td><td class=\"kind\">" + esc(it.kind) + "</td><td>" + it.html + "</td></tr>\n";
}

// One screen of a strip; previous: the screen before it when only what
// changed is told.
std::string figure(const Item &it, int scale, const Item *previous) {
    std::string out = "<figure>";
    const auto png = it.canvas ? screens::to_png(*it.canvas, scale) : std::vector<std::uint8_t>{};
    if (!png.empty()) {
        out += "<img src=\"data:image/png;base64," + base64(png) + "\" width=\"" +
               std::to_string(screens::kWidth * scale) + "\" height=\"" +
               std::to_string(screens::kHeight * scale) + "\" alt=\"screen at " + seconds(it.t) +
               "\">";
    }
    out += "<figcaption>" + seconds(it.t) + ": " +
           screen_caption(it.frame, previous ? &previous->frame : nullptr);
    if (it.repeats > 1)
        out += " (drawn " + std::to_string(it.repeats) + " times, the last at " +
               seconds(it.last_t) + ")";
    return out + "</figcaption></figure>";
}

// A strip of screens. In a strip of more than kLargeStrip the pictures are
// small, each telling only what changed from the one before, and only the
// first, every tenth and the last are shown; the others open on demand.
std::string strip_html(const std::vector<const Item *> &strip) {
    const bool small = strip.size() > kLargeStrip;
    const int scale = small ? 1 : kPictureScale;
    std::string shown, folded;
    std::size_t n_folded = 0;
    for (std::size_t i = 0; i < strip.size(); ++i) {
        const std::string f = figure(*strip[i], scale, small && i > 0 ? strip[i - 1] : nullptr);
        if (!small || i % 10 == 0 || i + 1 == strip.size()) {
            shown += f;
        } else {
            folded += f;
            ++n_folded;
        }
    }
    std::string out =
        "<div class=\"strip" + std::string(small ? " small" : "") + "\">" + shown + "</div>";
    if (n_folded > 0)
        out += "<details><summary>the other " + std::to_string(n_folded) +
               " screens</summary><div class=\"strip small\">" + folded + "</div></details>";
    return out;
}

// The upgrading screens of one burn as one filmstrip row.
std::string film_row(const Item &film) {
    std::vector<const Item *> strip;
    for (const Item &it : film.film) strip.push_back(&it);
    const std::string from = field(film.film.front().frame, "progress");
    const std::string to = field(film.film.back().frame, "progress");
    std::string what = std::to_string(strip.size()) + " upgrading screens from " + seconds(film.t) +
                       " to " + seconds(film.last_t);
    if (!from.empty() && !to.empty())
        what += ", progress " + esc(from) + "% to " + esc(to) + "%";
    return "<tr class=\"screen film\"><td class=\"t\">" + seconds(film.t) +
           "</td><td class=\"kind\">screens</td><td><p class=\"filmnote\">" + what + "</p>" +
           strip_html(strip) + "</td></tr>\n";
}

std::string emit_rows(std::vector<Item> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.t < b.t; });
    std::string out;
    std::vector<const Item *> strip;
    auto flush_strip = [&] {
        if (strip.empty())
            return;
        out += "<tr class=\"screen\"><td class=\"t\">" + seconds(strip.front()->t) +
               "</td><td class=\"kind\">" + (strip.size() == 1 ? "screen" : "screens") +
               "</td><td>" + strip_html(strip) + "</td></tr>\n";
        strip.clear();
    };
    // A long run of syslog rows (a phone that floods its log) shows its first
    // rows; the rest fold into one.
    std::vector<const Item *> syslog;
    auto flush_syslog = [&] {
        for (std::size_t i = 0; i < syslog.size() && i < kShownSyslogRows; ++i)
            out += row(*syslog[i]);
        if (syslog.size() > kShownSyslogRows) {
            std::string rest;
            for (std::size_t i = kShownSyslogRows; i < syslog.size(); ++i)
                rest += "<div class=\"" + syslog[i]->extra + "\">" + seconds(syslog[i]->t) + " " +
                        esc(syslog[i]->kind) + syslog[i]->html + "</div>";
            out +=
                "<tr class=\"syslog\"><td class=\"t\">" + seconds(syslog[kShownSyslogRows]->t) +
                "</td><td class=\"kind\">syslog</td><td><details><summary>" +
                std::to_string(syslog.size() - kShownSyslogRows) +
                (syslog.size() - kShownSyslogRows == 1 ? " more entry to " : " more entries to ") +
                seconds(syslog.back()->t) + "</summary>" + rest + "</details></td></tr>\n";
        }
        syslog.clear();
    };
    for (const Item &it : items) {
        if (it.row == Row::Screen && it.film.empty()) {
            flush_syslog();
            strip.push_back(&it);
            continue;
        }
        flush_strip();
        if (it.row == Row::Syslog) {
            syslog.push_back(&it);
            continue;
        }
        flush_syslog();
        out += it.film.empty() ? row(it) : film_row(it);
    }
    flush_strip();
    flush_syslog();
    return out;
}

// ---- sections ---------------------------------------------------------------

// Items as a list; past kShownListItems the rest fold away.
std::string folded_list(const std::vector<std::string> &items, const char *cls) {
    constexpr std::size_t kShownListItems = 4;
    std::string shown, rest;
    for (std::size_t i = 0; i < items.size(); ++i)
        (i < kShownListItems ? shown : rest) += "<li>" + esc(items[i]) + "</li>";
    std::string out = "<ul class=\"" + std::string(cls) + "\">" + shown + "</ul>\n";
    if (!rest.empty())
        out += "<details><summary>" + std::to_string(items.size() - kShownListItems) +
               " more</summary><ul class=\"" + cls + "\">" + rest + "</ul></details>\n";
    return out;
}

// Whether the expectations hold, in one line (and the differences).
std::string expectations_line(const json &report, const std::vector<std::string> *differences) {
    if (member(report, "skipped").is_string())
        return "";
    if (differences == nullptr)
        return "<p class=\"checks\">No expectations were checked.</p>\n";
    if (differences->empty() && array_of(report, "errors").empty())
        return "<p class=\"checks good\">The expectations hold.</p>\n";
    std::string out = "<p class=\"checks bad\">The expectations are not met" +
                      std::string(differences->empty() ? " (the testbed failed)." : ":") + "</p>\n";
    return differences->empty() ? out : out + folded_list(*differences, "errors");
}

// How the last run ended, in one line.
std::string ending_line(const json &report) {
    const json status = member(report, "exit_status");
    std::string what;
    if (flag(report, "rebooted", false)) {
        what = "The phone went down";
        if (status.is_number())
            what += " after the last run exited with " + esc(text_of(status));
    } else if (status.is_number()) {
        what = "The last run exited with status " + esc(text_of(status));
    } else {
        what = "The last run did not exit";
    }
    const std::string meaning = exit_meaning(status);
    if (!meaning.empty())
        what += " (" + esc(meaning) + ")";
    if (flag(report, "timed_out", false))
        what += "; a run reached its time limit";
    if (const auto d = number(report, "duration_s"))
        what += "; " + seconds(*d) + " in all";
    return "<p>" + what + ".</p>\n";
}

const char *outcome_class(const std::string &outcome) {
    if (outcome == "installed")
        return "good";
    if (outcome == "refused" || outcome == "failed" || outcome == "timed_out" ||
        outcome == "unbootable")
        return "bad";
    return "plain";
}

// The last screen the phone drew, as a large picture.
std::string last_screen(const json &report, const json &verdict, const fs::path &dir) {
    const json &frames = array_of(report, "frames");
    if (frames.empty())
        return "<div class=\"last\"><p>The phone drew no screen.</p></div>";
    // After a refusal or a failure the screen that tells it, with its code,
    // not the reboot's notice that follows it.
    std::size_t shown = frames.size() - 1;
    const std::string outcome = field(verdict, "outcome");
    if (outcome == "failed" || outcome == "refused") {
        static const std::regex code_at_end(":-?[0-9]{1,4}$");
        for (std::size_t i = frames.size(); i-- > 0;) {
            const auto lines = frame_lines(frames[i]);
            if (std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
                    return std::regex_search(l, code_at_end);
                })) {
                shown = i;
                break;
            }
        }
    }
    auto item = [&](std::size_t i) {
        Item it;
        it.t = number(frames[i], "t").value_or(0);
        it.frame = frames[i];
        it.canvas = frame_canvas(frames[i], dir);
        return it;
    };
    const std::string fig = figure(item(shown), kPictureScale, nullptr);
    if (shown + 1 == frames.size())
        return "<div class=\"last\"><p class=\"caption\">The last screen</p>" + fig + "</div>";
    const Item last = item(frames.size() - 1);
    return "<div class=\"last\"><p class=\"caption\">The " +
           std::string(outcome == "refused" ? "refusal" : "failure") + " screen</p>" + fig +
           "<p class=\"caption\">The last screen, at " + seconds(last.t) + ": " +
           screen_caption(last.frame, nullptr) + "</p></div>";
}

// The partitions of the pack and every one written: written or skipped, the
// device's own count of bytes, and whether it reads back equal to the pack;
// a note below a row says what a differential burn skipped and why.
std::string partitions_table(const json &verdict) {
    const json &rows = array_of(verdict, "partitions");
    if (rows.empty())
        return "<p>No partition was written.</p>\n";
    std::string out =
        "<table class=\"parts\"><tr><th>Partition</th><th>Work</th><th>Bytes</th>"
        "<th>Read back</th></tr>\n";
    for (const auto &r : rows) {
        const bool in_pack = flag(r, "in_pack");
        const bool written = flag(r, "written");
        const std::string work = field(r, "work");
        // A report of before the device's count in words: its payload's size.
        const std::string bytes = member(r, "bytes").is_string() ? field(r, "bytes")
                                  : in_pack                      ? field(r, "payload_bytes")
                                                                 : field(r, "bytes_written");
        const std::string rb = field(r, "readback");
        // A partition left alone is told, not marked.
        const char *cls = !written                    ? ""
                          : rb == "equals the pack"   ? "good"
                          : rb.starts_with("differs") ? "bad"
                                                      : "";
        out +=
            "<tr><td>" + esc(field(r, "mtd")) + "</td><td>" + esc(work) +
            "</td><td class=\"num\">" + esc(bytes) + "</td><td class=\"" + cls + "\">" +
            esc(in_pack && !written && rb == "equals the pack" ? "already equals the pack" : rb) +
            "</td></tr>\n";
        if (!field(r, "note").empty())
            out += "<tr class=\"note\"><td></td><td colspan=\"3\">" + esc(field(r, "note")) +
                   "</td></tr>\n";
    }
    return out + "</table>\n";
}

// A run's mode in words ("" for one the report does not name).
std::string mode_words(const std::string &mode) {
    if (mode == "shm")
        return "shared memory (the producer hands the pack over in its segment)";
    if (mode == "file")
        return "file (the pack's path is the upgrader's argument)";
    if (mode == "none")
        return "no pack (the scenario's own command)";
    return mode;
}

// The run modes of the report's runs, in one line.
std::string modes_line(const json &report) {
    std::vector<std::string> modes;
    for (const auto &r : array_of(report, "runs")) {
        const std::string m = mode_words(field(r, "mode"));
        if (!m.empty() && std::find(modes.begin(), modes.end(), m) == modes.end())
            modes.push_back(m);
    }
    if (modes.empty())
        return "";
    std::string out = "<p class=\"mode\"><b>Run mode.</b> ";
    for (std::size_t i = 0; i < modes.size(); ++i) out += (i ? "; " : "") + esc(modes[i]);
    return out + ".</p>\n";
}

// Each boot past the boot loader in words, when the verdict has them.
std::string boots_line(const json &verdict) {
    const json &boots = array_of(verdict, "boots");
    if (boots.empty())
        return "";
    std::string out = "<p class=\"boots\"><b>Boots.</b> ";
    for (std::size_t i = 0; i < boots.size(); ++i)
        out += (i ? "<br>" : "") + esc(field(boots[i], "text"));
    return out + "</p>\n";
}

// The verdict: one line, or with several runs one line per run (each with
// its mode) and each run's partitions.
std::string verdict_lines(const json &verdict, std::string &partitions) {
    const json &runs = array_of(verdict, "runs");
    if (runs.empty()) {
        partitions = partitions_table(verdict);
        return "<p class=\"verdict " + std::string(outcome_class(field(verdict, "outcome"))) +
               "\" id=\"verdict\">" + esc(field(verdict, "text")) + "</p>\n";
    }
    std::string out = "<div id=\"verdict\">";
    for (const auto &r : runs) {
        const std::string run = "Run " + field(r, "run");
        out += "<p class=\"verdict " + std::string(outcome_class(field(r, "outcome"))) + "\">" +
               esc(run + ": " + field(r, "text")) + "</p>";
        const std::string mode = mode_words(field(r, "mode"));
        partitions += "<p><b>" + esc(run) + "</b>" + (mode.empty() ? "" : ", " + esc(mode)) +
                      ":</p>\n" + partitions_table(r);
    }
    return out + "</div>\n";
}

// What a tester sees before scrolling: the verdict, the last screen, the
// partitions, the reboot, the boots and the run mode.
std::string first_screen(const json &report, const json &verdict, const fs::path &dir,
                         const std::vector<std::string> *differences) {
    std::string out = "<h1>" + esc(scenario_name(report)) + "</h1>\n";
    std::string partitions;
    out += verdict_lines(verdict, partitions);
    out += expectations_line(report, differences);
    std::vector<std::string> errors;
    for (const auto &e : array_of(report, "errors"))
        errors.push_back("testbed: " + field(e, "text"));
    if (!errors.empty())
        out += folded_list(errors, "errors");
    if (member(report, "skipped").is_string())
        return out;
    out += "<div class=\"top\">" + last_screen(report, verdict, dir) + "<div class=\"facts\">" +
           partitions + "<p class=\"reboot\"><b>Reboot.</b> " + esc(field(verdict, "reboot")) +
           "</p>\n" + boots_line(verdict) + ending_line(report) +
           (array_of(verdict, "runs").empty() ? modes_line(report) : "") + "</div></div>\n";
    out +=
        "<p class=\"nav\">Below: <a href=\"#runs\">runs</a> · <a href=\"#timeline\">timeline</a> · "
        "<a href=\"#syslog\">syslog</a> · <a href=\"#flash\">flash work</a> · <a "
        "href=\"#end\">at the end</a> · <a href=\"#output\">output</a></p>\n";
    const json &confinement = member(report, "confinement");
    if (confinement.is_object()) {
        out += "<details><summary>The phone's confinement: host IDs " +
               esc(field(confinement, "uid_map")) + "</summary><p>" +
               esc(field(confinement, "limits")) + "</p></details>\n";
    }
    return out;
}

// Every syslog entry, grouped by level, each level folded (the error levels
// open when they are few).
std::string syslog_section(const json &report) {
    const json &syslog = array_of(report, "syslog");
    if (syslog.empty())
        return "";
    std::map<int, std::vector<const json *>> by_level;
    for (const auto &e : syslog) {
        const auto p = number(e, "priority");
        by_level[p && *p >= 0 && *p < 8 ? static_cast<int>(*p) : 8].push_back(&e);
    }
    std::string out = "<h2 id=\"syslog\">Syslog</h2>\n<p>" + std::to_string(syslog.size()) +
                      " entries, by level.</p>\n";
    for (const auto &[level, entries] : by_level) {
        const bool open = level <= 3 && entries.size() <= 20;
        std::string lines;
        for (const json *e : entries) {
            const std::string why = expected_because(field(*e, "text"));
            lines += seconds(number(*e, "t").value_or(0)) + "  " + syslog_html(field(*e, "text")) +
                     (why.empty() ? "" : "  <span class=\"meaning\">(" + esc(why) + ")</span>") +
                     "\n";
        }
        out += std::string("<details class=\"p") + std::to_string(level) + "\"" +
               (open ? " open" : "") + "><summary>" +
               (level < 8 ? kPriorityNames[level] : "no level") + ": " +
               std::to_string(entries.size()) + (entries.size() == 1 ? " entry" : " entries") +
               "</summary><pre>" + lines + "</pre></details>\n";
    }
    return out;
}

std::string runs_section(const json &report) {
    if (!report.contains("runs") || !report["runs"].is_array())
        return "";
    std::string out =
        "<h2 id=\"runs\">Runs</h2>\n<table><tr><th>Run</th><th>Mode</th><th>Boot</th>"
        "<th>Exit status</th>"
        "<th>Signal</th><th>Reboot</th><th>Time</th><th>Applications stopped</th></tr>\n";
    for (std::size_t i = 0; i < report["runs"].size(); ++i) {
        const json &r = report["runs"][i];
        std::string exit = esc(field(r, "exit_status"));
        const std::string meaning = exit_meaning(member(r, "exit_status"));
        if (!meaning.empty())
            exit += " <span class=\"meaning\">" + esc(meaning) + "</span>";
        if (!flag(r, "started", true))
            exit = "did not start";
        std::string reboot = flag(r, "rebooted", false) ? "went down" : "no";
        for (const auto &c : array_of(r, "reboot_commands"))
            reboot += ", <span class=\"mono\">" + esc(text_of(c)) + "</span>";
        std::string time;
        if (const auto d = number(r, "duration_s"))
            time = seconds(*d);
        if (flag(r, "timed_out", false))
            time += " (time limit)";
        out += "<tr><td class=\"num\">" + std::to_string(i) + "</td><td>" + esc(field(r, "mode")) +
               "</td><td class=\"num\">" + esc(field(r, "boot")) + "</td><td>" + exit +
               "</td><td>" + esc(field(r, "signal")) + "</td><td>" + reboot +
               "</td><td class=\"num\">" + time + "</td><td class=\"num\">" +
               esc(field(r, "killapps_runs")) + "</td></tr>\n";
    }
    return out + "</table>\n";
}

std::string flash_section(const json &report) {
    if (!report.contains("flash") || !report["flash"].is_object())
        return "";
    std::string out =
        "<h2 id=\"flash\">Flash work per partition</h2>\n<table><tr><th>Partition</th>"
        "<th>Start</th><th>End</th><th>Size</th><th>Erase blocks</th><th>Erase requests</th>"
        "<th>Writes</th><th>Bytes written</th><th>Writes over unerased bytes</th>"
        "<th>Bytes corrupted</th><th>Failed requests</th><th>First erase</th><th>Last write</th>"
        "<th>SHA-256</th></tr>\n";
    for (const auto &[name, p] : report["flash"].items()) {
        const auto start = number(p, "start");
        const auto size = number(p, "size");
        std::string range_start, range_end;
        if (start && size) {
            range_start = hex32(static_cast<std::uint64_t>(*start));
            range_end = hex32(static_cast<std::uint64_t>(*start + *size));
        }
        const bool idle = number(p, "erase_requests").value_or(0) == 0 &&
                          number(p, "writes").value_or(0) == 0 &&
                          number(p, "failed_requests").value_or(0) == 0 &&
                          !number(p, "first_erase_s") && !number(p, "last_write_s");
        auto cell = [&](const char *k) {
            return "<td class=\"num\">" + esc(field(p, k)) + "</td>";
        };
        auto when = [&](const char *k) {
            const auto t = number(p, k);
            return "<td class=\"num\">" + (t ? seconds(*t) : std::string()) + "</td>";
        };
        const std::string sha = field(p, "sha256");
        out += std::string("<tr") + (idle ? " class=\"idle\"" : "") + "><td>" + esc(name) +
               "</td><td class=\"mono\">" + range_start + "</td><td class=\"mono\">" + range_end +
               "</td>" + cell("size") + cell("erases") + cell("erase_requests") + cell("writes") +
               cell("bytes_written") + cell("writes_over_unerased") + cell("bytes_corrupted") +
               cell("failed_requests") + when("first_erase_s") + when("last_write_s") +
               "<td class=\"mono\" title=\"" + esc(sha) + "\">" + esc(sha.substr(0, 12)) +
               "</td></tr>\n";
    }
    return out + "</table>\n";
}

// Each power-on past the boot loader: what the boot loader found, whether
// the kernel started and init was reached, the firmware the booted root
// reports and whether an upgrader ran again.
std::string boot_records_section(const json &report) {
    std::string rows;
    for (const auto &b : array_of(report, "boots")) {
        if (!is_boot_record(b))
            continue;
        std::string upgrader;
        if (member(b, "upgrader_ran").is_boolean())
            upgrader = flag(b, "upgrader_ran")
                           ? "ran, exit status " + esc(field(b, "upgrader_result"))
                           : "no";
        const std::string outcome = field(b, "outcome");
        const char *cls = outcome == "unbootable" ? "bad" : outcome == "unknown" ? "" : "good";
        rows += "<tr><td class=\"num\">" + esc(field(b, "index")) + "</td><td class=\"num\">" +
                (number(b, "power_on_s") ? seconds(*number(b, "power_on_s")) : "") + "</td><td>" +
                esc(field(b, "cause")) + "</td><td>" + loader_cell(b) + "</td><td>" +
                yes_no(b, "kernel_started") + "</td><td>" + yes_no(b, "init_reached") +
                (flag(b, "panicked") ? ", <b>panicked</b>" : "") + "</td><td>" +
                esc(field(b, "firmware")) + "</td><td>" + upgrader + "</td><td class=\"" + cls +
                "\">" + esc(outcome) + "</td></tr>\n";
    }
    if (rows.empty())
        return "";
    return "<h2 id=\"boots\">Boots</h2>\n<table><tr><th>Boot</th><th>Power-on</th><th>Cause</th>"
           "<th>Boot loader</th><th>Kernel started</th><th>Init reached</th><th>Firmware</th>"
           "<th>Upgrader</th><th>Outcome</th></tr>\n" +
           rows + "</table>\n";
}

// Each boot's flash work: the partitions it erased or wrote.
std::string boots_section(const json &report) {
    json boots = json::array();
    for (const auto &b : array_of(report, "boots"))
        if (member(b, "flash").is_object())
            boots.push_back(b);
    if (boots.size() < 2)
        return "";  // one boot did the whole session's work, shown above
    std::string out =
        "<h2 id=\"boots\">Flash work per boot</h2>\n<table><tr><th>Boot</th><th>Began</th>"
        "<th>Environment block</th><th>Partition</th><th>Erase blocks</th><th>Erase requests</th>"
        "<th>Writes</th><th>Bytes written</th><th>Writes over unerased bytes</th>"
        "<th>Bytes corrupted</th></tr>\n";
    for (const auto &b : boots) {
        const auto t = number(b, "t");
        const json &valid = member(b, "env_valid");
        const std::string head =
            "<td class=\"num\">" + esc(field(b, "boot")) + "</td><td class=\"num\">" +
            (t ? seconds(*t) : "") + "</td><td>" +
            (valid.is_boolean() ? (valid.get<bool>() ? "valid" : "not valid") : "") + "</td>";
        bool any = false;
        for (const auto &[name, p] : object_of(b, "flash").items()) {
            if (number(p, "erase_requests").value_or(0) == 0 &&
                number(p, "writes").value_or(0) == 0)
                continue;
            auto cell = [&](const char *k) {
                return "<td class=\"num\">" + esc(field(p, k)) + "</td>";
            };
            out += "<tr>" + (any ? "<td></td><td></td><td></td>" : head) + "<td>" + esc(name) +
                   "</td>" + cell("erases") + cell("erase_requests") + cell("writes") +
                   cell("bytes_written") + cell("writes_over_unerased") + cell("bytes_corrupted") +
                   "</tr>\n";
            any = true;
        }
        if (!any)
            out += "<tr>" + head + "<td colspan=\"7\">no flash work</td></tr>\n";
    }
    return out + "</table>\n";
}

std::string faults_section(const json &report) {
    if (!report.contains("faults") || !report["faults"].is_array())
        return "";
    std::string out =
        "<h2 id=\"faults\">Faults</h2>\n<p>Each fault the scenario set, and the "
        "request it hit (hit false: no such request came).</p>\n";
    if (report["faults"].empty())
        return out + "<p>None.</p>\n";
    const std::vector<std::string> keys = fault_keys(report["faults"]);
    out += "<table><tr>";
    for (const auto &k : keys) out += "<th>" + (k == "t" ? std::string("time") : esc(k)) + "</th>";
    out += "</tr>\n";
    for (const auto &f : report["faults"]) {
        out += "<tr>";
        for (const auto &k : keys) {
            const json &v = member(f, k.c_str());
            out += "<td>" +
                   (k == "t" && v.is_number() ? seconds(v.get<double>()) : esc(text_of(v))) +
                   "</td>";
        }
        out += "</tr>\n";
    }
    return out + "</table>\n";
}

std::string pairs_table(const char *title, const json &j) {
    if (!j.is_object() || j.empty())
        return "";
    std::string out = "<h3>" + std::string(title) + "</h3>\n<table>";
    for (const auto &[k, v] : j.items())
        out += "<tr><td class=\"mono\">" + esc(k) + "</td><td class=\"mono\">" +
               esc(v.is_null() ? "none" : text_of(v)) + "</td></tr>";
    return out + "</table>\n";
}

std::string end_state(const json &report) {
    std::string out;
    if (report.contains("env")) {
        out += report["env"].is_null()
                   ? "<h3>Boot environment</h3>\n<p>The block in mtd3 is not valid.</p>\n"
                   : pairs_table("Boot environment", report["env"]);
    }
    out += pairs_table("Semaphores (value, or none)", object_of(report, "semaphores"));
    out += pairs_table("Shared-memory segments", object_of(report, "shm"));
    json files = json::object();
    for (const auto &[k, v] : object_of(report, "files").items())
        files[k] =
            v.is_object()
                ? json(field(v, "size") + " bytes, SHA-256 " + field(v, "sha256").substr(0, 12))
                : v;
    out += pairs_table("Watched files", files);
    return out.empty() ? "" : "<h2 id=\"end\">At the end</h2>\n" + out;
}

std::string output_section(const json &report) {
    if (!report.contains("runs") || !report["runs"].is_array())
        return "";
    std::string out;
    for (std::size_t i = 0; i < report["runs"].size(); ++i) {
        const json &log = array_of(report["runs"][i], "log");
        if (!log.is_array() || log.empty())
            continue;
        std::string text;
        for (const auto &l : log) text += esc(text_of(l)) + "\n";
        out += "<details><summary>run " + std::to_string(i) + ": " + std::to_string(log.size()) +
               " lines</summary><pre>" + text + "</pre></details>\n";
    }
    return out.empty() ? "" : "<h2 id=\"output\">Standard output</h2>\n" + out;
}

}  // namespace

std::string report_html(const json &report, const std::string &artefact_dir,
                        const std::vector<std::string> *expect_differences) {
    std::vector<Item> items;
    add_screens(report, artefact_dir, items);
    add_ipc(report, items);
    add_syslog(report, items);
    add_misc(report, items);
    add_flash(report, items);
    add_runs_faults_errors(report, items);

    const std::string name = scenario_name(report);
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>testbed: " +
        esc(name) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
    const json verdict = member(report, "verdict").is_object()
                             ? report["verdict"]
                             : session_verdict(report, {}, nullptr);
    page += first_screen(report, verdict, artefact_dir, expect_differences);
    page += runs_section(report);
    page +=
        "<h2 id=\"timeline\">Timeline</h2>\n"
        "<p>" +
        std::string(field(report, "target") == "board"
                        ? "Seconds since the board first powered the phone on, each boot going on "
                          "from the end of the boot before."
                        : "Seconds since the testbed started the phone.") +
        " IPC records are in the order each receiver took them.</p>\n<table class=\"timeline\">\n"
        "<tr><th>Time</th><th>What</th><th></th></tr>\n";
    page += emit_rows(std::move(items));
    page += "</table>\n";
    page += syslog_section(report);
    page += flash_section(report);
    page += boot_records_section(report);
    page += boots_section(report);
    page += faults_section(report);
    page += end_state(report);
    page += output_section(report);
    page += "</body>\n</html>\n";
    return page;
}

bool write_report_html(const json &report, const std::string &artefact_dir, std::string *error,
                       const std::vector<std::string> *expect_differences) {
    const fs::path path = fs::path(artefact_dir) / "report.html";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string page = report_html(report, artefact_dir, expect_differences);
    out.write(page.data(), static_cast<std::streamsize>(page.size()));
    if (!out.flush()) {
        if (error != nullptr)
            *error = "cannot write " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace testbed
