// Whole-buffer I/O: short counts, the end of a file, failures and offsets.
#include "support/fdio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A pipe whose writer hands the bytes over in pieces of chunk bytes, so that
// the reader sees short counts.
struct ChunkedPipe {
    int fds[2] = {-1, -1};
    std::thread writer;

    ChunkedPipe(const std::string &text, std::size_t chunk) {
        EXPECT_EQ(::pipe(fds), 0);
        writer = std::thread([this, text, chunk] {
            for (std::size_t at = 0; at < text.size(); at += chunk) {
                const std::size_t n = std::min(chunk, text.size() - at);
                EXPECT_EQ(::write(fds[1], text.data() + at, n), static_cast<ssize_t>(n));
                ::usleep(1000);
            }
            ::close(fds[1]);
        });
    }
    ~ChunkedPipe() {
        writer.join();
        ::close(fds[0]);
    }
};

TEST(ReadFull, GoesOnAfterShortReadsAndStopsAtTheEnd) {
    struct Case {
        const char *name;
        std::size_t asked;
        ssize_t expected;
    } cases[] = {
        {"exactly the text", 10, 10},
        {"less than the text", 4, 4},
        {"more than the text", 16, 10},
        {"nothing asked", 0, 0},
    };
    for (const auto &c : cases) {
        ChunkedPipe pipe("0123456789", 3);
        std::vector<char> buf(16, '.');
        EXPECT_EQ(read_full(pipe.fds[0], buf.data(), c.asked), c.expected) << c.name;
        EXPECT_EQ(std::string(buf.data(), static_cast<std::size_t>(c.expected)),
                  std::string("0123456789").substr(0, static_cast<std::size_t>(c.expected)))
            << c.name;
        // Leave nothing unread, so that the writer never blocks.
        char rest[16];
        while (::read(pipe.fds[0], rest, sizeof rest) > 0) {
        }
    }
}

TEST(ReadFull, AFailureBeforeAnyByteIsMinusOne) {
    char buf[4];
    errno = 0;
    EXPECT_EQ(read_full(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(ReadToEnd, AppendsUntilTheEndOrTheCap) {
    struct Case {
        const char *name;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"to the end, in short reads", 100, "0123456789"},
        {"the cap ends it", 4, "0123"},
        {"a cap of the length plus one tells the file is no longer", 11, "0123456789"},
        {"nothing asked", 0, ""},
    };
    for (const auto &c : cases) {
        ChunkedPipe pipe("0123456789", 3);
        std::string text = "<";
        EXPECT_EQ(read_to_end(pipe.fds[0], text, c.max), static_cast<ssize_t>(c.expected.size()))
            << c.name;
        EXPECT_EQ(text, "<" + c.expected) << c.name;
        char rest[16];
        while (::read(pipe.fds[0], rest, sizeof rest) > 0) {
        }
    }
    // Bytes into a byte vector; a failed read is -1 with errno.
    ChunkedPipe pipe(std::string("\xff\x00\x01", 3), 2);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(read_to_end(pipe.fds[0], bytes, 64), 3);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xff, 0x00, 0x01}));
    errno = 0;
    EXPECT_EQ(read_to_end(-1, bytes, 64), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(bytes.size(), 3u);
}

TEST(WriteFull, WritesEverythingOrSaysHowFarItGot) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // More than a pipe holds: the writes come back short while a reader drains it.
    const std::string text(200000, 'x');
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(write_full(fds[1], text.data(), text.size()), text.size());
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, text);
    errno = 0;
    EXPECT_EQ(write_full(-1, "ab", 2), 0u);
    EXPECT_EQ(errno, EBADF);
}

TEST(PwriteFull, WritesAtTheOffsetAndLeavesTheFileOffsetAlone) {
    char path[] = "/tmp/fdio_test.XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(write_full(fd, "0123456789", 10), 10u);
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    EXPECT_EQ(pwrite_full(fd, "abc", 3, 5), 3u);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
    char buf[11] = {};
    EXPECT_EQ(::pread(fd, buf, 10, 0), 10);
    EXPECT_STREQ(buf, "01234abc89");
    ::close(fd);
    EXPECT_EQ(pwrite_full(fd, "abc", 3, 0), 0u);
}

}  // namespace
