// Tests of rompack plan: a described phone (a folder laid out like its root)
// judged by the upgrader's own validation, and the command's exit codes. The
// scenarios of tests/system are compared with the testbed by plan_agreement.py.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "builder.h"
#include "driver/install_steps.h"
#include "driver/results.h"
#include "manifest.h"
#include "packinfo.h"
#include "plan.h"
#include "rompack/packcopy.h"
#include "rompack/upd_msg.h"
#include "signer.h"
#include "support/rl_log.h"

namespace fs = std::filesystem;

namespace {

// Builds a small phone folder and two payload files for each test. pack() turns header lines into
// a pack of those payloads, and plan() judges it against a newly loaded phone.
class RompackPlan : public ::testing::Test {
  protected:
    void SetUp() override {
        rl_log_reset_level(-1);
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The folder carries the test's name, so different tests can run at the same time. It is
        // cleared first, in case an earlier run ended before TearDown.
        dir_ = fs::current_path() / "plan_test_work" / info->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "phone" / "tmp");
        fs::create_directories(dir_ / "phone" / "app");
        // Both flash ranges are 0x1c0000 bytes long, far more than the 6 and 11 bytes of the
        // payloads, so size plays no part in the packs built here.
        put("phone/tmp/env.conf",
            "SW_OEM 0\nSW_protect 0\nMID_VERSION 0\nmtd1 0x90040000,0x90200000\n"
            "mtd6 0x90600000,0x907c0000\n");
        // The application has the same version here as in pack(), while no version is given for
        // the kernel. That is why an ordinary install writes the kernel and skips the application.
        put("phone/app/version.conf", "[Version]\nRomVersion=1.0.0.0\nMtd6Version=2.0.0.1\n");
        put("kernel.img", "kernel");
        put("app.img", "application");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }
    void put(const std::string &name, const std::string &text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // A pack with a kernel and an application partition and the given header lines.
    std::vector<std::uint8_t> pack(const std::string &header) {
        // The header lines must stand before the first [[partition]], since in TOML a key after it
        // belongs to that table. Payload names are looked up in dir_, and "test.toml" is only a
        // name here, as the text comes from memory.
        return rompack::build_pack(rompack::parse_manifest(
            header + "\n[[partition]]\npartition_id = 1\npartition_version = \"2.0.0.1\"\n"
                     "file = \"kernel.img\"\n[[partition]]\npartition_id = 6\n"
                     "partition_version = \"2.0.0.1\"\nfile = \"app.img\"\n",
            dir_, "test.toml"));
    }
    rompack::Plan plan(const std::string &header, std::int32_t state = 0, bool protect = false) {
        // The phone is loaded anew on each call, so a changed state or SW_protect does not reach
        // the next case.
        auto phone = rompack::load_phone(dir_ / "phone");
        phone.state = state;
        if (protect) {
            // "SW_protect 0" is 12 characters long and is exchanged for a text of the same length.
            // If SetUp stopped writing that line, find would give npos and replace would throw.
            phone.env_dump.replace(phone.env_dump.find("SW_protect 0"), 12, "SW_protect 1");
        }
        return rompack::plan_pack(pack(header), phone);
    }
    fs::path dir_;
};

TEST_F(RompackPlan, TellsVerdictPartitionsAndEnvironmentChanges) {
    const std::string fits = "device_id = 25\nmatch_ids = [0]\nrom_version = \"2.0.0.1\"\n";
    // One header and phone state with the whole plan expected from it. outcomes and env are
    // compared as ordered lists, so a changed order fails as well.
    struct Case {
        const char *name;
        std::string header;
        std::int32_t state;
        bool protect;  // the phone's SW_protect is 1
        bool accepted;
        std::int32_t code;
        std::string screen;
        std::vector<std::string> outcomes;  // kernel, application
        std::vector<std::pair<std::string, std::string>> env;
    };
    // The accepted cases expect this one change, even where both partitions are skipped; the
    // refused ones expect none.
    const std::vector<std::pair<std::string, std::string>> oem = {{"SW_OEM", "0"}};
    const Case cases[] = {
        {"fits: the application is at its installed version",
         fits,
         0,
         false,
         true,
         0,
         "",
         {"write", "skip"},
         oem},
        {"forced: written whatever is installed",
         fits + "process_type = 1\n",
         0,
         false,
         true,
         0,
         "",
         {"write", "write"},
         oem},
        {"another model",
         "device_id = 26\nmatch_ids = [0]\n",
         0,
         false,
         false,
         -95,
         "Rom check Failed!:-95",
         {"not written", "skip"},
         {}},
        {"a plain header on a protected phone",
         "device_id = 25\nmatch_ids = [0]\nrom_header_size = 100\n",
         0,
         true,
         false,
         -77,
         "Rom check Failed!:-77",
         {"not written", "skip"},
         {}},
        {"installed version, auto-provisioning",
         "device_id = 25\nmatch_ids = [0]\nrom_version = \"1.0.0.0\"\n",
         1,
         false,
         true,
         0,
         "",
         {"skip", "skip"},
         oem},
        {"refused in an auto-provisioning run: the countdown",
         "device_id = 26\nmatch_ids = [0]\n",
         1,
         false,
         false,
         -95,
         "auto-provisioning countdown (60 s), failure -95",
         {"not written", "skip"},
         {}},
    };
    for (const auto &c : cases) {
        // Adds the case's name to each failure below, as the checks share the same lines.
        SCOPED_TRACE(c.name);
        const auto p = plan(c.header, c.state, c.protect);
        EXPECT_EQ(p.accepted, c.accepted) << rompack::to_text(p);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.screen, c.screen);
        std::vector<std::string> outcomes;
        for (const auto &o : p.partitions) {
            outcomes.push_back(o.outcome);
        }
        EXPECT_EQ(outcomes, c.outcomes) << rompack::to_text(p);
        EXPECT_EQ(p.env_changes, c.env);
    }
}

