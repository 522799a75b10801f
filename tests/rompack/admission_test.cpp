// Tests of partition admission: flash partitions admitted, skipped or
// refused, special partitions extracted into their files with the run flags
// they set, and payload files that are not written whole.
#include "rompack/admission.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "rompack/pack_fixture.h"
#include "rompack/phone_fixture.h"
#include "rompack/upd_msg.h"
#include "support/rl_log.h"
#include "testbed/sandbox_gtest.h"

namespace {

// Device environment table assembled by chained calls. n is both the number of entries used and
// the next free slot, so entries land in call order. The constructor zeroes the array, which gives
// unused slots an empty name that a lookup by name does not match. Nothing here checks n against
// ENV_TABLE_ENTRIES, so a chain must stay within that count; phone_table() uses eight.
struct TableBuilder {
    env_info e[ENV_TABLE_ENTRIES];
    int n = 0;
    TableBuilder() { std::memset(e, 0, sizeof e); }
    TableBuilder &mtd(int id, std::uint32_t start, std::uint32_t end) {
        std::snprintf(e[n].name, ENV_NAME_SIZE, "mtd%d", id);
        e[n].value.mtd = {start, end};
        ++n;
        return *this;
    }
    // Copies with strcpy, so the name and the value must each fit their field together with the
    // terminating zero. The value is stored exactly as given, leading blanks included, which the
    // Mtd5Version case relies on.
    TableBuilder &text(const char *name, const char *value) {
        std::strcpy(e[n].name, name);
        std::strcpy(e[n].value.text, value);
        ++n;
        return *this;
    }
};

// Each entry serves a case in the flash table: mtd3 spans exactly 0x1000 bytes and has no version
// entry, mtd4 has valid bounds but loses its device node, mtd6 is empty, and mtd7 starts above its
// end. There is deliberately no mtd8, so id 8 passes the id check and then finds no bounds.
TableBuilder phone_table() {
    TableBuilder t;
    t.mtd(0, 0, 0x40000).mtd(3, 0x400000, 0x401000).mtd(4, 0x401000, 0x409000);
    t.mtd(5, 0x409000, 0x600000).mtd(6, 0x600000, 0x600000).mtd(7, 0x7f0000, 0x7e0000);
    t.text("Mtd0Version", "2.1.0.7").text("Mtd5Version", " 1.0.0.1");
    return t;
}

Partition_Header record(std::uint32_t id, std::uint32_t type, std::uint32_t version,
                        std::uint32_t size, std::uint32_t process_type = 0) {
    Partition_Header r;
    r.magic_num = PARTITION_MAGIC;
    r.partition_id = id;
    r.partition_type = type;
    r.partition_version = version;
    r.partition_size = size;
    r.process_type = process_type;
    return r;
}

// The force flag exists twice: rom_process_type applies to the whole pack, rec.process_type to one
// partition. Either one set to 1 is enough to skip the version comparison.
struct FlashCase {
    const char *name;
    Partition_Header rec;
    std::uint32_t rom_process_type;
    std::int32_t expected;
};

TEST(PartitionUpgradeCheck, FlashPartitions) {
    const FlashCase cases[] = {
        {"id 254 is a flash id out of range", record(254, 1, 0, 4), 0, UPD_MSG_PARTITION_ID_ERROR},
        {"id 9", record(9, 0, 0, 4), 0, UPD_MSG_PARTITION_ID_ERROR},
        {"type not 0", record(3, 4, 0, 4), 0, UPD_MSG_PARTITION_TYPE_ERROR},
        {"no bounds entry", record(8, 0, 0, 4), 0, UPD_MSG_MTD_ENV_LOSED},
        {"start equals end, even for size 0", record(6, 0, 0, 0), 0, UPD_MSG_MTD_ADDR_ERR},
        {"start above end", record(7, 0, 0, 0), 0, UPD_MSG_MTD_ADDR_ERR},
        {"payload larger than the partition", record(3, 0, 0, 0x1001), 0, UPD_MSG_MTD_ADDR_ERR},
        {"payload that just fits, no version entry", record(3, 0, 0, 0x1000), 0, UPD_MSG_OK},
        {"device cannot be opened", record(4, 0, 0, 4), 0, UPD_MSG_MTD_OPEN_ERR},
        {"installed version", record(0, 0, 0x02010007, 4), 0, UPD_MSG_PART_VERSION_SAME},
        {"other version", record(0, 0, 0x02010008, 4), 0, UPD_MSG_OK},
        {"forced pack skips the version", record(0, 0, 0x02010007, 4), 1, UPD_MSG_OK},
        {"forced partition skips the version", record(0, 0, 0x02010007, 4, 1), 0, UPD_MSG_OK},
        {"installed text with a leading blank differs", record(5, 0, 0x01000001, 4), 0, UPD_MSG_OK},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(-1);
        // The phone is installed before /dev/mtd4 is unlinked, so that the node is missing when
        // the case for id 4 tries to open it.
        SB_CHECK_EQ(phonefix::install(), 0);
        ::unlink("/dev/mtd4");
        const TableBuilder t = phone_table();
        for (const auto &c : cases) {
            // The checks below do not carry the case name, so the last name printed to stderr
            // identifies the case that failed.
            std::fprintf(stderr, "case: %s\n", c.name);
            SB_CHECK_EQ(partition_upgrade_check(&c.rec, t.e, c.rom_process_type, nullptr, 0),
                        c.expected);
        }
        SB_CHECK_EQ(partition_upgrade_check(nullptr, t.e, 0, nullptr, 0), UPD_MSG_FAILED);
        // With a table, cases[0] gives UPD_MSG_PARTITION_ID_ERROR. Getting UPD_MSG_FAILED here
        // shows that a null table is caught before the id is judged.
        SB_CHECK_EQ(partition_upgrade_check(&cases[0].rec, nullptr, 0, nullptr, 0), UPD_MSG_FAILED);
        return 0;
    });
}

