// The environment changed as the upgrader changes it ("cat /dev/mtd3 >
// /tmp/mtd_env", then set with -i /tmp/mtd_env -o /dev/mtd3, no configuration)
// on the MTD test double inside the sandboxed phone: a redundant block stays
// redundant, only the copy that is not current is erased and written, and
// termination signals wait until the device holds the new block.
#include "envstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_mtd.h"
#include "testbed/sandbox.h"

namespace {

using envtool::Format;
using testbed::Fault;
using testbed::FaultKind;
using testbed::FaultOp;

constexpr std::uint32_t kCopy = 4096;

envtool::Environment factory_env() {
    envtool::Environment env;
    env.set("SW_OEM", "5");
    env.set("SW_protect", "1");
    env.set("SecurityVersion", "3");
    return env;
}

// The factory block: both copies written, copy 0 active (redundant), or one
// single block.
std::vector<std::uint8_t> factory(Format format) {
    std::vector<std::uint8_t> out;
    envtool::serialize(factory_env(), kCopy, out, format, envtool::kFlagActive);
    if (format == Format::redundant) {
        std::vector<std::uint8_t> second;
        envtool::serialize(factory_env(), kCopy, second, format, envtool::kFlagObsolete);
        out.insert(out.end(), second.begin(), second.end());
    }
    return out;
}

// Puts content on mtd3 (erased first, as a factory would).
bool put(const std::vector<std::uint8_t> &content) {
    std::string err;
    return envtool::write_whole("/dev/mtd3", content, err);
}

// The bytes of mtd3 as a reader of the device node sees them.
std::vector<std::uint8_t> device_bytes() {
    std::vector<std::uint8_t> bytes;
    std::string err;
    (void)envtool::read_whole("/dev/mtd3", bytes, err);
    return bytes;
}

// What the device's block reads as, with no configuration: the format, the
// current copy and its SW_OEM ("" when there is none).
struct Seen {
    Format format = Format::single;
    int current = -1;
    std::string oem;
};
Seen seen(const std::vector<std::uint8_t> &bytes) {
    const envtool::Layout l = envtool::detect(bytes, "d");
    const envtool::Reading r = envtool::read_copies({{"d", bytes}}, l);
    Seen s{l.format, r.current, ""};
    if (r.current >= 0) {
        const std::string *v =
            r.copies[static_cast<std::size_t>(r.current)].parsed.env.find("SW_OEM");
        s.oem = v != nullptr ? *v : "";
    }
    return s;
}

// The upgrader's change: dump the device to /tmp/mtd_env, read it with no
// configuration, set SW_OEM and write it to /dev/mtd3.
envtool::Outcome upgrader_set(const std::string &oem, const envtool::Observer *observer = nullptr,
                              std::size_t dump_limit = SIZE_MAX) {
    std::string err;
    std::vector<std::uint8_t> dump = device_bytes();
    dump.resize(std::min(dump.size(), dump_limit));
    if (!envtool::replace_file("/tmp/mtd_env", dump, err)) {
        return {2, err, {}};
    }
    envtool::Layout layout;
    layout.copies.push_back({"/tmp/mtd_env", 0});
    envtool::Loaded loaded;
    envtool::Outcome o =
        envtool::load_env(layout, false, "", envtool::Intent::change, false, loaded);
    if (o.status != 0) {
        return o;
    }
    loaded.env.set("SW_OEM", oem);
    envtool::SignalHold hold;
    return envtool::store_env(loaded.env, loaded,
                              std::vector<std::string>(loaded.layout.copies.size(), "/dev/mtd3"),
                              hold, observer);
}

std::vector<fake_mtd::Event> since(std::size_t from) {
    const auto &all = fake_mtd::events();
    std::vector<fake_mtd::Event> out;
    for (std::size_t i = from; i < all.size(); ++i) {
        if (all[i].kind == 'E' || all[i].kind == 'W') {
            out.push_back(all[i]);
        }
    }
    return out;
}

}  // namespace

// Regression: set on a redundant block exited 0 and wrote one single block
// over both copies, which the boot loader's tools then read as a bad CRC.
TEST(EnvStore, ARedundantBlockStaysRedundantAndOnlyTheOtherCopyIsWritten) {
    sandbox::Result r = sandbox::run([] {
        fake_mtd::Config config;
        config.sizes[3] = 2 * kCopy;
        fake_mtd::install(config);
        SB_CHECK(put(factory(Format::redundant)));

        std::size_t mark = fake_mtd::events().size();
        envtool::Outcome o = upgrader_set("7");
        SB_CHECK_EQ(o.status, 0);
        // Copy 1 erased and written whole, then copy 0's flag cleared with one byte.
        const std::vector<fake_mtd::Event> first = {
            {'E', 3, kCopy, kCopy}, {'W', 3, kCopy, kCopy}, {'W', 3, 4, 1}};
        SB_CHECK(since(mark) == first);
        std::vector<std::uint8_t> now = device_bytes();
        SB_CHECK_EQ(now.size(), std::size_t{2 * kCopy});
        SB_CHECK_EQ(now[4], 0);          // copy 0 retired
        SB_CHECK_EQ(now[kCopy + 4], 1);  // copy 1 active
        Seen s = seen(now);
        SB_CHECK(s.format == Format::redundant);
        SB_CHECK_EQ(s.current, 1);
        SB_CHECK_EQ(s.oem, "7");
        // Copy 0 still holds the old variables, valid.
        SB_CHECK(envtool::parse(std::span(now).first(kCopy), Format::redundant).error ==
                 envtool::ParseError::none);

        mark = fake_mtd::events().size();
        SB_CHECK_EQ(upgrader_set("8").status, 0);
        const std::vector<fake_mtd::Event> second = {
            {'E', 3, 0, kCopy}, {'W', 3, 0, kCopy}, {'W', 3, kCopy + 4, 1}};
        SB_CHECK(since(mark) == second);
        s = seen(device_bytes());
        SB_CHECK_EQ(s.current, 0);
        SB_CHECK_EQ(s.oem, "8");
        return 0;
    });
    EXPECT_TRUE(r.ok()) << r.output;
}

