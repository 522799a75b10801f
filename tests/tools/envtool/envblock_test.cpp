// Boot environment block: layout, CRC, editing and the two text forms.
#include "envblock.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

using envtool::Entry;
using envtool::Environment;
using envtool::ParseError;

// Serializes with the default size of 4096 bytes unless told otherwise. A failure is recorded but
// does not stop the caller, which then gets an empty block.
std::vector<std::uint8_t> block_of(const Environment &env, std::size_t size = 4096) {
    std::vector<std::uint8_t> block;
    EXPECT_TRUE(envtool::serialize(env, size, block));
    return block;
}

// Three entries in a fixed order that the tests index by position. The values hold a comma, blanks
// and '=', which the text forms and the parser must leave alone.
Environment sample() {
    Environment env;
    env.set("SW_OEM", "0");
    env.set("mtd3", "0x90040000,0x90041000");
    env.set("bootargs", "console=ttyS0 root=/dev/mtdblock2");
    return env;
}

}  // namespace

TEST(EnvBlock, LayoutIsCrcThenEntriesThenZeros) {
    Environment env;
    env.set("a", "1");
    env.set("bc", "");
    std::vector<std::uint8_t> block = block_of(env, 64);
    ASSERT_EQ(block.size(), 64u);
    // The array has 9 bytes: "a=1" and "bc=" with a NUL each make 8, and the literal's own NUL is
    // the end mark. The zeros are therefore checked from offset 4 + 9 = 13.
    const char expected[] = "a=1\0bc=\0";  // plus the end mark, then zeros
    EXPECT_EQ(std::memcmp(block.data() + 4, expected, sizeof expected), 0);
    for (std::size_t i = 4 + sizeof expected; i < block.size(); ++i) {
        ASSERT_EQ(block[i], 0) << "offset " << i;
    }
    // The CRC covers all 60 bytes behind it, padding included, not just the entries.
    const uLong crc = crc32(0L, block.data() + 4, 60);
    // The CRC is stored low byte first. The top byte is widened before the shift, because a value
    // of 0x80 or more moved up by 24 does not fit a signed int.
    EXPECT_EQ(block[0] | block[1] << 8 | block[2] << 16 | static_cast<uLong>(block[3]) << 24, crc);
}

TEST(EnvBlock, RoundTripKeepsOrderAndValues) {
    Environment env = sample();
    envtool::ParseResult r = envtool::parse(block_of(env));
    ASSERT_EQ(r.error, ParseError::none);
    // The count is asserted first, since the loop indexes both lists.
    ASSERT_EQ(r.env.entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r.env.entries[i].name, env.entries[i].name);
        EXPECT_EQ(r.env.entries[i].value, env.entries[i].value);
    }
    // A value may hold '='; only the first one splits.
    Environment eq;
    eq.set("x", "a=b=c");
    r = envtool::parse(block_of(eq));
    ASSERT_EQ(r.error, ParseError::none);
    EXPECT_EQ(*r.env.find("x"), "a=b=c");
}

TEST(EnvBlock, SetReplacesInPlaceAndDeleteRemovesEveryCopy) {
    Environment env = sample();
    // Setting a known name changes the value where it stands: the count stays 3 and SW_OEM stays
    // first.
    env.set("SW_OEM", "7");
    ASSERT_EQ(env.entries.size(), 3u);
    EXPECT_EQ(env.entries[0].name, "SW_OEM");
    EXPECT_EQ(env.entries[0].value, "7");

    env.entries.push_back({"SW_OEM", "9"});  // as a block written by someone else may hold
    // The copy makes four entries; set leaves one SW_OEM with the new value, so three remain.
    env.set("SW_OEM", "5");
    EXPECT_EQ(env.entries.size(), 3u);
    EXPECT_EQ(*env.find("SW_OEM"), "5");

    env.entries.push_back({"SW_OEM", "9"});
    // Again two copies among four entries, and erase takes both, leaving two. It returns whether
    // it removed anything, so the second call gives false.
    EXPECT_TRUE(env.erase("SW_OEM"));
    EXPECT_EQ(env.find("SW_OEM"), nullptr);
    EXPECT_EQ(env.entries.size(), 2u);
    EXPECT_FALSE(env.erase("SW_OEM"));
}