// A pack holding one special partition and the record that points at it.
struct Special {
    std::vector<std::uint8_t> pack;
    Partition_Header rec;
};

// Builds a pack whose single partition is the special one and returns it with its decoded record.
// The two belong together: the record locates the payload by its position inside this pack.
Special special_pack(std::uint32_t type, std::uint32_t version, const std::string &payload) {
    auto m = packfix::phone_manifest();
    m.partitions.push_back(packfix::special(type, version, packfix::bytes(payload)));
    Special s;
    s.pack = rompack::build_pack(m);
    // The first partition header follows the 128-byte ROM header and 12 more bytes, hence offset
    // 140.
    s.rec = partition_header_decode(
        std::span<const std::uint8_t>(s.pack).subspan(140).first<PARTITION_HEADER_BYTES>());
    return s;
}

struct SpecialCase {
    const char *name;
    std::uint32_t type;
    std::uint32_t version;
    std::function<void()> before;  // prepares the phone
    bool with_pack;
    std::int32_t expected;
    const char *file;  // the file the case produces, or nullptr
    int mtd_config;    // the run flag afterwards
    // Expected upgrader_tool_version afterwards. For type 1 it is recorded whenever a pack is
    // given, even if extraction is then skipped; without a pack, and for the other types, it stays
    // 0.
    std::uint32_t tool_version;
};

