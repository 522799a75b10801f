// screentext: the upgrader's captured screens as text.
//
//   screentext frame FILE...        one 1056-byte canvas per file
//   screentext report DIR [--json]  every frame of a testbed report (DIR/report.json)
//   screentext play DIR             the report's frames as terminal pictures, at their pace
//   screentext summary DIR PACK     what the run wrote, compared with the pack
//   screentext expect DIR SCREENS   the report's screens hold the expected ones, in order
//                                   (SCREENS: one scenario's entry, or a file of entries
//                                   keyed by scenario name such as tests/driver/screens.json)
//
// Exit status: 0 success, 1 (expect, summary) the screens or the flash differ, 2 a file
// could not be read or is not a canvas or report.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/json_text.h"
#include "screens/screens.h"
#include "screentext/screentext.h"
#include "screentext/screentext_json.h"

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "driver/failscreen.h"
#include "driver/upgrader.h"
#include "rompack/format.h"
#include "rompack/upd_msg.h"
#include "rompack/validation.h"
#include "support/rl_log.h"

namespace {

// What the last failed read_file could not do, with the file and the errno.
std::string g_read_error;

bool read_file(const std::string &path, std::vector<std::uint8_t> &out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        g_read_error = toolcli::errno_message(path, "open", errno);
        return false;
    }
    out.clear();
    std::uint8_t buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.insert(out.end(), buf, buf + n);
    }
    const bool ok = std::ferror(f) == 0;
    if (!ok) {
        g_read_error = toolcli::errno_message(path, "read", errno);
    }
    std::fclose(f);
    return ok;
}

std::string describe(const screentext::Screen &s) {
    std::string text = screentext::kind_name(s.kind);
    if (s.kind == screentext::Kind::Upgrading) {
        text += " " + std::to_string(s.progress) + "%";
    }
    for (const auto &l : s.lines) {
        text += " | " + l;
    }
    return text;
}

bool load_report(const std::string &dir, nlohmann::json &r) {
    try {
        r = toolcli::read_json_file(dir + "/report.json");
    } catch (const std::exception &e) {
        std::cerr << "screentext: " << e.what() << "; pass the folder given to testbed run --out\n";
        return false;
    }
    return true;
}

// The code of the validation that refused the run's pack, from the upgrader's
// log line "rom pack check failed! ID:<code>"; none when no run refused it.
std::optional<int> refusal_code(const nlohmann::json &report) {
    static const std::string kLine = "rom pack check failed! ID:";
    for (const auto &line : report.value("log", nlohmann::json::array())) {
        if (!line.is_string()) {
            continue;
        }
        const std::string text = line.get<std::string>();
        if (const auto at = text.find(kLine); at != std::string::npos) {
            return std::atoi(text.c_str() + at + kLine.size());
        }
    }
    return std::nullopt;
}

// The name of an update message code ("" when it is none).
std::string code_name(std::int32_t code) {
    const char *name = update_msg_name(code);
    return name != nullptr ? name : "";
}

// Shows each frame as terminal art when it differs from the one before, with
// the recorded pauses between them (long pauses shortened to two seconds).
int play(const std::string &dir) {
    nlohmann::json r;
    if (!load_report(dir, r)) {
        return 2;
    }
    const bool tty = ::isatty(1) != 0;
    for (const auto &line : r.value("log", nlohmann::json::array())) {
        const std::string text = line.get<std::string>();
        if (text.starts_with("Init upgrader, Version")) {
            std::printf("phone log: %s\n", text.c_str());
        }
    }
    double last_t = 0;
    std::string last_text;
    int last_progress = -100;
    for (const auto &f : r.value("frames", nlohmann::json::array())) {
        std::vector<std::uint8_t> data;
        if (!read_file(dir + "/" + f.value("file", ""), data)) {
            std::cerr << "screentext: " << g_read_error << " (a frame of " << dir << ")\n";
            return 2;
        }
        const auto s = screentext::decode(data);
        const double t = f.value("t", 0.0);
        std::string text = describe(s);
        // Without a terminal, show the bar only every quarter.
        if (!tty && s.kind == screentext::Kind::Upgrading) {
            if (s.progress < 100 && s.progress - last_progress < 25) {
                continue;
            }
            last_progress = s.progress;
        }
        if (text == last_text) {
            continue;
        }
        const double pause = std::min(t - last_t, 2.0);
        if (pause > 0) {
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        }
        last_t = t;
        last_text = text;
        if (tty) {
            std::fputs("\x1b[H\x1b[2J", stdout);
        }
        std::printf("t=%.1fs  %s\n%s\n", t, text.c_str(), screens::to_terminal(data, true).c_str());
        std::fflush(stdout);
    }
    return 0;
}