// The described phone's key file is the one the signature check reads.
TEST_F(RompackPlan, APhoneThatHoldsKeysTakesOnlyPacksSignedByOneOfThem) {
    const std::string header = "device_id = 25\nmatch_ids = [0]\n";
    const std::array<std::uint8_t, 32> seed{1, 2, 3};
    const rompack::SigningKey key = rompack::signing_key_from_seed(seed);
    const auto unsigned_pack = pack(header);
    const auto signed_pack = rompack::sign_pack(unsigned_pack, key);
    auto phone = rompack::load_phone(dir_ / "phone");
    EXPECT_TRUE(rompack::plan_pack(unsigned_pack, phone).accepted) << "no key file: any pack";
    phone.files["/basic/etc/upgrader_keys"] = rompack::public_key_line(key.public_key, "test");
    const auto refused = rompack::plan_pack(unsigned_pack, phone);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.name, "UPD_MSG_SIGNATURE_ERR");
    EXPECT_EQ(refused.screen, "Rom check Failed!:-74");
    const auto accepted = rompack::plan_pack(signed_pack, phone);
    EXPECT_TRUE(accepted.accepted) << rompack::to_text(refused);
    // The signature partition is named for what it is.
    ASSERT_FALSE(accepted.partitions.empty());
    EXPECT_EQ(accepted.partitions.back().detail,
              "the signature: read by the signature check, never installed");

    // Regression: -74 gave no reason. Its clash says which one, as verify does.
    const rompack::SigningKey other =
        rompack::signing_key_from_seed(std::array<std::uint8_t, 32>{9});
    // One byte of the application changed, the sums fixed again (built from
    // the extracted manifest): only the signature notices.
    (void)rompack::extract_payloads(signed_pack, dir_ / "ax");
    put("ax/mtd6.bin", "applicatioN");
    std::ifstream manifest(dir_ / "ax" / "pack.toml");
    const auto altered = rompack::build_pack(rompack::parse_manifest(
        {std::istreambuf_iterator<char>(manifest), std::istreambuf_iterator<char>()}, dir_ / "ax",
        "pack.toml"));
    const struct {
        const char *name;
        std::vector<std::uint8_t> pack;
        const char *why;
    } signature_cases[] = {
        {"unsigned", unsigned_pack, "unsigned: "},
        {"another key", rompack::sign_pack(unsigned_pack, other), "unknown key: "},
        {"altered", altered, "bad signature: "},
    };
    for (const auto &c : signature_cases) {
        const auto p = rompack::plan_pack(c.pack, phone);
        EXPECT_EQ(p.code, UPD_MSG_SIGNATURE_ERR) << c.name;
        EXPECT_TRUE(p.clash.starts_with(c.why)) << c.name << ": " << p.clash;
        EXPECT_NE(rompack::to_text(p).find(std::string("clash: ") + c.why), std::string::npos)
            << c.name;
    }

    // The security version: judged against the phone's kept one, and kept
    // after the install when it is higher.
    phone.env_dump += "SecurityVersion 3\n";
    const auto older = rompack::plan_pack(rompack::sign_pack(unsigned_pack, key, 2), phone);
    EXPECT_FALSE(older.accepted);
    EXPECT_EQ(older.name, "UPD_MSG_SECURITY_VERSION_ERR");
    EXPECT_EQ(older.screen, "Rom check Failed!:-73");
    // Regression: -73 had no clash line.
    EXPECT_EQ(older.clash,
              "the pack's security version 2 against the highest the phone installed, 3 "
              "(SecurityVersion in its boot environment)");
    EXPECT_NE(
        rompack::to_text(older).find("security version: 2 (the phone's highest installed: 3)"),
        std::string::npos)
        << rompack::to_text(older);
    const auto newer = rompack::plan_pack(rompack::sign_pack(unsigned_pack, key, 4), phone);
    EXPECT_TRUE(newer.accepted) << rompack::to_text(newer);
    ASSERT_FALSE(newer.env_changes.empty());
    EXPECT_EQ(newer.env_changes.back(),
              std::make_pair(std::string("SecurityVersion"), std::string("4")));
    EXPECT_EQ(rompack::to_json(newer)["security_version"]["pack"], 4);
}

