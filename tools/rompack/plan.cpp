// rompack tool: the plan. A described phone answers the validation's
// questions (PackDevice); the run flags that the validation and the layout
// code set are read back as the upgrader's driver reads them.
#include "plan.h"
#include "plan_failsafe.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "builder.h"
#include "driver/failscreen.h"
#include "driver/install_steps.h"
#include "driver/results.h"
#include "driver/upgrader.h"
#include "flash/burn.h"
#include "flash/mtd.h"
#include "flash/mtdconfig.h"
#include "packinfo.h"
#include "rompack/admission.h"
#include "rompack/pack_device.h"
#include "rompack/packcopy.h"
#include "rompack/rules.h"
#include "rompack/signature.h"
#include "rompack/upd_msg.h"
#include "rompack/validation.h"
#include "support/inifile.h"
#include "support/rl_log.h"
#include "testbed/scenario.h"

namespace fs = std::filesystem;

namespace rompack {
namespace {

// Goes through read_file, so a folder or an unreadable file in the description ends the plan with
// an error that names the path. The bytes are taken over one for one: NULs and line ends stay as
// they are.
std::string read_text(const fs::path &path) {
    const auto bytes = read_file(path, "a file of the phone's description");
    return {bytes.begin(), bytes.end()};
}

// A private folder that stands for the phone's root while the plan reads the
// version files and the layout file; removed with everything in it.
class PhoneRoot {
  public:
    // mkdtemp writes the final name over the XXXXXX in place, so the template has to be a writable
    // string of its own. Each plan gets a folder of its own, even when two processes plan at the
    // same moment.
    PhoneRoot() {
        std::string tmpl = (fs::temp_directory_path() / "rompack-plan-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            // Taken before the message is built, since the string work in between may change
            // errno.
            const int err = errno;
            throw std::runtime_error(tmpl + ": cannot make a folder for the plan (" +
                                     std::strerror(err) + ")");
        }
        // Set only once the folder exists. When the constructor throws, the destructor does not
        // run, and there is nothing to remove either.
        dir_ = tmpl;
    }
    // A copy would leave two objects with one folder, and the first one destroyed would take it
    // away from the other.
    PhoneRoot(const PhoneRoot &) = delete;
    PhoneRoot &operator=(const PhoneRoot &) = delete;
    ~PhoneRoot() {
        std::error_code ec;
        // The error_code form keeps a file system failure from throwing out of the destructor,
        // which would end the process; a folder that cannot be removed then simply stays in the
        // temporary directory.
        fs::remove_all(dir_, ec);
    }
    // The host path of a phone path.
    std::string path(const std::string &phone_path) const { return dir_.string() + phone_path; }
    void put(const std::string &phone_path, const std::uint8_t *data, std::size_t size) {
        // Phone paths are absolute ("/tmp/..."), so path() joins them as plain text: the /
        // operator of fs::path would drop dir_ before an absolute right side and lead to the
        // host's own file of that name.
        const fs::path p = path(phone_path);
        // The root starts empty, so the folders above the file are made on demand; ones that exist
        // already are no error.
        fs::create_directories(p.parent_path());
        write_bytes(p.string(), {data, size});
    }
    const fs::path &dir() const { return dir_; }

