// Flash layer: the fail-safe install, the two-slot install of the kernel part
// and the root image with the slot switch in one boot environment write.
#include "flash/failsafe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/burn.h"
#include "flash/mtd.h"
#include "flash/mtdconfig.h"
#include "rompack/upd_msg.h"
#include "support/bootenv.h"
#include "support/fdio.h"
#include "support/inifile.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"

namespace {

// Bytes copied or compared per request.
constexpr std::uint32_t kChunk = 16 * kMtdBlockSize;
// The longest boot environment dump read back (a 8 KiB block holds less).
constexpr std::size_t kDumpMax = 16384;
// Room for one environment tool command line: the tool's path plus up to three file names.
constexpr std::size_t kCommandSize = 192;

// The value of the "name value" line of dump named name, or false.
bool dump_value(const char *dump, const char *name, std::string &value) {
    // The scan goes line by line and the first match wins, so a second line with the same name has
    // no effect. value is left as it was when nothing matches; callers that print it must fill it
    // themselves.
    const std::size_t len = std::strlen(name);
    for (const char *line = dump; *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const std::size_t n =
            end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        // A blank must follow the name, so a search for BOOT_SLOT does not stop at a longer name
        // that begins the same way. For "SLOT_A 1,2" len is 6 and n is 10, which gives a value of
        // 3 characters starting at index 7. A name followed by a single blank and nothing else
        // gives an empty value.
        if (n > len && std::strncmp(line, name, len) == 0 &&
            (line[len] == ' ' || line[len] == '\t')) {
            value.assign(line + len + 1, n - len - 1);
            return true;
        }
        // Steps to the newline, or to the NUL on a last line without one; the test below keeps the
        // scan from running past that NUL.
        line += n;
        if (*line == '\n') {
            ++line;
        }
    }
    return false;
}

// Reads the digits at p and leaves p at the first character after them, so the caller can check
// what follows. On false, out keeps its old value. Signs and leading blanks are refused, leading
// zeros accepted.
bool parse_decimal(const char *&p, std::uint32_t limit, std::uint32_t &out) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    std::uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        // Tested after each digit, so v stays at or below a 32-bit limit before it is multiplied
        // again and the 64-bit sum cannot wrap. With limit 8, "12" passes at 1 and fails at 12.
        if (v > limit) {
            return false;
        }
        ++p;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

// Returns a reference into env, which must outlive its use; any name other than 'b' gives slot a.
const failsafe_slot &slot_of(const failsafe_env &env, char name) {
    return name == 'b' ? env.b : env.a;
}

// Shared by the checks for overlapping slots, for mtd3 inside a slot and for pack payloads aimed
// at a slot's partition.
bool slot_holds(const failsafe_slot &s, int mtd) {
    return s.kernel == mtd || s.root == mtd;
}

// The table's range of "mtd%d", or false.
bool range_of(const env_info *table, int mtd, env_mtd_bounds &out) {
    char name[ENV_NAME_SIZE];
    std::snprintf(name, sizeof name, "mtd%d", mtd);
    std::uint32_t index = 0;
    if (get_mtd_info(table, name, &index) != 0) {
        return false;
    }
    // out is filled even when the range turns out empty or reversed, so callers may use it on true
    // alone. After true, end - start is a positive byte count and the subtraction cannot wrap.
    out = table[index].value.mtd;
    return out.start < out.end;
}

// Checks that the target partition of one part has bounds and takes what goes
// into it: the payload (payload_size) or the whole running partition.
int check_target(const env_info *table, int from, int to, const Partition_Header *payload) {
    env_mtd_bounds target{};
    env_mtd_bounds source{};
    if (!range_of(table, to, target)) {
        rl_log_err("fail-safe install: mtd%d of the target slot has no bounds\n", to);
        return UPD_MSG_MTD_ENV_LOSED;
    }
    // With a payload the running partition is not looked at, because nothing is copied from it;
    // the payload may fill the target exactly. A target [0x100000, 0x300000) takes up to 0x200000
    // bytes.
    if (payload != nullptr) {
        if (target.end - target.start < payload->partition_size) {
            rl_log_err(
                "fail-safe install: the %u-byte payload of mtd%u does not fit mtd%d "
                "[0x%x, 0x%x)\n",
                payload->partition_size, payload->partition_id, to, target.start, target.end);
            return UPD_MSG_MTD_ADDR_ERR;
        }
        return 0;
    }
    if (!range_of(table, from, source)) {
        rl_log_err("fail-safe install: mtd%d of the running slot has no bounds\n", from);
        return UPD_MSG_MTD_ENV_LOSED;
    }
    // The copy takes the whole running range and not just the bytes in use, so the target must be
    // at least as large as that range.
    if (target.end - target.start < source.end - source.start) {
        rl_log_err(
            "fail-safe install: mtd%d (0x%x bytes) cannot take a copy of mtd%d (0x%x "
            "bytes)\n",
            to, target.end - target.start, from, source.end - source.start);
        return UPD_MSG_MTD_ADDR_ERR;
    }
    return 0;
}

// Keeps the reason in the plan, cut to the size of refusal if need be, logs it and sends the
// message. It hands back the code so that failsafe_plan can return its result directly.
int refuse(FailsafeInstall &fs, const char *why) {
    std::snprintf(fs.refusal, sizeof fs.refusal, "%s", why);
    rl_log_err("fail-safe install: %s; the pack cannot be installed fail-safe\n", why);
    update_msg_printf(UPD_MSG_FAILSAFE_REFUSED);
    return UPD_MSG_FAILSAFE_REFUSED;
}

// Reads a file of at most kDumpMax bytes whole into text.
bool read_text(const char *path, std::string &text) {
    // text is emptied before the descriptor is tested, so a file that cannot be opened leaves an
    // empty string and not the text of an earlier read.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    text.clear();
    return fd && read_to_end(fd.get(), text, kDumpMax) >= 0;
}

// Dumps the boot environment as it is on the flash now and reads its slot
// variables. 0 or UPD_MSG_FAILSAFE_SLOTS_ERR.
int read_boot_env(failsafe_env *env) {
    char dump[] = "cat /dev/mtd3 > /tmp/mtd_env";
    char cmd[kCommandSize];
    std::snprintf(cmd, sizeof cmd, "%s dump -i %s -o %s", ENVTOOL_PATH, MTD_ENV_DUMP_PATH,
                  FAILSAFE_ENV_DUMP_PATH);
    std::string text;
    // The order matters: the raw copy of the flash must be in place before the tool reads it, and
    // the tool's output before it is parsed; the chain stops at the first step that fails. Since
    // each call copies the device afresh, switch_slot can use this function to see what its write
    // left on the flash.
    if (tmp_claim(MTD_ENV_DUMP_PATH, TMP_CLAIM_FILE, 0644) < 0 || system_ex(dump, 3, 2) != 0 ||
        tmp_claim(FAILSAFE_ENV_DUMP_PATH, TMP_CLAIM_FILE, 0644) < 0 ||
        system_return_check(run_shell(cmd)) < 0 || !read_text(FAILSAFE_ENV_DUMP_PATH, text)) {
        rl_log_err("fail-safe install: the boot environment could not be read from %s\n",
                   MTD_ENV_DEVICE);
        update_msg_printf(UPD_MSG_FAILSAFE_SLOTS_ERR);
        return UPD_MSG_FAILSAFE_SLOTS_ERR;
    }
    return failsafe_read_env(text.c_str(), env);
}

// Copies the whole range of partition from into partition to (erased and
// written block by block, each chunk read back). 0 or a flash code.
int copy_partition(const env_info *table, int from, int to) {
    env_mtd_bounds source{};
    if (!range_of(table, from, source)) {
        return UPD_MSG_MTD_ENV_LOSED;
    }
    // failsafe_plan has checked that the target range is at least this large, so the loop stays
    // inside partition to.
    const std::uint32_t size = source.end - source.start;
    rl_log_info(
        "fail-safe install: mtd%d copied from mtd%d (0x%x bytes): the pack does not "
        "write it\n",
        to, from, size);
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint32_t at = 0; at < size; at += kChunk) {
        // Each chunk starts at a multiple of 16 erase blocks and the last one may be shorter: a
        // range of 40 blocks goes in chunks of 16, 16 and 8.
        const std::uint32_t n = std::min(kChunk, size - at);
        const std::span<std::uint8_t> part(chunk.data(), n);
        if (!mtd_read(from, at, part)) {
            rl_log_err("fail-safe install: mtd%d could not be read at 0x%x\n", from, at);
            return UPD_MSG_FLASH_WRITE_ERR;
        }
        if (mtd_write_at(to, at, part) != 0) {
            return UPD_MSG_FLASH_WRITE_ERR;
        }
    }
    return 0;
}