TEST(EnvBlock, BadBlocksAreErrorsNeverAnEmptyEnvironment) {
    const std::vector<std::uint8_t> good = block_of(sample());

    struct Case {
        const char *name;
        std::vector<std::uint8_t> block;
        ParseError error;
    };
    std::vector<Case> cases;
    {
        std::vector<std::uint8_t> b = good;
        // Offset 20 is the '9' of mtd3's first address, which becomes '8'. The entry is still well
        // formed, so nothing but the CRC can tell.
        b[20] ^= 0x01;  // one flipped bit in an entry
        cases.push_back({"flipped data bit", b, ParseError::bad_crc});
    }
    {
        std::vector<std::uint8_t> b = good;
        b[4000] = 1;  // the padding is covered too
        cases.push_back({"flipped padding", b, ParseError::bad_crc});
    }
    {
        std::vector<std::uint8_t> b = good;
        b[0] ^= 0x80;
        cases.push_back({"flipped CRC", b, ParseError::bad_crc});
    }
    cases.push_back({"erased flash", std::vector<std::uint8_t>(4096, 0xff), ParseError::bad_crc});
    // A stored CRC of 0 does not match 4092 zero bytes, so a blank block is not taken for an
    // environment without entries.
    cases.push_back({"all zero", std::vector<std::uint8_t>(4096, 0), ParseError::bad_crc});
    // Four bytes are the CRC alone, with no room for an end mark, so the size is reported and not
    // the CRC.
    cases.push_back({"four bytes", std::vector<std::uint8_t>(4, 0), ParseError::too_small});
    {
        // CRC right, but an entry without '='.
        std::vector<std::uint8_t> b(64, 0);
        // The zeros already in the block end the entry and the list. The CRC has to be computed
        // after this copy, or the parser would stop at bad_crc and not reach the entry.
        std::memcpy(b.data() + 4, "novalue", 7);
        const uLong crc = crc32(0L, b.data() + 4, 60);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<std::uint8_t>(crc >> (8 * i));
        }
        cases.push_back({"entry without =", b, ParseError::malformed});
    }
    {
        // CRC right, entries run to the end of the block with no end mark.
        std::vector<std::uint8_t> b(12, 'x');
        b[4] = 'a';
        b[5] = '=';
        // The 12-byte block is the CRC and then "a=xxxxxx", 8 bytes without a NUL.
        const uLong crc = crc32(0L, b.data() + 4, 8);
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<std::uint8_t>(crc >> (8 * i));
        }
        cases.push_back({"no end mark", b, ParseError::malformed});
    }
    for (const Case &c : cases) {
        envtool::ParseResult r = envtool::parse(c.block);
        EXPECT_EQ(r.error, c.error) << c.name;
        // No entries may come back with an error, so a caller cannot go on with half an
        // environment. The description has to name the file it was given.
        EXPECT_TRUE(r.env.entries.empty()) << c.name;
        EXPECT_NE(envtool::describe(r, "/tmp/mtd_env").find("/tmp/mtd_env"), std::string::npos)
            << c.name;
    }
}

TEST(EnvBlock, EntriesThatDoNotFitAreRefused) {
    Environment env;
    // The value has 4088 bytes, and 4 (CRC) + 2 + 4088 + 1 + 1 is exactly 4096. With 4089 below,
    // the sum is 4097.
    env.set("n", std::string(4096 - 4 - 3 - 1, 'v'));  // "n=" + value + NUL + end mark
    std::vector<std::uint8_t> block;
    EXPECT_TRUE(envtool::serialize(env, 4096, block));
    env.set("n", std::string(4096 - 4 - 3, 'v'));  // one byte too many
    EXPECT_FALSE(envtool::serialize(env, 4096, block));
    // block still held the result of the call that succeeded; a refusal clears it, so old bytes
    // cannot be written by mistake.
    EXPECT_TRUE(block.empty());
}

