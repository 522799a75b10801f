// Testbed: scenario files, the default phone and expectation checks.
#include "testbed/scenario.h"

#include <fcntl.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json_text.h"
#include "envblock.h"
#include "flash/burn.h"
#include "flash/failsafe.h"
#include "rompack/rules.h"
#include "rompack/signature.h"
#include "support/fdio.h"
#include "support/unique_fd.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {
namespace {

// Default layout: boot loader, kernel, root file system, boot environment
// (4 KiB), configuration (32 KiB), basic, application, two spares.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, kPartitions> kDefaultBounds = {{
    {0x90000000, 0x90040000},
    {0x90040000, 0x90200000},
    {0x90200000, 0x90500000},
    {0x90500000, 0x90501000},
    {0x90501000, 0x90509000},
    {0x90509000, 0x90600000},
    {0x90600000, 0x907c0000},
    {0x907c0000, 0x907e0000},
    {0x907e0000, 0x90800000},
}};

// The default fail-safe layout (docs/integration.md): two slots of a 256 KiB
// kernel part and a 2304 KiB root image, slot a in mtd1 and mtd2, slot b in
// mtd7 and mtd6; the boot environment is 8 KiB (two 4 KiB copies).
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, kPartitions> kFailsafeBounds = {{
    {0x90000000, 0x90040000},  // boot loader
    {0x90040000, 0x90080000},  // slot a: kernel part
    {0x90080000, 0x902c0000},  // slot a: root image
    {0x902c0000, 0x902c2000},  // boot environment
    {0x902c2000, 0x902ca000},  // configuration
    {0x902ca000, 0x90400000},  // basic
    {0x90400000, 0x90640000},  // slot b: root image
    {0x90640000, 0x90680000},  // slot b: kernel part
    {0x90680000, 0x90800000},  // application
}};
// Each slot value lists the kernel partition first and the root image second, which is why slot B
// reads "7,6": in kFailsafeBounds mtd7 is its kernel part and mtd6 its root image. A change of
// that table has to be carried into these texts as well.
constexpr std::pair<const char *, const char *> kFailsafeEnv[] = {
    {"SLOT_A", "1,2"},     {"SLOT_B", "7,6"},    {"BOOT_SLOT", "a"},
    {"BOOT_PENDING", "0"}, {"BOOT_SERIAL", "0"},
};

// "failsafe": true: the fail-safe layout, its slot variables (those the
// scenario's env names keep their values) and the phone's setting.
void apply_failsafe(Device &d) {
    // The tables hold CPU addresses as start and exclusive end, while a Window holds a chip offset
    // and a size. Slot a's kernel part {0x90040000, 0x90080000} becomes offset 0x40000 and size
    // 0x40000. The windows are overwritten here, so bounds set earlier do not survive;
    // "partitions" is read after "failsafe" and can still change them.
    for (std::size_t i = 0; i < kPartitions; ++i) {
        d.windows[i] = {kFailsafeBounds[i].first - kFlashBase,
                        kFailsafeBounds[i].second - kFailsafeBounds[i].first};
    }
    // The scenario's own "env" has been merged by the time this runs, because parse_device meets
    // the keys in alphabetical order. Without that order a variable from the scenario would not be
    // seen here.
    for (const auto &variable : kFailsafeEnv) {
        // (clang 14, the fuzz build's, cannot capture a structured binding)
        const std::string name = variable.first;
        if (std::none_of(d.env.begin(), d.env.end(),
                         [&name](const auto &e) { return e.first == name; }))
            d.env.emplace_back(name, variable.second);
    }
    // Appended rather than assigned, so a section that an earlier key put into the same file
    // stays. A text for this path under "files" is read later and replaces the whole content.
    d.files[FAILSAFE_SETTING_FILE] += "[install]\nfailsafe=1\n";
    // The table above gives mtd3 0x2000 bytes, room for two copies. "env_redundant" sorts before
    // "failsafe", so this value holds even when the scenario gave false for that key.
    d.env_redundant = true;
}

// Throws std::runtime_error, which the json::exception handler in parse_scenario does not catch,
// so the text reaches load_scenario unchanged and gets the file's path in front. Being noreturn,
// it lets functions such as address() end with a call to it instead of a return.
[[noreturn]] void bad(const std::string &field, const std::string &what) {
    throw std::runtime_error("scenario field '" + field + "': " + what);
}

// The fields of each part of a scenario, for the near name of an unknown one.
const std::vector<std::string> kTopFields = {"name",    "description", "comment",      "upgrader",
                                             "envtool", "host_usr",    "time_limit_s", "device",
                                             "runs",    "expect"};
// This list feeds the error message alone; parse_device decides what it accepts in its own chain
// of comparisons. A new key needs a branch there and an entry here, or the hints will not offer
// it. The top-level and run lists work the same way.
const std::vector<std::string> kDeviceFields = {
    "erase_size",        "partitions",   "env",    "versions",      "files",    "signing_keys",
    "differential_burn", "copies",       "flash",  "kernel_repair", "killapps", "reboot",
    "ipc_listeners",     "locks",        "faults", "timing",        "model",    "match_id",
    "failsafe",          "env_redundant"};
const std::vector<std::string> kRunFields = {
    "mode",    "pack",          "pack_path",       "shm_keys",     "state", "program",
    "command", "reboot_before", "wait_background", "time_limit_s", "keys",  "user_commands"};
// Unlike the lists above, this one is the check itself: parse_user_command refuses a key that is
// not in it, then reads the values by name.
const std::vector<std::string> kUserCommandFields = {"command", "uid",       "gid",
                                                     "at_s",    "after_ipc", "delay_s"};