// Compares the first size bytes of partition mtd with expected (a payload) or,
// when expected is null, with the same bytes of partition source.
bool reads_back(int mtd, std::uint32_t size, const std::uint8_t *expected, int source) {
    // Both sides are read in chunks, so memory use does not grow with the partition. source
    // matters only when expected is null; verify_slot passes -1 for it along with a payload.
    std::vector<std::uint8_t> got(kChunk);
    std::vector<std::uint8_t> want(kChunk);
    for (std::uint32_t at = 0; at < size; at += kChunk) {
        const std::uint32_t n = std::min(kChunk, size - at);
        if (!mtd_read(mtd, at, std::span<std::uint8_t>(got.data(), n))) {
            rl_log_err("fail-safe install: mtd%d could not be read back at 0x%x\n", mtd, at);
            return false;
        }
        // Without a payload, ref already points at want's buffer, which the read in the next
        // statement fills before the comparison.
        const std::uint8_t *ref = expected != nullptr ? expected + at : want.data();
        if (expected == nullptr && !mtd_read(source, at, std::span<std::uint8_t>(want.data(), n))) {
            rl_log_err("fail-safe install: mtd%d could not be read at 0x%x\n", source, at);
            return false;
        }
        if (std::memcmp(got.data(), ref, n) != 0) {
            // This loop needs no bound of its own: memcmp has just found a difference within the n
            // bytes, so it stops there. at + k is then the offset from the partition's start.
            std::uint32_t k = 0;
            while (got[k] == ref[k]) {
                ++k;
            }
            rl_log_err("fail-safe install: mtd%d differs at 0x%x from what it must hold\n", mtd,
                       at + k);
            return false;
        }
    }
    return true;
}

