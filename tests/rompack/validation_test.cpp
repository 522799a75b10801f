// Tests of the pack validation: every rejection code from a table of
// malformed packs (byte checks without the device) and a table of packs and
// phones (full validation inside the sandboxed phone root).
#include "rompack/validation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "rompack/pack_fixture.h"
#include "rompack/phone_fixture.h"
#include "rompack/signature.h"
#include "signer.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "testbed/sandbox_gtest.h"

namespace {

using packfix::bytes;
using Pack = std::vector<std::uint8_t>;

// The payloads have 10 and 16 bytes, so headers and payloads together come to 88 + 26 = 114 bytes:
// 28 words and two bytes over. The case that flips a byte the ROM sum leaves out needs that
// remainder. The whole pack has 140 + 114 = 254 bytes.
Pack base_pack() {
    auto m = packfix::phone_manifest();
    m.partitions.push_back(packfix::flash(5, 0x01000009, bytes("abcdefgh12")));
    m.partitions.push_back(packfix::flash(6, 0x01000001, bytes("0123456789abcdef")));
    return rompack::build_pack(m);
}

// Recomputes the ROM and header sums but leaves the partition headers' sums.
void reseal_outer(Pack &p) {
    const std::uint32_t hsize = le::get32(p, ROM_OFF_HEADER_SIZE);
    // A rom_size that reaches past the end has no sum, and the old checksum then stays in place.
    // Cases with such a size expect UPD_MSG_ROM_CHECKSUM_ERR, not a crash in this helper.
    if (auto s = rom_span_sum(p, hsize, le::get32(p, ROM_OFF_ROM_SIZE))) {
        le::put32(p, ROM_OFF_ROM_CHECKSUM, *s);
    }
    // The header sum is taken with its own field at zero, so the field is cleared first. It comes
    // after the ROM checksum, which is itself part of the header being summed.
    le::put32(p, ROM_OFF_HEADER_CHECKSUM, 0);
    le::put32(p, ROM_OFF_HEADER_CHECKSUM, rom_header_sum(p, hsize).value_or(0));
}

struct BytesCase {
    // Printed when the case fails, since the loop runs them all in one test.
    const char *name;
    std::function<Pack()> make;
    std::int32_t expected;
};

// Each call starts from a new base_pack, so one case's edit cannot reach another. The edit itself
// decides which sums to fix afterwards, and that choice decides which check the pack fails.
Pack edited(const std::function<void(Pack &)> &edit) {
    Pack p = base_pack();
    edit(p);
    return p;
}

// Position of the first partition header, 140 in base_pack; the PART_OFF_ offsets are added to it.
std::uint64_t pos0(const Pack &p) {
    return packfix::partition_pos(p, 0);
}

TEST(RompackCheckBytes, MalformedPacksGetTheCodeOfTheirFirstFault) {
    // A case that aims at a later check has to fix the sums that are looked at earlier, or it
    // would get the earlier code. packfix::reseal also fixes the partition headers' sums, while
    // reseal_outer leaves them stale on purpose.
    const BytesCase cases[] = {
        {"well-formed pack", [] { return base_pack(); }, UPD_MSG_OK},
        {"first word not the ROM magic", [] { return edited([](Pack &p) { p[0] ^= 1; }); },
         UPD_MSG_ARG_ADDR_ERR},
        {"pack of 3 bytes", [] { return edited([](Pack &p) { p.resize(3); }); },
         UPD_MSG_ARG_ADDR_ERR},
        {"pack of 139 bytes", [] { return edited([](Pack &p) { p.resize(139); }); },
         UPD_MSG_ROM_HEADER_CHECKSUM_ERR},
        {"inner magic wrong",
         [] {
             return edited([](Pack &p) {
                 p[ROM_OFF_INNER_MAGIC] ^= 1;
                 // With the sums made right again, the inner magic is the one thing left to object
                 // to.
                 packfix::reseal(p);
             });
         },
         UPD_MSG_ROM_HEADER_RROM_ERR},
        {"inner magic wrong and 17 partitions",
         [] {
             return edited([](Pack &p) {
                 p[ROM_OFF_INNER_MAGIC] ^= 1;
                 // Two faults at once pin the order: the inner magic is judged before the number
                 // of partitions, so its code is the one returned.
                 le::put32(p, ROM_OFF_PARTITION_NUM, 17);
                 packfix::reseal(p);
             });
         },
         UPD_MSG_ROM_HEADER_RROM_ERR},
        {"rom_header_size 149 reaches the rotation byte",
         [] {
             return edited([](Pack &p) {
                 le::put32(p, ROM_OFF_HEADER_SIZE, 149);
                 packfix::reseal(p);
             });
         },
         UPD_MSG_ROM_HEADER_RROM_ERR},
        {"17 partitions",
         [] {
             return edited([](Pack &p) {
                 // One more than the 16 a pack may hold. A count taken at its word would run past
                 // the parts array, which has ROM_MAX_PARTITIONS entries.
                 le::put32(p, ROM_OFF_PARTITION_NUM, 17);
                 packfix::reseal(p);
             });
         },
         UPD_MSG_PART_NUM_ERR},
        {"header byte flipped",
         [] { return edited([](Pack &p) { p[ROM_OFF_RESERVED1 + 2] ^= 1; }); },
         UPD_MSG_ROM_HEADER_CHECKSUM_ERR},
        {"payload byte flipped", [] { return edited([](Pack &p) { p[140 + 88] ^= 0x10; }); },
         UPD_MSG_ROM_CHECKSUM_ERR},
        {"byte flipped in the tail the ROM sum leaves out",
         [] { return edited([](Pack &p) { p.back() ^= 0x10; }); }, UPD_MSG_PART_CHECKSUM_ERR},
        {"rom_size one byte past the end",
         [] {
             return edited([](Pack &p) {
                 // The pack's length without its 140-byte header is the largest rom_size that
                 // fits, here 114, so 115 reaches one byte too far.
                 le::put32(p, ROM_OFF_ROM_SIZE, static_cast<std::uint32_t>(p.size() - 140 + 1));
                 reseal_outer(p);
             });
         },
         UPD_MSG_ROM_CHECKSUM_ERR},
        {"rom_size near 2^32",
         [] {
             return edited([](Pack &p) {
                 // Added to the header's 140 bytes in 32 bits, this size wraps around to 136,
                 // which looks as if it lay inside the 254-byte pack. The bounds check must not be
                 // done in wrapping arithmetic.
                 le::put32(p, ROM_OFF_ROM_SIZE, 0xFFFFFFFC);
                 reseal_outer(p);
             });
         },
         UPD_MSG_ROM_CHECKSUM_ERR},
        {"rom_size below 4 with checksum 0",
         [] {
             return edited([](Pack &p) {
                 // Fewer than four bytes hold no whole word, so the ROM sum is 0 and the pack
                 // passes. The partitions are still checked by their own sums.
                 le::put32(p, ROM_OFF_ROM_SIZE, 3);
                 reseal_outer(p);
             });
         },
         UPD_MSG_OK},
        {"partition magic wrong",
         [] {
             return edited([](Pack &p) {
                 // A full reseal follows, so the partition header's sum agrees with the changed
                 // magic and the magic itself is what gets refused.
                 p[pos0(p)] ^= 1;
                 packfix::reseal(p);
             });
         },
         UPD_MSG_PART_HEADER_RPAT_ERR},
        {"partition header byte flipped",
         [] {
             return edited([](Pack &p) {
                 p[pos0(p) + PART_OFF_DATA_TYPE] ^= 1;
                 // The flipped byte also counts in the ROM sum, so the outer sums are redone to
                 // get past that check. The partition header's own sum stays stale, which is the
                 // fault meant here.
                 reseal_outer(p);
             });
         },
         UPD_MSG_PART_HEADER_CHECKSUM_ERR},
        {"partition_header_size near 2^32",
         [] {
             return edited([](Pack &p) {
                 // In 32 bits, 140 + 0xFFFFFFF0 wraps around to 124, a position inside the pack.
                 // The size has to be held against the bytes that are left, before a sum is taken
                 // over it.
                 le::put32(p, pos0(p) + 4, 0xFFFFFFF0);
                 reseal_outer(p);
             });
         },
         UPD_MSG_PART_HEADER_CHECKSUM_ERR},
        {"third partition header past the end",
         [] {
             auto m = packfix::phone_manifest();
             m.partitions.push_back(packfix::flash(5, 1, {}));
             m.partitions.push_back(packfix::flash(6, 1, {}));
             Pack p = rompack::build_pack(m);
             // Both payloads are empty, so the pack ends right after its two headers, at 140 + 88
             // = 228. The third header that the count promises would begin exactly there.
             le::put32(p, ROM_OFF_PARTITION_NUM, 3);
             packfix::reseal(p);
             return p;
         },
         UPD_MSG_PART_HEADER_CHECKSUM_ERR},
        {"payload sum wrong",
         [] {
             return edited([](Pack &p) {
                 // The stored payload sum is changed, not the payload. The reseal then makes the
                 // header's sum fit the changed field, so the payload comparison is what fails.
                 p[pos0(p) + PART_OFF_PARTITION_CHECKSUM] ^= 1;
                 packfix::reseal(p);
             });
         },
         UPD_MSG_PART_CHECKSUM_ERR},
        {"payload runs past the end",
         [] {
             return edited([](Pack &p) {
                 // The payload of 10 bytes now starts two bytes before the end of the pack, so
                 // eight of its bytes would lie outside.
                 le::put32(p, pos0(p) + 40, static_cast<std::uint32_t>(p.size() - 2));
                 packfix::reseal(p);
             });
         },
         UPD_MSG_PART_CHECKSUM_ERR},
        {"payload offset near 2^32",
         [] {
             return edited([](Pack &p) {
                 // Offset and size are chosen so that their 32-bit sum wraps: 0xFFFFFFF0 + 0x20
                 // gives 0x10, which would pass a plain comparison with the pack's length.
                 le::put32(p, pos0(p) + 40, 0xFFFFFFF0);
                 le::put32(p, pos0(p) + 32, 0x20);
                 packfix::reseal(p);
             });
         },
         UPD_MSG_PART_CHECKSUM_ERR},
        {"plain header of 100 bytes",
         [] {
             auto m = packfix::phone_manifest();
             // The shorter header is accepted by the byte checks. Whether a phone takes it is
             // decided later, in the device table's case of an old header on a protected device.
             m.rom_header_size = 100;
             m.partitions.push_back(packfix::flash(5, 1, bytes("payload")));
             return rompack::build_pack(m);
         },
         UPD_MSG_OK},
    };
    rl_log_reset_level(-1);
    for (const auto &c : cases) {
        const Pack p = c.make();
        // An exact-size heap copy, so that the sanitizer sees any read past the end.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[p.size()]);
        // A vector shrunk by resize keeps its larger allocation, so a read past the new end could
        // go unnoticed in p itself.
        std::copy(p.begin(), p.end(), exact.get());
        Rom_Header h;
        Partition_Header parts[ROM_MAX_PARTITIONS];
        EXPECT_EQ(rompack_check_bytes({exact.get(), p.size()}, &h, parts), c.expected) << c.name;
    }
}

TEST(UpdateMsgPrintf, LogsTheNameOfCodesThatHaveOne) {
    rl_log_reset_level(7);
    // Nine codes are passed in and four are expected to be logged. The rest, among them
    // UPD_MSG_OLD_HEADER_ERR and the unknown numbers -1 and 77, must stay silent.
    const std::string out = phonefix::capture_stdout([] {
        update_msg_printf(UPD_MSG_ARG_ADDR_ERR);
        update_msg_printf(UPD_MSG_MTD_OPEN_ERR);
        update_msg_printf(UPD_MSG_MTD_ADDR_ERR);
        update_msg_printf(UPD_MSG_PART_VERSION_SAME);
        update_msg_printf(UPD_MSG_OLD_HEADER_ERR);
        update_msg_printf(UPD_MSG_OK);
        update_msg_printf(UPD_MSG_MTD_CONFIG);
        update_msg_printf(-1);
        update_msg_printf(77);
    });
    EXPECT_NE(out.find("l3: UPD_MSG_ARG_ADDR_ERR\n"), std::string::npos) << out;
    EXPECT_NE(out.find("l3: UPD_MSG_PART_VERSION_SAME\n"), std::string::npos) << out;
    // -83 and -84 share one text; nothing else was logged.
    std::size_t n = 0;
    // The search resumes one character after the last hit, so each occurrence is counted once and
    // the loop ends at npos.
    for (std::size_t at = out.find("UPD_MSG_MTD_ADDR_ERR"); at != std::string::npos;
         at = out.find("UPD_MSG_MTD_ADDR_ERR", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 2u) << out;
    // A logged message accounts for two newlines in the captured text, hence the division: four
    // messages make eight.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n') / 2, 4) << out;
}

TEST(UpgraderRompackCheck, NullArgumentsAndShortPacksAreRefusedBeforeTheDevice) {
    env_info table[ENV_TABLE_ENTRIES];
    Rom_Header h;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    std::int32_t flags[ROM_MAX_PARTITIONS] = {};
    const Pack p = base_pack();
    rl_log_reset_level(-1);
    // This test runs outside the sandbox, so these calls must return before the validation touches
    // a device file or a path in /tmp.
    EXPECT_EQ(upgrader_rompack_check(nullptr, p.size(), table, &h, parts, flags), UPD_MSG_FAILED);
    EXPECT_EQ(upgrader_rompack_check(p.data(), p.size(), table, nullptr, parts, flags),
              UPD_MSG_FAILED);
    // The buffer is whole and only the length passed is short. One byte less than the 140-byte
    // header is refused as a header fault, without a look at the partitions.
    EXPECT_EQ(upgrader_rompack_check(p.data(), 139, table, &h, parts, flags),
              UPD_MSG_ROM_HEADER_CHECKSUM_ERR);
    // Without its last byte the pack is shorter than rom_size says, so the ROM span no longer fits
    // and the partitions are not reached.
    EXPECT_EQ(upgrader_rompack_check(p.data(), p.size() - 1, table, &h, parts, flags),
              UPD_MSG_ROM_CHECKSUM_ERR);
}

// Full validation on the sandboxed phone.
struct DeviceCase {
    const char *name;
    // Must be set, as the loop calls it without a test; phone and pack may be left null.
    std::function<void(rompack::Manifest &)> manifest;  // edits the phone's pack
    std::function<void(phonefix::Phone &)> phone;       // edits the phone
    std::int32_t expected;
    // May be shorter than the flags array: only the entries given here are compared. 1 stands for
    // a partition to be written, 0 for one that is not, and -7 for an entry the run left
    // untouched.
    std::vector<std::int32_t> flags;             // flags of the first partitions afterwards
    // Compared as a whole, so an extra call fails the case as well. "" also matches when the log
    // file was not made.
    std::string envtool_log;                     // the environment tool's calls, in order
    std::string log_line;                        // a line the run must log ("" for none)
    // Runs after the sums were made, so an edit has to reseal the pack itself unless a wrong sum
    // is its purpose.
    std::function<void(Pack &)> pack = nullptr;  // edits the built pack
};

void three_partitions(rompack::Manifest &m) {
    m.partitions.push_back(packfix::flash(5, 0x01000009, bytes("kernel")));  // installed 1.0.0.5
    m.partitions.push_back(packfix::flash(0, 0x02010007, bytes("boot")));    // installed 2.1.0.7
    m.partitions.push_back(packfix::flash(3, 0x01000000, bytes("env")));     // no version entry
}

void set_dump(phonefix::Phone &ph, const std::string &name, const std::string &value) {
    // The space after the name keeps a longer name with the same beginning from matching. The name
    // must be in the dump: with npos, replace throws.
    const auto at = ph.env_dump.find(name + " ");
    const auto end = ph.env_dump.find('\n', at);
    ph.env_dump.replace(at, end - at, name + " " + value);
}

void drop_dump(phonefix::Phone &ph, const std::string &name) {
    const auto at = ph.env_dump.find(name + " ");
    // The line's newline goes with it (the + 1), so no blank line is left in the dump.
    ph.env_dump.erase(at, ph.env_dump.find('\n', at) + 1 - at);
}

const std::string kSetOem0 = "set SW_OEM 0 -i /tmp/mtd_env -o /dev/mtd3\n";

TEST(UpgraderRompackCheck, DeviceTableReachesEveryDeviceCode) {
    const DeviceCase cases[] = {
        {"accepted: new, same and unversioned partitions",
         three_partitions,
         nullptr,
         UPD_MSG_OK,
         {1, 0, 1},
         kSetOem0,
         "UPD_MSG_PART_VERSION_SAME"},
        {"installed ROM version",
         [](auto &m) {
             three_partitions(m);
             m.rom_version = 0x01000030;
         },
         nullptr,
         UPD_MSG_ROM_VERSION_SAME,
         {1, 0, 1},
         kSetOem0,
         "UPD_MSG_ROM_VERSION_SAME"},
        {"environment dump missing: the copy command fails",
         three_partitions,
         [](auto &ph) { ph.env_dump = phonefix::kAbsent; },
         UPD_MSG_FAILED,
         {-7, -7, -7},
         "",
         ""},
        {"copy of the dump cannot be opened",
         three_partitions,
         [](auto &ph) {
             // The copy vanishes between the shell's redirection and the read.
             ph.after = [] {
                 // The script ends with success, so the copy command itself does not fail. The
                 // missing file is noticed when it is opened, which gives UPD_MSG_READ_ENV_FAILED
                 // where a failed command gives UPD_MSG_FAILED.
                 phonefix::write_text("/tmp/bin/cat", "#!/bin/sh\nrm -f /tmp/boreal_env_file\n",
                                      0755);
             };
         },
         UPD_MSG_READ_ENV_FAILED,
         {-7, -7, -7},
         "",
         "UPD_MSG_READ_ENV_FAILED"},
        {"hardware version cannot be written",
         three_partitions,
         // A mount point: what the run may neither remove nor write.
         [](auto &ph) { ph.after = [] { phonefix::busy_path("/tmp/ver_hardware"); }; },
         UPD_MSG_READ_HWVERSION_FAILED,
         {1, 0, 1},
         "",
         "UPD_MSG_READ_HWVERSION_FAILED"},
        {"another model",
         [](auto &m) {
             three_partitions(m);
             // The log line prints both numbers in hexadecimal: 26 appears as 1a, beside the
             // phone's 19, which is 25.
             m.device_id = 26;
         },
         nullptr,
         UPD_MSG_MACHINE_ID_ERR,
         {1, 0, 1},
         "",
         "hardware_version:19 prom_header->device_id:1a"},
        {"match ID not among the 16",
         [](auto &m) {
             three_partitions(m);
             // All 16 entries are set to 1 and the phone's own ID is 0, so no entry can match.
             m.match_ids.assign(16, 1);
         },
         nullptr,
         UPD_MSG_MATCH_ID_ERR,
         {1, 0, 1},
         kSetOem0,
         "match_id:0"},
        {"no mtd5 entry",
         three_partitions,
         [](auto &ph) { drop_dump(ph, "mtd5"); },
         UPD_MSG_MTD_ENV_LOSED,
         {-7, -7, -7},
         "",
         "mtd5 isnot exist!"},
        {"mtd5 bounds empty",
         three_partitions,
         [](auto &ph) { set_dump(ph, "mtd5", "409000,409000"); },
         UPD_MSG_MTD_ADDR_ERR,
         {-7, -7, -7},
         "",
         "UPD_MSG_MTD_ADDR_ERR"},
        {"mtd5 device missing",
         three_partitions,
         [](auto &ph) { ph.after = [] { ::unlink("/dev/mtd5"); }; },
         UPD_MSG_MTD_OPEN_ERR,
         {-7, -7, -7},
         "",
         "/dev/mtd5 open failed!"},
        {"partition 9",
         [](auto &m) { m.partitions.push_back(packfix::flash(9, 1, bytes("x"))); },
         nullptr,
         UPD_MSG_PARTITION_ID_ERROR,
         {-7},
         "",
         "UPD_MSG_PARTITION_ID_ERROR"},
        {"flash partition of type 4",
         [](auto &m) {
             m.partitions.push_back(packfix::flash(5, 1, bytes("x")));
             m.partitions.push_back(packfix::flash(3, 1, bytes("x")));
             // Changed after the push, on the stored copy. The partition before it is fine and has
             // its flag set to 1 already; the walk stops at this one and leaves its flag alone.
             m.partitions.back().partition_type = 4;
         },
         nullptr,
         UPD_MSG_PARTITION_TYPE_ERROR,
         {1, -7},
         "",
         "UPD_MSG_PARTITION_TYPE_ERROR"},
        {"mid-version device, other OEM",
         [](auto &m) {
             three_partitions(m);
             m.mid_version = 1;
             // The device is set to OEM 3 below, and both sides are marked as mid-version, so the
             // refusal comes from the OEM numbers that differ.
             m.oem_id = 7;
         },
         [](auto &ph) {
             set_dump(ph, "MID_VERSION", "1");
             set_dump(ph, "SW_OEM", "3");
         },
         UPD_MSG_MID_OEM_ERR,
         {1, 0, 1},
         "",
         ""},
        {"old header on a protected device",
         [](auto &m) {
             three_partitions(m);
             // The default header on the same protected device gets UPD_MSG_PROTECT_OEM_ERR in the
             // next case, so the header's age is judged before the protection.
             m.rom_header_size = 100;
         },
         [](auto &ph) { set_dump(ph, "SW_protect", "1"); },
         UPD_MSG_OLD_HEADER_ERR,
         {1, 0, 1},
         "",
         ""},
        {"protected device, unprotected pack",
         three_partitions,
         [](auto &ph) { set_dump(ph, "SW_protect", "1"); },
         UPD_MSG_PROTECT_OEM_ERR,
         {1, 0, 1},
         "",
         ""},
        {"unprotected device, protected pack without mid-version",
         [](auto &m) {
             three_partitions(m);
             m.sw_protect = 1;
         },
         nullptr,
         UPD_MSG_UNPROTECT_ERR,
         {1, 0, 1},
         "",
         ""},
        {"upgrader tool first stops the walk",
         [](auto &m) {
             // With the tool in front, the three partitions after it are not looked at and their
             // flags stay -7. In a later place it would not show that the walk stops.
             m.partitions.push_back(packfix::special(1, 0x01000032, bytes("#!/bin/sh\n")));
             three_partitions(m);
         },
         nullptr,
         UPD_MSG_UPGRADER_TOOL,
         {0, -7, -7, -7},
         "",
         ""},
        {"flash layout file after a partition",
         [](auto &m) {
             m.partitions.push_back(packfix::flash(5, 0x01000009, bytes("kernel")));
             // The layout file is taken out of the pack and not burned, so its flag is 0, yet the
             // walk goes on to its end and returns UPD_MSG_OK.
             m.partitions.push_back(packfix::special(2, 0, bytes("[mtd]\nmtd0=0,1000\n")));
         },
         nullptr,
         UPD_MSG_OK,
         {1, 0},
         kSetOem0,
         ""},
        {"no partitions", [](auto &) {}, nullptr, UPD_MSG_OK, {-7}, kSetOem0, ""},
        {"bad payload sum after an admitted partition",
         three_partitions,
         nullptr,
         UPD_MSG_PART_CHECKSUM_ERR,
         {1, -7, -7},
         "",
         "partition_checksum_cal:",
         [](Pack &p) {
             // The second partition gets the wrong sum. The first keeps its flag of 1, which shows
             // that payload sums are checked one by one during the walk and not all beforehand.
             p[packfix::partition_pos(p, 1) + PART_OFF_PARTITION_CHECKSUM] ^= 1;
             packfix::reseal(p);
         }},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(7);
        for (const auto &c : cases) {
            // The cases share one sandbox run, so this line is how a failed check is traced to its
            // case.
            std::fprintf(stderr, "case: %s\n", c.name);
            phonefix::Phone phone;
            if (c.phone) {
                c.phone(phone);
            }
            // Done for each case, because a run leaves files in /tmp and a case may have removed a
            // device or replaced a tool.
            SB_CHECK_EQ(phonefix::install(phone), 0);
            auto m = packfix::phone_manifest();
            c.manifest(m);
            Pack p = rompack::build_pack(m);
            if (c.pack) {
                c.pack(p);
            }
            env_info table[ENV_TABLE_ENTRIES];
            Rom_Header h;
            Partition_Header parts[ROM_MAX_PARTITIONS];
            std::int32_t flags[ROM_MAX_PARTITIONS];
            // A mark that differs from the 0 and 1 the validation writes, so an entry that was not
            // reached can be told from one that was refused.
            std::fill(std::begin(flags), std::end(flags), -7);
            // Both are globals that outlive a run. Left as they were, a layout file or a tool from
            // an earlier case would show in the checks of the next one.
            mtd_config = 0;
            upgrader_tool_version = 0;
            std::int32_t rc = 0;
            const std::string log = phonefix::capture_stdout(
                [&] { rc = upgrader_rompack_check(p.data(), p.size(), table, &h, parts, flags); });
            SB_CHECK_EQ(rc, c.expected);
            for (std::size_t i = 0; i < c.flags.size(); ++i) {
                SB_CHECK_EQ(flags[i], c.flags[i]);
            }
            SB_CHECK_EQ(phonefix::read_text(phonefix::kEnvtoolLog), c.envtool_log);
            if (!std::string(c.log_line).empty() && log.find(c.log_line) == std::string::npos) {
                std::fprintf(stderr, "log lacks \"%s\":\n%s", c.log_line.c_str(), log.c_str());
                return 1;
            }
            if (rc == UPD_MSG_UPGRADER_TOOL) {
                // The code alone is not enough: the payload must also be in /tmp, byte for byte,
                // and the version of its partition remembered.
                SB_CHECK_EQ(phonefix::read_text("/tmp/upgrader_tool"), std::string("#!/bin/sh\n"));
                SB_CHECK_EQ(upgrader_tool_version, 0x01000032u);
            }
            // mtd_config must follow the file: 1 when a layout file was extracted and 0 otherwise,
            // also for runs that were refused.
            SB_CHECK_EQ(mtd_config, phonefix::exists("/tmp/mtd.conf") ? 1 : 0);
        }
        return 0;
    });
}

}  // namespace

