// The configuration file in both forms, and the format read off a block.
#include "envlayout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using envtool::Format;
using envtool::Layout;

// The layout a case should yield. An empty copies list means no device was named.
struct Want {
    Format format;
    // Bytes of one copy, not of both together: a redundant pair filling 8192 bytes has size 4096.
    // 0 means the configuration gave no size.
    std::size_t size;
    std::vector<std::pair<std::string, std::uint64_t>> copies;  // device, offset
};

// The count of copies is asserted before the loop because the loop indexes got.copies by the
// wanted count. A failed assertion returns from this helper only, so the caller still goes on to
// its next case, and name tells which case failed.
void expect_layout(const Layout &got, const Want &want, const std::string &name) {
    EXPECT_EQ(got.format, want.format) << name;
    EXPECT_EQ(got.size, want.size) << name;
    ASSERT_EQ(got.copies.size(), want.copies.size()) << name;
    for (std::size_t k = 0; k < want.copies.size(); ++k) {
        EXPECT_EQ(got.copies[k].device, want.copies[k].first) << name << " copy " << k;
        EXPECT_EQ(got.copies[k].offset, want.copies[k].second) << name << " copy " << k;
    }
}

// Builds one valid block holding a=1. EXPECT_TRUE is used because gtest's ASSERT macros need a
// function that returns void. The flag matters to the redundant pairs below, where one copy gets 1
// and the other 0.
std::vector<std::uint8_t> block(Format format, std::size_t size, std::uint8_t flag = 1) {
    envtool::Environment env;
    env.set("a", "1");
    std::vector<std::uint8_t> b;
    EXPECT_TRUE(envtool::serialize(env, size, b, format, flag));
    return b;
}

// Erased flash reads as 0xFF bytes, so this stands for a partition or copy that holds no block.
std::vector<std::uint8_t> erased(std::size_t size) {
    return std::vector<std::uint8_t>(size, 0xFF);
}