  private:
    fs::path dir_;
};

// The bounds of mtd<id> in table, or nullptr when the table has none.
const env_mtd_bounds *mtd_bounds(const env_info *table, std::uint32_t id) {
    char name[16];
    std::snprintf(name, sizeof name, "mtd%u", id);
    std::uint32_t idx = 0;
    // The id is tested first, so the table is asked for mtd0 to mtd8 only. The pointer leads into
    // table itself: it lives as long as the table does and shows later changes to it, which is why
    // plan_layout looks up the old bounds in a copy.
    return id <= 8 && get_mtd_info(table, name, &idx) == 0 ? &table[idx].value.mtd : nullptr;
}

// What clashed when a flash partition is refused for its bounds: the
// payload's size against the partition's, or the partition the phone lacks
// ("" for a record whose refusal is not about its bounds).
std::string partition_clash(const env_info *table, const Partition_Header &record,
                            const std::string &source) {
    // Ids above 8 have no mtd of their own, so bounds cannot be what refused them.
    if (record.partition_id > 8) {
        return "";
    }
    const std::string mtd = "mtd" + std::to_string(record.partition_id);
    const env_mtd_bounds *b = mtd_bounds(table, record.partition_id);
    if (b == nullptr) {
        return source + " has no " + mtd + " in its boot environment";
    }
    // The subtraction is unsigned: with end at or below start it could wrap to a huge size that
    // any payload seems to fit, so such a range counts as 0 bytes.
    const std::uint32_t size = b->end > b->start ? b->end - b->start : 0;
    // The bounds are in order and the payload fits, so the refusal has another reason. The order
    // is tested apart from the size because a payload of 0 bytes would otherwise fit an empty
    // range of size 0.
    if (b->start < b->end && size >= record.partition_size) {
        return "";
    }
    // For a payload of 70000 bytes and an mtd2 from 0x00010000 to 0x00020000 the text reads "the
    // payload's 70000 bytes against mtd2's 65536 (0x00010000,0x00020000)".
    char range[48];
    std::snprintf(range, sizeof range, "0x%08x,0x%08x", b->start, b->end);
    return "the payload's " + std::to_string(record.partition_size) + " bytes against " + mtd +
           "'s " + std::to_string(size) + " (" + range + ")";
}

// A number of the phone's environment as the rules read it (0 when absent).
long env_number_of(const env_info *table, const char *name) {
    for (int i = 0; i < ENV_TABLE_ENTRIES; ++i) {
        // The comparison stops at ENV_NAME_SIZE, so a name that fills its field without a
        // terminator is not read past its end.
        if (std::strncmp(table[i].name, name, ENV_NAME_SIZE) == 0) {
            // One byte longer than the value field and zeroed, so strtol meets a terminator even
            // when the value fills the field.
            char text[ENV_VALUE_SIZE + 1] = {};
            std::memcpy(text, table[i].value.text, ENV_VALUE_SIZE);
            // Reads leading digits and stops at the first other character: "12a" gives 12, and a
            // value without a number gives 0, the same as a name that is absent.
            return std::strtol(text, nullptr, 10);
        }
    }
    return 0;
}

// What clashed when the validation refused the pack for the phone it is on:
// the model, the match IDs, the OEM and protection words ("" for the other
// refusals, whose name says it all).
std::string header_clash(std::int32_t code, const Rom_Header &h, const env_info *table) {
    // Starts as zeros because the result of the parse below is ignored: the bytes quoted in the
    // messages have a defined value either way.
    std::uint8_t hw[8] = {};
    char text[32];
    std::snprintf(text, sizeof text, "%s", ROM_HW_VERSION_TEXT);
    (void)rom_hw_version_parse(text, hw);
    switch (code) {
        case UPD_MSG_MACHINE_ID_ERR:
            return "the pack's model " + std::to_string(h.device_id) + " (device_id) against the " +
                   "phone's " + std::to_string(hw[0]) + " (hardware version " +
                   ROM_HW_VERSION_TEXT + ")";
        case UPD_MSG_MATCH_ID_ERR: {
            std::string ids;
            // The ids are bytes; to_string widens them to int, so they come out as digits and not
            // as characters. The separator is put before every id but the first: 1, 2 and 3 give
            // "1 2 3".
            for (const std::uint8_t id : h.match_ids) {
                ids += (ids.empty() ? "" : " ") + std::to_string(id);
            }
            // Only the low four bits of the fifth hardware byte are the phone's match ID here: a
            // byte of 0x12 is shown as 2. acceptance_problems compares the same four bits.
            return "the pack's match IDs " + ids + " against the phone's " +
                   std::to_string(hw[4] & 0x0F) + " (hardware version " + ROM_HW_VERSION_TEXT + ")";
        }
        // These refusals share one text because the code alone does not tell which word clashed:
        // it sets the pack's four words beside the phone's three variables. A variable the phone
        // lacks shows as 0.
        case UPD_MSG_MID_OEM_ERR:
        case UPD_MSG_OLD_HEADER_ERR:
        case UPD_MSG_PROTECT_OEM_ERR:
        case UPD_MSG_UNPROTECT_ERR:
            return "the pack's oem_id " + std::to_string(h.oem_id) + ", mid_version " +
                   std::to_string(h.mid_version) + ", sw_protect " + std::to_string(h.sw_protect) +
                   ", rom_header_size " + std::to_string(h.rom_header_size) +
                   " against the phone's SW_OEM " + std::to_string(env_number_of(table, "SW_OEM")) +
                   ", MID_VERSION " + std::to_string(env_number_of(table, "MID_VERSION")) +
                   ", SW_protect " + std::to_string(env_number_of(table, "SW_protect"));
        default:
            return "";
    }
}

// Why the phone's keys refuse a pack, in rompack verify's words.
std::string signature_refusal(std::span<const std::uint8_t> pack, const Rom_Header &header,
                              const std::string &path) {
    // Loads the keys once more, since the check itself hands back a code and not its reason.
    // Without a key set there is no reason to give, and the clash stays empty.
    const std::optional<SignatureKeys> keys = signature_keys_load(path.c_str());
    if (!keys) {
        return "";
    }
    // The key file itself was refused, so the pack's signature is not looked at: the text names
    // the file and not the pack.
    if (!keys->refused.empty()) {
        return std::string("the phone's key file ") + SIGNATURE_KEY_FILE + " " + keys->refused +
               ": no pack is taken";
    }
    const SignatureVerdict v = signature_verify(pack, header, keys->keys);
    return std::string(signature_status_text(v.status)) + ": " + v.why;
}

// The described phone: its environment dump and files stand for the shell
// steps, every partition device opens, environment writes are recorded.
class DescribedPhone final : public PackDevice {
  public:
    // Keeps references to the phone, the root and the plan, so all three must outlive this object.
    // The files are put into the root here, before the first question: the checks that follow read
    // them by their host paths.
    DescribedPhone(const PhoneDescription &phone, PhoneRoot &root, Plan &plan)
        : phone_(phone), root_(root), plan_(plan) {
        for (const auto &[path, text] : phone.files) {
            root_.put(path, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
        }
    }

    // The phone's key file, when the description holds one.
    std::int32_t signature_check(std::span<const std::uint8_t> pack, const Rom_Header &header,
                                 std::optional<std::uint32_t> &security_version) override {
        const std::string keys = root_.path(SIGNATURE_KEY_FILE);
        const std::int32_t rc =
            rompack_signature_check(pack, header, keys.c_str(), &security_version);
        // Set from whether the check handed back a security version, and read by
        // predict_rollback_floor: without it no higher version is recorded in the environment,
        // however high the one in the pack is.
        plan_.security_judged = security_version.has_value();
        // The second pass for the reason is made for this one code; for other results
        // signature_why() stays empty.
        if (rc == UPD_MSG_SIGNATURE_ERR) {
            signature_why_ = signature_refusal(pack, header, keys);
        }
        return rc;
    }
    // Why the signature check refused the pack, as rompack verify says it
    // ("unsigned: ...", "unknown key: ...", "bad signature: ..."); "" when it did not.
    const std::string &signature_why() const { return signature_why_; }
    // The environment tool's reading of mtd3: the described flash, when it
    // gives mtd3, read as the phone boots it (the valid copy, the current one
    // of a redundant block); without it the dump stands for the block.
    std::int32_t read_security_floor(std::uint32_t &floor) override {
        // 0 is the answer when the description has no mtd3 and when its environment has no such
        // variable; both return UPD_MSG_OK.
        floor = 0;
        const auto it = phone_.flash.find(3);
        if (it == phone_.flash.end()) {
            return UPD_MSG_OK;
        }
        const std::vector<std::uint8_t> &mtd3 = it->second;
        std::optional<std::vector<std::pair<std::string, std::string>>> env;
        if (const auto current =
                testbed::redundant_current_copy(mtd3, testbed::kRedundantCopySize)) {
            // The index of the current copy times the size of one copy is its start: copy 0 begins
            // at the block's first byte, copy 1 at kRedundantCopySize. Exactly one copy is
            // decoded, so the variables of the stale one are never seen.
            const auto at =
                mtd3.begin() + static_cast<std::ptrdiff_t>(*current * testbed::kRedundantCopySize);
            env = testbed::decode_env_block({at, at + testbed::kRedundantCopySize}, true);
        } else {
            // No current copy was found, so the block is read as a single environment at its
            // start. The min keeps a described image shorter than 4096 bytes from being read past
            // its end.
            env = testbed::decode_env_block(
                {mtd3.begin(), mtd3.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min<std::size_t>(mtd3.size(), 4096))});
        }
        // A block that cannot be decoded gets a code of its own. With a floor of 0 and UPD_MSG_OK
        // it would look just like a phone that never recorded a security version.
        if (!env) {
            rl_log_err("the described mtd3 holds no valid copy: signed packs are refused\n");
            return UPD_MSG_SECURITY_FLOOR_LOST;
        }
        // The first entry of that name decides. When there is none, the loop ends with floor still
        // 0.
        for (const auto &[name, value] : *env) {
            if (name == ENV_SECURITY_VERSION) {
                floor = security_version_value(value.c_str(), "mtd3");
                break;
            }
        }
        return UPD_MSG_OK;
    }
    int read_env(env_info *table) override {
        // Kept for admitted(), which looks up the bounds for its refusal text there. The table
        // belongs to the caller and must stay alive while the validation runs.
        table_ = table;
        // The entries that stay unused must hold empty names: later lookups compare the names of
        // the whole table and not just the first count entries.
        std::memset(table, 0, sizeof(env_info) * ENV_TABLE_ENTRIES);
        // fmemopen asks for a non-const buffer, but a stream opened with "r" does not write to it,
        // so the cast leaves the description unchanged. If it cannot be opened, the table starts
        // with the version entries.
        std::FILE *dump =
            ::fmemopen(const_cast<char *>(phone_.env_dump.data()), phone_.env_dump.size(), "r");
        int count = 0;
        if (dump != nullptr) {
            count = env_table_add_dump(dump, table, 0);
            std::fclose(dump);
        }
        // Each step appends after the entries counted so far, so the count has to be passed on
        // from one to the next: the dump, then the version files under the private root, then the
        // software version line.
        count = env_table_add_versions(table, count, root_.dir().c_str());
        return env_table_add_software(table, count, ENV_SOFTWARE_VERSION_LINE);
    }
    std::int32_t read_hw_version(std::uint8_t hw[8]) override {
        char text[32];
        std::snprintf(text, sizeof text, "%s", ROM_HW_VERSION_TEXT);
        return rom_hw_version_parse(text, hw);
    }
    // The same range as in mtd_bounds: mtd0 to mtd8.
    bool mtd_opens(int id) override { return id >= 0 && id <= 8; }
    // The described phone's files are all its root's.
    bool own_file_exists(const char *path) override {
        // An error while looking, such as a folder that cannot be read, counts as "not there" and
        // does not throw.
        std::error_code ec;
        return fs::exists(root_.path(path), ec);
    }
    // Writes land in the private root under the phone's path, where own_file_exists and the layout
    // step look for them later in the same plan. A write that fails throws out of the plan, so
    // true is the one value returned.
    bool write_file(const char *path, const std::uint8_t *data, std::size_t size) override {
        root_.put(path, data, size);
        return true;
    }
    void set_env(const char *name, const char *value) override {
        // Recorded for the report and nothing more: the table that read_env filled keeps its old
        // value, so later steps still see the phone as it was.
        plan_.env_changes.emplace_back(name, value);
    }
    void admitted(std::uint32_t index, const Partition_Header &record,
                  std::int32_t result) override {
        // One record per call, in the order of the calls. predict_validation relies on that: it
        // takes the number of records as the index of the first partition that got no answer.
        PartitionOutcome o;
        o.index = index;
        o.header = record;
        o.code = result;
        switch (result) {
            case UPD_MSG_OK:
                o.outcome = "write";
                break;
            case UPD_MSG_PART_VERSION_SAME:
                o.outcome = "skip";
                o.detail = "installed at " + version_text(record.partition_version);
                break;
            case UPD_MSG_UPGRADER_TOOL:
                o.outcome = "extract";
                o.detail = UPGRADER_TOOL_PATH;
                break;
            case UPD_MSG_MTD_CONFIG:
                o.outcome = "extract";
                o.detail = MTD_CONFIG_PATH;
                break;
            case UPD_MSG_CONFIG_MODIFY:
                o.outcome = "extract";
                o.detail = CONFIG_MODIFY_PATH;
                break;
            case UPD_MSG_PART_SKIP:
                o.outcome = "ignore";
                o.detail = record.partition_type == 1
                               ? "the upgrader tool is this version or already in /tmp"
                           : record.partition_type == SIGNATURE_PARTITION_TYPE
                               ? "the signature: read by the signature check, never installed"
                               : "a special kind that no upgrader knows";
                break;
            // Any other result is a refusal. Its name comes first, and the sizes or the missing
            // partition follow when the bounds are what clashed.
            default:
                o.outcome = "refuse";
                o.detail = code_name(result);
                // table_ is null until read_env has run; a refusal before that goes without the
                // facts about the bounds.
                if (const std::string why =
                        table_ != nullptr ? partition_clash(table_, record, phone_.source) : "";
                    !why.empty()) {
                    o.detail += ": " + why;
                }
                break;
        }
        plan_.partitions.push_back(o);
    }