// Reads the whole target slot back. 0 or UPD_MSG_FLASH_WRITE_ERR.
int verify_slot(const FailsafeInstall &install, const std::uint8_t *pack, std::size_t pack_len,
                const env_info *table) {
    // Index 0 is the kernel part and 1 the root image, the same order as install.payload.
    const int to[2] = {install.to.kernel, install.to.root};
    const int from[2] = {install.from.kernel, install.from.root};
    for (int p = 0; p < 2; ++p) {
        const int i = install.payload[p];
        bool ok = false;
        std::uint32_t size = 0;
        if (i >= 0) {
            // The plan changed just the partition id in this copy of the header; offset and size
            // are still those of the pack.
            const Partition_Header &h = install.partitions[i];
            size = h.partition_size;
            // The sum is made in 64 bits, because in 32 bits an offset of 0xffffff00 plus 0x200
            // would wrap to 0x100 and pass. The test comes first, so reads_back is not given a
            // payload that runs past the pack. Flash beyond the payload's end is not compared.
            ok = static_cast<std::uint64_t>(h.partition_offset) + size <= pack_len &&
                 reads_back(to[p], size, pack + h.partition_offset, -1);
        } else if (env_mtd_bounds source{}; range_of(table, from[p], source)) {
            size = source.end - source.start;  // the whole running partition was copied
            ok = reads_back(to[p], size, nullptr, from[p]);
        }
        // ok is also still false when the running partition has no bounds, so a part whose
        // expected content is unknown stops the switch too.
        if (!ok) {
            update_msg_printf(UPD_MSG_FLASH_WRITE_ERR);
            return UPD_MSG_FLASH_WRITE_ERR;
        }
        rl_log_info("fail-safe install: mtd%d of slot %c reads back whole (0x%x bytes)\n", to[p],
                    install.target, size);
    }
    return 0;
}

// named: what the boot environment names after the failure, as far as known.
int switch_failed(const char *why,
                  const char *named = "the boot environment still names the running slot") {
    // The code is returned so that switch_slot can leave with the result of this call. Once the
    // tool has written, callers must pass their own named text, as the default one no longer
    // holds.
    rl_log_err("fail-safe install: slot switch failed: %s; %s\n", why, named);
    update_msg_printf(UPD_MSG_SLOT_SWITCH_ERR);
    return UPD_MSG_SLOT_SWITCH_ERR;
}