// Which partitions the run wrote, and whether they read back equal to the pack.
int summary(const std::string &dir, const std::string &pack_path) {
    nlohmann::json r;
    std::vector<std::uint8_t> pack;
    if (!load_report(dir, r)) {
        return 2;
    }
    if (!read_file(pack_path, pack)) {
        std::cerr << "screentext: " << g_read_error << " (the pack)\n";
        return 2;
    }
    Rom_Header header;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    rl_log_reset_level(-1);  // the reader's debug lines are not for this summary
    const std::int32_t check = rompack_check_bytes(pack, &header, parts);
    const auto &flash = r["flash"];
    int status = 0;
    std::printf("\nSummary\n");
    // A refused pack is reported as the phone showed it; nothing of it was
    // written, so its partitions are not compared with the flash.
    const std::optional<int> refused = refusal_code(r);
    if (refused) {
        const std::string name = code_name(*refused);
        std::printf("  refused: %s:%d%s\n", failed_info_text(UPGRADER_ROM_CHECK_FAILED), *refused,
                    name.empty() ? "" : (" (" + name + ")").c_str());
    } else if (check != 0) {
        const std::string name = code_name(check);
        std::printf("  the pack is damaged (%s, code %d): the upgrader refuses it\n",
                    name.empty() ? "refused" : name.c_str(), check);
    }
    for (std::uint32_t i = 0; check == 0 && !refused && i < header.partition_num; ++i) {
        const Partition_Header &p = parts[i];
        const auto payload = partition_payload(pack, p);
        if (p.partition_id >= 255) {
            std::printf(
                "  special partition (type %u, %u bytes): extracted, not written to flash\n",
                p.partition_type, p.partition_size);
            continue;
        }
        const std::string name = "mtd" + std::to_string(p.partition_id);
        if (p.partition_id > 8 || !payload) {
            std::printf("  %-5s %8u bytes  not written: %s\n", name.c_str(), p.partition_size,
                        p.partition_id > 8 ? "no such flash partition (0 to 8)"
                                           : "its payload lies outside the pack");
            continue;
        }
        const auto written = flash[name].value("bytes_written", 0);
        if (written == 0) {
            std::printf("  %-5s %8u bytes  not written (skipped by the phone)\n", name.c_str(),
                        p.partition_size);
            continue;
        }
        std::vector<std::uint8_t> image;
        read_file(dir + "/flash/" + name + ".bin", image);
        const bool equal = image.size() >= payload->size() &&
                           std::equal(payload->begin(), payload->end(), image.begin());
        std::printf("  %-5s %8u bytes  written %8d bytes  %s\n", name.c_str(), p.partition_size,
                    written, equal ? "reads back equal to the pack" : "DIFFERS from the pack");
        status = equal ? status : 1;
    }
    std::printf("  written to flash: %lld bytes in all\n", [&flash] {
        long long n = 0;
        for (const auto &[k, v] : flash.items()) {
            n += v.value("bytes_written", 0LL);
        }
        return n;
    }());
    std::printf("  time: %.1f s\n", r.value("duration_s", 0.0));
    if (r.value("rebooted", false)) {
        std::string how;
        for (const auto &c : r["reboot_commands"]) {
            how += (how.empty() ? "" : ", ") + c.get<std::string>();
        }
        std::printf("  the phone rebooted with: %s\n", how.c_str());
    } else {
        std::printf("  the phone did not reboot (exit status %s)\n",
                    r["exit_status"].dump().c_str());
    }
    return status;
}