// Edits (insert, delete, replace a letter) from a to b.
std::size_t edit_distance(const std::string &a, const std::string &b) {
    // One row of the usual distance table is enough: before step i, row[j] holds the edits from
    // the first i - 1 letters of a to the first j letters of b. It starts as 0, 1, 2 and so on,
    // the cost of building b from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before the next line overwrites it, because it is the diagonal value that the
            // following column needs.
            const std::size_t up = row[j];
            // row[j] is still the previous row (delete a letter of a), row[j - 1] already belongs
            // to this row (insert one), and diagonal costs one more only when the letters differ
            // (replace or keep).
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// An unknown field: named with the nearest known one when it is a slip
// (at most a third of its letters wrong), else with the list of them.
[[noreturn]] void unknown_field(const std::string &field, const std::string &key,
                                const std::vector<std::string> &known) {
    const std::string *nearest = nullptr;
    // The distance must be strictly below this start value, so it admits up to a third of the
    // letters, rounded down. "partition" has 9 letters, giving 4: three edits pass, and
    // "partitions" is one edit away. "evn" gives 2, and its two edits from "env" are too many, so
    // it gets the full list instead.
    std::size_t best = key.size() / 3 + 1;
    for (const std::string &k : known) {
        const std::size_t d = edit_distance(key, k);
        // The strict comparison also settles ties: of two equally near names, the one earlier in
        // the list is suggested.
        if (d < best) {
            best = d;
            nearest = &k;
        }
    }
    if (nearest != nullptr) {
        bad(field, "unknown field; did you mean '" + *nearest + "'?");
    }
    std::string list;
    for (const std::string &k : known) list += (list.empty() ? "" : ", ") + k;
    bad(field, "unknown field (the fields here: " + list + ")");
}

// The model and match ID of the hardware version that the upgrader writes
// into /tmp/ver_hardware itself before every check ("25.0.0.0.0.0.0.0"):
// the first number, and the low four bits of the fifth.
std::pair<int, int> upgrader_model() {
    // Zero-filled first, so a number that sscanf does not reach counts as 0. The mask keeps the
    // low four bits of the fifth number: 18 would give match ID 2.
    int fields[8] = {};
    std::sscanf(ROM_HW_VERSION_TEXT, "%d.%d.%d.%d.%d.%d.%d.%d", &fields[0], &fields[1], &fields[2],
                &fields[3], &fields[4], &fields[5], &fields[6], &fields[7]);
    return {fields[0], fields[4] & 0x0F};
}

// device.model and device.match_id: what the phone is. The upgrader names
// its own hardware version, so only that one can be honoured.
void check_model(const json &v, const std::string &field, bool match_id) {
    // The type test comes before get(), so a string or a fraction such as 25.0 ends in the message
    // below and not in a JSON type error that explains nothing about the phone's version.
    const auto [model, id] = upgrader_model();
    const int want = match_id ? id : model;
    if (!v.is_number_integer() || v.get<long long>() != want) {
        bad(field, std::string("the upgrader writes its own hardware version ") +
                       ROM_HW_VERSION_TEXT + " into " + HW_VERSION_PATH +
                       " before every check, so every phone it runs on is model " +
                       std::to_string(model) + " with match ID " + std::to_string(id) +
                       "; a phone with " + (match_id ? "match ID " : "model ") + v.dump() +
                       " cannot be given (leave the field out, or give " + std::to_string(want) +
                       ")");
    }
}

// An expectation names a field of the report or one of the line and record
// searches; anything else could never hold, so it is refused before the run.
void check_expect_fields(const json &expect) {
    if (expect.is_null()) {
        return;
    }
    if (!expect.is_object()) {
        bad("expect", "expected an object of report fields");
    }
    // These names must agree with the branches of check_expectations. A name that is accepted here
    // without a branch there would be compared as a plain report field.
    static const std::vector<std::string> searches = {"log_contains", "log_lacks", "log_order",
                                                      "syslog_contains", "ipc_contains"};
    const auto &fields = report_fields();
    for (const auto &[key, v] : expect.items()) {
        if (std::find(fields.begin(), fields.end(), key) == fields.end() &&
            std::find(searches.begin(), searches.end(), key) == searches.end()) {
            std::string known;
            for (const auto &f : fields) {
                known += (known.empty() ? "" : ", ") + f;
            }
            for (const auto &f : searches) {
                known += ", " + f;
            }
            bad("expect." + key, "the report has no such field (it has " + known + ")");
        }
    }
}

std::uint32_t address(const json &v, const std::string &field) {
    // A JSON integer that is negative does not count as unsigned and falls through to the error at
    // the end.
    if (v.is_number_unsigned()) {
        return v.get<std::uint32_t>();
    }
    if (v.is_string()) {
        try {
            // Base 0 lets the prefix choose the base: "0x90040000" is read as hexadecimal and
            // gives 2416181248, while a plain "2416181248" gives the same address. The empty
            // handler below leads on to bad(), so the message names the field instead of showing
            // the text of std::stoul's exception.
            return static_cast<std::uint32_t>(std::stoul(v.get<std::string>(), nullptr, 0));
        } catch (const std::exception &) {
        }
    }
    bad(field, "expected an address (number or \"0x...\" text)");
}

std::string resolve(const std::string &path, const std::string &base) {
    // An empty path stays empty, since joining it to base would turn "not given" into the
    // directory itself. Otherwise the join is purely textual: "../packs/a.bin" against "/s/suite"
    // gives "/s/packs/a.bin", without looking at the disk.
    if (path.empty() || fs::path(path).is_absolute()) {
        return path;
    }
    return (fs::path(base) / path).lexically_normal().string();
}

std::vector<std::uint8_t> read_bytes(const std::string &path, const std::string &field) {
    std::string text;
    try {
        // The size limit and the open and read errors come from read_bounded; its message is
        // rethrown through bad() so that it also tells which field named the file.
        text = read_bounded(path, kMaxInputFileBytes, "a scenario's pack or key file");
    } catch (const std::runtime_error &e) {
        bad(field, e.what());
    }
    return {text.begin(), text.end()};
}

std::string ini(const json &section, const std::string &field) {
    if (section.is_string()) {
        return section.get<std::string>();
    }
    if (!section.is_object()) {
        bad(field, "expected file text or an object of Version keys");
    }
    std::string text = "[Version]\n";
    for (const auto &[k, v] : section.items()) {
        text += k + "=" + (v.is_string() ? v.get<std::string>() : v.dump()) + "\n";
    }
    return text;
}

// mtdN: [start, end] CPU addresses, each window on the chip.
void parse_partitions(const json &v, Device &d, const std::string &f) {
    for (const auto &[name, b] : v.items()) {
        // The length test leaves exactly one character for the number, so "mtd10" is refused. A
        // character that is no digit gives a value below 0 or, as with 'a' (49), far above the
        // last partition, and the range test that follows catches both.
        int n = name.size() == 4 && name.starts_with("mtd") ? name[3] - '0' : -1;
        if (n < 0 || n >= kPartitions || !b.is_array() || b.size() != 2) {
            bad(f + "." + name, "expected mtd0..mtd8 with [start, end]");
        }
        const std::uint32_t start = address(b[0], f + "." + name);
        const std::uint32_t end = address(b[1], f + "." + name);
        // Checked before the subtractions below, which are unsigned and would wrap otherwise. The
        // end is exclusive, so an end equal to kFlashBase + kChipSize is allowed. [0x90040000,
        // 0x90200000] is stored as offset 0x40000 and size 0x1c0000.
        if (start < kFlashBase || end > kFlashBase + kChipSize || end <= start) {
            bad(f + "." + name, "bounds must lie in 0x90000000..0x90800000, start < end");
        }
        d.windows[static_cast<std::size_t>(n)] = {start - kFlashBase, end - start};
    }
}

// Variables changed or added, in the order of the defaults, new ones after.
void merge_env(const json &v, Device &d) {
    for (const auto &[name, val] : v.items()) {
        // Numbers and booleans are taken as their JSON text, so 3 and "3" set the same value.
        const std::string text = val.is_string() ? val.get<std::string>() : val.dump();
        bool found = false;
        // A linear search over the pairs, because the order of d.env matters: env_dump and
        // encode_env_block write the variables in the order they find them.
        for (auto &[k2, v2] : d.env) {
            if (k2 == name) {
                v2 = text;
                found = true;
            }
        }
        if (!found) {
            d.env.emplace_back(name, text);
        }
    }
}

// The form of a fault, from the fault table: the operations and, per kind,
// the operations it applies to.
std::string fault_form() {
    std::string ops, kinds;
    for (const auto &o : kFaultOps) ops += (ops.empty() ? "" : "|") + std::string(o.name);
    // Built from the same tables that parse_faults looks things up in, so the message cannot drift
    // from what is accepted. k.ops is a bit set with one op_bit per operation that the kind
    // applies to.
    for (const auto &k : kFaultKinds) {
        std::string applies;
        for (const auto &o : kFaultOps)
            if (k.ops & op_bit(o.op))
                applies += (applies.empty() ? "" : "/") + std::string(o.name);
        kinds += (kinds.empty() ? "" : ", ") + std::string(k.name) + ": " + applies;
    }
    return "expected {mtd: 0..8, op: " + ops + ", nth: N, kind} with the kinds " + kinds;
}

void parse_faults(const json &v, Device &d, const std::string &f) {
    for (const auto &fj : v) {
        Fault fault;
        // "mtd" is the one required key: at() throws a json::exception when it is missing, which
        // parse_scenario turns into its own error. The rest have defaults, so {"mtd": 5} means an
        // "eio" fault on the first write to mtd5.
        fault.mtd = fj.at("mtd").get<int>();
        const std::string op = fj.value("op", "write");
        const std::string kind = fj.value("kind", "eio");
        const FaultOpInfo *o = nullptr;
        const FaultKindInfo *k = nullptr;
        for (const auto &row : kFaultOps)
            if (op == row.name)
                o = &row;
        for (const auto &row : kFaultKinds)
            if (kind == row.name)
                k = &row;
        // The null tests stand before k->ops and o->op are read, so an unknown name ends in the
        // message and not in a null dereference. The last test refuses a known kind paired with an
        // operation it does not apply to.
        if (fault.mtd < 0 || fault.mtd >= kPartitions || o == nullptr || k == nullptr ||
            (k->ops & op_bit(o->op)) == 0) {
            bad(f, fault_form());
        }
        fault.op = o->op;
        fault.kind = k->kind;
        fault.nth = fj.value("nth", 1);
        if (fault.nth < 1)
            bad(f, "nth counts the partition's requests from 1");
        d.faults.push_back(fault);
    }
}

// Applies the keys to a device that already holds the defaults. A nlohmann::json object iterates
// in alphabetical order, whatever order the scenario uses, and the branches rely on it: "env",
// "env_redundant", "failsafe", "files", "partitions", "signing_keys". Later keys win, so a file
// given under "files" replaces one generated before it, and "signing_keys" replaces a key file
// given under "files". Renaming a key can change which one wins.
void parse_device(const json &j, Device &d, const std::string &base) {
    for (const auto &[key, v] : j.items()) {
        const std::string f = "device." + key;
        if (key == "erase_size") {
            d.erase_size = v.get<std::uint32_t>();
            // A power of two has a single bit set, so clearing the lowest set bit leaves nothing:
            // 0x1000 & 0x0fff is 0, but 0x1800 & 0x17ff is 0x1000. Zero would pass that test and
            // is refused separately.
            if (d.erase_size == 0 || (d.erase_size & (d.erase_size - 1)) != 0) {
                bad(f, "must be a power of two");
            }
        } else if (key == "partitions") {
            parse_partitions(v, d, f);
        } else if (key == "env") {
            merge_env(v, d);
        } else if (key == "versions") {
            for (const auto &[path, section] : v.items()) {
                // null takes a default version file away, so a scenario can describe a phone
                // without, say, /basic/version.conf. For a path that is not there it has no
                // effect.
                if (section.is_null()) {
                    d.version_files.erase(path);
                } else {
                    d.version_files[path] = ini(section, f + "." + path);
                }
            }
        } else if (key == "files") {
            for (const auto &[path, text] : v.items()) {
                if (path == HW_VERSION_PATH) {
                    bad(f + "." + path,
                        std::string("the upgrader writes ") + HW_VERSION_PATH + " itself (" +
                            ROM_HW_VERSION_TEXT +
                            ") before it reads it, so this text would never reach its check; "
                            "the phone's model is device.model");
                }
                d.files[path] = text.get<std::string>();
            }
        } else if (key == "signing_keys") {
            // Public key files (rompack keygen's KEY.pub), one after the other
            // in the phone's key file: the phone takes only packs they signed.
            std::string text;
            // The files are joined byte for byte with nothing put between them. An empty list
            // still sets the key file, to an empty text.
            for (const auto &host : v) {
                const auto b = read_bytes(resolve(host.get<std::string>(), base), f);
                text.append(b.begin(), b.end());
            }
            d.files[SIGNATURE_KEY_FILE] = text;
        } else if (key == "differential_burn") {
            // The phone's burn setting: only the blocks that differ are written.
            if (v.get<bool>()) {
                d.files[BURN_SETTING_FILE] = "[burn]\ndifferential=1\n";
            } else {
                d.files.erase(BURN_SETTING_FILE);
            }
        } else if (key == "failsafe") {
            if (v.get<bool>())
                apply_failsafe(d);
        } else if (key == "copies") {
            // The scenario writes phone path to host path, the opposite direction of the pairs in
            // sandbox::Options::copies, so the two must be swapped when one is turned into the
            // other. Here the host side is merely resolved; the file is not opened.
            for (const auto &[path, host] : v.items()) {
                d.copies[path] = resolve(host.get<std::string>(), base);
            }
        } else if (key == "flash") {
            for (const auto &[name, p] : v.items()) {
                int n = name.size() == 4 && name.starts_with("mtd") ? name[3] - '0' : -1;
                if (n < 0 || n >= kPartitions) {
                    bad(f + "." + name, "expected mtd0..mtd8");
                }
                d.flash_images[n] = resolve(p.get<std::string>(), base);
            }
        } else if (key == "kernel_repair") {
            d.kernel_repair = v.get<bool>();
        } else if (key == "model" || key == "match_id") {
            check_model(v, f, key == "match_id");
        } else if (key == "env_redundant") {
            // Two 4 KiB copies: mtd3 grows to 8 KiB, mtd4 follows it and mtd5
            // gives up the block ("partitions", read after this key, may
            // set other bounds).
            d.env_redundant = v.get<bool>();
            // Done only when mtd3 still has room for one copy. With the default layout and 4 KiB
            // copies mtd3 becomes 0x500000 with size 0x2000, mtd4 moves to 0x502000 and keeps its
            // size, and mtd5 starts at 0x50a000 with 0xf6000 bytes instead of 0xf7000. Its end
            // stays at 0x600000, so mtd6 and those after it do not move.
            if (d.env_redundant && d.windows[3].size == kRedundantCopySize) {
                d.windows[3].size = 2 * kRedundantCopySize;
                d.windows[4].offset += kRedundantCopySize;
                d.windows[5].offset += kRedundantCopySize;
                d.windows[5].size -= kRedundantCopySize;
                // In the fw_env.config format each line gives the device, the offset of a copy,
                // its size and the sector size; the second line is what declares the redundant
                // copy. The offsets must fit the mtd3 window set just above.
                d.files["/etc/fw_env.config"] =
                    "# the boot environment, two copies\n"
                    "/dev/mtd3 0x0000 0x1000 0x1000\n"
                    "/dev/mtd3 0x1000 0x1000 0x1000\n";
            }
        } else if (key == "killapps") {
            // Both parts are optional: a missing status is 0 and a missing delay is no delay.
            d.killapps_status = v.value("status", 0);
            d.killapps_delay_s = v.value("delay_s", 0.0);
        } else if (key == "reboot") {
            d.reboot = v.get<std::string>();
            if (d.reboot != "down" && d.reboot != "fail" && d.reboot != "hang") {
                bad(f, "expected \"down\", \"fail\" or \"hang\"");
            }
        } else if (key == "ipc_listeners") {
            d.ipc_listeners = v.get<std::vector<int>>();
        } else if (key == "locks") {
            d.locks = v.get<std::vector<int>>();
        } else if (key == "faults") {
            parse_faults(v, d, f);
        } else if (key == "timing") {
            if (v.is_boolean()) {
                d.timing.enabled = v.get<bool>();
            } else {
                // Giving an object switches timing on by itself. Its rates replace the present
                // ones one by one: {"erase_ms": 50} changes the erase time and keeps the page and
                // read rates.
                d.timing.enabled = true;
                d.timing.erase_ms_per_4k = v.value("erase_ms", d.timing.erase_ms_per_4k);
                d.timing.program_ms_per_page = v.value("page_ms", d.timing.program_ms_per_page);
                d.timing.read_mb_per_s = v.value("read_mb_s", d.timing.read_mb_per_s);
            }
        } else {
            unknown_field(f, key, kDeviceFields);
        }
    }
}

// The moment of a key or a user command: "at_s", or "after_ipc" {code, p1}
// with "delay_s". False when neither is given.
template <typename Timed>
bool parse_moment(const json &j, Timed &t) {
    // A template because KeyPress and UserCommand both carry these members without sharing a base
    // here. The delay is read before the branches, so it is stored in every case, also when false
    // is returned. If a scenario gives both moments, "at_s" is taken and "after_ipc" is not looked
    // at.
    t.delay_s = j.value("delay_s", 0.0);
    if (j.contains("at_s")) {
        t.at_s = j["at_s"].get<double>();
        return true;
    }
    if (j.contains("after_ipc")) {
        const json &a = j["after_ipc"];
        t.after_code = a.at("code").get<int>();
        // Without "p1" the member keeps the value it was constructed with.
        if (a.contains("p1")) {
            t.after_p1 = a["p1"].get<int>();
        }
        return true;
    }
    return false;
}

UserCommand parse_user_command(const json &j, const std::string &field) {
    UserCommand c;
    for (const auto &[key, v] : j.items()) {
        // Unknown names are refused before anything else, so a slip such as "at" gets a hint
        // instead of a command that silently runs at another moment.
        if (std::find(kUserCommandFields.begin(), kUserCommandFields.end(), key) ==
            kUserCommandFields.end()) {
            unknown_field(field + "." + key, key, kUserCommandFields);
        }
    }
    if (!j.contains("command") || !j["command"].is_array() || j["command"].empty()) {
        bad(field + ".command", "expected the command's argv, e.g. [\"sh\", \"-c\", \"...\"]");
    }
    c.argv = j["command"].get<std::vector<std::string>>();
    c.uid = j.value("uid", c.uid);
    // Must follow the line that reads the uid, because the group defaults to it: {"uid": 1000}
    // gives group 1000 as well.
    c.gid = j.value("gid", c.uid);
    // 65535 is the highest ID a phone can have, kPhoneIds - 1 in sandbox.h.
    if (c.uid == 0 || c.gid == 0 || c.uid > 65535 || c.gid > 65535) {
        bad(field, "uid and gid must be 1..65535 (an unprivileged phone user, not root)");
    }
    // A command without a moment is valid, unlike a key press without one: it is marked as one
    // that comes before.
    c.before = !parse_moment(j, c);
    return c;
}

// Reads one entry of "runs" into a Run. The index serves only to build field names for messages,
// such as "runs[0].user_commands[1].command". What depends on more than one key, the pack and its
// size, is left until the loop has seen them all.
Run parse_run(const json &j, std::size_t index, const std::string &base) {
    Run r;
    const std::string f = "runs[" + std::to_string(index) + "]";
    for (const auto &[key, v] : j.items()) {
        if (key == "mode") {
            r.mode = v.get<std::string>();
            if (r.mode != "shm" && r.mode != "file" && r.mode != "none") {
                bad(f + ".mode", "expected \"shm\", \"file\" or \"none\"");
            }
        } else if (key == "pack") {
            r.pack = resolve(v.get<std::string>(), base);
        } else if (key == "pack_path") {
            r.pack_path = v.get<std::string>();
        } else if (key == "shm_keys") {
            r.shm_keys = v.get<std::vector<int>>();
        } else if (key == "state") {
            r.state = v.get<std::int32_t>();
        } else if (key == "program") {
            r.program = v.get<std::string>();
        } else if (key == "command") {
            r.command = v.get<std::vector<std::string>>();
        } else if (key == "reboot_before") {
            r.reboot_before = v.get<bool>();
        } else if (key == "wait_background") {
            r.wait_background = v.get<bool>();
        } else if (key == "time_limit_s") {
            r.time_limit_s = v.get<int>();
        } else if (key == "keys") {
            for (const auto &kj : v) {
                KeyPress k;
                k.code = kj.at("code").get<std::uint16_t>();
                k.type = kj.value("type", std::uint16_t{1});
                k.value = kj.value("value", 1);
                // The default depends on the value read one line above: a press (value 1) is also
                // released, while a key given with value 0 or 2 is not unless the scenario asks
                // for it.
                k.release = kj.value("release", k.value == 1);
                if (!parse_moment(kj, k)) {
                    bad(f + ".keys", "each key needs \"at_s\" or \"after_ipc\"");
                }
                r.keys.push_back(k);
            }
        } else if (key == "user_commands") {
            for (std::size_t i = 0; i < v.size(); ++i) {
                r.user_commands.push_back(
                    parse_user_command(v[i], f + ".user_commands[" + std::to_string(i) + "]"));
            }
        } else {
            unknown_field(f + "." + key, key, kRunFields);
        }
    }
    // The pack is read while the scenario is parsed, so a missing or oversized file is reported
    // before a phone is started. In mode "none" a pack path is kept, but the file is not opened.
    if (r.mode != "none" && !r.pack.empty()) {
        r.pack_bytes = read_bytes(r.pack, f + ".pack");
        // The limit is 8388608 - 8 = 8388600 bytes: eight bytes of the segment are not available
        // to the pack. Mode "file" has no such limit here, only the one in read_bytes.
        if (r.mode == "shm" && r.pack_bytes.size() > (8u << 20) - 8) {
            bad(f + ".pack", "the pack does not fit the 8 MiB segment");
        }
    } else if (r.mode != "none" && r.command.empty()) {
        bad(f + ".pack", "a run in mode " + r.mode + " needs a pack");
    }
    return r;
}

// Matches expected against actual: objects by their given keys, arrays
// element by element, everything else by value.
void match(const json &expected, const json &actual, const std::string &path,
           std::vector<std::string> &diffs) {
    // The comparison is one-sided: keys of actual that expected does not name are ignored, at
    // every depth. Differences are collected instead of stopping at the first, and path grows on
    // the way down, so a message can start with "runs[0].exit_status".
    if (expected.is_object()) {
        if (!actual.is_object()) {
            diffs.push_back(path + ": expected an object, got " + actual.dump());
            return;
        }
        for (const auto &[k, v] : expected.items()) {
            // A missing key is compared as null, so expecting null holds both for a null field and
            // for an absent one. The contains() test is needed because operator[] on a const json
            // must not be given a missing key.
            match(v, actual.contains(k) ? actual[k] : json(), path + "." + k, diffs);
        }
        return;
    }
    if (expected.is_array() && actual.is_array()) {
        // Arrays are not matched partially: with different lengths the elements are not compared,
        // and one message shows the whole actual array. An array expected where something else
        // stands falls through to the comparison by value below.
        if (expected.size() != actual.size()) {
            diffs.push_back(path + ": expected " + std::to_string(expected.size()) +
                            " entries, got " + std::to_string(actual.size()) + ": " +
                            actual.dump());
            return;
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            match(expected[i], actual[i], path + "[" + std::to_string(i) + "]", diffs);
        }
        return;
    }
    // Two numbers are compared as doubles, so an expected 3 equals a reported 3.0; a number
    // against any other type counts as different.
    const bool numbers = expected.is_number() && actual.is_number();
    if (numbers ? expected.get<double>() != actual.get<double>() : expected != actual) {
        diffs.push_back(path + ": expected " + expected.dump() + ", got " + actual.dump());
    }
}

// Runs match() with a list that is thrown away, so a record in "ipc_contains" follows the same
// partial rules: a wanted {"code": 5} fits a record that has further keys.
bool matches(const json &expected, const json &actual) {
    std::vector<std::string> d;
    match(expected, actual, "", d);
    return d.empty();
}

bool any_line_contains(const json &lines, const std::string &needle, const char *field) {
    for (const auto &l : lines) {
        // A null field means that the lines are plain strings; otherwise they are objects, and one
        // without that field counts as empty text. The search is case-sensitive and for plain
        // text, not a pattern.
        const std::string text = field ? l.value(field, "") : l.get<std::string>();
        if (text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The phone that parse_scenario starts from; the "device" keys then change parts of it, so
// whatever a scenario leaves out has the value set here. Windows are converted as in
// apply_failsafe: mtd6 becomes offset 0x600000 and size 0x1c0000.
Device default_device() {
    Device d;
    for (std::size_t i = 0; i < kPartitions; ++i) {
        d.windows[i] = {kDefaultBounds[i].first - kFlashBase,
                        kDefaultBounds[i].second - kDefaultBounds[i].first};
    }
    d.env = {{"bootdelay", "1"},
             {"SW_OEM", "0"},
             {"SW_protect", "0"},
             {"MID_VERSION", "0"},
             {"Mtd2Version", "1.0.0.0"}};
    d.version_files = {
        {"/app/version.conf", "[Version]\nRomVersion=1.0.0.0\nMtd6Version=1.0.0.0\n"},
        {"/basic/version.conf", "[Version]\nMtd5Version=1.0.0.0\n"},
        {"/version.conf", "[Version]\nMtd0Version=1.0.0.0\n"},
    };
    return d;
}

std::string env_dump(const std::vector<std::pair<std::string, std::string>> &env,
                     const std::array<Window, kPartitions> &windows) {
    std::string text;
    for (const auto &[k, v] : env) {
        // Variables named mtd0 to mtd8 are left out, because the loop below writes those lines
        // from the windows. The windows thus decide the bounds, and no name appears twice. For the
        // default layout the fourth of these lines is "mtd3 0x90500000,0x90501000", with the end
        // exclusive.
        if (k.size() == 4 && k.starts_with("mtd") && k[3] >= '0' && k[3] <= '8')
            continue;
        text += k + " " + v + "\n";
    }
    for (int i = 0; i < kPartitions; ++i) {
        const Window w = windows[static_cast<std::size_t>(i)];
        char line[64];
        std::snprintf(line, sizeof line, "mtd%d 0x%08x,0x%08x\n", i, kFlashBase + w.offset,
                      kFlashBase + w.offset + w.size);
        text += line;
    }
    return text;
}

// Accepts an already parsed JSON value; base is the directory against which relative host paths
// are resolved. Failures leave as std::runtime_error: bad() throws it directly, and the handler at
// the end converts the json::exception that get() or at() throws for a wrong type or a missing
// key.
Scenario parse_scenario(const json &j, const std::string &base) {
    if (!j.is_object()) {
        throw std::runtime_error("a scenario is a JSON object");
    }
    Scenario s;
    // Set before the loop, since parse_device edits a device and does not build one. A scenario
    // without "device" runs on this default phone.
    s.device = default_device();
    try {
        for (const auto &[key, v] : j.items()) {
            if (key == "name") {
                s.name = v.get<std::string>();
            } else if (key == "description" || key == "comment") {
            } else if (key == "upgrader") {
                s.upgrader = resolve(v.get<std::string>(), base);
            } else if (key == "envtool") {
                s.envtool = resolve(v.get<std::string>(), base);
            } else if (key == "host_usr") {
                s.host_usr = v.get<bool>();
            } else if (key == "time_limit_s") {
                s.time_limit_s = v.get<int>();
            } else if (key == "device") {
                parse_device(v, s.device, base);
            } else if (key == "runs") {
                for (std::size_t i = 0; i < v.size(); ++i) {
                    s.runs.push_back(parse_run(v[i], i, base));
                }
            } else if (key == "expect") {
                // Checked before it is stored, so a misspelt expectation stops the scenario at
                // loading time instead of failing after a complete run.
                check_expect_fields(v);
                s.expect = v;
            } else {
                unknown_field(key, key, kTopFields);
            }
        }
    } catch (const json::exception &e) {
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
    return s;
}

// The names an "expect" object may use besides the searches: check_expect_fields refuses others. A
// field added to the report can be expected only once it is listed here. The list is static, so
// the returned reference stays valid.
const std::vector<std::string> &report_fields() {
    static const std::vector<std::string> fields = {
        "scenario",    "exit_status", "signal", "rebooted", "reboot_commands",
        "duration_s",  "timed_out",   "runs",   "ipc",      "log",
        "syslog",      "frames",      "misc",   "flash",    "files",
        "semaphores",  "shm",         "env",    "errors",   "sandbox_output",
        "confinement", "boots",       "faults", "dropped",  "verdict"};
    return fields;
}

std::string read_bounded(const std::string &path, std::size_t max, const std::string &what) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Copied at once, because building the message allocates memory and may change errno
        // before strerror reads it.
        const int err = errno;
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
    }
    std::string text;
    // Asks for one byte more than is allowed. That byte is enough to tell a file that is too long
    // from one of exactly max bytes, which is accepted, without reading the rest of a huge file.
    if (read_to_end(fd.get(), text, max + 1) < 0) {
        const int err = errno;
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(err));
    }
    if (text.size() > max) {
        throw std::runtime_error(path + " holds more than the " + std::to_string(max >> 20) +
                                 " MiB that " + what + " may hold");
    }
    return text;
}

Scenario load_scenario(const std::string &path) {
    // Every message names the file: the field's path alone leaves a reader
    // of a suite's log guessing which scenario it was.
    std::string text;
    json j;
    try {
        text = read_bounded(path, kMaxScenarioBytes, "a scenario");
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string("scenario: ") + e.what());
    }
    j = toolcli::parse_json_text(text, path, true);
    Scenario s;
    try {
        // Relative paths in a scenario start from the directory of the scenario file, not from the
        // working directory, so a suite gives the same result wherever it is started.
        s = parse_scenario(j, fs::absolute(path).parent_path().string());
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
    // A scenario without a name takes that of its file: "suite/burn.json" becomes "burn".
    if (s.name.empty()) {
        s.name = fs::path(path).stem().string();
    }
    return s;
}

// Returns one message per expectation that does not hold; an empty list means success, also when
// nothing was expected. The report must contain "log", "syslog" or "ipc" when a search over it is
// used, because operator[] on a const json does not create a missing key.
std::vector<std::string> check_expectations(const json &expect, const json &report) {
    std::vector<std::string> diffs;
    if (expect.is_null()) {
        return diffs;
    }
    for (const auto &[key, v] : expect.items()) {
        if (key == "log_contains" || key == "log_lacks") {
            for (const auto &needle : v) {
                const bool found =
                    any_line_contains(report["log"], needle.get<std::string>(), nullptr);
                // One comparison serves both searches. For "log_contains" a text that was not
                // found is the failure; for "log_lacks" one that was found is.
                if (found != (key == "log_contains")) {
                    diffs.push_back(std::string("log: ") +
                                    (found ? "unexpected line with " : "no line with ") +
                                    needle.dump());
                }
            }
        } else if (key == "log_order") {
            // Each text on a later line than the one before it.
            std::size_t from = 0;
            std::string after;
            for (const auto &needle : v) {
                const std::string text = needle.get<std::string>();
                const json &log = report["log"];
                // The search starts after the previous hit. With the log lines "boot", "burn",
                // "done" and the order "burn", "boot", the first text is found at index 1, the
                // second is looked for from index 2 on, and the message says there is no line with
                // it after the line with "burn".
                std::size_t i = from;
                while (i < log.size() &&
                       log[i].get<std::string>().find(text) == std::string::npos) {
                    ++i;
                }
                if (i >= log.size()) {
                    diffs.push_back("log: no line with " + needle.dump() +
                                    (after.empty() ? "" : " after the line with " + after));
                    // The texts after a missing one have no line to start from, so the first gap
                    // is the only one reported.
                    break;
                }
                // One past the hit, so two texts on the same line do not satisfy the order.
                from = i + 1;
                after = needle.dump();
            }
        } else if (key == "syslog_contains") {
            for (const auto &needle : v) {
                if (!any_line_contains(report["syslog"], needle.get<std::string>(), "text")) {
                    diffs.push_back("syslog: no entry with " + needle.dump());
                }
            }
        } else if (key == "ipc_contains") {
            for (const auto &want : v) {
                bool found = false;
                for (const auto &rec : report["ipc"]) {
                    // Once a record has matched, the || skips further comparisons. The same record
                    // may satisfy several wanted entries.
                    found = found || matches(want, rec);
                }
                if (!found) {
                    diffs.push_back("ipc: no record matching " + want.dump());
                }
            }
        } else {
            match(v, report.contains(key) ? report[key] : json(), key, diffs);
        }
    }
    return diffs;
}

std::vector<std::uint8_t> encode_env_block(
    const std::vector<std::pair<std::string, std::string>> &env, std::size_t size,
    std::optional<std::uint8_t> flag) {
    // A block starts with a four-byte CRC; a redundant copy has its flag in a fifth byte, and the
    // variables follow. The size must be larger than this header.
    const std::size_t header = flag ? 5 : 4;
    std::vector<std::uint8_t> block(size, 0);
    if (flag) {
        block[4] = *flag;
    }
    std::size_t pos = header;
    for (const auto &[k, v] : env) {
        const std::string entry = k + "=" + v;
        // The two extra bytes are the NUL that ends this entry and the empty entry that ends the
        // list. In a 16-byte block with a 4-byte header an entry of 10 characters just fits: 4 +
        // 10 + 2 = 16.
        if (pos + entry.size() + 2 > size) {
            throw std::runtime_error("the boot environment does not fit its " +
                                     std::to_string(size) + "-byte block");
        }
        std::copy(entry.begin(), entry.end(), block.begin() + static_cast<std::ptrdiff_t>(pos));
        // The terminating NUL is not written, only skipped: the block was filled with zeros, which
        // also supplies the end of the list and the padding.
        pos += entry.size() + 1;
    }
    // The sum covers everything after the header, padding included, so it depends on the block's
    // size as well as on the variables. The flag lies outside it and can change without a new CRC.
    const uLong crc =
        ::crc32(::crc32(0L, Z_NULL, 0), block.data() + header, static_cast<uInt>(size - header));
    // Stored lowest byte first, whatever the host's byte order: 0x11223344 becomes 44 33 22 11.
    // env_crc_holds puts the bytes together in the same order.
    for (int i = 0; i < 4; ++i) {
        block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    return block;
}

namespace {
// True when the CRC of bytes header..size holds.
bool env_crc_holds(const std::uint8_t *block, std::size_t size, std::size_t header) {
    // Keeps the unsigned size - header from wrapping and makes sure that the four CRC bytes exist;
    // a block with nothing after its header counts as invalid.
    if (size <= header) {
        return false;
    }
    const std::uint32_t stored = std::uint32_t(block[0]) | (std::uint32_t(block[1]) << 8) |
                                 (std::uint32_t(block[2]) << 16) | (std::uint32_t(block[3]) << 24);
    const uLong crc =
        ::crc32(::crc32(0L, Z_NULL, 0), block + header, static_cast<uInt>(size - header));
    return stored == static_cast<std::uint32_t>(crc);
}
}  // namespace

std::optional<int> redundant_current_copy(const std::vector<std::uint8_t> &area,
                                          std::size_t copy_size) {
    // Six bytes are the five-byte header and at least one byte of data. Together with the area
    // test this keeps both flag bytes, at 4 and at copy_size + 4, inside the area. The copies
    // stand directly one after the other.
    if (copy_size < 6 || area.size() < 2 * copy_size) {
        return std::nullopt;
    }
    // The boot loader's rule, as the environment tool applies it.
    const int current = envtool::current_copy(env_crc_holds(area.data(), copy_size, 5), area[4],
                                              env_crc_holds(area.data() + copy_size, copy_size, 5),
                                              area[copy_size + 4]);
    // A negative answer means that there is no current copy, which callers see as an empty
    // optional and not as an index.
    if (current < 0) {
        return std::nullopt;
    }
    return current;
}

std::optional<std::vector<std::pair<std::string, std::string>>> decode_env_block(
    const std::vector<std::uint8_t> &block, bool redundant_copy) {
    const std::size_t header = redundant_copy ? 5 : 4;
    // The CRC is checked before any entry is read, so an erased or half-written block gives
    // nullopt. An intact block without variables gives an empty list instead, and callers can tell
    // the two apart.
    if (block.size() < header + 1 || !env_crc_holds(block.data(), block.size(), header)) {
        return std::nullopt;
    }
    std::vector<std::pair<std::string, std::string>> env;
    std::size_t pos = header;
    // An empty entry ends the list, so the padding after it is not read. The bounds test covers a
    // block whose last entry runs up to the end without a NUL.
    while (pos < block.size() && block[pos] != 0) {
        std::size_t end = pos;
        while (end < block.size() && block[end] != 0) {
            ++end;
        }
        std::string entry(block.begin() + static_cast<std::ptrdiff_t>(pos),
                          block.begin() + static_cast<std::ptrdiff_t>(end));
        const auto eq = entry.find('=');
        // One entry without "=" or without a name rejects the whole block; it is not skipped. Only
        // the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
        if (eq == std::string::npos || eq == 0) {
            return std::nullopt;
        }
        env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        pos = end + 1;
    }
    return env;
}

}  // namespace testbed