// The one environment write of the switch, read back afterwards.
int switch_slot(const FailsafeInstall &install) {
    // The longest script has 50 characters (12 + 15 + 23, with a ten-digit serial), so 96 bytes
    // are enough.
    char script[96];
    const int n = failsafe_switch_script(install, script, sizeof script);
    if (n < 0 || tmp_claim(FAILSAFE_SWITCH_SCRIPT_PATH, TMP_CLAIM_FILE, 0600) < 0) {
        return switch_failed("its script could not be made");
    }
    {
        // The inner block closes the descriptor before the tool opens the script. The open has no
        // O_CREAT, so the file must exist by now, and O_NOFOLLOW makes it fail on a symbolic link.
        UniqueFd fd(
            ::open(FAILSAFE_SWITCH_SCRIPT_PATH, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || write_full(fd.get(), script, static_cast<std::size_t>(n)) !=
                       static_cast<std::size_t>(n)) {
            return switch_failed("its script could not be written");
        }
    }
    // The environment is copied from the flash again here, so the tool works on its present
    // content and not on the copy taken when the install was planned.
    char dump[] = "cat /dev/mtd3 > /tmp/mtd_env";
    if (tmp_claim(MTD_ENV_DUMP_PATH, TMP_CLAIM_FILE, 0644) < 0 || system_ex(dump, 3, 2) != 0) {
        return switch_failed("the boot environment could not be read");
    }
    rl_log_info("boot slot switch: BOOT_SLOT=%c BOOT_PENDING=1 BOOT_SERIAL=%u\n", install.target,
                install.serial + 1);
    char cmd[kCommandSize];
    // The tool gets the script, the fresh copy as input and the device itself as output. Until
    // this command runs, the steps of this function have touched nothing but files in /tmp.
    std::snprintf(cmd, sizeof cmd, "%s set -s %s -i %s -o %s", ENVTOOL_PATH,
                  FAILSAFE_SWITCH_SCRIPT_PATH, MTD_ENV_DUMP_PATH, MTD_ENV_DEVICE);
    if (system_return_check(run_shell(cmd)) < 0) {
        return switch_failed("the environment tool did not write it");
    }
    failsafe_env now;
    if (read_boot_env(&now) != 0) {
        return switch_failed("the boot environment could not be read back after the write",
                             "it names either slot, both whole");
    }
    // All three variables must match. With slot a running, target b and serial 4, the flash has to
    // read slot b, pending, serial 5; an environment that still holds the old values fails here.
    if (now.boot_slot != install.target || !now.pending || now.serial != install.serial + 1) {
        char named[64];
        std::snprintf(named, sizeof named, "it names slot %c, serial %u", now.boot_slot,
                      now.serial);
        return switch_failed("the boot environment does not read back as switched", named);
    }
    rl_log_info(
        "fail-safe install: the boot environment names slot %c (mtd%d, mtd%d), serial "
        "%u, pending its confirmation\n",
        install.target, install.to.kernel, install.to.root, now.serial);
    return 0;
}

}  // namespace