  private:
    const PhoneDescription &phone_;
    PhoneRoot &root_;
    Plan &plan_;
    const env_info *table_ = nullptr;  // the table read_env filled, for the refusals' facts
    std::string signature_why_;
};

// The layout step's view of the pack, as the driver gives it: the
// partitions the burn writes and the header's acceptance of the cut window.
mtd_layout_pack layout_pack_of(const Rom_Header &header, const Partition_Header *records,
                               const std::int32_t *flags, std::uint32_t count) {
    mtd_layout_pack pack;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A flag of 1 marks a partition to be written. The test of the id keeps the index inside
        // the array and drops the special partitions, whose ids start at 255.
        if (flags[i] == 1 && records[i].partition_id < MTD_LAYOUT_PARTITIONS) {
            pack.writes[records[i].partition_id] = true;
        }
    }
    pack.accepts_window = (rom_header_layout_flags(header) & ROM_LAYOUT_ACCEPTS_CUT_WINDOW) != 0;
    return pack;
}

std::string bounds_text(std::uint32_t start, std::uint32_t end) {
    // The text is always 21 characters, so 32 bytes hold it with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x,0x%08x", start, end);
    return text;
}

}  // namespace

std::string failure_screen(std::int32_t state, int result, std::int32_t failure_id) {
    // The state word alone picks the kind of screen. The countdown shows failure_id and has no use
    // for result.
    switch (upgrader_failure_shows(state)) {
        case UPGRADER_SHOWS_COUNTDOWN:
            return "auto-provisioning countdown (" + std::to_string(COUNTDOWN_SECONDS) +
                   " s), failure " + std::to_string(failure_id);
        case UPGRADER_SHOWS_FAILURE_SCREEN:
            // The two numbers have different jobs: result picks the words and failure_id is
            // printed after the colon. A pack refused by the validation has
            // UPGRADER_ROM_CHECK_FAILED as result and the exact validation code as failure_id.
            return std::string(failed_info_text(result)) + ":" + std::to_string(failure_id);
        case UPGRADER_SHOWS_NOTHING:
            break;
    }
    return "";
}