TEST(EnvBlock, PrintAndDumpForms) {
    Environment env = sample();
    EXPECT_EQ(envtool::print_text(env),
              "SW_OEM=0\nmtd3=0x90040000,0x90041000\nbootargs=console=ttyS0 root=/dev/mtdblock2\n");
    // The dump is what the upgrader reads as /tmp/env.conf: name, one blank, value.
    EXPECT_EQ(envtool::dump_text(env),
              "SW_OEM 0\nmtd3 0x90040000,0x90041000\nbootargs console=ttyS0 root=/dev/mtdblock2\n");
    EXPECT_EQ(envtool::dump_text(Environment{}), "");
}

TEST(EnvBlock, NamesAndValuesThatWouldBreakTheDumpAreRefused) {
    EXPECT_TRUE(envtool::check_name("SW_protect").empty());
    // check_name returns a complaint, empty if the name is fine. A blank would end the name early
    // in the dump, '=' would split the entry too soon, and a line break would start another line.
    for (const char *bad : {"", "a=b", "a b", "a\tb", "a\nmtd3"}) {
        EXPECT_FALSE(envtool::check_name(bad).empty()) << bad;
    }
    EXPECT_TRUE(envtool::check_value("").empty());
    // Blanks and '=' are fine in a value, because the name ends at the first separator.
    EXPECT_TRUE(envtool::check_value("a b=c").empty());
    // Dumped as it is, this value would add a second line that reads as an mtd3 entry with its own
    // range.
    EXPECT_FALSE(envtool::check_value("1\nmtd3 0x90000000,0x90800000").empty());
    EXPECT_FALSE(envtool::check_value("1\r").empty());
}