namespace {

rompack::SigningKey seeded_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return rompack::signing_key_from_seed(seed);
}

// Installs phone afresh with keys as its key file ("" for none), then runs
// the validation of pack on it; returns its result, with what it logged.
std::int32_t check_on(const phonefix::Phone &phone, const std::string &keys, const Pack &pack,
                      env_info *table, std::int32_t *flags, std::string &log) {
    if (phonefix::install(phone) != 0) {
        // A number no case expects, so a failed set-up makes the caller's comparison fail instead
        // of passing for a verdict.
        return 1000;  // no phone: no result of the validation's
    }
    ::unlink(SIGNATURE_KEY_FILE);
    // The old key file was removed just above because install does not clear it; a case without
    // keys would otherwise run with those of the case before.
    if (!keys.empty()) {
        ::mkdir("/basic/etc", 0755);
        phonefix::write_text(SIGNATURE_KEY_FILE, keys);
    }
    // The headers are dropped on return. The table belongs to the caller, who may need it for
    // rompack_security_version_record.
    Rom_Header h;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    std::int32_t rc = 0;
    log = phonefix::capture_stdout(
        [&] { rc = upgrader_rompack_check(pack.data(), pack.size(), table, &h, parts, flags); });
    return rc;
}

// The key file's check comes after the sums and before the device: a refused
// pack has had nothing read from the phone's environment and nothing extracted.
TEST(UpgraderRompackCheck, APhoneWithKeysTakesOnlyPacksSignedByOne) {
    const rompack::SigningKey a = seeded_key(1);
    const rompack::SigningKey b = seeded_key(2);
    auto m = packfix::phone_manifest();
    // The tool comes first so that an accepted pack leaves a visible trace: the code
    // UPD_MSG_UPGRADER_TOOL and an extracted file.
    m.partitions.push_back(packfix::special(1, 0x01000032, bytes("#!/bin/sh\n")));
    three_partitions(m);
    const Pack plain = rompack::build_pack(m);
    const std::string line_a = rompack::public_key_line(a.public_key, "a");
    const std::string line_b = rompack::public_key_line(b.public_key, "b");
    struct Case {
        const char *name;
        std::string keys;  // the key file's text; "" for no file
        Pack pack;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"no key file, unsigned", "", plain, UPD_MSG_UPGRADER_TOOL},
        {"no key file, signed", "", rompack::sign_pack(plain, a), UPD_MSG_UPGRADER_TOOL},
        {"key a, signed by a", line_a, rompack::sign_pack(plain, a), UPD_MSG_UPGRADER_TOOL},
        {"keys b and a, signed by a", line_b + line_a, rompack::sign_pack(plain, a),
         UPD_MSG_UPGRADER_TOOL},
        {"key a, unsigned", line_a, plain, UPD_MSG_SIGNATURE_ERR},
        {"key a, signed by b", line_a, rompack::sign_pack(plain, b), UPD_MSG_SIGNATURE_ERR},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(7);
        for (const auto &c : cases) {
            std::fprintf(stderr, "case: %s\n", c.name);
            env_info table[ENV_TABLE_ENTRIES];
            std::int32_t flags[ROM_MAX_PARTITIONS];
            std::fill(std::begin(flags), std::end(flags), -7);
            std::string log;
            const std::int32_t rc = check_on({}, c.keys, c.pack, table, flags, log);
            SB_CHECK_EQ(rc, c.expected);
            const bool taken = rc == UPD_MSG_UPGRADER_TOOL;
            SB_CHECK_EQ(phonefix::exists("/tmp/upgrader_tool"), taken);
            // The copy of the environment dump is made when the device is first read, so its
            // absence shows that a refused pack did not get that far.
            SB_CHECK_EQ(phonefix::exists("/tmp/boreal_env_file"), taken);
            // 0 is the tool's flag after the walk; -7 means that the walk did not begin.
            SB_CHECK_EQ(flags[0], taken ? 0 : -7);
            SB_CHECK_EQ(log.find("UPD_MSG_SIGNATURE_ERR") != std::string::npos, !taken);
        }
        ::unlink(SIGNATURE_KEY_FILE);
        return 0;
    });
}

