// Testbed: the verdict of a session. Map of this file:
//   pack_partitions   the pack's flash partitions and their payloads
//   Evidence          what the report says happened: the upgrader's status
//                     notices, the failure screen and its code, the hand-off
//   partitions_table  per partition: written or skipped, read back against
//                     the pack
//   session_verdict   the outcome, its sentence and the reboot
#include "testbed/verdict.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "driver/results.h"
#include "driver/upgrader.h"
#include "rompack/format.h"
#include "rompack/upd_msg.h"
#include "testbed/nor.h"

using nlohmann::json;

namespace testbed {
namespace {

std::string hex_offset(std::uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

const json &member(const json &j, const char *key) {
    static const json none;
    return j.is_object() && j.contains(key) ? j[key] : none;
}

const json &array_of(const json &j, const char *key) {
    static const json empty = json::array();
    const json &v = member(j, key);
    return v.is_array() ? v : empty;
}

std::uint64_t count_of(const json &j, const char *key) {
    const json &v = member(j, key);
    return v.is_number_unsigned() || v.is_number_integer() ? v.get<std::uint64_t>() : 0;
}

std::string string_of(const json &j, const char *key) {
    const json &v = member(j, key);
    return v.is_string() ? v.get<std::string>() : "";
}

// "a", "a and b", "a, b and c"
std::string listed(const std::vector<std::string> &items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    return out;
}

// ---- the pack ---------------------------------------------------------------

struct PackPartition {
    int mtd;
    std::span<const std::uint8_t> payload;
};

// The pack's flash partitions (type 0, IDs 0 to 8), each read within the
// pack's bytes; a pack that cannot be read gives none.
std::vector<PackPartition> pack_partitions(std::span<const std::uint8_t> pack) {
    std::vector<PackPartition> out;
    if (pack.size() < ROM_HEADER_BYTES)
        return out;
    RomHeaderBytes copy;
    std::copy_n(pack.begin(), ROM_HEADER_BYTES, copy.begin());
    if (!rom_header_descramble(copy))
        return out;
    const Rom_Header header = rom_header_decode(copy);
    partition_walk(
        pack, header.rom_header_size, header.partition_num, [&](const PartitionStep &step) {
            const auto payload = partition_payload(pack, step.record);
            if (!payload)
                return false;
            if (step.record.partition_type == 0 && step.record.partition_id < kPartitions)
                out.push_back({static_cast<int>(step.record.partition_id), *payload});
            return true;
        });
    return out;
}

// "equals the pack", "differs at 0x…", or what kept them from being compared.
std::string readback(std::span<const std::uint8_t> payload,
                     const std::vector<std::uint8_t> &image) {
    if (image.empty())
        return "not compared: the partition's content is not known";
    const std::size_t n = std::min(payload.size(), image.size());
    const auto at = std::mismatch(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n),
                                  image.begin());
    if (at.first != payload.begin() + static_cast<std::ptrdiff_t>(n))
        return "differs at " + hex_offset(static_cast<std::uint64_t>(at.first - payload.begin()));
    if (image.size() < payload.size())
        return "differs: the partition holds " + std::to_string(image.size()) + " of the " +
               std::to_string(payload.size()) + " bytes";
    return "equals the pack";
}

// ---- what the report says ---------------------------------------------------

struct Evidence {
    std::set<int> statuses;          // the upgrader's status notices (IPC 4/N)
    std::optional<int> screen_code;  // the code on the last failure screen
    std::string screen_text;         // that screen's line without the code
    std::optional<int> logged_code;  // a refusal code the log names ("ID:-97")
    bool same_version = false;       // the log says the version is installed
    bool handed_off = false;         // the upgrader started the pack's tool
};

Evidence evidence_of(const json &report) {
    Evidence ev;
    for (const auto &rec : array_of(report, "ipc")) {
        if (member(rec, "code") == UPGRADER_MSG_STATUS && member(rec, "p1").is_number_integer())
            ev.statuses.insert(rec["p1"].get<int>());
    }
    static const std::regex code_at_end("^(.*):(-?[0-9]{1,4})$");
    for (const auto &frame : array_of(report, "frames")) {
        for (const auto &line : array_of(frame, "lines")) {
            std::smatch m;
            const std::string text = line.is_string() ? line.get<std::string>() : "";
            if (std::regex_match(text, m, code_at_end)) {
                ev.screen_code = std::stoi(m[2].str());
                ev.screen_text = m[1].str();
            }
        }
    }
    static const std::regex logged("check failed! ID:(-?[0-9]{1,4})");
    const update_msg_info *same = update_msg_find(UPD_MSG_ROM_VERSION_SAME);
    for (const auto &line : array_of(report, "log")) {
        const std::string text = line.is_string() ? line.get<std::string>() : "";
        std::smatch m;
        if (std::regex_search(text, m, logged))
            ev.logged_code = std::stoi(m[1].str());
        if (same != nullptr && same->text != nullptr && text.ends_with(same->text))
            ev.same_version = true;
        if (text.find("shellcmd:/tmp/upgrader_tool") != std::string::npos)
            ev.handed_off = true;
    }
    return ev;
}

// The code with its name and meaning from the program's tables.
void add_code(json &v, int code) {
    v["code"] = code;
    if (const update_msg_info *msg = update_msg_find(code)) {
        v["code_name"] = msg->name;
        v["meaning"] = msg->meaning;
    } else if (const upgrader_result_info *result = upgrader_result_find(code)) {
        v["code_name"] = result->name;
        v["meaning"] = result->cause;
    }
}

std::string code_words(const json &v) {
    if (!v["code"].is_number_integer())
        return "";
    std::string out = std::to_string(v["code"].get<int>());
    if (v["code_name"].is_string())
        out += " " + v["code_name"].get<std::string>();
    if (v["meaning"].is_string())
        out += ", " + v["meaning"].get<std::string>();
    return out;
}

// The partition a burn failed in: the first fault that hit, else one whose
// requests failed, else the last one the burn began to erase.
std::optional<std::string> failed_partition(const json &report) {
    for (const auto &f : array_of(report, "faults")) {
        if (member(f, "hit") == true && member(f, "mtd").is_number_integer())
            return "mtd" + std::to_string(f["mtd"].get<int>());
    }
    const json &flash = member(report, "flash");
    if (!flash.is_object())
        return std::nullopt;
    for (const auto &[name, p] : flash.items()) {
        if (count_of(p, "failed_requests") > 0)
            return name;
    }
    std::optional<std::string> last;
    double latest = -1;
    for (const auto &[name, p] : flash.items()) {
        const json &t = member(p, "first_erase_s");
        if (t.is_number() && t.get<double>() > latest) {
            latest = t.get<double>();
            last = name;
        }
    }
    return last;
}

json partitions_table(const json &report, std::span<const std::uint8_t> pack,
                      const PartitionImage &image) {
    const std::vector<PackPartition> in_pack = pack_partitions(pack);
    const json &flash = member(report, "flash");
    json rows = json::array();
    for (int mtd = 0; mtd < kPartitions; ++mtd) {
        const std::string name = "mtd" + std::to_string(mtd);
        const json &p = member(flash, name.c_str());
        const bool written = count_of(p, "writes") > 0 || count_of(p, "bytes_written") > 0;
        if (pack.empty()) {
            // Which partitions the pack holds is not known.
            if (written)
                rows.push_back({{"mtd", name},
                                {"in_pack", nullptr},
                                {"written", true},
                                {"work", "written"},
                                {"payload_bytes", nullptr},
                                {"bytes_written", count_of(p, "bytes_written")},
                                {"readback", "not compared: the report has no pack"}});
            continue;
        }
        const auto part = std::find_if(in_pack.begin(), in_pack.end(),
                                       [mtd](const PackPartition &x) { return x.mtd == mtd; });
        if (part == in_pack.end() && !written)
            continue;
        const bool erased = count_of(p, "erase_requests") > 0 || count_of(p, "erases") > 0;
        std::string work = written ? "written" : erased ? "erased, not written" : "skipped";
        if (written && part == in_pack.end())
            work += ", not in the pack";
        json row = {{"mtd", name},
                    {"in_pack", part != in_pack.end()},
                    {"written", written},
                    {"work", work},
                    {"payload_bytes", nullptr},
                    {"bytes_written", count_of(p, "bytes_written")},
                    {"readback", "not in the pack"}};
        if (part != in_pack.end()) {
            row["payload_bytes"] = part->payload.size();
            row["readback"] =
                readback(part->payload, image ? image(mtd) : std::vector<std::uint8_t>{});
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The reboot in words, from the last run that started.
std::string reboot_words(const json &report, const json &run) {
    std::string out;
    if (member(report, "rebooted") == true) {
        out = "The phone went down";
        const json &end = member(run, "end_s");
        if (end.is_number()) {
            char buf[32];
            std::snprintf(buf, sizeof buf, " at %.3f s", end.get<double>());
            out += buf;
        }
        std::vector<std::string> commands;
        for (const auto &c : array_of(report, "reboot_commands"))
            if (c.is_string())
                commands.push_back("\"" + c.get<std::string>() + "\"");
        if (!commands.empty())
            out += ": reboot by " + listed(commands);
        const json &by = array_of(run, "reboot_asked_by");
        if (by.size() > 1)
            out += ", asked by " + string_of(by[1], "command") + " (PID " +
                   std::to_string(count_of(by[1], "pid")) + ")";
        out += ".";
    } else {
        out = "No reboot: the phone stayed up.";
    }
    const json &ignored = array_of(run, "ignored_reboot_signals");
    if (!ignored.empty()) {
        std::vector<std::string> senders;
        for (const auto &s : ignored) {
            const json &by = array_of(s, "asked_by");
            senders.push_back("PID " + std::to_string(count_of(s, "pid")) +
                              (by.empty() ? "" : " (" + string_of(by[0], "command") + ")"));
        }
        out +=
            " " + std::to_string(ignored.size()) +
            (ignored.size() == 1 ? " reboot signal" : " reboot signals") +
            " from another program than the reboot command left the phone up: " + listed(senders) +
            ".";
    }
    return out;
}

std::string written_words(const json &rows, bool &all_equal, bool &compared) {
    std::vector<std::string> written;
    all_equal = true;
    compared = true;
    for (const auto &r : rows) {
        if (r["in_pack"] == false || !r["written"].get<bool>())
            continue;
        written.push_back(r["mtd"].get<std::string>());
        const std::string rb = r["readback"].get<std::string>();
        all_equal = all_equal && rb == "equals the pack";
        compared = compared && !rb.starts_with("not compared");
    }
    return listed(written);
}

}  // namespace

std::span<const std::uint8_t> last_pack(const Scenario &scenario) {
    for (auto r = scenario.runs.rbegin(); r != scenario.runs.rend(); ++r)
        if (!r->pack_bytes.empty())
            return r->pack_bytes;
    return {};
}

json session_verdict(const json &report, std::span<const std::uint8_t> pack,
                     const PartitionImage &image) {
    json v = {{"outcome", "ended"},          {"text", ""},         {"code", nullptr},
              {"code_name", nullptr},        {"meaning", nullptr}, {"partition", nullptr},
              {"partitions", json::array()}, {"reboot", ""}};
    if (member(report, "skipped").is_string()) {
        v["outcome"] = "skipped";
        v["text"] = "Skipped: " + report["skipped"].get<std::string>() + ".";
        return v;
    }
    json run = json::object();
    for (const auto &r : array_of(report, "runs"))
        if (member(r, "started") != false)
            run = r;
    const Evidence ev = evidence_of(report);
    v["partitions"] = partitions_table(report, pack, image);
    v["reboot"] = reboot_words(report, run);
    bool all_equal = true, compared = true;
    const std::string written = written_words(v["partitions"], all_equal, compared);
    const bool refused = ev.statuses.count(UPGRADER_STATUS_ROM_REJECTED) > 0 ||
                         ev.screen_text.starts_with("Rom check Failed");
    const bool burn_failed = ev.statuses.count(UPGRADER_STATUS_BURN_FAILED) > 0;
    std::string text;
    if (member(report, "timed_out") == true) {
        v["outcome"] = "timed_out";
        text = "Timed out: the run reached its time limit";
        if (!written.empty())
            text += " after writing " + written;
        text += ".";
    } else if (refused) {
        v["outcome"] = "refused";
        if (const auto code = ev.screen_code ? ev.screen_code : ev.logged_code)
            add_code(v, *code);
        text =
            "Refused: " + (v["code"].is_null() ? "the upgrader rejected the pack" : code_words(v)) +
            ". " + (written.empty() ? "Nothing was written." : "Written: " + written + ".");
    } else if (burn_failed || ev.screen_code) {
        v["outcome"] = "failed";
        if (ev.screen_code)
            add_code(v, *ev.screen_code);
        if (burn_failed)
            v["partition"] = failed_partition(report).value_or("");
        if (v["partition"] == "")
            v["partition"] = nullptr;
        text = "Failed";
        if (v["partition"].is_string())
            text += " in " + v["partition"].get<std::string>();
        text +=
            ": " +
            (v["code"].is_null() ? std::string("burning the partitions failed") : code_words(v)) +
            ".";
        if (!written.empty())
            text += " Written before: " + written + ".";
    } else if (ev.handed_off) {
        v["outcome"] = "handed_to_tool";
        text = "Handed to the tool: the upgrader started the pack's own /tmp/upgrader_tool";
        text += written.empty() ? "." : "; written: " + written + ".";
    } else if (ev.same_version) {
        v["outcome"] = "not_installed";
        add_code(v, UPD_MSG_ROM_VERSION_SAME);
        text = "Not installed: " + code_words(v) + ".";
    } else if (ev.statuses.count(UPGRADER_STATUS_STARTING) > 0 &&
               member(report, "rebooted") == true && !written.empty()) {
        if (compared && !all_equal) {
            v["outcome"] = "failed";
            std::vector<std::string> differ;
            for (const auto &r : v["partitions"])
                if (r["in_pack"] == true && r["written"].get<bool>() &&
                    r["readback"] != "equals the pack")
                    differ.push_back(r["mtd"].get<std::string>() + " " +
                                     r["readback"].get<std::string>());
            text = "Failed: the run ended as an install, but " + listed(differ) + " from the pack.";
        } else {
            v["outcome"] = "installed";
            text = "Installed: " + written + " written";
            const bool one = written.find(' ') == std::string::npos;
            text += !compared ? " (not compared: the report has no pack)."
                    : one     ? ", and it reads back equal to the pack."
                              : ", each reads back equal to the pack.";
        }
    } else {
        const json &status = member(report, "exit_status");
        if (member(run, "started") == false || run.empty()) {
            text = "Ended: the run did not start.";
        } else if (status.is_number_integer()) {
            const int s = status.get<int>();
            text = "Ended: the last run exited with status " + std::to_string(s);
            if (s != 0)
                add_code(v, s - 256);
            if (!v["code_name"].is_null())
                text += " (" + code_words(v) + ")";
            text += ".";
        } else if (member(run, "signal").is_number_integer()) {
            text = "Ended: the last run was ended by signal " + run["signal"].dump() + ".";
        } else {
            text = member(report, "rebooted") == true ? "Ended: the phone went down." : "Ended.";
        }
        if (!written.empty())
            text += " Written: " + written + ".";
    }
    const json &dropped = member(report, "dropped");
    if (dropped.is_object() && !dropped.empty())
        text +=
            " The phone wrote more than a real run does: the recorders kept what came first "
            "and dropped the rest.";
    v["text"] = text;
    return v;
}

}  // namespace testbed