// The layout step cuts mtd1 below its kernel: refused before anything is erased.
TEST_F(RompackPlan, APayloadThatNoLongerFitsAfterTheLayoutMovedIsRefused) {
    // This phone is described by a JSON file; load_phone takes that as well as a folder.
    put("kr.json", R"({"kernel_repair": true})");
    const auto p = rompack::plan_pack(
        rompack::read_file(fs::path(UPG_SOURCE_DIR) / "tests/system/packs/layout_shrink.rom"),
        rompack::load_phone(dir_ / "kr.json"));
    EXPECT_FALSE(p.accepted) << rompack::to_text(p);
    EXPECT_EQ(p.code, -84);
    // The planned moves are listed although the pack is refused. The list is asserted first
    // because front() needs an element.
    ASSERT_FALSE(p.moves.empty());
    EXPECT_EQ(p.moves.front().mtd, 1);
    EXPECT_EQ(p.moves.front().to_end, 0x90050000u);
}

// The plan takes the driver's own steps (install_steps()) in their order, and
// ends where the phone's run ends.
TEST_F(RompackPlan, NamesTheDriversStepsInTheTablesOrder) {
    std::vector<std::string> names;
    for (const install_step step : install_steps()) {
        names.emplace_back(install_step_name(step));
    }
    const auto installed = plan("device_id = 25\nmatch_ids = [0]\nrom_version = \"2.0.0.1\"\n");
    ASSERT_TRUE(installed.accepted) << rompack::to_text(installed);
    EXPECT_EQ(installed.steps, names);
    EXPECT_EQ(rompack::to_json(installed)["steps"], names);
    EXPECT_NE(rompack::to_text(installed).find("steps: validation, fail-safe slot, hand-off, "
                                               "rollback floor, layout, fit, notice,"),
              std::string::npos)
        << rompack::to_text(installed);
    const auto refused = plan("device_id = 30\nmatch_ids = [0]\n");
    EXPECT_EQ(refused.steps, std::vector<std::string>{"validation"});
}