namespace {

// Partitions admitted for writing that this run never writes.
void not_written(Plan &plan, const std::string &why) {
    for (auto &o : plan.partitions) {
        // Outcomes such as "extract", "skip" and "refuse" stay: they were settled by the
        // validation, before the run ended.
        if (o.outcome == "write") {
            o.outcome = "not written";
            o.detail = why;
        }
    }
}

void refuse(Plan &plan, const PhoneDescription &phone, const std::string &verdict, int result,
            std::int32_t failure_id) {
    // The plan may already say accepted, with partitions marked "write", when a step after the
    // validation refuses. So both are taken back here, and a refusal from any step leaves the same
    // kind of plan.
    not_written(plan, "the run ends before the flash is written");
    plan.accepted = false;
    plan.verdict = verdict;
    // The plan's code is the exact failure and not the broader result, which goes no further than
    // the words on the screen.
    plan.code = failure_id;
    plan.name = code_name(failure_id);
    plan.screen = failure_screen(phone.state, result, failure_id);
}

// The phone's layout step as mtd_config_deal takes it, without a change: the
// file, the cut window, the sizes of the block partitions that move, then the
// moves, recorded into plan and made in current. False when the run ends there.
bool plan_layout(Plan &plan, const PhoneDescription &phone, const std::string &file,
                 env_info *current, const mtd_layout_pack &pack) {
    env_info layout[MTD_LAYOUT_PARTITIONS];
    // The layout is read from the private root, where it came from either the description or the
    // pack's own layout partition. A refusal here leaves current and plan.moves untouched.
    if (mtd_layout_read(file.c_str(), layout) != 0) {
        plan.layout_problem = std::string(MTD_CONFIG_PATH) +
                              " is refused (missing, incomplete or out of bounds); nothing moves";
        refuse(plan, phone, "layout failed", UPGRADER_MTD_CONFIG_FAILED,
               UPGRADER_MTD_CONFIG_FAILED);
        return false;
    }
    // Judged against current before anything is changed: the windows, the moved partitions and the
    // misfit all compare the old bounds with the new ones.
    const mtd_layout_assessment a = mtd_layout_assess(current, layout, pack);
    for (int w = 0; w < a.windows; ++w) {
        char text[256];
        mtd_layout_window_text(a.window[w], text, sizeof text);
        plan.layout_windows.emplace_back(text);
    }
    plan.layout_window_accepted = pack.accepts_window;
    // The warnings are gathered before the refusals below, so a plan refused for its cut window
    // still lists the partitions whose bytes would be left behind. Partitions the pack writes need
    // no warning, as their new bounds get new contents.
    for (int j = 0; j < MTD_LAYOUT_PARTITIONS; ++j) {
        // The blocks of mtd3 and mtd4 are carried over by the upgrader.
        const env_mtd_bounds *b = mtd_bounds(current, static_cast<std::uint32_t>(j));
        if (a.moves[j] && !pack.writes[j] && j != 3 && j != 4 && b != nullptr) {
            plan.layout_warnings.push_back(
                "the layout moves mtd" + std::to_string(j) + " (" + bounds_text(b->start, b->end) +
                " -> " + bounds_text(layout[j].value.mtd.start, layout[j].value.mtd.end) +
                "), which the pack does not write: its bytes do not follow it to its new bounds");
        }
    }
    // Tested before the misfit and before the moves are applied, so a window that is not accepted
    // decides the verdict even when a block would not fit either. front() has an entry here, since
    // the loop above added one text per window.
    if (a.windows > 0 && !pack.accepts_window) {
        plan.clash = plan.layout_windows.front() +
                     "; no order of the move avoids it: the manifest's accept_layout_window = "
                     "true accepts it";
        refuse(plan, phone, "layout refused", UPGRADER_LAYOUT_WINDOW_REFUSED,
               UPGRADER_LAYOUT_WINDOW_REFUSED);
        return false;
    }
    // A negative number means that no block is misfit. For mtd3 the text speaks of the boot
    // environment, for any other number of the configuration block.
    if (a.misfit_block >= 0) {
        const env_mtd_bounds *b = mtd_bounds(current, static_cast<std::uint32_t>(a.misfit_block));
        const bool env = a.misfit_block == 3;
        plan.layout_problem = "mtd" + std::to_string(a.misfit_block) + " is " +
                              std::to_string(b != nullptr ? b->end - b->start : 0) +
                              " bytes, its " + (env ? "boot environment" : "configuration") +
                              " block " +
                              std::to_string(env ? MTD_ENV_BLOCK_SIZE : MTD_CONFIG_BLOCK_SIZE) +
                              (env ? " (an mtd3 of 8192 is kept whole: two copies)" : "") +
                              ": the block's copy is refused and nothing moves";
        refuse(plan, phone, "layout failed", UPGRADER_MTD_CONFIG_FAILED,
               UPGRADER_MTD_CONFIG_FAILED);
        return false;
    }
    // mtd_config_apply writes the new bounds into current, so the old ones are saved first; they
    // become the from side of the moves below.
    env_info before[ENV_TABLE_ENTRIES];
    std::memcpy(before, current, sizeof before);
    // Called with the new entry of a partition that moves. It captures nothing, so it can be
    // passed as a plain function pointer, and the list travels through context. The old bounds are
    // not known here: they stay 0 until the loop below fills them in. Returning 0 lets the moves
    // go on.
    const auto record = [](int mtd_number, const env_info *entry, void *context) {
        static_cast<std::vector<LayoutMove> *>(context)->push_back(
            {mtd_number, 0, 0, entry->value.mtd.start, entry->value.mtd.end});
        return 0;
    };
    if (mtd_config_apply(current, layout, record, &plan.moves) != 0) {
        // Moves recorded before the failure are dropped, so the report does not list moves beside
        // a problem that says nothing moves.
        plan.moves.clear();
        plan.layout_problem = "the phone's boot environment lacks an mtd entry; nothing moves";
        refuse(plan, phone, "layout failed", UPGRADER_MTD_CONFIG_FAILED,
               UPGRADER_MTD_CONFIG_FAILED);
        return false;
    }
    for (auto &m : plan.moves) {
        if (const env_mtd_bounds *b = mtd_bounds(before, static_cast<std::uint32_t>(m.mtd))) {
            m.from_start = b->start;
            m.from_end = b->end;
        }
    }
    // Read after the moves were worked out, since the layout code sets this flag during the run.
    // It is no refusal: the walk goes on, and predict_burn then leaves partition 1 as the only one
    // to write.
    plan.kernel_only = upgrader_kernel_only == 1;
    return true;
}

// Names what the described phone asks for and the plan leaves out, so a plan that looks good is
// not taken for more than it covers. Values that change nothing, such as a killapps status of 0 or
// a reboot of "down", add no line.
void add_not_modelled(std::vector<std::string> &out, const testbed::Device &d) {
    if (!d.faults.empty()) {
        out.push_back("flash faults (the plan's flash never fails)");
    }
    if (d.killapps_status != 0) {
        out.push_back("the killapps script's status " + std::to_string(d.killapps_status));
    }
    if (!d.locks.empty()) {
        out.push_back("locks held by other processes");
    }
    if (d.reboot != "down") {
        out.push_back("a reboot that does not take the phone down");
    }
}

PhoneDescription phone_from_device(const testbed::Device &d) {
    PhoneDescription p;
    p.env_dump = testbed::env_dump(d.env, d.windows);
    // The three sources are laid over each other in this order: for the same phone path a version
    // file replaces an entry of files, and a copied host file replaces both.
    p.files = d.files;
    for (const auto &[path, text] : d.version_files) {
        p.files[path] = text;
    }
    for (const auto &[path, host] : d.copies) {
        // Host files are read now and not when the plan runs, so a missing one is reported while
        // the description is loaded. The same goes for the flash images below.
        p.files[path] = read_text(host);
    }
    for (const auto &[mtd, host] : d.flash_images) {
        const std::string bytes = read_text(host);
        p.flash[mtd].assign(bytes.begin(), bytes.end());
    }
    p.kernel_repair = d.kernel_repair;
    add_not_modelled(p.not_modelled, d);
    // source is still unset here; default_phone and load_phone fill it in, and the messages need
    // it to name the phone.
    return p;
}

// The blocks the burn erases and writes for a partition admitted for writing,
// in the range the layout left it: all of them, or with the differential burn
// those of the described flash that differ from what the burn leaves.
void count_burn_blocks(PartitionOutcome &o, std::span<const std::uint8_t> pack,
                       const env_info *table, const PhoneDescription &phone, bool differential) {
    char name[ENV_NAME_SIZE];
    // On a fail-safe phone mtd is the target slot's partition. A negative value means none was
    // chosen, and the partition's own id is the place.
    const int mtd = o.mtd >= 0 ? o.mtd : static_cast<int>(o.header.partition_id);
    std::snprintf(name, sizeof name, "mtd%d", mtd);
    std::uint32_t idx = 0;
    // The sum is made in 64 bits: in 32 bits an offset of 0xFFFFFFF0 and a size of 0x20 would wrap
    // to 0x10 and pass. The subspan below relies on this test to stay inside the pack.
    if (get_mtd_info(table, name, &idx) != 0 ||
        static_cast<std::uint64_t>(o.header.partition_offset) + o.header.partition_size >
            pack.size()) {
        return;  // the burn refuses it; the plan says so elsewhere
    }
    // Callers pass the table with the bounds the layout left, so the count is for the new range
    // and not the one the phone started with.
    const std::uint32_t range = table[idx].value.mtd.end - table[idx].value.mtd.start;
    o.range_blocks = range / kMtdBlockSize;
    if (!differential) {
        o.burn_blocks = o.range_blocks;
        o.detail =
            "erases and writes the whole range, " + std::to_string(o.range_blocks) + " blocks";
        return;
    }
    // 0xFF is what erased flash reads as. Parts of the range that the description does not give
    // therefore count as erased.
    std::vector<std::uint8_t> image(range, 0xFF);
    if (const auto it = phone.flash.find(mtd); it != phone.flash.end()) {
        // The shorter length wins: an image longer than the range is cut, and a shorter one leaves
        // the rest of the range at 0xFF.
        std::copy_n(it->second.begin(), std::min<std::size_t>(it->second.size(), range),
                    image.begin());
    }
    o.burn_blocks = upgrader_blocks_to_write(
        image, pack.subspan(o.header.partition_offset, o.header.partition_size), range);
    o.detail = "differential burn: erases and writes " + std::to_string(o.burn_blocks) + " of " +
               std::to_string(o.range_blocks) + " blocks";
}

std::string with_code(std::int32_t code) {
    return std::to_string(code) + " (" + code_name(code) + ")";
}

}  // namespace

PhoneDescription default_phone() {
    PhoneDescription p = phone_from_device(testbed::default_device());
    p.source = "the default phone";
    return p;
}

std::string oversize_problem(std::uint64_t pack_size) {
    // A pack of exactly ROM_PACK_MAX_BYTES is still fine; one byte more is a problem.
    if (pack_size <= ROM_PACK_MAX_BYTES) {
        return "";
    }
    return "the pack is " + std::to_string(pack_size) + " bytes, more than the " +
           std::to_string(ROM_PACK_MAX_BYTES) +
           " of the largest pack the 8 MiB flash can take (the flash and the headers): the "
           "phone refuses it in either mode; leave out what no partition holds";
}