// Regression: a dump of mtd3 cut short (a full /tmp) holds no valid block, and
// set then wrote an empty environment over the device's valid one: every
// variable was lost. Now nothing is written and the status is 1.
TEST(EnvStore, ADumpCutShortIsNotWrittenOverAValidDevice) {
    for (const Format format : {Format::single, Format::redundant}) {
        sandbox::Result r = sandbox::run([format] {
            fake_mtd::Config config;
            config.sizes[3] = 2 * kCopy;
            fake_mtd::install(config);
            SB_CHECK(put(factory(format)));
            const std::vector<std::uint8_t> before = device_bytes();
            for (const std::size_t cut : {std::size_t{0}, std::size_t{1000}, std::size_t{4000}}) {
                envtool::Outcome o = upgrader_set("7", nullptr, cut);
                // An empty dump is refused as too small to be a block (2).
                SB_CHECK_EQ(o.status, (cut == 0 ? 2 : 1));
                SB_CHECK(cut == 0 ||
                         o.error.find("holds a valid environment") != std::string::npos);
                SB_CHECK(device_bytes() == before);
            }
            return 0;
        });
        EXPECT_TRUE(r.ok()) << (format == Format::single ? "single" : "redundant") << ":\n"
                            << r.output;
    }
}

// A failed write of the new copy, or of the old copy's flag, leaves the old
// variables in force and says so (status 1).
TEST(EnvStore, AFailedRedundantWriteKeepsThePreviousVariablesInForce) {
    struct Case {
        const char *name;
        std::vector<Fault> faults;  // counted from the factory block's own writes
        const char *message;
        std::uint8_t copy1_flag;  // after the failure
    };
    // put() makes 1 write (the whole 8 KiB in one request of 2 erase blocks: 2 writes).
    const Case cases[] = {
        {"the new copy's write fails twice",
         {{3, FaultOp::write, 3}, {3, FaultOp::write, 4}},
         "(twice); the previous block was written back (1 erase block), the device is "
         "unchanged; copy 0 still holds the previous variables",
         0},
        {"the old copy's flag cannot be cleared",
         {{3, FaultOp::write, 4}, {3, FaultOp::write, 5}},
         "copy 1 was written and verified, but the flag of copy 0 could not be cleared: "
         "/dev/mtd3: write of one byte at offset 4 failed: Input/output error; copy 0, the "
         "previous variables, stays in force",
         1},
    };
    for (const Case &c : cases) {
        sandbox::Result r = sandbox::run([&c] {
            fake_mtd::Config config;
            config.sizes[3] = 2 * kCopy;
            config.faults = c.faults;
            fake_mtd::install(config);
            SB_CHECK(put(factory(Format::redundant)));
            envtool::Outcome o = upgrader_set("7");
            SB_CHECK_EQ(o.status, 1);
            SB_CHECK(o.error.find(c.message) != std::string::npos);
            std::vector<std::uint8_t> now = device_bytes();
            SB_CHECK_EQ(now[kCopy + 4], c.copy1_flag);
            Seen s = seen(now);
            SB_CHECK_EQ(s.current, 0);
            SB_CHECK_EQ(s.oem, "5");
            return 0;
        });
        EXPECT_TRUE(r.ok()) << c.name << ":\n" << r.output;
    }
}

// Regression: Ctrl-C or a hang-up to the process group between the erase and
// the write killed envtool there and left mtd3 erased. Each termination
// signal sent right after the first erase now waits until the new block is
// whole (and, redundant, in force); then the process ends by that signal.
TEST(EnvStore, ATerminationSignalAfterTheFirstEraseWaitsForTheVerifiedWrite) {
    const int signals[] = {SIGHUP,  SIGINT, SIGQUIT,  SIGTERM, SIGUSR1,
                           SIGUSR2, SIGPWR, SIGRTMIN, SIGRTMAX};
    for (const Format format : {Format::single, Format::redundant}) {
        for (const int sig : signals) {
            sandbox::Result r = sandbox::run([format, sig] {
                fake_mtd::Config config;
                config.sizes[3] = format == Format::single ? kCopy : 2 * kCopy;
                fake_mtd::install(config);
                SB_CHECK(put(factory(format)));
                const pid_t child = ::fork();
                if (child == 0) {
                    const envtool::Observer raise_at_erase = [sig](envtool::Step step,
                                                                   std::uint64_t) {
                        if (step == envtool::Step::erased) {
                            ::raise(sig);
                        }
                    };
                    const envtool::Outcome o = upgrader_set("7", &raise_at_erase);
                    ::_exit(o.status == 0 ? 100 : 101);  // alive: the signal was lost
                }
                int status = 0;
                SB_CHECK_EQ(::waitpid(child, &status, 0), child);
                SB_CHECK(WIFSIGNALED(status));
                SB_CHECK_EQ(WTERMSIG(status), sig);
                const Seen s = seen(device_bytes());
                SB_CHECK(s.format == format);
                SB_CHECK_EQ(s.current, format == Format::single ? 0 : 1);
                SB_CHECK_EQ(s.oem, "7");
                return 0;
            });
            EXPECT_TRUE(r.ok()) << envtool::format_name(format) << ", signal " << sig << ":\n"
                                << r.output;
        }
    }
}