// Regression: an older signed pack installed over a newer one. A phone that
// holds keys refuses a validly signed pack whose security version is lower
// than the one its boot environment keeps (a version-1 record counts as 0),
// before anything is extracted; without keys the version is not judged.
TEST(UpgraderRompackCheck, APhoneWithKeysRefusesALowerSecurityVersion) {
    const rompack::SigningKey a = seeded_key(1);
    auto m = packfix::phone_manifest();
    m.partitions.push_back(packfix::special(1, 0x01000032, bytes("#!/bin/sh\n")));
    three_partitions(m);
    const Pack plain = rompack::build_pack(m);
    const std::string line_a = rompack::public_key_line(a.public_key, "a");
    struct Case {
        const char *name;
        std::string keys;       // the key file's text; "" for no file
        // Added to the dump as text and not as a number, so the table can hold values that do not
        // parse or do not fit 32 bits.
        const char *installed;  // the SecurityVersion line's value; nullptr for none
        Pack pack;
        std::int32_t expected;
        // -1 when the version was not judged or the pack was refused; otherwise the pack's own
        // version, with 0 for a version-1 record.
        std::int64_t judged;     // pack_security_version afterwards
        std::string print = {};  // what the environment tool's print of mtd3 does ("": nothing)
    };
    // The partition's own reading: a valid copy that keeps 5 (the dump, made
    // at boot from a copy that was invalid then, has none), and no valid copy.
    const std::string keeps_5 =
        "case \"$1\" in print) echo SW_OEM=0; echo SecurityVersion=5; exit 0;; esac\n";
    // The tool fails when asked to print. With keys that means the kept version is unknown, which
    // is refused and not taken as 0; without keys it does not matter.
    const std::string no_copy = "case \"$1\" in print) echo bad CRC >&2; exit 1;; esac\n";
    // The version kept by the phone is the higher of the dump's and the partition's. With 3 in the
    // dump and 5 in the partition a pack of 5 is equal and passes; with 5 in the partition alone a
    // pack of 4 is refused. 4294967296 counts as 4294967295, so 4 is far below it.
    const Case cases[] = {
        {"no key file: not judged", "", "3", rompack::sign_pack(plain, a, 2), UPD_MSG_UPGRADER_TOOL,
         -1},
        {"lower", line_a, "3", rompack::sign_pack(plain, a, 2), UPD_MSG_SECURITY_VERSION_ERR, -1},
        {"equal", line_a, "3", rompack::sign_pack(plain, a, 3), UPD_MSG_UPGRADER_TOOL, 3},
        {"higher", line_a, "3", rompack::sign_pack(plain, a, 4), UPD_MSG_UPGRADER_TOOL, 4},
        {"a version-1 record over 1", line_a, "1", rompack::sign_pack(plain, a),
         UPD_MSG_SECURITY_VERSION_ERR, -1},
        {"a version-1 record, none kept", line_a, nullptr, rompack::sign_pack(plain, a),
         UPD_MSG_UPGRADER_TOOL, 0},
        {"a kept value that is no number counts as 0", line_a, "3x", rompack::sign_pack(plain, a),
         UPD_MSG_UPGRADER_TOOL, 0},
        // Regression: a decimal value above 2^32-1 counted as 0.
        {"a kept value above 2^32-1 keeps the ceiling", line_a, "4294967296",
         rompack::sign_pack(plain, a, 4), UPD_MSG_SECURITY_VERSION_ERR, -1},
        {"the ceiling itself", line_a, "4294967295", rompack::sign_pack(plain, a, 4),
         UPD_MSG_SECURITY_VERSION_ERR, -1},
        // Regression: a block found invalid at boot handed on no floor.
        {"the partition keeps a higher one than the dump", line_a, nullptr,
         rompack::sign_pack(plain, a, 4), UPD_MSG_SECURITY_VERSION_ERR, -1, keeps_5},
        {"the partition's equal one", line_a, "3", rompack::sign_pack(plain, a, 5),
         UPD_MSG_UPGRADER_TOOL, 5, keeps_5},
        {"no valid copy in the partition", line_a, nullptr, rompack::sign_pack(plain, a, 4),
         UPD_MSG_SECURITY_FLOOR_LOST, -1, no_copy},
        {"no valid copy, no keys: not judged", "", nullptr, rompack::sign_pack(plain, a, 4),
         UPD_MSG_UPGRADER_TOOL, -1, no_copy},
    };
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(7);
        for (const auto &c : cases) {
            std::fprintf(stderr, "case: %s\n", c.name);
            phonefix::Phone phone;
            if (c.installed != nullptr) {
                phone.env_dump += std::string("SecurityVersion ") + c.installed + "\n";
            }
            if (!c.print.empty()) {
                phone.after = [&c] {
                    phonefix::write_text(
                        "/app/bin/envtool",
                        "#!/bin/sh\necho \"$*\" >> /tmp/envtool.log\n" + c.print + "exit 0\n",
                        0755);
                };
            }
            env_info table[ENV_TABLE_ENTRIES];
            std::int32_t flags[ROM_MAX_PARTITIONS];
            std::string log;
            const std::int32_t rc = check_on(phone, c.keys, c.pack, table, flags, log);
            SB_CHECK_EQ(rc, c.expected);
            // Compared after refusals too, so a value left from the case before would be noticed.
            SB_CHECK_EQ(pack_security_version, c.judged);
            SB_CHECK_EQ(phonefix::exists("/tmp/upgrader_tool"), rc == UPD_MSG_UPGRADER_TOOL);
            SB_CHECK_EQ(log.find("UPD_MSG_SECURITY_VERSION_ERR") != std::string::npos,
                        rc == UPD_MSG_SECURITY_VERSION_ERR);
            SB_CHECK_EQ(log.find("UPD_MSG_SECURITY_FLOOR_LOST") != std::string::npos,
                        rc == UPD_MSG_SECURITY_FLOOR_LOST);
            // Before the first change a higher version is kept, and only a higher one.
            ::unlink("/tmp/envtool.log");
            // Uses the table that the check has just filled. 0 is also the answer when there is
            // nothing to keep, as after a refusal.
            SB_CHECK_EQ(rompack_security_version_record(table), 0);
            // The space after the 4 keeps a longer number such as 40 from matching.
            const bool kept =
                phonefix::read_text("/tmp/envtool.log").find("set SecurityVersion 4 ") !=
                std::string::npos;
            // In this table 4 is judged just where the phone kept 3, so it stands for a raised
            // version. The equal cases judge 3 and 5 and write nothing. A new case that judges 4
            // over a kept 4 would need another test here.
            SB_CHECK_EQ(kept, c.judged == 4);
        }
        ::unlink(SIGNATURE_KEY_FILE);
        return 0;
    });
}

