// Failure texts and the reboot-key test of the key wait.
#include "driver/failscreen.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "support/le.h"

namespace {

TEST(FailedInfoText, EachCodeHasItsText) {
    struct Case {
        int code;
        std::string text;
    };
    // Four codes, -190, -188, -187 and -1, share the text "Upgrade Failed!"; the other five each
    // have their own.
    const Case cases[] = {
        {-199, "Load Rom Failed!"}, {-198, "Get shm Failed!"},    {-193, "Rom check Failed!"},
        {-192, "Killapps Failed!"}, {-191, "Burn Flash Failed!"}, {-190, "Upgrade Failed!"},
        {-188, "Upgrade Failed!"},  {-187, "Upgrade Failed!"},    {-1, "Upgrade Failed!"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(failed_info_text(c.code), c.text) << c.code;
    }
}

// Builds a 16-byte input record: two filler words at 0 and 4, then type at 8, code at 10 and value
// at 12. The filler is nonzero, so reading the wrong offset would not find zeros.
std::array<std::uint8_t, 16> event(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    std::array<std::uint8_t, 16> e{};
    le::put32(e, 0, 1234);
    le::put32(e, 4, 5678);
    le::put16(e, 8, type);
    le::put16(e, 10, code);
    le::put32(e, 12, static_cast<std::uint32_t>(value));
    return e;
}

TEST(RebootKey, OnlyThePressOfKey35Reboots) {
    EXPECT_TRUE(is_reboot_key_event(event(1, 35, 1)));
    EXPECT_FALSE(is_reboot_key_event(event(1, 35, 0))) << "release";
    EXPECT_FALSE(is_reboot_key_event(event(1, 35, 2))) << "auto-repeat";
    EXPECT_FALSE(is_reboot_key_event(event(1, 34, 1))) << "another key";
    // 35 + 256 is 291, or 0x123, whose low byte is 0x23, which is 35 again. A comparison of one
    // byte would take it for the reboot key.
    EXPECT_FALSE(is_reboot_key_event(event(1, 35 + 256, 1))) << "code is 16-bit, not 8-bit";
}

TEST(RebootKey, TheEventTypeIsNotLookedAt) {
    EXPECT_TRUE(is_reboot_key_event(event(0, 35, 1)));
    EXPECT_TRUE(is_reboot_key_event(event(4, 35, 1)));
}

TEST(RebootKey, AShortRecordIsNoEvent) {
    const auto e = event(1, 35, 1);
    // Cuts only the last byte of the value; the bytes before it still look like a press.
    EXPECT_FALSE(is_reboot_key_event(std::span<const std::uint8_t>(e.data(), 15)));
}

}  // namespace