// Regression: a block written by another tool with "bootdelay=1\nmtd6 ..."
// came out of the dump as a line of its own, which the phone read as a
// bounds entry.
TEST(EnvBlock, EntriesThatCannotBeOneDumpLineAreFound) {
    struct Case {
        const char *name;
        Entry bad;          // added after sample()'s entries; empty name: none
        const char *shown;  // how escaped() shows its value
    };
    const Case cases[] = {
        {"a value with a line feed",
         {"bootdelay", "1\nmtd6 0x90000000,0x90800000"},
         "1\\nmtd6 0x90000000,0x90800000"},
        {"a value with a carriage return", {"bootdelay", "1\r"}, "1\\r"},
        {"a name with a blank", {"a b", "1"}, "1"},
        {"a name with a line feed", {"a\nmtd6", "1"}, "1"},
        {"nothing to refuse", {"", ""}, ""},
    };
    for (const Case &c : cases) {
        Environment env = sample();
        if (!c.bad.name.empty()) {
            env.entries.push_back(c.bad);  // as a block from elsewhere may hold it
        }
        const Entry *found = envtool::undumpable(env);
        if (c.bad.name.empty()) {
            EXPECT_EQ(found, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.name;
        EXPECT_EQ(found->name, c.bad.name) << c.name;
        EXPECT_EQ(envtool::escaped(found->value), c.shown) << c.name;
    }
    EXPECT_EQ(envtool::escaped(std::string("a\tb\x01\x7f", 5)), "a\\tb\\x01\\x7f");
}

// set -s once took NUL bytes: "SecurityVersion\0=0" became a second entry
// ahead of the real one, and entries without '=' made every later command
// refuse the block. Every name and value set takes passes these checks.
TEST(EnvBlock, NamesArePrintableAsciiAndValuesHoldNoControlBytes) {
    struct Case {
        const char *name;
        std::string text;
        bool is_name;
        const char *reason;  // part of the refusal; nullptr: taken
    };
    const Case cases[] = {
        {"a name", "SW_protect", true, nullptr},
        {"a name with punctuation", "mtd3.bounds-1", true, nullptr},
        {"a NUL in a name", std::string("SecurityVersion\0x", 17), true, "NUL"},
        {"a control byte in a name", "a\x01", true, "control bytes"},
        {"DEL in a name", "a\x7f", true, "control bytes"},
        {"a byte-order mark before a name", "\xEF\xBB\xBFSW_OEM", true, "byte-order mark"},
        {"a byte above 0x7e in a name", "caf\xC3\xA9", true, "printable ASCII"},
        {"'=' in a name", "a=b", true, "'='"},
        {"a value with blanks and '='", "console=ttyS0 root=/dev/mtdblock2", false, nullptr},
        {"a tab in a value", "a\tb", false, nullptr},
        {"UTF-8 in a value", "caf\xC3\xA9", false, nullptr},
        {"a NUL in a value", std::string("3\0SecurityVersion=0", 19), false, "NUL"},
        {"an escape in a value", "\x1b[2J", false, "control bytes"},
        {"a byte-order mark in a value",
         "\xEF\xBB\xBF"
         "1",
         false, "byte-order mark"},
        {"a line feed in a value", "1\nmtd3 0,0", false, "line breaks"},
    };
    for (const Case &c : cases) {
        const std::string_view why =
            c.is_name ? envtool::check_name(c.text) : envtool::check_value(c.text);
        if (c.reason == nullptr) {
            EXPECT_TRUE(why.empty()) << c.name << ": " << why;
        } else {
            EXPECT_NE(why.find(c.reason), std::string_view::npos) << c.name << ": " << why;
        }
    }
}

// The boot loader's redundant copy: the CRC covers the data from byte 5 on,
// not the flag, so that the old copy is retired by clearing one byte.
TEST(EnvBlock, ARedundantCopyHasItsFlagOutsideTheCrc) {
    Environment env;
    env.set("a", "1");
    std::vector<std::uint8_t> copy;
    ASSERT_TRUE(envtool::serialize(env, 64, copy, envtool::Format::redundant, 1));
    EXPECT_EQ(copy[4], 1);
    EXPECT_EQ(std::memcmp(copy.data() + 5, "a=1\0\0", 5), 0);
    const uLong crc = crc32(0L, copy.data() + 5, 59);
    EXPECT_EQ(copy[0] | copy[1] << 8 | copy[2] << 16 | static_cast<uLong>(copy[3]) << 24, crc);
    copy[4] = 0;  // retired: still a valid copy
    envtool::ParseResult r = envtool::parse(copy, envtool::Format::redundant);
    ASSERT_EQ(r.error, ParseError::none);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(*r.env.find("a"), "1");
    // Neither format reads as the other.
    EXPECT_EQ(envtool::parse(copy).error, ParseError::bad_crc);
    EXPECT_EQ(envtool::parse(block_of(env, 64), envtool::Format::redundant).error,
              ParseError::bad_crc);
}

TEST(EnvBlock, TheCurrentCopyFollowsTheBootLoadersRule) {
    struct Case {
        bool valid0;
        int flag0;
        bool valid1;
        int flag1;
        int current;
    };
    const Case cases[] = {
        {true, 1, true, 0, 0},    {true, 0, true, 1, 1},       {true, 0xFF, true, 0, 1},
        {true, 0, true, 0xFF, 0}, {true, 2, true, 3, 1},       {true, 7, true, 3, 0},
        {true, 1, true, 1, 0},    {true, 0, false, 1, 0},      {false, 1, true, 0, 1},
        {false, 1, false, 0, -1}, {true, 0xFF, true, 0xFE, 0}, {true, 0xFE, true, 0xFF, 1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(envtool::current_copy(c.valid0, static_cast<std::uint8_t>(c.flag0), c.valid1,
                                        static_cast<std::uint8_t>(c.flag1)),
                  c.current)
            << c.valid0 << "/" << c.flag0 << " " << c.valid1 << "/" << c.flag1;
    }
}