// Regression guard for a second list of steps: the plan follows the table it
// is given, so that the driver's order, the one table, decides the plan. The
// layout cuts mtd1 below its kernel: with the fit after the layout the pack
// is refused (-84); a table that asks the fit first lets it through.
TEST_F(RompackPlan, AReorderedStepTableReordersThePlan) {
    put("kr.json", R"({"kernel_repair": true})");
    const auto pack =
        rompack::read_file(fs::path(UPG_SOURCE_DIR) / "tests/system/packs/layout_shrink.rom");
    const auto phone = rompack::load_phone(dir_ / "kr.json");
    const auto in_order = rompack::plan_pack(pack, phone);
    EXPECT_EQ(in_order.code, -84) << rompack::to_text(in_order);
    ASSERT_GE(in_order.steps.size(), 2u);
    EXPECT_EQ(in_order.steps.back(), "fit");
    EXPECT_EQ(in_order.steps[in_order.steps.size() - 2], "layout");

    std::vector<install_step> swapped(install_steps().begin(), install_steps().end());
    const auto layout = std::find(swapped.begin(), swapped.end(), install_step::layout);
    const auto fit = std::find(swapped.begin(), swapped.end(), install_step::fit);
    ASSERT_TRUE(layout != swapped.end() && fit != swapped.end());
    std::iter_swap(layout, fit);
    const auto reordered = rompack::plan_pack(pack, phone, swapped);
    EXPECT_TRUE(reordered.accepted) << rompack::to_text(reordered);
    const auto at = [&](const char *name) {
        return std::find(reordered.steps.begin(), reordered.steps.end(), name) -
               reordered.steps.begin();
    };
    EXPECT_LT(at("fit"), at("layout"));
    EXPECT_EQ(reordered.steps.back(), "reboot");
}

