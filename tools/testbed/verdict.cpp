// Testbed: the verdict of a session. Map of this file:
//   pack_partitions   the pack's flash partitions and their payloads
//   Evidence          what the report says happened: the upgrader's status
//                     notices, the failure screen and its code, the hand-off
//   partitions_table  per partition: written or skipped, read back against
//                     the pack; describe_bytes: the device's count in words,
//                     and what a differential burn skipped
//   verdict_of        the outcome of one run (or a session of one), its
//                     sentence and the reboot
//   add_boots         the boots past the boot loader in words; the last one
//                     tells on the verdict
//   run_part          one run's part of a session's report
//   session_verdict, scenario_verdict   the entry points (verdict.h)
#include "testbed/verdict.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "driver/results.h"
#include "driver/upgrader.h"
#include "rompack/format.h"
#include "rompack/upd_msg.h"
#include "testbed/boots.h"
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

std::string other_slot(const std::string &slot) {
    return slot == "a" ? "b" : slot == "b" ? "a" : "the other slot";
}

// With the fail-safe mode the pack's kernel part (mtd1) and root (mtd2) go
// to the slot that was not running: the partitions the boot environment's
// SLOT_A and SLOT_B name ("1,2", "7,6"). Where each of them went, by the
// partition of the two slots that was written; the slot's name beside it.
// Without both variables, nowhere else.
std::map<int, std::pair<int, std::string>> slot_targets(const json &report) {
    const json &env = member(report, "env");
    auto slot = [&env](const char *name) -> std::optional<std::pair<int, int>> {
        static const std::regex pair("^([0-8]),([0-8])$");
        std::smatch m;
        const std::string v = string_of(env, name);
        if (!std::regex_match(v, m, pair))
            return std::nullopt;
        return std::pair{std::stoi(m[1].str()), std::stoi(m[2].str())};
    };
    const auto a = slot("SLOT_A"), b = slot("SLOT_B");
    std::map<int, std::pair<int, std::string>> out;
    if (!a || !b)
        return out;
    const json &flash = member(report, "flash");
    auto wrote = [&flash](int mtd) {
        return count_of(member(flash, ("mtd" + std::to_string(mtd)).c_str()), "writes") > 0;
    };
    // BOOT_SLOT names the slot switched to after a write, the running one
    // when nothing was written (the pack would have gone to the other).
    const std::string current = string_of(env, "BOOT_SLOT") == "b" ? "b" : "a";
    for (const auto &[from, in_a, in_b] :
         {std::tuple{1, a->first, b->first}, std::tuple{2, a->second, b->second}}) {
        const bool to_a = wrote(in_a), to_b = wrote(in_b);
        const std::string s = to_a != to_b ? (to_b ? "b" : "a")
                              : to_a       ? current
                                           : other_slot(current);
        out[from] = {s == "b" ? in_b : in_a, s};
    }
    return out;
}