// One screen as the expectations write it: its text lines, or for the
// upgrading screen {"progress": N}.
nlohmann::json expected_form(const screentext::Screen &s) {
    if (s.kind == screentext::Kind::Upgrading) {
        return {{"progress", s.progress}};
    }
    return s.lines;
}

// The distinct screens of a report, in order (repeats of one picture dropped).
bool report_screens(const std::string &dir, nlohmann::json &out) {
    nlohmann::json r;
    if (!load_report(dir, r)) {
        return false;
    }
    out = nlohmann::json::array();
    for (const auto &f : r.value("frames", nlohmann::json::array())) {
        std::vector<std::uint8_t> data;
        if (!read_file(dir + "/" + f.value("file", ""), data)) {
            std::cerr << "screentext: " << g_read_error << " (a frame of " << dir << ")\n";
            return false;
        }
        nlohmann::json form = expected_form(screentext::decode(data));
        if (out.empty() || out.back() != form) {
            out.push_back(form);
        }
    }
    return true;
}

// The pause between an IPC notice and the first screen drawn after it:
// {"code": 4, "p1": 2, "min_s": 3, "max_s": 5}, the first record with that
// code and first parameter.
bool pause_holds(const std::string &dir, const nlohmann::json &want) {
    nlohmann::json r;
    if (!load_report(dir, r)) {
        return false;
    }
    double notice_t = -1;
    for (const auto &rec : r.value("ipc", nlohmann::json::array())) {
        if (rec.value("code", -1) == want.value("code", -2) &&
            rec.value("p1", -1) == want.value("p1", -2)) {
            notice_t = rec.value("t", 0.0);
            break;
        }
    }
    double frame_t = -1;
    for (const auto &f : r.value("frames", nlohmann::json::array())) {
        if (notice_t >= 0 && f.value("t", 0.0) >= notice_t) {
            frame_t = f.value("t", 0.0);
            break;
        }
    }
    const double pause = frame_t - notice_t;
    // The notice's time is when a listener read it, a little after it was sent;
    // the pause is measured from the send, so a few milliseconds are allowed.
    constexpr double kReceiveSlack = 0.05;
    if (notice_t < 0 || frame_t < 0 || pause < want.value("min_s", 0.0) - kReceiveSlack ||
        pause > want.value("max_s", 1e9)) {
        std::cerr << "screentext: " << dir << ": expected the first screen "
                  << want.value("min_s", 0.0) << " to " << want.value("max_s", 1e9)
                  << " s after the notice " << want.dump() << ", "
                  << (notice_t < 0  ? "no such notice"
                      : frame_t < 0 ? "no screen after it"
                                    : "it came after " + std::to_string(pause) + " s")
                  << "\n";
        return false;
    }
    return true;
}