// A layout that moves a block into a partition the pack does not write, or
// leaves a block in RAM over the move, has a cut window: plan names it and
// says whether the pack accepts it (else the phone refuses with -186 before
// anything is written), and warns of each partition that moves unwritten.
// build warns of both. Regression: plan and build said nothing of the window.
TEST_F(RompackPlan, ALayoutSaysItsCutWindowAndThePartitionsThatMoveUnwritten) {
    const fs::path packs = fs::path(UPG_SOURCE_DIR) / "tests/system/packs";
    put("kr.json", R"({"kernel_repair": true})");
    const auto phone = rompack::load_phone(dir_ / "kr.json");
    // layout_move345 with mtd5 written by the pack: no window, no warning.
    fs::copy_file(packs / "mtd_kernel_only.conf", dir_ / "mtd.conf");
    put("mtd5.img", "basic");
    const auto writes5 = rompack::build_pack(rompack::parse_manifest(
        "device_id = 25\nmatch_ids = [0]\nrom_version = \"2.0.0.1\"\n[[partition]]\n"
        "partition_id = 255\npartition_type = 2\nfile = \"mtd.conf\"\n[[partition]]\n"
        "partition_id = 5\nfile = \"mtd5.img\"\n",
        dir_, "test.toml"));
    struct Case {
        const char *name;
        std::vector<std::uint8_t> pack;
        std::int32_t code;  // 0: accepted
        std::size_t windows;
        const char *window;  // part of the first window, "" for none
        bool warns_mtd5;
    };
    const std::string mtd5_window =
        "the configuration block of mtd4 is written over 32768 bytes at 0x7000 of mtd5, which "
        "the pack does not write";
    const Case cases[] = {
        {"not accepted", rompack::read_file(packs / "layout_move345.rom"),
         UPGRADER_LAYOUT_WINDOW_REFUSED, 1, mtd5_window.c_str(), true},
        {"accepted", rompack::read_file(packs / "layout_move345_accept.rom"), 0, 1,
         mtd5_window.c_str(), true},
        {"swap, accepted", rompack::read_file(packs / "layout_swap.rom"), 0, 2,
         "the boot environment block of mtd3 is written over 4096 bytes at 0x7000 of mtd5", true},
        {"mtd5 written", writes5, 0, 0, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const rompack::Plan p = rompack::plan_pack(c.pack, phone);
        const std::string text = rompack::to_text(p);
        EXPECT_EQ(p.code, c.code) << text;
        EXPECT_EQ(p.accepted, c.code == 0) << text;
        ASSERT_EQ(p.layout_windows.size(), c.windows) << text;
        if (c.windows > 0) {
            EXPECT_NE(p.layout_windows[0].find(c.window), std::string::npos) << text;
            EXPECT_NE(text.find(c.code == 0 ? "layout window (accepted by the pack): "
                                            : "layout window: "),
                      std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find("layout window: none"), std::string::npos) << text;
        }
        if (c.code != 0) {
            EXPECT_TRUE(p.moves.empty()) << text;
            EXPECT_EQ(p.screen, "Upgrade Failed!:-186");
            EXPECT_NE(p.clash.find("accept_layout_window = true"), std::string::npos) << p.clash;
        }
        const bool warns = std::any_of(
            p.layout_warnings.begin(), p.layout_warnings.end(),
            [](const std::string &w) { return w.starts_with("the layout moves mtd5 "); });
        EXPECT_EQ(warns, c.warns_mtd5) << text;
        EXPECT_TRUE(std::none_of(p.layout_warnings.begin(), p.layout_warnings.end(),
                                 [](const std::string &w) {
                                     return w.find("moves mtd3") != std::string::npos ||
                                            w.find("moves mtd4") != std::string::npos;
                                 }))
            << text;
    }
    // build says the same, against the default phone with a kernel that moves.
    const auto warnings = rompack::layout_build_warnings(
        rompack::read_file(packs / "layout_move345.rom"), rompack::default_phone());
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("moves mtd5 (0x90509000,0x90600000 -> 0x90520000,0x90600000), "
                               "which the pack does not write: its bytes do not follow it"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[1].find("a phone refuses it with -186"), std::string::npos) << warnings[1];
}

// A block partition larger than its block (mtd4 of 64 KiB): the phone's copy
// is not the block and nothing moves (-188). Regression: plan predicted that
// mtd3..mtd5 move.
TEST_F(RompackPlan, ABlockPartitionOfAnotherSizeThanItsBlockMovesNothing) {
    put("big4.json", R"({"kernel_repair": true, "partitions": {"mtd4": ["0x90501000", )"
                     R"("0x90511000"], "mtd5": ["0x90511000", "0x90600000"]}})");
    const auto p = rompack::plan_pack(
        rompack::read_file(fs::path(UPG_SOURCE_DIR) / "tests/system/packs/layout_kernel_only.rom"),
        rompack::load_phone(dir_ / "big4.json"));
    EXPECT_EQ(p.verdict, "layout failed") << rompack::to_text(p);
    EXPECT_EQ(p.code, UPGRADER_MTD_CONFIG_FAILED);
    EXPECT_TRUE(p.moves.empty());
    EXPECT_EQ(p.layout_problem,
              "mtd4 is 65536 bytes, its configuration block 32768: the block's copy is refused "
              "and nothing moves");
}

// mtd3 in the plan as on the phone: an 8 KiB mtd3 (a redundant boot
// environment's two copies) moves whole; another size than 4096 or 8192
// moves nothing. Regression: plan (as the phone) refused the 8 KiB mtd3.
TEST_F(RompackPlan, AnEightKibBootEnvironmentMovesAndOtherSizesMoveNothing) {
    struct Case {
        const char *device;
        const char *verdict;
        std::vector<int> moves;
        const char *problem;
    };
    const std::vector<Case> cases = {
        {R"({"kernel_repair": true, "env_redundant": true})", "install", {3, 4, 5}, ""},
        {R"({"kernel_repair": true, "partitions": {"mtd3": ["0x90500000", "0x90503000"], )"
         R"("mtd4": ["0x90503000", "0x9050b000"], "mtd5": ["0x9050b000", "0x90600000"]}})",
         "layout failed",
         {},
         "mtd3 is 12288 bytes, its boot environment block 4096 (an mtd3 of 8192 is kept whole: "
         "two copies): the block's copy is refused and nothing moves"},
    };
    for (const Case &c : cases) {
        put("phone.json", c.device);
        const auto p =
            rompack::plan_pack(rompack::read_file(fs::path(UPG_SOURCE_DIR) /
                                                  "tests/system/packs/layout_kernel_only.rom"),
                               rompack::load_phone(dir_ / "phone.json"));
        const std::string text = rompack::to_text(p);
        EXPECT_EQ(p.verdict, c.verdict) << text;
        std::vector<int> moved;
        for (const auto &m : p.moves) {
            moved.push_back(m.mtd);
        }
        EXPECT_EQ(moved, c.moves) << text;
        EXPECT_EQ(p.layout_problem, c.problem) << text;
    }
}

// The plan names codes and screens from the upgrader's own tables: a code or
// a state word added there shows up here without a second edit.
TEST(RompackPlanNames, EveryCodeAndStateWordOfTheUpgradersTables) {
    for (const update_msg_info &m : update_msg_table()) {
        EXPECT_EQ(rompack::code_name(m.code), m.name);
    }
    for (const upgrader_result_info &r : upgrader_result_table()) {
        if (r.code != UPD_MSG_OK) {  // 0 is named as the validation's result
            EXPECT_EQ(rompack::code_name(r.code), r.name);
        }
    }
    EXPECT_EQ(rompack::code_name(-150), "-150");
    for (const upgrader_state_info &s : upgrader_state_table()) {
        const std::string screen =
            rompack::failure_screen(s.state, UPGRADER_ROM_CHECK_FAILED, UPD_MSG_PROTECT_OEM_ERR);
        switch (s.shows) {
            case UPGRADER_SHOWS_FAILURE_SCREEN:
                EXPECT_EQ(screen, "Rom check Failed!:-76") << s.name;
                break;
            case UPGRADER_SHOWS_COUNTDOWN:
                EXPECT_EQ(screen, "auto-provisioning countdown (60 s), failure -76") << s.name;
                break;
            case UPGRADER_SHOWS_NOTHING:
                EXPECT_EQ(screen, "") << s.name;
                break;
        }
    }
    EXPECT_EQ(rompack::failure_screen(7, UPGRADER_ROM_CHECK_FAILED, -76), "");
}

// Regression: a refusal named only its code, not the values that clashed.
TEST_F(RompackPlan, ARefusalSaysWhatClashed) {
    EXPECT_EQ(plan("device_id = 30\nmatch_ids = [0]\n").clash,
              "the pack's model 30 (device_id) against the phone's 25 (hardware version "
              "25.0.0.0.0.0.0.0)");
    EXPECT_EQ(plan("device_id = 25\nmatch_ids = [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3]\n")
                  .clash,
              "the pack's match IDs 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 3 against the phone's 0 "
              "(hardware version 25.0.0.0.0.0.0.0)");
    // mtd1 of 256 KiB and a kernel of 300,000 bytes.
    put("phone/tmp/env.conf",
        "SW_OEM 0\nSW_protect 0\nMID_VERSION 0\nmtd1 0x90040000,0x90080000\n");
    put("kernel.img", std::string(300000, 'k'));
    const rompack::Plan p = plan("device_id = 25\nmatch_ids = [0]\n");
    EXPECT_EQ(p.code, UPD_MSG_MTD_ADDR_ERR);
    EXPECT_EQ(p.clash, "the payload's 300000 bytes against mtd1's 262144 (0x90040000,0x90080000)");
    ASSERT_FALSE(p.partitions.empty());
    EXPECT_EQ(p.partitions[0].detail, "UPD_MSG_MTD_ADDR_ERR: " + p.clash);
}

// Regression: an empty pack was planned as -1, where the testbed's upgrader
// finds no segment (-198) or cannot read the file (-195, exit status 61).
TEST_F(RompackPlan, AnEmptyPackEndsAsOnTheTestbed) {
    auto phone = rompack::load_phone("default");
    const rompack::Plan shm = rompack::plan_pack({}, phone);
    EXPECT_FALSE(shm.accepted);
    EXPECT_EQ(shm.code, UPGRADER_NO_SHM);
    EXPECT_EQ(shm.screen, "Get shm Failed!:-198");
    phone.mode = "file";
    const rompack::Plan file = rompack::plan_pack({}, phone);
    EXPECT_EQ(file.code, UPGRADER_MMAP_FAILED);
    EXPECT_EQ(file.code & 0xFF, 61);
    EXPECT_EQ(file.screen, "");
    EXPECT_TRUE(rompack::to_json(file)["validation"].is_null());
    // A run without a segment (shm_keys []) ends so whatever the pack.
    phone.mode = "shm";
    phone.segment = false;
    EXPECT_EQ(rompack::plan_pack(pack("device_id = 25\nmatch_ids = [0]\n"), phone).code,
              UPGRADER_NO_SHM);
}

// Regression: a pack larger than any the phone takes was planned through the
// validation (-84 for its payloads), where the upgrader refuses it unread.
TEST_F(RompackPlan, APackLargerThanThePhoneTakesEndsUnread) {
    struct Case {
        const char *mode;
        std::size_t bytes;
        std::int32_t code;  // 0: it reaches the validation
        const char *clash;
    };
    const Case cases[] = {
        {"file", ROM_PACK_MAX_BYTES + 1, UPGRADER_MMAP_FAILED,
         "more than the 8389452 of the largest pack the flash can take: the upgrader does not "
         "read it"},
        {"file", ROM_PACK_MAX_BYTES, 0, ""},
        {"shm", 8388601, UPGRADER_NO_SHM, "more than the 8388600 an upgrade segment carries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bytes));
        auto phone = rompack::load_phone("default");
        phone.mode = c.mode;
        const std::vector<std::uint8_t> bytes(c.bytes);
        const rompack::Plan p = rompack::plan_pack(bytes, phone);
        EXPECT_FALSE(p.accepted);
        if (c.code == 0) {
            EXPECT_TRUE(p.validated);
            continue;
        }
        EXPECT_FALSE(p.validated);
        EXPECT_EQ(p.code, c.code);
        EXPECT_NE(p.clash.find(c.clash), std::string::npos) << p.clash;
    }
}

// With the phone's burn setting on, the plan counts the blocks of each range
// that differ from what the burn leaves (the payload, then 0xFF) in the
// described flash; a partition without an image is blank. Off: whole ranges.
TEST_F(RompackPlan, CountsTheBlocksEachPartitionWouldWrite) {
    std::string kernel_flash = "kernel";
    kernel_flash.resize(448 * 4096, '\xff');
    put("mtd1.bin", kernel_flash);
    kernel_flash[100 * 4096] = 0;  // one erased block of the range is not
    put("mtd1_one.bin", kernel_flash);
    struct Case {
        const char *name;
        const char *device;
        bool differential;
        std::vector<std::uint32_t> blocks;  // kernel (448 in its range), application (448)
    };
    const Case cases[] = {
        {"setting off: whole ranges", R"({"flash": {"mtd1": "mtd1.bin"}})", false, {448, 448}},
        {"kernel as installed, application blank",
         R"({"differential_burn": true, "flash": {"mtd1": "mtd1.bin"}})",
         true,
         {0, 1}},
        {"one block of the kernel's range not erased",
         R"({"differential_burn": true, "flash": {"mtd1": "mtd1_one.bin"}})",
         true,
         {1, 1}},
        {"no image: both blank", R"({"differential_burn": true})", true, {1, 1}},
    };
    for (const Case &c : cases) {
        put("phone.json", c.device);
        const auto p = rompack::plan_pack(pack("device_id = 25\nmatch_ids = [0]\n"),
                                          rompack::load_phone(dir_ / "phone.json"));
        ASSERT_TRUE(p.accepted) << c.name << "\n" << rompack::to_text(p);
        EXPECT_EQ(p.differential, c.differential) << c.name;
        std::vector<std::uint32_t> blocks;
        for (const auto &o : p.partitions) {
            EXPECT_EQ(o.range_blocks, 448u) << c.name;
            blocks.push_back(o.burn_blocks);
        }
        EXPECT_EQ(blocks, c.blocks) << c.name << "\n" << rompack::to_text(p);
        EXPECT_EQ(rompack::to_json(p)["partitions"][0]["burn_blocks"], c.blocks[0]) << c.name;
    }
}

TEST_F(RompackPlan, CommandExitCodesAndJson) {
    const auto good = dir_ / "good.rom";
    const auto bad = dir_ / "bad.rom";
    rompack::write_bytes(good.string(), pack("device_id = 25\nmatch_ids = [0]\n"));
    rompack::write_bytes(bad.string(), pack("device_id = 26\nmatch_ids = [0]\n"));
    auto run = [](const std::string &args, std::string *out) {
        std::FILE *p = ::popen((std::string(ROMPACK_BIN) + " " + args + " 2>&1").c_str(), "r");
        out->clear();
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
            out->append(buf, n);
        }
        const int status = ::pclose(p);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const std::string phone = " --device " + (dir_ / "phone").string();
    std::string out;
    EXPECT_EQ(run("plan " + good.string() + phone, &out), 0) << out;
    EXPECT_NE(out.find("accepted: install"), std::string::npos) << out;
    EXPECT_EQ(run("plan " + bad.string() + phone + " --json", &out), 1) << out;
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["name"], "UPD_MSG_MACHINE_ID_ERR");
    EXPECT_EQ(j["screen"], "Rom check Failed!:-95");
    EXPECT_NE(j["clash"].get<std::string>().find("model 26"), std::string::npos) << out;
    // The device as for testbed exec: "default", or a JSON object inline.
    EXPECT_EQ(run("plan " + good.string() + " --device default", &out), 0) << out;
    EXPECT_EQ(run("plan " + good.string() +
                      " --device '{\"partitions\": {\"mtd1\": [\"0x90040000\", \"0x90040004\"]}}'",
                  &out),
              1)
        << out;
    EXPECT_NE(out.find("against mtd1's 4 "), std::string::npos) << out;
    EXPECT_EQ(run("plan " + good.string() + " --device '{\"partitions\": '", &out), 2) << out;
    EXPECT_NE(out.find("inline JSON"), std::string::npos) << out;
    // build --strict --device checks the model too. Regression: a pack for
    // model 26 passed against a model-25 phone.
    put("m.toml", "device_id = 26\n[[partition]]\npartition_id = 1\nfile = \"app.img\"\n");
    EXPECT_EQ(run("build " + (dir_ / "m.toml").string() + " --strict -o " +
                      (dir_ / "m.rom").string() + phone,
                  &out),
              1)
        << out;
    EXPECT_NE(out.find("the pack's model 26 (device_id) against the phone's 25"), std::string::npos)
        << out;
    // A phone folder without its environment dump, and no --device at all.
    fs::remove(dir_ / "phone" / "tmp" / "env.conf");
    EXPECT_EQ(run("plan " + good.string() + phone, &out), 2) << out;
    EXPECT_NE(out.find("tmp/env.conf"), std::string::npos) << out;
    EXPECT_EQ(run("plan " + good.string(), &out), 2) << out;
}

}  // namespace
