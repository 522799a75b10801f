// Keypad reader: the event record, reading events from a pipe, and the
// background reader on the phone's keypad device inside the sandbox.
#include "device/key.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "testbed/sandbox_gtest.h"

namespace {

bool write_event(int fd, std::uint16_t type, std::uint16_t code, std::int32_t value) {
    auto bytes = input_event_encode({1, 2, type, code, value});
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

TEST(InputEvent, FieldsSitAtTheirOffsetsLittleEndian) {
    input_event_rec ev{0x04030201, 0x08070605, 0x0A09, 0x0C0B, -2};
    auto bytes = input_event_encode(ev);
    const std::array<std::uint8_t, 16> want = {1, 2,  3,  4,  5,    6,    7,    8,
                                               9, 10, 11, 12, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(bytes, want);
    input_event_rec back = input_event_decode(bytes);
    EXPECT_EQ(back.sec, ev.sec);
    EXPECT_EQ(back.usec, ev.usec);
    EXPECT_EQ(back.type, ev.type);
    EXPECT_EQ(back.code, ev.code);
    EXPECT_EQ(back.value, ev.value);
}

TEST(ReadKey, WholeEventsGiveValueAndCodeShortOnesFail) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    int out[2] = {-5, -5};
    ASSERT_TRUE(write_event(p[1], 1, 35, 1));
    EXPECT_EQ(dev_read_key(p[0], out), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 35);

    const char half[8] = {};
    ASSERT_EQ(::write(p[1], half, sizeof half), 8);
    ::close(p[1]);
    EXPECT_EQ(dev_read_key(p[0], out), -1);  // 8 bytes are not an event
    EXPECT_EQ(dev_read_key(p[0], out), -1);  // end of the stream
    EXPECT_EQ(dev_read_key(p[0], nullptr), -1);
    EXPECT_EQ(dev_read_key(-1, out), -1);

    EXPECT_EQ(dev_close_keypad(p[0]), 0);
    EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed
    EXPECT_EQ(dev_close_keypad(0), 0);      // standard input is never closed
    EXPECT_NE(::fcntl(0, F_GETFD), -1);
}

// The keypad device is a FIFO in the phone's /dev, fed by the body.
TEST(KeypadReader, ReportsTheLastPressBetweenPollsOnly) {
    EXPECT_SANDBOX_OK([] {
        ::mkdir("/dev/input", 0755);
        SB_CHECK_EQ(::mkfifo("/dev/input/event0", 0600), 0);
        int feed = ::open("/dev/input/event0", O_RDWR);
        SB_CHECK(feed >= 0);

        auto start = std::chrono::steady_clock::now();
        SB_CHECK_EQ(key_get_keypressed(), 0);
        auto first = std::chrono::steady_clock::now() - start;
        SB_CHECK(first >= std::chrono::milliseconds(490));
        SB_CHECK_EQ(g_key_thread_opened, 1);

        auto settle = [] { ::usleep(300000); };
        // Two presses between polls: only the second is reported, once.
        SB_CHECK(write_event(feed, 1, 30, 1));
        SB_CHECK(write_event(feed, 1, 31, 1));
        settle();
        start = std::chrono::steady_clock::now();
        SB_CHECK_EQ(key_get_keypressed(), 31);
        SB_CHECK(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400));
        SB_CHECK_EQ(key_get_keypressed(), 0);

        // Auto-repeat and release are ignored.
        SB_CHECK(write_event(feed, 1, 31, 2));
        SB_CHECK(write_event(feed, 1, 31, 0));
        settle();
        SB_CHECK_EQ(key_get_keypressed(), 0);

        // The event type is not looked at: any event with value 1 counts.
        SB_CHECK(write_event(feed, 0, 17, 1));
        settle();
        SB_CHECK_EQ(key_get_keypressed(), 17);
        return 0;
    });
}

TEST(KeypadReader, MissingDeviceLogsAndEveryPollReadsZero) {
    sandbox::Result r = sandbox::run([] {
        SB_CHECK_EQ(key_get_keypressed(), 0);
        ::usleep(100000);
        SB_CHECK_EQ(key_get_keypressed(), 0);
        SB_CHECK_EQ(dev_open_keypad() < 0, true);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("can't open /dev/input/event0."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("failed to open "), std::string::npos) << r.output;
}

// Regression: the started flag was tested and then set, so first polls on
// several threads at once could each start a reader. Every reader that starts
// here logs its failed open once; the flag is cleared again for each race.
TEST(KeypadReader, FirstPollsOnManyThreadsStartOneReader) {
    constexpr int kRaces = 10;
    constexpr int kThreads = 16;
    sandbox::Result r = sandbox::run([] {
        for (int race = 0; race < kRaces; ++race) {
            std::atomic_ref<int>(g_key_thread_opened).store(0);
            std::atomic<int> ready{0};
            std::vector<std::thread> pollers;
            for (int i = 0; i < kThreads; ++i) {
                pollers.emplace_back([&ready] {
                    ready.fetch_add(1);
                    // Yielding while it waits lets the threads not yet
                    // started run on a machine of two cores (spinning, they
                    // once outlasted the test's limit under the thread
                    // sanitizer); all still leave the wait together.
                    while (ready.load() < kThreads) {
                        std::this_thread::yield();
                    }
                    (void)key_get_keypressed();
                });
            }
            for (auto &t : pollers) {
                t.join();
            }
        }
        ::usleep(100000);
        return 0;
    });
    ASSERT_TRUE(r.ok()) << r.output;
    int opens = 0;
    const std::string line = "can't open /dev/input/event0.";
    for (auto at = r.output.find(line); at != std::string::npos; at = r.output.find(line, at + 1)) {
        ++opens;
    }
    EXPECT_EQ(opens, kRaces) << r.output;
}

}  // namespace