// SCREENS is {"screens": [...], "exact": false, "after_ipc": {...}}: with exact the distinct
// screens must be exactly these, otherwise they must appear in this order
// with others between them.
int expect(const std::string &dir, const std::string &screens_path) {
    nlohmann::json want;
    try {
        want = toolcli::read_json_file(screens_path);
    } catch (const std::exception &e) {
        std::cerr << "screentext: " << e.what() << "\n";
        return 2;
    }
    if (want.is_object() && !want.contains("screens")) {
        // A file of entries keyed by scenario: take the entry of this report's scenario.
        nlohmann::json r;
        if (!load_report(dir, r)) {
            return 2;
        }
        const std::string scenario = r.value("scenario", "");
        if (!want.contains(scenario)) {
            std::cerr << "screentext: " << screens_path
                      << " has neither a \"screens\" list nor an entry for the scenario '"
                      << scenario << "' of " << dir << "\n";
            return 2;
        }
        want = want[scenario];
    }
    if (!want.is_object() || !want.contains("screens") || !want["screens"].is_array()) {
        std::cerr << "screentext: " << screens_path
                  << ": expected {\"screens\": [...]} (see docs/screens.md)\n";
        return 2;
    }
    nlohmann::json got;
    if (!report_screens(dir, got)) {
        return 2;
    }
    const auto &seq = want.at("screens");
    bool ok = true;
    if (want.value("exact", false)) {
        ok = seq == got;
    } else {
        std::size_t at = 0;
        for (const auto &g : got) {
            if (at < seq.size() && g == seq[at]) {
                ++at;
            }
        }
        ok = at == seq.size();
    }
    if (ok && want.contains("after_ipc") && !pause_holds(dir, want["after_ipc"])) {
        return 1;
    }
    if (!ok) {
        std::cerr << "screentext: the screens of " << dir << " do not hold "
                  << (want.value("exact", false) ? "exactly " : "in order ") << seq.dump()
                  << "\n  screens shown: " << got.dump() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"screentext: the upgrader's screens read back as text lines"};
    app.require_subcommand(1);
    bool quiet =
        false;  // screentext prints only what is asked for; -q is taken as every tool takes it
    toolcli::setup(app, "screentext", &quiet);
    std::vector<std::string> files;
    std::string dir;
    bool json_out = false;
    auto *frame = app.add_subcommand("frame", "decode canvas files (1056 bytes each)");
    frame->add_option("files", files, "canvas files")->required();
    auto *report = app.add_subcommand("report", "decode every frame of a testbed report folder");
    report->add_option("dir", dir, "folder with report.json and frames/")->required();
    report->add_flag("--json", json_out, "print a JSON array of {t, kind, lines, ...}");
    std::string pack;
    auto *play_cmd =
        app.add_subcommand("play", "show a report's frames as terminal pictures, at their pace");
    play_cmd->add_option("dir", dir, "folder with report.json and frames/")->required();
    auto *summary_cmd = app.add_subcommand("summary", "what a run wrote, compared with its pack");
    summary_cmd->add_option("dir", dir, "folder with report.json and flash/")->required();
    summary_cmd->add_option("pack", pack, "the pack the run installed")->required();
    std::string screens_path;
    auto *expect_cmd =
        app.add_subcommand("expect", "check a report's screens against expected ones");
    expect_cmd->add_option("dir", dir, "folder with report.json and frames/")->required();
    expect_cmd
        ->add_option("screens", screens_path, "JSON file: {\"screens\": [...], \"exact\": bool}")
        ->required();
    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }

    if (expect_cmd->parsed()) {
        return expect(dir, screens_path);
    }

    if (play_cmd->parsed()) {
        return play(dir);
    }
    if (summary_cmd->parsed()) {
        return summary(dir, pack);
    }

    if (frame->parsed()) {
        for (const auto &f : files) {
            std::vector<std::uint8_t> data;
            if (!read_file(f, data)) {
                std::cerr << "screentext: " << g_read_error << "\n";
                return 2;
            }
            if (data.size() != screentext::kFrameBytes) {
                std::cerr << "screentext: " << f
                          << " is not a 1056-byte canvas; pass a frame file\n";
                return 2;
            }
            std::cout << f << ": " << describe(screentext::decode(data)) << "\n";
        }
        return 0;
    }
    nlohmann::json r;
    if (!load_report(dir, r)) {
        return 2;
    }
    nlohmann::json all = nlohmann::json::array();
    for (const auto &f : r.value("frames", nlohmann::json::array())) {
        std::vector<std::uint8_t> data;
        const std::string path = dir + "/" + f.value("file", "");
        if (!read_file(path, data)) {
            std::cerr << "screentext: " << g_read_error << "\n";
            return 2;
        }
        const auto s = screentext::decode(data);
        if (json_out) {
            auto j = screentext::to_json(s);
            j["t"] = f.value("t", 0.0);
            all.push_back(j);
        } else {
            std::printf("%8.3f  %s\n", f.value("t", 0.0), describe(s).c_str());
        }
    }
    if (json_out) {
        std::cout << all.dump(2) << "\n";
    }
    return 0;
}