std::vector<std::string> acceptance_problems(const std::vector<PartitionKind> &parts,
                                             const PhoneDescription &phone,
                                             const Rom_Header *header) {
    // Problems are collected and not thrown, so one call reports everything that can be told from
    // the description. Without a header the checks of model and match ID are left out.
    std::vector<std::string> out;
    if (header != nullptr) {
        // The phone's model and match ID, as the validation compares them.
        std::uint8_t hw[8] = {};
        char text[32];
        std::snprintf(text, sizeof text, "%s", ROM_HW_VERSION_TEXT);
        (void)rom_hw_version_parse(text, hw);
        // An empty table is enough: the texts for a wrong model and a wrong match ID quote the
        // header and the hardware version, never the environment.
        env_info none[ENV_TABLE_ENTRIES] = {};
        // Both codes are worked out before either is reported, so a pack wrong in model and in
        // match ID gets two lines. With a fifth hardware byte of 0x23 the phone's ID is 3, and 3
        // must be among the header's match IDs.
        for (const std::int32_t code :
             {rom_model_check(hw[0], header->device_id),
              std::find(header->match_ids.begin(), header->match_ids.end(), hw[4] & 0x0F) ==
                      header->match_ids.end()
                  ? std::int32_t{UPD_MSG_MATCH_ID_ERR}
                  : std::int32_t{UPD_MSG_OK}}) {
            if (code != UPD_MSG_OK) {
                out.push_back(header_clash(code, *header, none) + " on " + phone.source +
                              "; the pack is refused with " + with_code(code));
            }
        }
    }
    if (parts.empty()) {
        out.push_back("the pack has no partition: it installs nothing; add a [[partition]]");
        return out;
    }
    // The partition bounds as the upgrader reads them from the environment dump.
    env_info table[ENV_TABLE_ENTRIES] = {};
    if (std::FILE *dump =
            ::fmemopen(const_cast<char *>(phone.env_dump.data()), phone.env_dump.size(), "r")) {
        (void)env_table_add_dump(dump, table, 0);
        std::fclose(dump);
    }
    std::map<std::string, std::string> seen;  // "flash 5", "special 2" -> where first
    for (const auto &p : parts) {
        const std::string id = "id " + std::to_string(p.id);
        std::string key;
        // Special partitions are told apart by type, not by id: ids 255 and 256 with type 2 share
        // the key "special type 2" and are reported as given twice.
        if (p.id >= 255) {
            // The signature (type 4) is read by the signature check, never installed.
            if ((p.type < 1 || p.type > 3) && p.type != SIGNATURE_PARTITION_TYPE) {
                out.push_back(p.where + ": " + id + " is a special partition of type " +
                              std::to_string(p.type) +
                              ", which no upgrader knows (1 upgrader tool, 2 flash layout, 3 "
                              "configuration patch, 4 signature): it is never installed");
            }
            key = "special type " + std::to_string(p.type);
        } else if (p.id > 8) {
            // Ids 9 to 254 are neither flash nor special. The continue skips the check for
            // duplicates, so such an entry gets this one message.
            out.push_back(p.where + ": " + id +
                          ": the upgrader takes flash ids 0 to 8 and special ids from 255; the "
                          "pack is refused with " +
                          with_code(UPD_MSG_PARTITION_ID_ERROR));
            continue;
        } else {
            key = "flash partition " + std::to_string(p.id);
            // The id is at most 8 in this branch, so "mtd8" and its terminator fit easily.
            char name[8];
            std::snprintf(name, sizeof name, "mtd%u", p.id);
            std::uint32_t idx = 0;
            // The tests form one chain, type first, then the missing mtd, then the size, so a
            // flash partition gets at most one of these messages. It still goes on to the check
            // for duplicates.
            if (p.type != 0) {
                // Refused before its bounds are looked at.
                out.push_back(p.where + ": " + id + " has partition_type " +
                              std::to_string(p.type) +
                              "; a flash partition has type 0, the pack is refused with " +
                              with_code(UPD_MSG_PARTITION_TYPE_ERROR));
            } else if (get_mtd_info(table, name, &idx) != 0) {
                out.push_back(p.where + ": " + id + ": " + phone.source + " has no " + name +
                              "; the pack is refused with " + with_code(UPD_MSG_MTD_ENV_LOSED));
            } else if (const env_mtd_bounds b = table[idx].value.mtd;
                       b.start >= b.end || b.end - b.start < p.size) {
                out.push_back(p.where + ": " + id + ": the payload of " + std::to_string(p.size) +
                              " bytes is larger than " + name + " (" +
                              std::to_string(b.end > b.start ? b.end - b.start : 0) +
                              " bytes) on " + phone.source + "; the pack is refused with " +
                              with_code(UPD_MSG_MTD_ADDR_ERR));
            }
        }
        // emplace keeps the first entry, so a third partition with the same key is also reported
        // against the first: if entries one, two and three all give id 5, both later messages name
        // entry one.
        const auto [it, fresh] = seen.emplace(key, p.where);
        if (!fresh) {
            out.push_back(p.where + ": " + key + " is given twice (also " + it->second +
                          "); only one payload can count, keep one");
        }
    }
    return out;
}

PhoneDescription load_phone(const fs::path &path) {
    std::error_code ec;
    PhoneDescription phone;
    const std::string arg = path.string();
    // The word is taken before the file system is asked, so a file or folder named "default" needs
    // a path such as "./default".
    if (arg == "default") {
        return default_phone();
    }
    // Text whose first character after blanks is "{" is the JSON itself and not a path. The test
    // against npos has to come first: for an empty or blank argument there is no character to look
    // at.
    const bool inline_json = arg.find_first_not_of(" \t\n") != std::string::npos &&
                             arg[arg.find_first_not_of(" \t\n")] == '{';
    // The error_code form returns false for an argument that is no valid path, such as a long
    // inline JSON text, where the throwing form could fail.
    if (fs::is_directory(path, ec)) {
        const fs::path dump = path / "tmp" / "env.conf";
        if (!fs::is_regular_file(dump, ec)) {
            throw std::runtime_error(path.string() +
                                     ": a phone folder holds tmp/env.conf, the boot environment "
                                     "dump; add it");
        }
        for (const auto &e : fs::recursive_directory_iterator(path)) {
            if (e.is_regular_file()) {
                // The path below the folder becomes the absolute phone path: <folder>/etc/a.conf
                // is kept as "/etc/a.conf". The whole folder is read into memory, so its size
                // matters.
                phone.files["/" + fs::relative(e.path(), path).string()] = read_text(e.path());
            }
        }
        // The dump is moved out of files into its own field: read_env parses it from there, and it
        // is not written into the private root with the rest.
        phone.env_dump = phone.files["/tmp/env.conf"];
        phone.files.erase("/tmp/env.conf");
    } else {
        nlohmann::json j;
        const std::string where = inline_json ? "--device's inline JSON" : arg;
        try {
            j = nlohmann::json::parse(inline_json ? arg : read_text(path));
        } catch (const nlohmann::json::parse_error &e) {
            throw std::runtime_error(where + ": " + e.what() + "; fix the JSON");
        }
        // Relative host paths in the JSON are resolved from the folder of the JSON file, or from
        // the current folder for inline text. A bare file name has an empty parent, which becomes
        // "." in the call below.
        const std::string base = inline_json ? "." : path.parent_path().string();
        // An object with "device" or "runs" is taken as a whole scenario. Anything else is taken
        // as the device alone and wrapped into one, so both forms go through the same parser and
        // the same errors.
        const bool scenario = j.is_object() && (j.contains("device") || j.contains("runs"));
        testbed::Scenario sc;
        try {
            sc = testbed::parse_scenario(scenario ? j : nlohmann::json{{"device", j}},
                                         base.empty() ? "." : base);
        } catch (const std::exception &e) {
            throw std::runtime_error(where + ": " + e.what());
        }
        phone = phone_from_device(sc.device);
        // Only the first run shapes the plan. Without runs, mode, state, program and segment keep
        // the defaults of PhoneDescription.
        if (!sc.runs.empty()) {
            const testbed::Run &run = sc.runs.front();
            phone.mode = run.mode;
            phone.state = run.state;
            phone.program = run.program;
            phone.segment = !run.shm_keys.empty();
        }
    }
    // Set last because the assignment from phone_from_device replaces the whole description. This
    // text is what the messages call the phone.
    phone.source = inline_json ? "the phone given inline" : arg;
    return phone;
}