TEST(PartitionUpgradeCheck, SpecialPartitionsAreExtractedWithTheirRunFlags) {
    const std::string payload = "#!/bin/sh\necho payload\n";
    const SpecialCase cases[] = {
        {"upgrader tool of another version", 1, 0x01000032, nullptr, true, UPD_MSG_UPGRADER_TOOL,
         UPGRADER_TOOL_PATH, 0, 0x01000032},
        {"upgrader tool of the running version", 1, 0x01000030, nullptr, true, UPD_MSG_PART_SKIP,
         nullptr, 0, 0x01000030},
        {"upgrader tool already extracted", 1, 0x01000032,
         [] { phonefix::write_text(UPGRADER_TOOL_PATH, "old"); }, true, UPD_MSG_PART_SKIP, nullptr,
         0, 0x01000032},
        // Regression: admission asked only whether a file was there, so a
        // file that another user planted kept the pack's tool out.
        {"upgrader tool path writable by others", 1, 0x01000032,
         [] { phonefix::write_text(UPGRADER_TOOL_PATH, "planted", 0777); }, true,
         UPD_MSG_UPGRADER_TOOL, UPGRADER_TOOL_PATH, 0, 0x01000032},
        {"upgrader tool path a link", 1, 0x01000032,
         [] {
             phonefix::write_text("/tmp/elsewhere", "planted", 0755);
             (void)::symlink("/tmp/elsewhere", UPGRADER_TOOL_PATH);
         },
         true, UPD_MSG_UPGRADER_TOOL, UPGRADER_TOOL_PATH, 0, 0x01000032},
        {"upgrader tool without a pack", 1, 0x01000032, nullptr, false, UPD_MSG_PART_SKIP, nullptr,
         0, 0},
        {"flash layout file", 2, 0, nullptr, true, UPD_MSG_MTD_CONFIG, MTD_CONFIG_PATH, 1, 0},
        {"flash layout file that cannot be opened", 2, 0,
         [] { phonefix::busy_path(MTD_CONFIG_PATH); }, true, UPD_MSG_MTD_CONFIG, nullptr, 0, 0},
        {"configuration patch", 3, 0, nullptr, true, UPD_MSG_CONFIG_MODIFY, CONFIG_MODIFY_PATH, 0,
         0},
        {"unknown special type", 4, 0, nullptr, true, UPD_MSG_PART_SKIP, nullptr, 0, 0},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(-1);
        const TableBuilder t = phone_table();
        for (const auto &c : cases) {
            std::fprintf(stderr, "case: %s\n", c.name);
            SB_CHECK_EQ(phonefix::install(), 0);
            if (c.before) {
                c.before();
            }
            mtd_config = 0;
            upgrader_tool_version = 0;
            const Special s = special_pack(c.type, c.version, payload);
            const std::uint8_t *pack = c.with_pack ? s.pack.data() : nullptr;
            SB_CHECK_EQ(partition_upgrade_check(&s.rec, t.e, 0, pack, s.pack.size()), c.expected);
            SB_CHECK_EQ(mtd_config, c.mtd_config);
            SB_CHECK_EQ(upgrader_tool_version, c.tool_version);
            if (c.file != nullptr) {
                SB_CHECK_EQ(phonefix::read_text(c.file), payload);
                struct stat st {};
                SB_CHECK_EQ(::stat(c.file, &st), 0);
                SB_CHECK_EQ(st.st_mode & 0777, 0755u);  // runnable, but writable by root only
            }
        }
        // The file that was there before keeps its content.
        phonefix::write_text(UPGRADER_TOOL_PATH, "old");
        const Special s = special_pack(1, 0x01000032, payload);
        SB_CHECK_EQ(partition_upgrade_check(&s.rec, t.e, 0, s.pack.data(), s.pack.size()),
                    UPD_MSG_PART_SKIP);
        SB_CHECK_EQ(phonefix::read_text(UPGRADER_TOOL_PATH), std::string("old"));
        return 0;
    });
}

// Regression: a payload that was not written whole still counted as
// extracted (a truncated tool returned 11 and was started).
TEST(PartitionUpgradeCheck, PayloadNotWrittenWholeCountsAsNotWritten) {
    EXPECT_SANDBOX_OK([] {
        rl_log_reset_level(-1);
        const TableBuilder t = phone_table();
        const std::string payload(4000, 'p');
        struct Case {
            std::uint32_t type;
            std::int32_t expected;
            const char *file;
        };
        const Case cases[] = {
            // The pack is meant for its tool: without it nothing of it is burned.
            {1, UPD_MSG_UPGRADER_TOOL_ERR, UPGRADER_TOOL_PATH},
            {2, UPD_MSG_MTD_CONFIG, MTD_CONFIG_PATH},
            {3, UPD_MSG_CONFIG_MODIFY, CONFIG_MODIFY_PATH},
        };
        for (const auto &c : cases) {
            std::fprintf(stderr, "case: type %u\n", c.type);
            SB_CHECK_EQ(phonefix::install(), 0);
            mtd_config = 0;
            const Special s = special_pack(c.type, 0x01000032, payload);
            // Files may grow to 1000 bytes only: the write stops short with EFBIG.
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit saved{};
            ::getrlimit(RLIMIT_FSIZE, &saved);
            rlimit small{1000, saved.rlim_max};  // the soft limit only, so it can be raised again
            ::setrlimit(RLIMIT_FSIZE, &small);
            const std::int32_t rc =
                partition_upgrade_check(&s.rec, t.e, 0, s.pack.data(), s.pack.size());
            ::setrlimit(RLIMIT_FSIZE, &saved);
            SB_CHECK_EQ(rc, c.expected);
            SB_CHECK_EQ(mtd_config, 0);
            SB_CHECK(!phonefix::exists(c.file));
        }
        // A record whose payload lies outside the pack writes nothing either.
        SB_CHECK_EQ(phonefix::install(), 0);
        Special s = special_pack(2, 0, payload);
        SB_CHECK_EQ(partition_upgrade_check(&s.rec, t.e, 0, s.pack.data(), s.pack.size() - 1),
                    UPD_MSG_MTD_CONFIG);
        SB_CHECK_EQ(mtd_config, 0);
        SB_CHECK(!phonefix::exists(MTD_CONFIG_PATH));
        return 0;
    });
}

}  // namespace
