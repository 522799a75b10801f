// rompack plan on a fail-safe phone: which slot a pack goes to, the switch it
// makes, and the packs the upgrader refuses there. The scenarios of
// tests/system compare the same plans with the testbed (plan_agreement.py).
#include "plan_failsafe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "builder.h"
#include "manifest.h"
#include "plan.h"
#include "rompack/upd_msg.h"
#include "signer.h"
#include "support/rl_log.h"

namespace fs = std::filesystem;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct Case {
    const char *name;
    std::string device;          // the device section, inline
    std::vector<int> ids;        // the pack's flash partitions, in order
    std::int32_t code;           // the refusal's code, 0: accepted
    char target;                 // the slot the pack goes to (0: none; or no fail-safe)
    std::vector<int> mtds = {};  // the partitions the burn writes, in the pack's order
    Env switched = {};           // the switch's changes of the boot environment
    std::vector<std::string> copied = {};
};

std::vector<std::uint8_t> pack_of(const fs::path &dir, const std::vector<int> &ids) {
    std::string manifest = "device_id = 25\nmatch_ids = [0]\nrom_version = \"2.0.0.1\"\n";
    for (int id : ids) {
        manifest += "[[partition]]\npartition_id = " + std::to_string(id) +
                    "\npartition_version = \"2.0.0.1\"\nfile = \"part.img\"\n";
    }
    std::ofstream(dir / "part.img", std::ios::binary) << "payload";
    return rompack::build_pack(rompack::parse_manifest(manifest, dir, "test.toml"));
}

}  // namespace

TEST(PlanFailsafe, SaysWhichSlotThePackGoesToOrWhyItIsRefused) {
    rl_log_reset_level(-1);
    const fs::path dir = fs::current_path() / "plan_failsafe_test_work";
    fs::create_directories(dir);
    const Env to_b = {{"BOOT_SLOT", "b"}, {"BOOT_PENDING", "1"}, {"BOOT_SERIAL", "1"}};
    const Case cases[] = {
        {"slot a runs", R"({"failsafe": true})", {1, 2}, 0, 'b', {7, 6}, to_b},
        {"slot b runs",
         R"({"failsafe": true, "env": {"BOOT_SLOT": "b", "BOOT_SERIAL": "9"}})",
         {1, 2},
         0,
         'a',
         {1, 2},
         {{"BOOT_SLOT", "a"}, {"BOOT_PENDING", "1"}, {"BOOT_SERIAL", "10"}}},
        {"the root alone", R"({"failsafe": true})", {2}, 0, 'b', {6}, to_b, {"mtd7 from mtd1"}},
        {"basic alone: no switch", R"({"failsafe": true})", {5}, 0, 0, {5}},
        {"a slot b partition", R"({"failsafe": true})", {1, 6}, UPD_MSG_FAILSAFE_REFUSED, 0},
        {"the boot environment", R"({"failsafe": true})", {3}, UPD_MSG_FAILSAFE_REFUSED, 0},
        {"BOOT_SLOT c",
         R"({"failsafe": true, "env": {"BOOT_SLOT": "c"}})",
         {1, 2},
         UPD_MSG_FAILSAFE_SLOTS_ERR,
         0},
        {"fail-safe off", R"({})", {1, 2}, 0, 0, {1, 2}},
    };
    for (const Case &c : cases) {
        const rompack::Plan plan =
            rompack::plan_pack(pack_of(dir, c.ids), rompack::load_phone(c.device));
        EXPECT_EQ(plan.accepted, c.code == 0) << c.name;
        EXPECT_EQ(plan.code, c.code) << c.name;
        Env switched;
        for (const auto &e : plan.env_changes) {
            if (e.first.starts_with("BOOT_")) {
                switched.push_back(e);
            }
        }
        EXPECT_EQ(switched, c.switched) << c.name;
        if (c.code != 0) {
            EXPECT_FALSE(plan.clash.empty()) << c.name;
            continue;
        }
        const bool failsafe = c.device.find("failsafe") != std::string::npos;
        ASSERT_EQ(plan.failsafe.has_value(), failsafe) << c.name;
        if (failsafe) {
            EXPECT_EQ(plan.failsafe->target, c.target) << c.name;
            EXPECT_EQ(plan.failsafe->copied, c.copied) << c.name;
        }
        std::vector<int> mtds;
        for (const auto &o : plan.partitions) {
            mtds.push_back(o.mtd >= 0 ? o.mtd : static_cast<int>(o.header.partition_id));
        }
        EXPECT_EQ(mtds, c.mtds) << c.name;
        const nlohmann::json j = rompack::to_json(plan);
        EXPECT_EQ(j["failsafe"].is_null(), !failsafe) << c.name;
        if (c.target != 0) {
            EXPECT_NE(rompack::to_text(plan).find(std::string("the pack goes to slot ") + c.target),
                      std::string::npos)
                << c.name;
        }
    }
    fs::remove_all(dir);
}

// Regression: the switch was listed among the boot environment changes before
// the kept security version. The phone keeps the security version before the
// layout and switches the slot after the burn: the changes are listed in that
// order.
TEST(PlanFailsafe, TheSwitchComesAfterTheKeptSecurityVersion) {
    rl_log_reset_level(-1);
    const fs::path dir = fs::current_path() / "plan_failsafe_order_work";
    fs::create_directories(dir);
    const rompack::SigningKey key =
        rompack::signing_key_from_seed(std::array<std::uint8_t, 32>{4, 5, 6});
    auto phone = rompack::load_phone(R"({"failsafe": true})");
    phone.files["/basic/etc/upgrader_keys"] = rompack::public_key_line(key.public_key, "test");
    phone.env_dump += "SecurityVersion 3\n";
    const rompack::Plan plan =
        rompack::plan_pack(rompack::sign_pack(pack_of(dir, {1, 2}), key, 4), phone);
    ASSERT_TRUE(plan.accepted) << rompack::to_text(plan);
    const Env expected = {
        {"SecurityVersion", "4"}, {"BOOT_SLOT", "b"}, {"BOOT_PENDING", "1"}, {"BOOT_SERIAL", "1"}};
    Env kept;  // the validation's own writes (SW_OEM) left out
    std::copy_if(plan.env_changes.begin(), plan.env_changes.end(), std::back_inserter(kept),
                 [](const auto &e) { return e.first != "SW_OEM"; });
    EXPECT_EQ(kept, expected) << rompack::to_text(plan);
    fs::remove_all(dir);
}
