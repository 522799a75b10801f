// The run's own copy of the pack: how far a pack reaches, and a copy that
// keeps the bytes it was taken with whatever happens to its source later.
#include "rompack/packcopy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <functional>
#include <string>

#include "rompack/pack_fixture.h"
#include "rompack/validation.h"

namespace {

using packfix::bytes;
using Pack = std::vector<std::uint8_t>;

Pack two_partitions() {
    auto m = packfix::phone_manifest();
    m.partitions.push_back(packfix::flash(5, 1, bytes("abcdefgh12")));
    m.partitions.push_back(packfix::flash(6, 1, bytes("0123456789abcdef")));
    return rompack::build_pack(m);
}

struct ExtentCase {
    const char *name;
    std::function<void(Pack &)> edit;  // applied to the pack, which then lies in a larger area
    std::function<std::size_t(const Pack &)> expected;
};

TEST(RomPackExtent, ReachesEverythingThePackNamesAndNoFurtherThanTheArea) {
    const std::size_t kSlack = 4096;  // bytes of the area after the pack
    const ExtentCase cases[] = {
        {"a built pack is exactly its bytes", [](Pack &) {},
         [](const Pack &p) { return p.size(); }},
        {"a payload beyond the ROM span",
         [](Pack &p) {
             const auto pos = static_cast<std::size_t>(packfix::partition_pos(p, 1));
             le::put32(p, pos + 40, static_cast<std::uint32_t>(p.size() + 100));
         },
         [](const Pack &p) { return p.size() + 100 + 16; }},
        {"a ROM span beyond the payloads",
         [](Pack &p) { le::put32(p, ROM_OFF_ROM_SIZE, le::get32(p, ROM_OFF_ROM_SIZE) + 200); },
         [](const Pack &p) { return p.size() + 200; }},
        {"a partition header longer than its record",
         [](Pack &p) {
             const auto pos = static_cast<std::size_t>(packfix::partition_pos(p, 1));
             le::put32(p, pos + 4, static_cast<std::uint32_t>(p.size()));
         },
         [](const Pack &p) { return packfix::partition_pos(p, 1) + p.size() + 12; }},
        {"a count above the headers reads on into what follows, not past the area",
         [](Pack &p) { le::put32(p, ROM_OFF_PARTITION_NUM, 1000); },
         [](const Pack &p) { return p.size() + kSlack; }},
        {"sizes near 2^32 are cut at the area",
         [](Pack &p) {
             le::put32(p, ROM_OFF_ROM_SIZE, 0xFFFFFFFFu);
             const auto pos = static_cast<std::size_t>(packfix::partition_pos(p, 0));
             le::put32(p, pos + 40, 0xFFFFFFF0u);
             le::put32(p, pos + 32, 0xFFFFFFF0u);
         },
         [](const Pack &p) { return p.size() + kSlack; }},
    };
    for (const auto &c : cases) {
        Pack p = two_partitions();
        c.edit(p);
        Pack area = p;
        area.resize(p.size() + kSlack, 0x5a);
        EXPECT_EQ(rom_pack_extent(area), c.expected(p)) << c.name;
    }
    const Pack p = two_partitions();
    EXPECT_EQ(rom_pack_extent(std::span(p).first(100)), 100u) << "shorter than a header";
    EXPECT_EQ(rom_pack_extent(std::span(p).first(150)), 150u) << "cut inside the walk";
    EXPECT_EQ(rom_pack_extent({}), 0u);
}

TEST(PackCopy, KeepsTheBytesOfTheMomentItWasTaken) {
    Pack area = two_partitions();
    const std::size_t len = area.size();
    area.resize(len + 8192, 0);
    PackCopy copy;
    ASSERT_TRUE(copy.copy_from(area));
    ASSERT_EQ(copy.size(), len);
    std::fill(area.begin(), area.end(), 0x5a);  // another process rewrites the segment

    Pack reference = two_partitions();
    EXPECT_TRUE(std::equal(reference.begin(), reference.end(), copy.data()));
    Rom_Header header{};
    Partition_Header parts[ROM_MAX_PARTITIONS]{};
    EXPECT_EQ(rompack_check_bytes({copy.data(), copy.size()}, &header, parts), 0);
}

TEST(PackCopy, ReadsTheFileOnceAndAShortFileGivesWhatItHad) {
    char path[] = "/tmp/packcopy_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const Pack pack = two_partitions();
    ASSERT_EQ(::write(fd, pack.data(), pack.size()), static_cast<ssize_t>(pack.size()));

    PackCopy copy;
    ASSERT_TRUE(copy.read_from(fd, pack.size()));
    ASSERT_EQ(copy.size(), pack.size());
    const Pack junk(pack.size(), 0x5a);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    EXPECT_TRUE(std::equal(pack.begin(), pack.end(), copy.data())) << "a later write showed";

    ASSERT_EQ(::ftruncate(fd, 100), 0);  // shrank after its size was taken
    ASSERT_TRUE(copy.read_from(fd, pack.size()));
    EXPECT_EQ(copy.size(), 100u);

    ASSERT_EQ(::ftruncate(fd, 0), 0);
    EXPECT_FALSE(copy.read_from(fd, pack.size()));
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_FALSE(copy.read_from(-1, 10));
    ::close(fd);
}

// Regression: the copy had no size cap. A 256 MiB segment that an ordinary
// user made and a 512 MiB sparse file were copied whole (513 MiB at the peak
// on a phone with little RAM). Larger than the largest pack the flash can
// take is refused before any memory is had; that pack itself is taken.
TEST(PackCopy, APackLargerThanTheFlashCanTakeIsRefusedBeforeItIsCopied) {
    constexpr std::size_t kSegment = 256u << 20;
    void *p = ::mmap(nullptr, kSegment, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const std::span<std::uint8_t> segment(static_cast<std::uint8_t *>(p), kSegment);
    const Pack pack = two_partitions();
    std::copy(pack.begin(), pack.end(), segment.begin());
    const std::size_t rom_start = le::get32(pack, 4) + 12;
    const auto claim = [&](std::size_t reach) {
        le::put32(segment, ROM_OFF_ROM_SIZE, static_cast<std::uint32_t>(reach - rom_start));
    };
    PackCopy copy;
    claim(kSegment);
    errno = 0;
    EXPECT_FALSE(copy.copy_from(segment)) << "the whole segment";
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(copy.data(), nullptr);
    claim(ROM_PACK_MAX_BYTES + 1);
    EXPECT_FALSE(copy.copy_from(segment)) << "one byte more than the flash can take";
    claim(ROM_PACK_MAX_BYTES);
    ASSERT_TRUE(copy.copy_from(segment)) << "the largest pack the flash can take";
    EXPECT_EQ(copy.size(), ROM_PACK_MAX_BYTES);
    ::munmap(p, kSegment);

    char path[] = "/tmp/packcopy_test_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::write(fd, pack.data(), pack.size()), static_cast<ssize_t>(pack.size()));
    ASSERT_EQ(::ftruncate(fd, 512 << 20), 0);
    for (const std::uint64_t len : {std::uint64_t{512} << 20, std::uint64_t{ROM_PACK_MAX_BYTES} + 1,
                                    (std::uint64_t{1} << 32) + 100}) {
        errno = 0;
        EXPECT_FALSE(copy.read_from(fd, len)) << len;
        EXPECT_EQ(errno, EFBIG) << len;
        EXPECT_EQ(copy.data(), nullptr) << len;
    }
    EXPECT_TRUE(copy.read_from(fd, ROM_PACK_MAX_BYTES));
    EXPECT_EQ(copy.size(), ROM_PACK_MAX_BYTES);
    ::close(fd);
}

}  // namespace