namespace {

// Why nothing of the pack reaches the validation (the ending before the
// install's steps), or "" when it does.
std::string unread_pack(std::span<const std::uint8_t> pack, const PhoneDescription &phone) {
    // Every mode other than "file" is handled as the shared memory segment. The two have different
    // limits: ROM_PACK_MAX_BYTES for a file, kShmPackLimit for a segment.
    const bool file = phone.mode == "file";
    const std::string bytes = std::to_string(pack.size());
    if (file && pack.empty()) {
        return "the pack file is empty: the upgrader reads nothing and ends without a screen";
    }
    if (file && pack.size() > ROM_PACK_MAX_BYTES) {
        return "the pack file holds " + bytes + " bytes, more than the " +
               std::to_string(ROM_PACK_MAX_BYTES) +
               " of the largest pack the flash can take: the upgrader does not read it and "
               "ends without a screen";
    }
    if (!file && pack.empty()) {
        return "the pack is empty: no producer makes an upgrade segment for it";
    }
    if (!file && pack.size() > kShmPackLimit) {
        return "the pack is " + bytes + " bytes, more than the " + std::to_string(kShmPackLimit) +
               " an upgrade segment carries: no producer can hand it over";
    }
    // Asked after the size tests, so a pack that no segment could carry is reported for its size
    // even when the run makes no segment.
    if (!file && !phone.segment) {
        return "no producer makes an upgrade segment (the run's shm_keys)";
    }
    return "";
}

// A file of 0 bytes cannot be read whole, nor one larger than any pack; for
// no bytes, or more than fit, the producer makes no segment (as on the
// testbed), and the upgrader finds none, whatever the state word.
void plan_unread(Plan &plan, const PhoneDescription &phone, const std::string &why) {
    const bool file = phone.mode == "file";
    // Tells to_json to give no validation result and to_text to say "why" instead of "clash",
    // since nothing was compared.
    plan.validated = false;
    plan.verdict = file ? "not read" : "no segment";
    plan.code = file ? UPGRADER_MMAP_FAILED : UPGRADER_NO_SHM;
    plan.name = code_name(plan.code);
    plan.clash = why;
    // Built here and not by failure_screen, because the state word plays no part in this ending.
    // The words and the number both come from the same code.
    plan.screen =
        file ? "" : std::string(failed_info_text(plan.code)) + ":" + std::to_string(plan.code);
}

// One plan's walk of the install's steps: the described phone, and what the
// steps so far made of the pack, as the driver's run holds it.
struct PlanRun {
    // The references must outlive the walk; plan_pack declares their objects before this one.
    PlanRun(std::span<const std::uint8_t> p, const PhoneDescription &ph, Plan &pl,
            const PhoneRoot &ro, DescribedPhone &d)
        : pack(p), phone(ph), plan(pl), root(ro), device(d) {}
    std::span<const std::uint8_t> pack;
    const PhoneDescription &phone;
    Plan &plan;
    const PhoneRoot &root;
    DescribedPhone &device;
    env_info table[ENV_TABLE_ENTRIES] = {};    // the boot environment the validation read
    env_info current[ENV_TABLE_ENTRIES] = {};  // and its bounds as the layout leaves them
    Rom_Header header;
    Partition_Header records[ROM_MAX_PARTITIONS];
    std::int32_t flags[ROM_MAX_PARTITIONS] = {};
    std::uint32_t count = 0;    // the partitions the validation walked
    bool same_version = false;  // the validation found the pack installed
    FailsafeInstall slots;      // the fail-safe step's choice
};

// The validation, and what clashed when it refuses the pack.
bool predict_validation(PlanRun &r) {
    Plan &plan = r.plan;
    // Runs the upgrader's own validation with the described phone answering. While it runs,
    // admitted() fills plan.partitions, set_env the environment changes and write_file the private
    // root, so the rest of this function works on what those calls left.
    plan.check = upgrader_rompack_check_on(r.device, r.pack.data(), r.pack.size(), r.table,
                                           &r.header, r.records, r.flags);
    // Two tables from here on: the layout step changes current, while table keeps what the phone
    // had. The later fit and burn steps must use current.
    std::memcpy(r.current, r.table, sizeof r.current);
    // The partitions after the one that ended the walk are never looked at.
    r.count = std::min(r.header.partition_num, ROM_MAX_PARTITIONS);
    // A second reading of the pack, for what the validation does not hand back: the payload file
    // names and the signature's security version.
    const PackInfo info = inspect_pack(r.pack);
    // The inspection has no keys, so "unverified" is the status of a signature it could read. The
    // version is kept for the report even if the phone has no key to judge it; security_judged
    // tells the two cases apart.
    if (info.signature && info.signature->status == SignatureStatus::unverified) {
        plan.security_version = info.signature->security_version;
    }
    plan.installed_security_version = installed_security_version(r.table);
    // Starts at the number of answers already recorded. With 4 partitions and 2 answers, indexes 2
    // and 3 are added as "not reached". The second bound covers a pack in which the inspection
    // found fewer partitions than the header counts.
    for (std::uint32_t i = static_cast<std::uint32_t>(plan.partitions.size());
         i < r.count && i < info.partitions.size(); ++i) {
        PartitionOutcome o;
        o.index = i;
        o.header = info.partitions[i].header;
        o.outcome = "not reached";
        plan.partitions.push_back(o);
    }
    for (auto &o : plan.partitions) {
        if (o.index < info.partitions.size()) {
            o.file = info.partitions[o.index].file;
        }
    }
    r.same_version = plan.check == UPD_MSG_ROM_VERSION_SAME;
    // The code for an installed version is negative like a refusal but is no refusal: the walk
    // goes on, and predict_same_version ends it later with the plan still accepted.
    if (plan.check < 0 && !r.same_version) {
        // The general text comes first, and the more exact ones below replace it. For codes that
        // header_clash does not know it is empty.
        plan.clash = header_clash(plan.check, r.header, r.table);
        if (plan.check == UPD_MSG_SIGNATURE_ERR) {
            plan.clash = r.device.signature_why();
        } else if (plan.check == UPD_MSG_SECURITY_VERSION_ERR && plan.security_version) {
            plan.clash = "the pack's security version " + std::to_string(*plan.security_version) +
                         " against the highest the phone installed, " +
                         std::to_string(plan.installed_security_version) + " (" +
                         ENV_SECURITY_VERSION + " in its boot environment)";
        }
        // When a partition was refused with the same code that ended the validation, its bounds
        // explain the refusal better than the header does.
        for (const auto &o : plan.partitions) {
            if (o.outcome == "refuse" && o.code == plan.check) {
                plan.clash = partition_clash(r.table, o.header, r.phone.source);
            }
        }
        refuse(plan, r.phone, "refused", UPGRADER_ROM_CHECK_FAILED, plan.check);
        return false;
    }
    plan.accepted = true;
    plan.verdict = r.same_version ? "already installed" : "install";
    return true;
}

// True when the hand-off step gives the pack to an upgrader tool.
bool hands_off(const PlanRun &r) {
    // Asked both by the fail-safe step and by the hand-off step. The question about the file goes
    // to the private root, so it covers a tool left by the description as well as one written
    // there during the validation.
    return r.phone.mode == "shm" &&
           upgrader_tool_hand_off_wanted(r.phone.program.c_str(),
                                         r.device.own_file_exists(UPGRADER_TOOL_PATH),
                                         upgrader_tool_version);
}

// Fail-safe mode: the slot the pack goes to, or the refusal.
bool predict_failsafe_slot(PlanRun &r) {
    // An installed pack writes nothing, so no slot is chosen and slots keeps its initial value for
    // the steps after this one.
    if (r.same_version) {
        return true;
    }
    const std::int32_t rc = plan_failsafe(
        r.plan, r.phone, r.root.path(FAILSAFE_SETTING_FILE), r.root.path(MTD_CONFIG_PATH), r.table,
        static_cast<int>(r.count), r.records, r.flags, hands_off(r), r.slots);
    // A negative result is the failure number itself: it goes to the plan's code, while the
    // screen's words are those of a failed check.
    if (rc < 0) {
        refuse(r.plan, r.phone, "refused", UPGRADER_ROM_CHECK_FAILED, rc);
        return false;
    }
    return true;
}

bool predict_hand_off(PlanRun &r) {
    if (!hands_off(r)) {
        return true;
    }
    // False ends the walk, but this is no refusal: accepted stays true, the verdict changes, and
    // the partitions marked "write" are taken back because another program writes them.
    r.plan.verdict = "hand-off";
    // A version of 0 means that this run recorded none, so the tool that was found must have been
    // there before.
    r.plan.hand_off = upgrader_tool_version != 0 ? "version " + version_text(upgrader_tool_version)
                                                 : "left by an earlier run";
    not_written(r.plan, "left to the upgrader tool");
    return false;
}

// A higher security version is kept before anything changes (the plan's
// environment writes never fail).
bool predict_rollback_floor(PlanRun &r) {
    const Plan &plan = r.plan;
    // The version must be strictly higher: with 5 installed, a pack of 5 records nothing and a
    // pack of 6 records 6. It must also have been judged; a version that no key of the phone
    // vouches for does not raise the floor.
    if (plan.security_judged && plan.security_version &&
        *plan.security_version > plan.installed_security_version) {
        r.plan.env_changes.emplace_back(ENV_SECURITY_VERSION,
                                        std::to_string(*plan.security_version));
    }
    return true;
}

// The moves go into current, so that table keeps the bounds they start from.
bool predict_layout(PlanRun &r) {
    // The flag is 1 when the validation came across a layout to apply. Without one the step passes
    // and current stays equal to table.
    r.plan.layout_file = mtd_config == 1;
    return !r.plan.layout_file ||
           plan_layout(r.plan, r.phone, r.root.path(MTD_CONFIG_PATH), r.current,
                       layout_pack_of(r.header, r.records, r.flags, r.count));
}

// Every partition to be written must still fit its range as the layout left it.
bool predict_fit(PlanRun &r) {
    // The whole set is asked at once, with the partitions as the fail-safe step placed them. Any
    // negative result is the code the pack is refused with.
    const int fits = upgrader_burn_fits(r.current, static_cast<int>(r.count),
                                        failsafe_partitions(r.slots, r.records), r.flags);
    if (fits >= 0) {
        return true;
    }
    // The partition that does not fit, asked one by one.
    for (std::uint32_t i = 0; i < r.count && r.plan.clash.empty(); ++i) {
        // Repeats the question with one record and its flag at a time to find a partition to name.
        // The loop ends as soon as a clash text is set, so the first misfit is the one reported.
        if (upgrader_burn_fits(r.current, 1, &r.records[i], &r.flags[i]) < 0) {
            r.plan.clash =
                partition_clash(r.current, r.records[i], r.phone.source) + " as the layout left it";
        }
    }
    refuse(r.plan, r.phone, "refused", UPGRADER_ROM_CHECK_FAILED, fits);
    return false;
}

// An installed pack writes nothing, and the phone restarts there.
bool predict_same_version(PlanRun &r) {
    if (!r.same_version) {
        return true;
    }
    // The validation may have admitted partitions before the versions were found equal. They are
    // turned into skips here, so the report promises no write.
    for (auto &o : r.plan.partitions) {
        if (o.outcome == "write") {
            o.outcome = "skip";
            o.detail = "the pack's version is installed: nothing is written";
        }
    }
    // Ends the walk without a refusal: the verdict "already installed" stands and the burn steps
    // are not reached.
    return false;
}

// What the burner makes of the admitted partitions.
bool predict_burn(PlanRun &r) {
    for (auto &o : r.plan.partitions) {
        if (o.outcome != "write") {
            continue;
        }
        // Partitions kept back here get no block counts, since count_burn_blocks is not asked for
        // them.
        if (r.plan.kernel_only && o.header.partition_id != 1) {
            o.outcome = "skip";
            o.detail = "the layout cannot move: only partition 1 is written";
        } else {
            count_burn_blocks(o, r.pack, r.current, r.phone, r.plan.differential);
        }
    }
    return true;
}

// The fail-safe switch, in one write of the environment tool.
bool predict_slot_switch(PlanRun &r) {
    // A target of 0 means that the pack writes no slot, and then the boot variables stay as they
    // are. The step comes into play only when the walk has got past the burn, so an earlier ending
    // records no switch.
    if (r.plan.failsafe && r.plan.failsafe->target != 0) {
        const SlotPlan &f = *r.plan.failsafe;
        // The slot is a char; the string is built from it directly, because to_string would give
        // its character code as a number.
        r.plan.env_changes.emplace_back("BOOT_SLOT", std::string(1, f.target));
        r.plan.env_changes.emplace_back("BOOT_PENDING", "1");
        r.plan.env_changes.emplace_back("BOOT_SERIAL", std::to_string(f.serial));
    }
    return true;
}

// One step of the install, asked what it would do on the described phone
// (context: the PlanRun). The steps whose outcome the plan does not model
// (the notices, the locks, stopping the applications, the reboot) go on.
bool predict_step(install_step step, void *context) {
    PlanRun &r = *static_cast<PlanRun *>(context);
    // Recorded before the step is asked, so the last name in the list is the step that ended the
    // run, or the last step when nothing did.
    r.plan.steps.emplace_back(install_step_name(step));
    switch (step) {
        case install_step::validation:
            return predict_validation(r);
        case install_step::failsafe_slot:
            return predict_failsafe_slot(r);
        case install_step::hand_off:
            return predict_hand_off(r);
        case install_step::rollback_floor:
            return predict_rollback_floor(r);
        case install_step::layout:
            return predict_layout(r);
        case install_step::fit:
            return predict_fit(r);
        case install_step::same_version:
            return predict_same_version(r);
        case install_step::burn:
            return predict_burn(r);
        case install_step::slot_switch:
            return predict_slot_switch(r);
        // These pass without touching the plan. They are listed by name and not caught by a
        // default label, so that the compiler can warn when a new step is added without a decision
        // here.
        case install_step::notice:
        case install_step::cfg_lock:
        case install_step::stop_apps:
        case install_step::apps_stopped:
        case install_step::burn_lock:
        case install_step::saved_blocks:
        case install_step::reboot:
            return true;
    }
    // Reached only for a value that no case names; it ends the walk.
    return false;
}

}  // namespace