// Regression: a security version that could not be kept (a full /tmp, a
// failed write) was logged and the install went on without its floor. The
// keeping says so, and the run ends before anything is burned.
TEST(UpgraderRompackCheck, AFloorThatCannotBeKeptSaysSo) {
    const rompack::SigningKey a = seeded_key(1);
    auto m = packfix::phone_manifest();
    three_partitions(m);
    // No tool partition this time, so the walk reaches its end with UPD_MSG_OK. Version 4 over the
    // kept 3 makes a raise that has to be written.
    const Pack pack = rompack::sign_pack(rompack::build_pack(m), a, 4);
    EXPECT_SANDBOX_OK([&] {
        rl_log_reset_level(7);
        phonefix::Phone phone;
        phone.env_dump += "SecurityVersion 3\n";
        phone.after = [] {
            // Only setting SecurityVersion fails. Other calls succeed, SW_OEM among them, so the
            // validation passes and the failure appears in the keeping alone.
            phonefix::write_text("/app/bin/envtool",
                                 "#!/bin/sh\ncase \"$1 $2\" in 'set SecurityVersion') exit 1;; "
                                 "esac\nexit 0\n",
                                 0755);
        };
        env_info table[ENV_TABLE_ENTRIES];
        std::int32_t flags[ROM_MAX_PARTITIONS];
        std::string log;
        SB_CHECK_EQ(
            check_on(phone, rompack::public_key_line(a.public_key, "a"), pack, table, flags, log),
            UPD_MSG_OK);
        // The validation has judged the version but not stored it; storing is the separate call
        // below, made before the first change to the phone.
        SB_CHECK_EQ(pack_security_version, 4);
        int kept = 0;
        log = phonefix::capture_stdout([&] { kept = rompack_security_version_record(table); });
        // The caller has to be able to stop on this, so the failure is a return value as well as a
        // log line.
        SB_CHECK_EQ(kept, -1);
        SB_CHECK(log.find("security version 4 not kept in the boot environment; nothing is "
                          "burned") != std::string::npos);
        ::unlink(SIGNATURE_KEY_FILE);
        return 0;
    });
}

}  // namespace