// rewritten: the partitions a later run wrote again (mtd, run), whose final
// content says nothing of this run's pack.
json partitions_table(const json &report, std::span<const std::uint8_t> pack,
                      const PartitionImage &image, const std::map<int, std::size_t> &rewritten) {
    std::vector<PackPartition> in_pack = pack_partitions(pack);
    // A slot's partition holds the pack's payload (the fail-safe mode).
    std::map<int, std::pair<std::string, int>> slot_of;  // mtd: slot, the pack's mtd
    const auto targets = slot_targets(report);
    for (PackPartition &part : in_pack) {
        const auto t = targets.find(part.mtd);
        if (t != targets.end()) {
            slot_of[t->second.first] = {t->second.second, part.mtd};
            part.mtd = t->second.first;
        }
    }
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
        if (const auto slot = slot_of.find(mtd); slot != slot_of.end()) {
            const std::string which = "slot " + slot->second.first + ", the pack's mtd" +
                                      std::to_string(slot->second.second);
            work += written ? " to " + which : " (" + which + ")";
        }
        json row = {{"mtd", name},
                    {"in_pack", part != in_pack.end()},
                    {"written", written},
                    {"work", work},
                    {"payload_bytes", nullptr},
                    {"bytes_written", count_of(p, "bytes_written")},
                    {"readback", "not in the pack"}};
        if (part != in_pack.end()) {
            row["payload_bytes"] = part->payload.size();
            const auto later = rewritten.find(mtd);
            row["readback"] =
                later != rewritten.end()
                    ? "not compared: run " + std::to_string(later->second) + " wrote it again"
                    : readback(part->payload, image ? image(mtd) : std::vector<std::uint8_t>{});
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

// The written partitions of the pack as a list; all_equal: each reads back
// equal; not_compared: why one was not compared ("" when all were).
std::string written_words(const json &rows, bool &all_equal, std::string &not_compared) {
    std::vector<std::string> written;
    all_equal = true;
    not_compared.clear();
    for (const auto &r : rows) {
        if (r["in_pack"] == false || !r["written"].get<bool>())
            continue;
        written.push_back(r["mtd"].get<std::string>());
        const std::string rb = r["readback"].get<std::string>();
        all_equal = all_equal && rb == "equals the pack";
        if (rb.starts_with("not compared") && not_compared.empty())
            not_compared = rb;
    }
    return listed(written);
}

// 300000 as "300,000".
std::string grouped(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// What the upgrader's differential burn found per partition, from its log
// line ("mtd1 differential burn: 1 block differs, 447 skipped").
struct Differential {
    std::uint64_t differ = 0;
    std::uint64_t skipped = 0;
};

std::map<std::string, Differential> differential_of(const json &report) {
    static const std::regex line(
        "(mtd[0-9]) differential burn: ([0-9]{1,9}) blocks? differs?, "
        "([0-9]{1,9}) skipped");
    std::map<std::string, Differential> out;
    for (const auto &l : array_of(report, "log")) {
        const std::string text = l.is_string() ? l.get<std::string>() : "";
        std::smatch m;
        if (std::regex_search(text, m, line))
            out[m[1].str()] = {std::stoull(m[2].str()), std::stoull(m[3].str())};
    }
    return out;
}

std::string blocks(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

// Each row's "bytes", the device's own count in words, and its "note" where
// the count needs a reason: a burn that stopped in the partition, or a
// differential burn that skipped blocks (and why that was safe).
void describe_bytes(json &rows, const json &stopped_in,
                    const std::map<std::string, Differential> &diff) {
    for (auto &r : rows) {
        const std::uint64_t wrote = r["bytes_written"].get<std::uint64_t>();
        const std::string mtd = r["mtd"].get<std::string>();
        const auto d = diff.find(mtd);
        if (!r["payload_bytes"].is_number()) {
            r["bytes"] = grouped(wrote);
            continue;
        }
        const std::uint64_t payload = r["payload_bytes"].get<std::uint64_t>();
        const std::string of = grouped(wrote) + " of " + grouped(payload) + " bytes";
        if (stopped_in == mtd && wrote == 0)
            r["bytes"] = "none of the " + grouped(payload) + " bytes: the burn stopped here";
        else if (stopped_in == mtd && wrote < payload)
            r["bytes"] = "partly written: " + of;
        else if (wrote == payload || (wrote == 0 && d == diff.end()))
            r["bytes"] = grouped(wrote);
        else
            r["bytes"] = of;
        if (d == diff.end() || stopped_in == mtd)
            continue;
        const bool equal = r["readback"] == "equals the pack";
        const std::uint64_t differ = d->second.differ, skipped = d->second.skipped;
        std::string note = "differential burn: ";
        if (differ == 0) {
            note += "all " + blocks(skipped) +
                    " read equal to the pack before the burn: none was erased or written";
        } else {
            note += blocks(differ) + (differ == 1 ? " differed and was" : " differed and were") +
                    " erased and written, " + blocks(skipped) + " skipped";
            if (equal && skipped > 0)
                note += std::string(
                            "; safe: the skipped blocks read equal to the pack before the "
                            "burn, and the written ") +
                        (differ == 1 ? "block reads" : "blocks read") + " back equal to it after";
        }
        if (equal && (differ == 0 || skipped == 0))
            note += "; the whole partition reads back equal to the pack";
        r["note"] = note;
    }
}

// The reason a run's partitions were never to be written, for the rows of
// the pack that the run did not write.
void not_to_be_written(json &rows, const std::string &why) {
    for (auto &r : rows) {
        if (r["in_pack"] == true && !r["written"].get<bool>()) {
            r["work"] = "not written: " + why;
            r["readback"] = "not compared: " + why;
        }
    }
}

const char kWaitedForTheKey[] = "; the phone then waited for the reboot key until the time limit";

// The verdict of the run that the report tells (the whole session's report,
// or one run's part of it).
json verdict_of(const json &report, std::span<const std::uint8_t> pack, const PartitionImage &image,
                const std::map<int, std::size_t> &rewritten) {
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
    json rows = partitions_table(report, pack, image, rewritten);
    v["reboot"] = reboot_words(report, run);
    const bool refused = ev.statuses.count(UPGRADER_STATUS_ROM_REJECTED) > 0 ||
                         ev.screen_text.starts_with("Rom check Failed");
    const bool burn_failed = ev.statuses.count(UPGRADER_STATUS_BURN_FAILED) > 0;
    const bool timed_out = member(report, "timed_out") == true;
    const bool power_cut = member(report, "power_cut") == true;  // the board's
    // A refusal or a failure comes first: its screen then waits for the
    // reboot key, and a key that never comes ends the run at its time limit.
    if (refused)
        not_to_be_written(rows, "the pack was refused");
    else if (ev.same_version)
        not_to_be_written(rows, "the same version is installed");
    if (burn_failed) {
        v["partition"] = failed_partition(report).value_or("");
        if (v["partition"] == "")
            v["partition"] = nullptr;
    }
    const auto diff = differential_of(report);
    if (v["partition"].is_string()) {
        // The partitions the burn never reached (one the differential burn
        // found equal is not among them).
        const std::string stopped = v["partition"].get<std::string>();
        for (auto &r : rows) {
            if (r["in_pack"] == true && !r["written"].get<bool>() && r["mtd"] != stopped &&
                r["work"] == "skipped" && !diff.count(r["mtd"].get<std::string>())) {
                r["work"] = "not written: the burn stopped in " + stopped;
                r["readback"] = "not compared: the burn stopped before it";
            }
        }
    }
    describe_bytes(rows, v["partition"], diff);
    v["partitions"] = rows;
    bool all_equal = true;
    std::string not_compared;
    const std::string written = written_words(rows, all_equal, not_compared);
    const std::string waited = timed_out ? kWaitedForTheKey : "";
    std::string text;
    if (refused) {
        v["outcome"] = "refused";
        if (const auto code = ev.screen_code ? ev.screen_code : ev.logged_code)
            add_code(v, *code);
        text =
            "Refused: " + (v["code"].is_null() ? "the upgrader rejected the pack" : code_words(v)) +
            waited + ". " +
            (written.empty() ? "Nothing was written." : "Written: " + written + ".");
    } else if (burn_failed || ev.screen_code) {
        v["outcome"] = "failed";
        if (ev.screen_code)
            add_code(v, *ev.screen_code);
        text = "Failed";
        if (v["partition"].is_string())
            text += " in " + v["partition"].get<std::string>();
        text +=
            ": " +
            (v["code"].is_null() ? std::string("burning the partitions failed") : code_words(v)) +
            waited + ".";
        if (!written.empty())
            text += " Written before: " + written + ".";
    } else if (power_cut) {
        v["outcome"] = "ended";
        text = "Cut: the power went off while the run went on";
        if (!written.empty())
            text += ", after writing " + written;
        text += ".";
    } else if (timed_out) {
        v["outcome"] = "timed_out";
        text = "Timed out: the run reached its time limit";
        if (!written.empty())
            text += " after writing " + written;
        text += ".";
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
        if (not_compared.empty() && !all_equal) {
            v["outcome"] = "failed";
            std::vector<std::string> differ;
            for (const auto &r : rows)
                if (r["in_pack"] == true && r["written"].get<bool>() &&
                    r["readback"] != "equals the pack")
                    differ.push_back(r["mtd"].get<std::string>() + " " +
                                     r["readback"].get<std::string>());
            text = "Failed: the run ended as an install, but " + listed(differ) + " from the pack.";
        } else {
            v["outcome"] = "installed";
            const bool one = written.find(' ') == std::string::npos;
            const std::string readback = !not_compared.empty() ? " (" + not_compared + ")."
                                         : one ? ", and it reads back equal to the pack."
                                               : ", each reads back equal to the pack.";
            text = "Installed: " + written + " written" + readback;
            // How the boots' sentence goes on from "Installed; …".
            v["written"] = "Written: " + written + readback;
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

// ---- the boots ----------------------------------------------------------------

std::string firmware_words(const json &b) {
    const std::string version = string_of(b, "firmware");
    const std::string outcome = string_of(b, "outcome");
    const std::string which = outcome == boot_outcome_name(BootOutcome::old_firmware)   ? "old "
                              : outcome == boot_outcome_name(BootOutcome::new_firmware) ? "new "
                                                                                        : "";
    return "the " + which + "firmware" + (version.empty() ? "" : " " + version);
}

// "from mtd1 and mtd2", or with a slot "from slot a (mtd1, mtd2)".
std::string from_words(const json &b) {
    const std::string kernel = string_of(b, "kernel_part"), root = string_of(b, "root_part");
    std::vector<std::string> parts;
    if (!kernel.empty())
        parts.push_back(kernel);
    if (!root.empty())
        parts.push_back(root);
    const std::string slot = string_of(b, "slot");
    if (slot.empty())
        return parts.empty() ? "" : " from " + listed(parts);
    std::string out = " from slot " + slot;
    if (parts.size() == 2)
        out += " (" + parts[0] + ", " + parts[1] + ")";
    return out;
}

// "after the cut at 3.2 s" from the cause "power-on after the cut at 3.2 s".
std::string after_words(const json &b) {
    const std::string cause = string_of(b, "cause");
    const auto at = cause.find("after ");
    if (at != std::string::npos)
        return cause.substr(at);
    if (cause == "reboot")
        return "after the reboot";
    return "at boot " + std::to_string(count_of(b, "index"));
}

// Why a boot came to nothing, each reason the record gives.
std::string unbootable_words(const json &b) {
    std::vector<std::string> why;
    const bool env_bad = string_of(b, "env") == "bad";
    const std::string stop = string_of(b, "loader_stop");
    if (env_bad)
        why.push_back("the boot environment in mtd3 has no valid copy");
    const std::string kernel = string_of(b, "kernel_part"), root = string_of(b, "root_part");
    const bool checked = !stop.empty() && !env_bad;
    if (member(b, "kernel_loaded") != true && !kernel.empty())
        why.push_back("the kernel part in " + kernel + (checked ? " is torn" : " was not loaded"));
    else if (member(b, "root_loaded") != true && !root.empty())
        why.push_back("the root image in " + root + (checked ? " is torn" : " was not loaded"));
    if (!stop.empty())
        why.push_back("the boot loader stopped at `" + stop + "`");
    else if (member(b, "kernel_started") == true && member(b, "init_reached") != true)
        why.push_back("the kernel started, but init was not reached");
    if (member(b, "panicked") == true)
        why.push_back("the kernel or the firmware panicked");
    if (why.empty())
        why.push_back("neither a firmware nor an upgrader was reached");
    std::string out;
    for (std::size_t i = 0; i < why.size(); ++i) out += (i ? "; " : "") + why[i];
    return out;
}

// Why the boot loader left the other slot: its count of tries holds the try
// past the limit too (bootlimit 3: the fourth try falls back), so the slot
// failed one boot fewer; a fall-back on the first try is the slot's images
// failing their checks.
std::string fell_back_why(const json &b) {
    const std::uint64_t tries = count_of(b, "tries");
    if (tries < 2)
        return "does not pass the boot loader's checks";
    return "failed " + std::to_string(tries - 1) + (tries == 2 ? " boot" : " boots");
}

// One boot in words, as a row of the verdict.
std::string boot_words(const json &b) {
    std::string out = "Boot " + std::to_string(count_of(b, "index"));
    if (!string_of(b, "cause").empty())
        out += " (" + string_of(b, "cause") + ")";
    out += ": ";
    const std::string outcome = string_of(b, "outcome");
    if (outcome == boot_outcome_name(BootOutcome::unbootable))
        return out + "unbootable: " + unbootable_words(b) + ".";
    std::vector<std::string> parts;
    if (member(b, "fell_back") == true)
        parts.push_back("the boot loader fell back from slot " + other_slot(string_of(b, "slot")) +
                        ", which " + fell_back_why(b));
    if (outcome == boot_outcome_name(BootOutcome::unknown)) {
        parts.push_back("not followed to its end");
        if (member(b, "init_reached") == true)
            parts.push_back("init was reached");
        else if (member(b, "kernel_started") == true)
            parts.push_back("the kernel started");
    } else {
        parts.push_back("booted " + firmware_words(b) + from_words(b));
    }
    // The first power-on's upgrader is the scenario's own run.
    if (member(b, "upgrader_ran") == true)
        parts.push_back(
            std::string(count_of(b, "index") <= 1 ? "the upgrader ran" : "an upgrader ran again") +
            " (exit status " +
            std::to_string(member(b, "upgrader_result").is_number_integer()
                               ? b["upgrader_result"].get<int>()
                               : 0) +
            ")" +
            (outcome == boot_outcome_name(BootOutcome::completed_install)
                 ? " and completed the install"
                 : ""));
    if (member(b, "panicked") == true)
        parts.push_back("the kernel or the firmware panicked");
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out + ".";
}

// The session's verdict told on from the install to what the boots after it
// came to: the last boot decides.
void add_boots(json &v, const json &report) {
    const json &records = array_of(report, "boots");
    json rows = json::array();
    for (const auto &b : records) {
        // The testbed's own per-boot entries (no boot loader) carry no outcome.
        if (!member(b, "outcome").is_string())
            continue;
        rows.push_back({{"index", count_of(b, "index")}, {"text", boot_words(b)}});
    }
    if (rows.empty())
        return;
    v["boots"] = rows;
    const json *last = nullptr;
    const json *completed = nullptr;
    for (const auto &b : records) {
        if (!member(b, "outcome").is_string())
            continue;
        last = &b;
        if (b["outcome"] == boot_outcome_name(BootOutcome::completed_install))
            completed = &b;
    }
    const json &b = *last;
    const std::string outcome = b["outcome"].get<std::string>();
    const std::string install = v["text"].get<std::string>();
    std::string text;
    if (outcome == boot_outcome_name(BootOutcome::unbootable)) {
        v["outcome"] = "unbootable";
        text = "Unbootable " + after_words(b) + ": " + unbootable_words(b) + ". " + install;
    } else if (member(b, "fell_back") == true) {
        v["outcome"] = "fell_back";
        text = "Fell back: slot " + other_slot(string_of(b, "slot")) + " " + fell_back_why(b) +
               "; the phone booted " + firmware_words(b) + from_words(b) + ". " + install;
    } else if (outcome == boot_outcome_name(BootOutcome::new_firmware)) {
        const std::string booted = "the phone booted " + firmware_words(b) + from_words(b) + ".";
        if (v["outcome"] == "installed") {
            text = "Installed; " + booted + " " + v.value("written", "");
        } else if (completed != nullptr) {
            v["outcome"] = "installed";
            text = "Installed on boot " + std::to_string(count_of(*completed, "index")) +
                   ", where an upgrader completed the install; " + booted +
                   " The run before: " + install;
        } else {
            text = install + " Then " + booted;
        }
    } else if (outcome == boot_outcome_name(BootOutcome::old_firmware)) {
        const std::string booted = "the phone booted " + firmware_words(b) + from_words(b) + ".";
        if (v["outcome"] == "installed") {
            v["outcome"] = "failed";
            text = "Failed: the install ended, but " + booted + " " + v.value("written", "");
        } else {
            text = install + " Then " + booted;
        }
    } else if (outcome == boot_outcome_name(BootOutcome::completed_install)) {
        text = install + " Then on boot " + std::to_string(count_of(b, "index")) +
               " an upgrader completed the install; the boot after it was not followed.";
    } else {
        text = install + " Boot " + std::to_string(count_of(b, "index")) +
               " was not followed to its end.";
    }
    // Trim a trailing blank left by an empty part.
    while (!text.empty() && text.back() == ' ') text.pop_back();
    v["text"] = text;
}

// The run's part of the report: its own runs entry and outcome, its log, and
// what came from its start (from) to the next run's start (to): IPC,
// screens, syslog, LED requests; its boot's flash work and faults (the run
// is the only one its boot started).
json run_part(const json &report, std::size_t i, double from, double to) {
    const json &runs = array_of(report, "runs");
    const json &r = runs[i];
    json part = {{"runs", json::array({r})},
                 {"exit_status", member(r, "exit_status")},
                 {"signal", member(r, "signal")},
                 {"rebooted", member(r, "rebooted") == true},
                 {"reboot_commands", array_of(r, "reboot_commands")},
                 {"timed_out", member(r, "timed_out") == true},
                 {"power_cut", member(r, "power_cut") == true},
                 {"log", array_of(r, "log")},
                 {"env", member(report, "env")}};
    for (const char *key : {"ipc", "frames", "syslog", "misc"}) {
        json within = json::array();
        for (const auto &e : array_of(report, key)) {
            const json &t = member(e, "t");
            const double at = t.is_number() ? t.get<double>() : from;
            if (at >= from && at < to)
                within.push_back(e);
        }
        part[key] = within;
    }
    for (const auto &b : array_of(report, "boots")) {
        if (member(b, "boot") == member(r, "boot") && member(b, "flash").is_object()) {
            part["flash"] = b["flash"];
            json faults = json::array();
            for (const auto &f : array_of(report, "faults"))
                if (member(f, "boot") == member(b, "boot"))
                    faults.push_back(f);
            part["faults"] = faults;
        }
    }
    return part;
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
    json v = verdict_of(report, pack, image, {});
    if (v["outcome"] != "skipped")
        add_boots(v, report);
    v.erase("written");
    return v;
}

json scenario_verdict(const json &report, const Scenario &scenario, const PartitionImage &image) {
    const json &runs = array_of(report, "runs");
    // The runs that started, each with its start. Each is judged on its own
    // when each had a boot of its own (runs of one boot may overlap, a
    // program left in the background going on beside the next run) and the
    // report has their starts (a board's has not); else the session's
    // verdict is as of one run.
    std::vector<std::pair<std::size_t, double>> started;
    std::set<std::string> boots;
    bool apart = true;
    for (std::size_t i = 0; i < runs.size() && i < scenario.runs.size(); ++i) {
        if (member(runs[i], "started") != true)
            continue;
        const json &t = member(runs[i], "start_s");
        apart = apart && t.is_number() && boots.insert(member(runs[i], "boot").dump()).second;
        started.emplace_back(i, t.is_number() ? t.get<double>() : 0.0);
    }
    if (started.size() < 2 || !apart || member(report, "skipped").is_string())
        return session_verdict(report, last_pack(scenario), image);
    std::vector<json> parts;
    for (std::size_t k = 0; k < started.size(); ++k) {
        const double to = k + 1 < started.size() ? started[k + 1].second
                                                 : std::numeric_limits<double>::infinity();
        parts.push_back(run_part(report, started[k].first, started[k].second, to));
    }
    // A report without the boots' flash work: the session's goes to the last
    // run.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (parts[k].contains("flash"))
            continue;
        const bool last = k + 1 == parts.size();
        parts[k]["flash"] = last ? member(report, "flash") : json::object();
        parts[k]["faults"] = last ? array_of(report, "faults") : json::array();
    }
    json per_run = json::array();
    std::string all;
    for (std::size_t k = 0; k < started.size(); ++k) {
        const std::size_t i = started[k].first;
        // A partition a later run wrote again no longer tells this run's pack.
        std::map<int, std::size_t> rewritten;
        for (std::size_t later = k + 1; later < started.size(); ++later) {
            for (const auto &[name, p] : member(parts[later], "flash").items()) {
                const int mtd = name.size() == 4 ? name[3] - '0' : -1;
                if (count_of(p, "writes") > 0 && !rewritten.count(mtd))
                    rewritten[mtd] = started[later].first;
            }
        }
        json rv = verdict_of(parts[k], scenario.runs[i].pack_bytes, image, rewritten);
        if (k + 1 == started.size())
            add_boots(rv, report);  // the boots follow the last run
        rv.erase("written");
        all += (all.empty() ? "" : " ") + ("Run " + std::to_string(i) + ": ") +
               rv["text"].get<std::string>();
        rv["run"] = i;
        rv["mode"] = scenario.runs[i].mode;
        per_run.push_back(std::move(rv));
    }
    // The session: the last run's outcome, partitions and boots; its text
    // each run's in turn.
    json v = per_run.back();
    v.erase("run");
    v.erase("mode");
    v["text"] = all;
    v["runs"] = per_run;
    return v;
}

}  // namespace testbed