Plan plan_pack(std::span<const std::uint8_t> pack, const PhoneDescription &phone) {
    return plan_pack(pack, phone, install_steps());
}

Plan plan_pack(std::span<const std::uint8_t> pack, const PhoneDescription &phone,
               std::span<const install_step> steps) {
    Plan plan;
    plan.not_modelled = phone.not_modelled;
    // Decided before the folder is made and before the run flags are touched: for a pack that is
    // never read, no step is listed and no validation result exists.
    if (const std::string why = unread_pack(pack, phone); !why.empty()) {
        plan_unread(plan, phone, why);
        return plan;
    }
    // The order of these declarations matters: the device uses the root and the plan, and the run
    // uses all of them. They are destroyed in reverse, so the folder goes last, also when a step
    // throws.
    PhoneRoot root;
    DescribedPhone device(phone, root, plan);
    char setting[8];
    // The setting file can be read by now because the device's constructor has put the described
    // files into the root. Only the exact value "1" turns the differential burn on: "10" or "yes"
    // leaves it off.
    plan.differential = read_profile_string("burn", "differential", setting, sizeof setting, "0",
                                            root.path(BURN_SETTING_FILE).c_str()) == 1 &&
                        std::strcmp(setting, "1") == 0;

    // The run flags start at 0 in every upgrader process.
    mtd_config = 0;
    upgrader_tool_version = 0;
    upgrader_kernel_only = 0;
    env_mtd_write = 0;
    config_mtd_write = 0;
    // The one flag that comes from the description: whether the phone's kernel can take moved
    // partitions.
    kernel_support = phone.kernel_repair ? 1 : 0;

    // Holds references to the five objects above it, plus its own tables. The result of the walk
    // is not needed, since each step that ends it has already written the ending into the plan.
    PlanRun run(pack, phone, plan, root, device);
    (void)install_walk(steps, predict_step, &run);
    return plan;
}

std::vector<std::string> layout_build_warnings(std::span<const std::uint8_t> pack,
                                               const PhoneDescription &phone) {
    // Planned on a copy whose kernel can move partitions, so the layout is judged in full even if
    // the described phone could not apply it. The caller's description is not changed.
    PhoneDescription moving = phone;
    moving.kernel_repair = true;
    const Plan plan = plan_pack(pack, moving);
    std::vector<std::string> out;
    for (const auto &w : plan.layout_warnings) {
        out.push_back(w + " (on " + phone.source + ")");
    }
    // plan_layout gives this verdict only after it has stored at least one window, so front() is
    // valid. A pack refused at another step adds no line here, though warnings gathered before
    // that are still returned.
    if (plan.verdict == "layout refused") {
        out.push_back("the layout has a cut window that the pack does not accept: " +
                      plan.layout_windows.front() + "; a phone refuses it with " +
                      std::to_string(UPGRADER_LAYOUT_WINDOW_REFUSED) + " " + plan.name +
                      " before anything is written (on " + phone.source +
                      "); accept_layout_window = true accepts the window");
    }
    return out;
}