int upgrader_failsafe_setting(const char *path) {
    struct stat st {};
    // The file is judged first, but its key is read even when the file is not trusted, because the
    // log line below depends on what the key says.
    const int trusted = upgrader_setting_trusted(path, st);
    if (trusted == 0) {
        return 0;  // no setting: off
    }
    char value[8];
    const bool on =
        read_profile_string("install", "failsafe", value, sizeof value, "0", path) == 1 &&
        std::strcmp(value, "1") == 0;
    if (trusted < 0) {
        // Said only when it would have switched the mode on: the burn says
        // the same of the file for its own key, as it always did.
        if (on) {
            // st may be used here because a result of -1 leaves it filled by lstat. The mask 07777
            // drops the file type, so a mode of 0100644 is logged as 644.
            rl_log_info(
                "%s ignored: not a regular file owned by root and writable by root alone "
                "(owner %u, mode %o); the fail-safe install stays off\n",
                path, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        }
        return 0;
    }
    return on ? 1 : 0;
}

bool failsafe_parse_slot(const char *text, failsafe_slot *slot) {
    if (text == nullptr || slot == nullptr) {
        return false;
    }
    // slot is written after the whole text has been accepted, so it is unchanged on false.
    const char *p = text;
    std::uint32_t kernel = 0;
    std::uint32_t root = 0;
    // The limit is applied to each number, the comma is stepped over as it is tested, and the NUL
    // test refuses trailing text. "1,2" gives kernel 1 and root 2; "1, 2" fails at the blank,
    // "1,2x" at the x, and "2,2" because one partition cannot hold both parts.
    if (!parse_decimal(p, kMtdLastPartition, kernel) || *p++ != ',' ||
        !parse_decimal(p, kMtdLastPartition, root) || *p != '\0' || kernel == root) {
        return false;
    }
    slot->kernel = static_cast<int>(kernel);
    slot->root = static_cast<int>(root);
    return true;
}

int failsafe_read_env(const char *dump, failsafe_env *env) {
    if (dump == nullptr || env == nullptr) {
        return UPD_MSG_FAILED;
    }
    *env = failsafe_env{};
    // One exit for every bad variable: it logs the name, the text found and the form expected,
    // sends the message and returns the code. env may be partly filled by then, so callers must
    // not use it after an error.
    auto bad = [](const char *name, const std::string &value, const char *want) {
        rl_log_err("fail-safe install: boot environment variable %s is \"%s\", expected %s\n", name,
                   value.c_str(), want);
        update_msg_printf(UPD_MSG_FAILSAFE_SLOTS_ERR);
        return UPD_MSG_FAILSAFE_SLOTS_ERR;
    };
    std::string value;
    // The pairs carry pointers into env, so each parsed slot lands directly in its field.
    for (const auto &[name, slot] : {std::pair{"SLOT_A", &env->a}, std::pair{"SLOT_B", &env->b}}) {
        if (!dump_value(dump, name, value)) {
            // This text cannot parse as a slot, so a missing variable takes the same error path as
            // a malformed one and the log shows that it was absent.
            value = "(not set)";
        }
        // mtd3 is the boot environment itself; a slot holding it would let a copy or payload
        // overwrite the variables that choose the slot.
        if (!failsafe_parse_slot(value.c_str(), slot) || slot_holds(*slot, 3)) {
            return bad(name, value, "the kernel-part and root partitions, e.g. \"1,2\"");
        }
    }
    // Testing both partitions of b against a covers every overlap. Slots "1,2" and "4,5" pass;
    // "1,2" and "2,5" do not. value still holds the SLOT_B text from the last round of the loop,
    // which is what gets logged.
    if (slot_holds(env->a, env->b.kernel) || slot_holds(env->a, env->b.root)) {
        return bad("SLOT_B", value, "partitions that slot a does not use");
    }
    // When the variable is absent, the reset at the top leaves slot a in place; BOOT_SERIAL keeps
    // 0 in the same way.
    if (dump_value(dump, "BOOT_SLOT", value)) {
        if (value != "a" && value != "b") {
            return bad("BOOT_SLOT", value, "a or b");
        }
        env->boot_slot = value[0];
    }
    if (dump_value(dump, "BOOT_SERIAL", value)) {
        const char *p = value.c_str();
        std::uint32_t serial = 0;
        // The limit is one below the 32-bit maximum, so that the serial + 1 of the switch does not
        // wrap to 0.
        if (!parse_decimal(p, 0xfffffffeu, serial) || *p != '\0') {
            return bad("BOOT_SERIAL", value, "a decimal number");
        }
        env->serial = serial;
    }
    // Any value other than "1", or none, counts as not pending and is not an error.
    env->pending = dump_value(dump, "BOOT_PENDING", value) && value == "1";
    return 0;
}

bool failsafe_layout_changes(const env_info *table, const char *path) {
    env_info layout[MTD_LAYOUT_PARTITIONS];
    if (table == nullptr || mtd_layout_read(path, layout) != 0) {
        return false;
    }
    for (int j = 0; j < MTD_LAYOUT_PARTITIONS; ++j) {
        env_mtd_bounds now{};
        // Entry j of the layout is compared with "mtd<j>" of the table. A partition the table
        // lacks, or holds with an empty range, counts as a change, as does a difference in either
        // bound.
        if (!range_of(table, j, now) || now.start != layout[j].value.mtd.start ||
            now.end != layout[j].value.mtd.end) {
            return true;
        }
    }
    return false;
}

char failsafe_running_slot(const failsafe_env &env, const char *cmdline) {
    static constexpr char kWord[] = "phone.slot=";
    for (const char *p = cmdline != nullptr ? std::strstr(cmdline, kWord) : nullptr; p != nullptr;
         p = std::strstr(p + 1, kWord)) {
        // The first test guards p[-1] at the start of the text. Requiring a word start keeps an
        // option whose name merely ends in the same letters from being taken for this one.
        const bool word_start = p == cmdline || p[-1] == ' ';
        const char s = p[sizeof kWord - 1];
        // The word is 11 characters long, so the slot letter is at p[11] and the next character at
        // p[12]. The latter is read only if the letter is not the NUL, which would be the end of
        // the string.
        const char after = s != '\0' ? p[sizeof kWord] : '\0';
        if (word_start && (s == 'a' || s == 'b') &&
            (after == '\0' || after == ' ' || after == '\n')) {
            // The first well-formed word decides. One with another letter or trailing text, such
            // as "phone.slot=ab", is passed over and the search goes on.
            return s;
        }
    }
    return env.boot_slot;
}

int failsafe_plan(FailsafeInstall *install, const failsafe_env &env, char running,
                  const env_info *table, int count, const Partition_Header *partitions,
                  const int *flags, const failsafe_facts &facts) {
    // The upper bound on count protects the fixed array of headers in install, into which they are
    // all copied below.
    if (install == nullptr || table == nullptr || partitions == nullptr || flags == nullptr ||
        count < 0 || count > static_cast<int>(ROM_MAX_PARTITIONS)) {
        return UPD_MSG_FAILED;
    }
    FailsafeInstall &fs = *install;
    // on is set and switches cleared before any check, so a refused plan has no switch for
    // failsafe_finish to carry out.
    fs.on = true;
    fs.switches = false;
    fs.running = running;
    fs.target = running == 'a' ? 'b' : 'a';
    fs.from = slot_of(env, fs.running);
    fs.to = slot_of(env, fs.target);
    fs.serial = env.serial;
    fs.payload[0] = fs.payload[1] = -1;
    fs.refusal[0] = '\0';
    std::copy(partitions, partitions + count, fs.partitions);

    if (facts.layout_changes) {
        return refuse(fs, "the pack's layout file moves partitions under both slots");
    }
    if (facts.hand_off) {
        return refuse(fs,
                      "the pack hands the install to an upgrader tool, which may not keep the "
                      "running slot");
    }
    for (int i = 0; i < count; ++i) {
        const std::uint32_t id = partitions[i].partition_id;
        if (id > static_cast<std::uint32_t>(kMtdLastPartition)) {
            continue;  // a special partition
        }
        char why[128];
        // This test and the next ignore flags: a pack that merely contains such a partition is
        // refused, even if the burn would skip it.
        if (id == 3) {
            return refuse(fs, "the pack writes the boot environment (mtd3), which holds the slots");
        }
        const int mtd = static_cast<int>(id);
        // Ids 1 and 2 are exempt because they are redirected below. With slots "1,2" and "4,5", a
        // payload for mtd4 is refused, as it would land in one of the slots under its own number.
        if (id != FAILSAFE_KERNEL_PART && id != FAILSAFE_ROOT &&
            (slot_holds(env.a, mtd) || slot_holds(env.b, mtd))) {
            std::snprintf(why, sizeof why, "the pack writes mtd%d, a partition of slot %c", mtd,
                          slot_holds(env.a, mtd) ? 'a' : 'b');
            return refuse(fs, why);
        }
        // A header whose flag is not 1 keeps its id and does not count as a payload, so that part
        // of the slot is filled by a copy instead.
        if ((id == FAILSAFE_KERNEL_PART || id == FAILSAFE_ROOT) && flags[i] == 1) {
            const int part = id == FAILSAFE_KERNEL_PART ? 0 : 1;
            fs.payload[part] = i;
            // With slot a running and SLOT_B "4,5", id 1 becomes 4 and id 2 becomes 5. With slot b
            // running and SLOT_A "1,2", the ids come out unchanged, since the target already is
            // mtd1 and mtd2.
            fs.partitions[i].partition_id =
                static_cast<std::uint32_t>(part == 0 ? fs.to.kernel : fs.to.root);
            fs.switches = true;
        }
    }
    if (!fs.switches) {
        rl_log_info("fail-safe install: the pack writes neither mtd1 nor mtd2; slot %c stays\n",
                    fs.running);
        return 0;
    }
    const int from[2] = {fs.from.kernel, fs.from.root};
    const int to[2] = {fs.to.kernel, fs.to.root};
    for (int p = 0; p < 2; ++p) {
        // The header is taken from the pack's own array, so a message can name both the original
        // partition and the one it is moved to. A null h asks check_target for the size check of a
        // copy.
        const Partition_Header *h = fs.payload[p] >= 0 ? &partitions[fs.payload[p]] : nullptr;
        if (const int rc = check_target(table, from[p], to[p], h); rc != 0) {
            return rc;
        }
    }
    rl_log_info(
        "fail-safe install: slot %c runs (mtd%d, mtd%d); the pack goes to slot %c (mtd%d, "
        "mtd%d), serial %u\n",
        fs.running, fs.from.kernel, fs.from.root, fs.target, fs.to.kernel, fs.to.root,
        fs.serial + 1);
    return 0;
}

int failsafe_prepare(FailsafeInstall *install, const env_info *table, int count,
                     const Partition_Header *partitions, const int *flags, bool hand_off) {
    if (install == nullptr) {
        return UPD_MSG_FAILED;
    }
    *install = FailsafeInstall{};
    if (upgrader_failsafe_setting(FAILSAFE_SETTING_FILE) != 1) {
        return 0;
    }
    // Set before the environment is read, so the caller can tell a failed fail-safe install from
    // one that is switched off.
    install->on = true;
    failsafe_env env;
    if (const int rc = read_boot_env(&env); rc != 0) {
        return rc;
    }
    std::string cmdline;
    (void)read_text(FAILSAFE_CMDLINE_PATH, cmdline);
    // The result of reading the command line is ignored on purpose: without a usable slot word,
    // failsafe_running_slot falls back to BOOT_SLOT.
    const char running = failsafe_running_slot(env, cmdline.c_str());
    if (running != env.boot_slot) {
        rl_log_info(
            "fail-safe install: the kernel command line names slot %c, BOOT_SLOT %c: "
            "slot %c runs\n",
            running, env.boot_slot, running);
    }
    if (env.pending) {
        rl_log_info("fail-safe install: slot %c has not confirmed itself yet (BOOT_PENDING=1)\n",
                    running);
    }
    // The layout file is looked at only when mtd_config is 1; otherwise the plan sees no layout
    // change.
    const failsafe_facts facts{mtd_config == 1 && failsafe_layout_changes(table, MTD_CONFIG_PATH),
                               hand_off};
    return failsafe_plan(install, env, running, table, count, partitions, flags, facts);
}

const Partition_Header *failsafe_partitions(const FailsafeInstall &install,
                                            const Partition_Header *pack_partitions) {
    // The moved headers live inside install, so it must outlive every use of the returned pointer.
    return install.on && install.switches ? install.partitions : pack_partitions;
}

int failsafe_finish(const FailsafeInstall &install, const std::uint8_t *pack, std::size_t pack_len,
                    const env_info *table) {
    if (!install.on || !install.switches) {
        return 0;
    }
    // Checked after the early return, so an install that switches nothing may pass null pointers.
    if (pack == nullptr || table == nullptr) {
        return UPD_MSG_FAILED;
    }
    const int from[2] = {install.from.kernel, install.from.root};
    const int to[2] = {install.to.kernel, install.to.root};
    // The burn has to be complete before this call. Parts without a payload are copied first,
    // because verify_slot checks both parts and would fail on one not yet filled.
    for (int p = 0; p < 2; ++p) {
        if (install.payload[p] < 0) {
            if (const int rc = copy_partition(table, from[p], to[p]); rc != 0) {
                update_msg_printf(rc);
                return rc;
            }
        }
    }
    if (const int rc = verify_slot(install, pack, pack_len, table); rc != 0) {
        return rc;
    }
    // The last step, reached once both parts have read back correctly; an earlier return leaves
    // the boot environment untouched.
    return switch_slot(install);
}

int failsafe_switch_script(const FailsafeInstall &install, char *out, std::size_t size) {
    // For target b and serial 6 the lines are BOOT_SLOT b, BOOT_PENDING 1 and BOOT_SERIAL 7, 41
    // characters with their newlines.
    const int n = std::snprintf(out, size, "BOOT_SLOT %c\nBOOT_PENDING 1\nBOOT_SERIAL %u\n",
                                install.target, install.serial + 1);
    // snprintf returns the length the full text needs, so n equal to size already means a cut
    // script: the NUL took the place of the last character.
    return n < 0 || static_cast<std::size_t>(n) >= size ? -1 : n;
}