// Takes a by value and appends to it, so the caller's block is unchanged. The length of a becomes
// the offset of b: after a 4096-byte block, the second copy starts at 4096.
std::vector<std::uint8_t> join(std::vector<std::uint8_t> a, const std::vector<std::uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// A real fw_env.config was refused ("expected DEVICE [SIZE]"), and envtool's
// own "/dev/mtd3 0x1000" reads in the boot loader's tools as an offset.
TEST(EnvLayout, ConfigurationInTheBootLoadersFormAndInEnvtoolsOwn) {
    struct Case {
        const char *name;
        const char *text;
        Want want;
    };
    // The number of fields picks the form, and with it how a number is read. With one or two
    // fields the second is a size, and 4096 is decimal. With three or more the second is an offset
    // in C notation (010 is 8) and the third a size in hexadecimal, so 1000 is 4096. The zzz on
    // the third device line shows that parsing ends before that line's fields are checked.
    const Case cases[] = {
        {"the phone's redundant pair",
         "# MTD device  offset  env size  sector size\n"
         "/dev/mtd3 0x0000 0x1000 0x1000\n"
         "/dev/mtd3 0x1000 0x1000 0x1000\n",
         {Format::redundant, 4096, {{"/dev/mtd3", 0}, {"/dev/mtd3", 4096}}}},
        {"one line: single", "/dev/mtd3 0 0x1000\n", {Format::single, 4096, {{"/dev/mtd3", 0}}}},
        {"sizes are hexadecimal without 0x, as the boot loader reads them",
         "/dev/mtd3 4096 1000 1000 1\n",
         {Format::single, 4096, {{"/dev/mtd3", 4096}}}},
        {"an octal offset, a comment after the fields, blanks and tabs",
         "\n   \t\n  /dev/mtd3\t010  0x20  # the rest is a comment\n",
         {Format::single, 32, {{"/dev/mtd3", 8}}}},
        {"two devices",
         "/dev/mtd3 0x0 0x1000 0x1000\n/dev/mtd4 0x0 0x1000 0x1000\n",
         {Format::redundant, 4096, {{"/dev/mtd3", 0}, {"/dev/mtd4", 0}}}},
        {"a third device line is left out, as the boot loader's tools do",
         "/dev/mtd3 0 0x1000\n/dev/mtd3 0x1000 0x1000\n/dev/mtd9 0 zzz\n",
         {Format::redundant, 4096, {{"/dev/mtd3", 0}, {"/dev/mtd3", 4096}}}},
        {"envtool's form, whole device", "/dev/mtd3\n", {Format::single, 0, {{"/dev/mtd3", 0}}}},
        {"envtool's form, decimal size",
         "/dev/mtd3 4096\n",
         {Format::single, 4096, {{"/dev/mtd3", 0}}}},
        {"envtool's form, the second copy follows the first",
         "/dev/mtd3 0x1000\n/dev/mtd3 0x1000\n",
         {Format::redundant, 4096, {{"/dev/mtd3", 0}, {"/dev/mtd3", 4096}}}},
        {"envtool's form, a copy on each device",
         "/dev/mtd3 0x1000\n/dev/mtd4 0x1000\n",
         {Format::redundant, 4096, {{"/dev/mtd3", 0}, {"/dev/mtd4", 0}}}},
        {"comments alone: no device", "# nothing here\n", {Format::single, 0, {}}},
    };
    for (const Case &c : cases) {
        envtool::Config config;
        std::string err;
        // Asserted, since a refused text leaves no layout worth comparing; err then gives the
        // parser's reason.
        ASSERT_TRUE(envtool::parse_config(c.text, "/etc/fw_env.config", config, err))
            << c.name << ": " << err;
        expect_layout(config.layout, c.want, c.name);
    }
}

TEST(EnvLayout, ABadConfigurationNamesItsFileAndLine) {
    struct Case {
        const char *text;
        // A part of the expected message. Where it starts with /c:2, the number counts comment
        // lines too, as the case with a lone # on its first line shows.
        const char *message;
    };
    // In the overlap case copy 0 covers bytes 0 to 4095 and copy 1 would start at 0x800, which is
    // 2048. In the last case the copies at 0 and 0x10 do not overlap, so the size check itself is
    // reached: a redundant block carries a flag byte and needs at least 6 bytes.
    const Case cases[] = {
        {"/dev/mtd3 0 0x1000 0x1000 1 0 extra\n", "/c:1: expected \"DEVICE OFFSET ENVSIZE"},
        {"#\n/dev/mtd3 0x0 zz\n", "/c:2: ENVSIZE 'zz'"},
        {"/dev/mtd3 -1 0x1000\n", "/c:1: OFFSET '-1'"},
        {"/dev/mtd3 0x1000x\n", "/c:1: SIZE '0x1000x'"},
        {"/dev/mtd3 0 0x1000\n/dev/mtd3 0x1000\n", "/c:2: both lines must have the same form"},
        {"/dev/mtd3 0 0x1000\n/dev/mtd3 0x1000 0x800\n", "/c:2: both copies must have the same"},
        {"/dev/mtd3 0 0x1000\n/dev/mtd3 0x800 0x1000\n", "the two copies overlap"},
        {"/dev/mtd3\n/dev/mtd3\n", "needs the size of a copy"},
        {"/dev/mtd3 0 5\n/dev/mtd3 0x10 5\n", "the size 5 is not from 6"},
    };
    for (const Case &c : cases) {
        envtool::Config config;
        std::string err;
        EXPECT_FALSE(envtool::parse_config(c.text, "/c", config, err)) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.text << ": " << err;
    }
}

// With no configuration (the phone's /etc is unmounted in the middle of an
// install) the format is read off the block: a redundant block stays
// redundant.
TEST(EnvLayout, WithoutAConfigurationTheFormatIsReadOffTheBlock) {
    struct Case {
        const char *name;
        std::vector<std::uint8_t> input;
        Want want;
    };
    // Both larger partitions come to 65536 bytes: 4096 + 60 * 1024, and 2 * 4096 + 56 * 1024. For
    // the lone redundant copy the layout names offset 4096 although the input ends there, so an
    // offset from detect may lie past the bytes it was given. With no valid block the size is the
    // smaller of the input and 4096.
    const Case cases[] = {
        {"a single block", block(Format::single, 4096), {Format::single, 4096, {{"d", 0}}}},
        {"two valid copies",
         join(block(Format::redundant, 4096, 1), block(Format::redundant, 4096, 0)),
         {Format::redundant, 4096, {{"d", 0}, {"d", 4096}}}},
        {"copy 0 erased, copy 1 valid",
         join(erased(4096), block(Format::redundant, 4096)),
         {Format::redundant, 4096, {{"d", 0}, {"d", 4096}}}},
        {"a single block at the start of a larger partition",
         join(block(Format::single, 4096), erased(60 * 1024)),
         {Format::single, 4096, {{"d", 0}}}},
        {"a redundant pair at the start of a larger partition",
         join(join(block(Format::redundant, 4096), block(Format::redundant, 4096, 0)),
              erased(56 * 1024)),
         {Format::redundant, 4096, {{"d", 0}, {"d", 4096}}}},
        {"a lone redundant copy (mkenvimage -r): its partner would follow it",
         block(Format::redundant, 4096),
         {Format::redundant, 4096, {{"d", 0}, {"d", 4096}}}},
        {"erased: single, at most 4096 bytes", erased(8192), {Format::single, 4096, {{"d", 0}}}},
        {"a small erased file: single, all of it", erased(512), {Format::single, 512, {{"d", 0}}}},
    };
    for (const Case &c : cases) {
        expect_layout(envtool::detect(c.input, "d"), c.want, c.name);
    }
}

// The configuration says one format and the block holds the other: found,
// so that it is refused rather than replaced unasked.
TEST(EnvLayout, TheOtherFormatIsFoundWhereTheConfiguredOneIsNot) {
    Layout single;
    single.format = Format::single;
    single.size = 4096;
    single.copies = {{"d", 0}};
    // Starts as a copy of single, so both layouts share the size and copy 0 and differ only in the
    // format and the second copy.
    Layout redundant = single;
    redundant.format = Format::redundant;
    redundant.copies.push_back({"d", 4096});

    const envtool::Images pair{
        {"d", join(block(Format::redundant, 4096), block(Format::redundant, 4096, 0))}};
    // A current of -1 means no copy is valid in the configured format, which is the situation
    // other_format is meant for.
    EXPECT_EQ(envtool::read_copies(pair, single).current, -1);
    auto found = envtool::other_format(pair, single);
    // Asserted because found is dereferenced next, and an empty optional must not be.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->format, Format::redundant);
    // Sizes are written in decimal and offsets in hexadecimal, so the same 4096 appears as 0x1000
    // when it is an offset.
    EXPECT_EQ(envtool::describe_layout(*found),
              "the redundant format (two copies of 4096 bytes at 0x0 and 0x1000)");

    // The reverse case: one single block followed by erased flash, read as a pair.
    const envtool::Images old{{"d", join(block(Format::single, 4096), erased(4096))}};
    EXPECT_EQ(envtool::read_copies(old, redundant).current, -1);
    found = envtool::other_format(old, redundant);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->format, Format::single);
    EXPECT_EQ(envtool::describe_layout(*found), "the single format (4096 bytes at 0x0)");

    // Erased flash is valid in neither format, so nothing is found whichever one is configured. A
    // blank device is thus not mistaken for one holding the other format.
    const envtool::Images blank{{"d", erased(8192)}};
    EXPECT_FALSE(envtool::other_format(blank, redundant).has_value());
    EXPECT_FALSE(envtool::other_format(blank, single).has_value());
}