nlohmann::json to_json(const Plan &plan) {
    // Fields that do not apply are written as null and not left out, so the set of keys is the
    // same for every plan. An empty text in the plan, such as clash, becomes null too.
    nlohmann::json j;
    j["accepted"] = plan.accepted;
    j["verdict"] = plan.verdict;
    j["validation"] = plan.validated
                          ? nlohmann::json{{"code", plan.check}, {"name", code_name(plan.check)}}
                          : nlohmann::json(nullptr);
    j["code"] = plan.code;
    // code is written in either case, while name and screen are given for a refusal only; an
    // accepted plan has null there.
    j["name"] = plan.accepted ? nlohmann::json(nullptr) : nlohmann::json(plan.name);
    j["clash"] = plan.clash.empty() ? nlohmann::json(nullptr) : nlohmann::json(plan.clash);
    j["screen"] = plan.accepted ? nlohmann::json(nullptr) : nlohmann::json(plan.screen);
    j["partitions"] = nlohmann::json::array();
    for (const auto &o : plan.partitions) {
        j["partitions"].push_back({{"index", o.index},
                                   {"partition_id", o.header.partition_id},
                                   {"partition_type", o.header.partition_type},
                                   {"partition_version", version_text(o.header.partition_version)},
                                   {"file", o.file},
                                   {"outcome", o.outcome},
                                   {"range_blocks", o.range_blocks},
                                   {"burn_blocks", o.burn_blocks},
                                   {"code", o.code},
                                   {"detail", o.detail}});
        // The partition the burn writes it into (a fail-safe phone's target slot).
        j["partitions"].back()["mtd"] =
            o.mtd >= 0 ? o.mtd : static_cast<int>(o.header.partition_id);
    }
    j["env_changes"] = nlohmann::json::array();
    for (const auto &[name, value] : plan.env_changes) {
        j["env_changes"].push_back({{"name", name}, {"value", value}});
    }
    nlohmann::json moves = nlohmann::json::array();
    for (const auto &m : plan.moves) {
        moves.push_back(
            {{"mtd", m.mtd}, {"from", {m.from_start, m.from_end}}, {"to", {m.to_start, m.to_end}}});
    }
    j["layout"] = {{"file", plan.layout_file},
                   {"kernel_only", plan.kernel_only},
                   {"moves", moves},
                   {"problem", plan.layout_problem.empty() ? nlohmann::json(nullptr)
                                                           : nlohmann::json(plan.layout_problem)},
                   {"windows", plan.layout_windows},
                   {"window_accepted", plan.layout_window_accepted},
                   {"warnings", plan.layout_warnings}};
    j["hand_off"] =
        plan.hand_off ? nlohmann::json({{"tool", UPGRADER_TOOL_PATH}, {"version", *plan.hand_off}})
                      : nlohmann::json(nullptr);
    j["differential_burn"] = plan.differential;
    // Stays null for a phone without a fail-safe plan. A fail-safe phone whose pack writes no slot
    // has the object, with a null target.
    j["failsafe"] = nullptr;
    if (plan.failsafe) {
        const SlotPlan &f = *plan.failsafe;
        // Made a string because a bare char would be written to the JSON as a number.
        j["failsafe"] = {{"running", std::string(1, f.running)},
                         {"target", f.target != 0 ? nlohmann::json(std::string(1, f.target))
                                                  : nlohmann::json(nullptr)},
                         {"kernel_part", f.kernel_part},
                         {"root", f.root},
                         {"serial", f.serial},
                         {"copied", f.copied}};
    }
    j["security_version"] = plan.security_version
                                ? nlohmann::json({{"pack", *plan.security_version},
                                                  {"judged", plan.security_judged},
                                                  {"installed", plan.installed_security_version}})
                                : nlohmann::json(nullptr);
    j["steps"] = plan.steps;
    j["not_modelled"] = plan.not_modelled;
    return j;
}

namespace {

// The layout lines of the plan's text: the outcome, the moves, the cut windows.
void layout_text(std::ostream &os, const Plan &plan) {
    // Formats in a stream of its own: hex and the fill character stay set on a stream, and on os
    // they would change the numbers printed after them. 65536 gives "0x00010000".
    auto hex = [](std::uint32_t v) {
        std::ostringstream h;
        h << "0x" << std::hex << std::setw(8) << std::setfill('0') << v;
        return h.str();
    };
    // A stated problem comes first, then the refusal for a window, then the normal outcome. A plan
    // without a layout file gets no layout line at all.
    if (!plan.layout_problem.empty()) {
        os << "layout: " << plan.layout_problem << "\n";
    } else if (plan.verdict == "layout refused") {
        os << "layout: refused before anything is written, for its cut window\n";
    } else if (plan.layout_file) {
        os << "layout:";
        if (plan.kernel_only) {
            os << " differs, but the kernel cannot move partitions (kernel only)";
        } else if (plan.moves.empty()) {
            os << " unchanged";
        }
        os << "\n";
        for (const auto &m : plan.moves) {
            os << "  mtd" << m.mtd << " " << hex(m.from_start) << "," << hex(m.from_end) << " -> "
               << hex(m.to_start) << "," << hex(m.to_end) << "\n";
        }
    }
    // Printed in each of the cases above, because a refused layout needs its windows named just as
    // an accepted one does.
    for (const auto &w : plan.layout_windows) {
        os << "layout window" << (plan.layout_window_accepted ? " (accepted by the pack): " : ": ")
           << w << "\n";
    }
    // Said only when something moves; an unchanged layout makes no cut that could lose anything.
    if (plan.layout_file && plan.layout_windows.empty() && !plan.moves.empty()) {
        os << "layout window: none (no cut loses a block or a partition the pack does not "
              "write)\n";
    }
}

}  // namespace

std::string to_text(const Plan &plan) {
    std::ostringstream os;
    if (plan.accepted) {
        os << "accepted: " << plan.verdict;
        // An accepted plan can still carry a code, as a pack whose version is installed does; it
        // is shown beside the verdict.
        if (plan.check != UPD_MSG_OK) {
            os << " (" << code_name(plan.check) << ")";
        }
        os << "\n";
    } else {
        os << "refused: " << plan.code << " " << plan.name << "\n";
        if (!plan.clash.empty()) {
            os << (plan.validated ? "clash: " : "why: ") << plan.clash << "\n";
        }
        if (!plan.screen.empty()) {
            os << "screen: \"" << plan.screen << "\"\n";
        }
    }
    os << "partitions:\n";
    for (const auto &o : plan.partitions) {
        // The left alignment stays set on the stream, while each setw holds for the next value
        // alone. A longer name is not cut but pushes the rest of its line to the right.
        os << "  " << std::left << std::setw(3) << o.index << std::setw(16) << o.file
           << std::setw(12) << o.outcome
           << (o.mtd >= 0 ? "into mtd" + std::to_string(o.mtd) + ": " : std::string()) << o.detail
           << "\n";
    }
    layout_text(os, plan);
    for (const auto &w : plan.layout_warnings) {
        os << "warning: " << w << "\n";
    }
    if (!plan.env_changes.empty()) {
        os << "boot environment:\n";
        for (const auto &[name, value] : plan.env_changes) {
            os << "  " << name << "=" << value << "\n";
        }
    }
    // Three cases: a target slot, a fail-safe phone that the pack writes no slot of, and no
    // fail-safe plan, which prints nothing.
    if (plan.failsafe && plan.failsafe->target != 0) {
        const SlotPlan &f = *plan.failsafe;
        os << "fail-safe: slot " << f.running << " runs; the pack goes to slot " << f.target
           << " (mtd" << f.kernel_part << ", mtd" << f.root << "), then BOOT_SLOT=" << f.target
           << " BOOT_PENDING=1 BOOT_SERIAL=" << f.serial << "\n";
        for (const auto &c : f.copied) {
            os << "  copied from the running slot: " << c << "\n";
        }
    } else if (plan.failsafe) {
        os << "fail-safe: slot " << plan.failsafe->running
           << " runs and stays (the pack writes no slot)\n";
    }
    if (plan.hand_off) {
        os << "hand-off: " << UPGRADER_TOOL_PATH << " (" << *plan.hand_off
           << ") takes the pack over\n";
    }
    if (plan.security_version) {
        os << "security version: " << *plan.security_version;
        // Without a key of the phone behind it, the version is only what the pack claims, so it is
        // not set against the installed one.
        if (plan.security_judged) {
            os << " (the phone's highest installed: " << plan.installed_security_version << ")\n";
        } else {
            os << " (not judged: the phone holds no key that signed the pack)\n";
        }
    }
    if (!plan.steps.empty()) {
        os << "steps:";
        for (std::size_t i = 0; i < plan.steps.size(); ++i) {
            os << (i == 0 ? " " : ", ") << plan.steps[i];
        }
        os << "\n";
    }
    for (const auto &n : plan.not_modelled) {
        os << "not modelled: " << n << "\n";
    }
    return os.str();
}

}  // namespace rompack
