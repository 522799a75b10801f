// The flash code on the testbed's emulated NOR flash: real ioctls and writes
// through the phone's /dev/mtd*, run by flashprobe inside the emulated phone;
// the testbed's counters and final images say what reached the chip.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "builder.h"
#include "manifest.h"
#include "testbed/phone.h"
#include "testbed/scenario.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A compact layout for the burner: partition N has the erase blocks named here.
json burn_layout() {
    // Each pair is a start address and an end just past the last byte, so mtd4 holds 0x9001f000 -
    // 0x90017000 = 0x8000 bytes, or 8 blocks of 4 KiB. The burn tests repeat these sizes as plain
    // numbers, so a bound changed here must be changed there too.
    return {{"mtd0", {0x90000000u, 0x90010000u}}, {"mtd1", {0x90010000u, 0x90012000u}},
            {"mtd2", {0x90012000u, 0x90016000u}}, {"mtd3", {0x90016000u, 0x90017000u}},
            {"mtd4", {0x90017000u, 0x9001f000u}}, {"mtd5", {0x9001f000u, 0x90020000u}},
            {"mtd6", {0x90020000u, 0x90100000u}}, {"mtd7", {0x90100000u, 0x90200000u}},
            {"mtd8", {0x90200000u, 0x90800000u}}};
}

// A layout whose bounds are all 64 KiB aligned, so that a layout file can state it.
json aligned_layout() {
    // The nine ranges follow each other without a gap from 0x90000000 to 0x90800000, 8 MiB in all.
    // The configuration tests use this both as the phone's partitions and as the text of the
    // layout file, and alter single entries to make a move or a refusal.
    return {{"mtd0", {0x90000000u, 0x90040000u}}, {"mtd1", {0x90040000u, 0x90200000u}},
            {"mtd2", {0x90200000u, 0x90500000u}}, {"mtd3", {0x90500000u, 0x90510000u}},
            {"mtd4", {0x90510000u, 0x90520000u}}, {"mtd5", {0x90520000u, 0x90600000u}},
            {"mtd6", {0x90600000u, 0x907c0000u}}, {"mtd7", {0x907c0000u, 0x907e0000u}},
            {"mtd8", {0x907e0000u, 0x90800000u}}};
}

// Turns a layout into the text of /tmp/mtd.conf, with lines such as "mtd5=0x90530000,0x90600000".
// A key that the layout lacks gives no line, which is how a test leaves a partition out.
std::string mtd_conf(const json &layout) {
    std::string text = "[mtd]\n";
    for (int i = 0; i < 9; ++i) {
        const std::string key = "mtd" + std::to_string(i);
        if (!layout.contains(key)) {
            continue;
        }
        const json &b = layout[key];
        // A string is copied as it stands, so a test can write a value that a pair of numbers
        // could not express, such as one address without its end.
        if (b.is_string()) {
            text += key + "=" + b.get<std::string>() + "\n";
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "%s=0x%08x,0x%08x\n", key.c_str(),
                      b[0].get<std::uint32_t>(), b[1].get<std::uint32_t>());
        text += line;
    }
    return text;
}

// Builds test content in which 4 KiB blocks differ. Since 13 * 4096 is a multiple of 256, the i *
// 13 term repeats in every block; i / 4096 adds the block's number. With seed 2, byte 0 is 62 and
// byte 4096 is 63, so a block written to its neighbour's place shows in a comparison.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed * 31 + i * 13 + i / 4096);
    }
    return v;
}

// A file that can't be opened gives an empty vector and no error, so a missing image shows up as a
// failed comparison in the test.
Bytes read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path &p, const Bytes &b) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before the phone boots.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One boot of the emulated phone that runs one command.
class Phone {
  public:
    Phone() {
        // This is null when no test is running, so a Phone must be made inside a test body, not as
        // a global.
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The serial number keeps apart the phones of one test, for example those made in a loop
        // over cases. Each keeps its own inputs and output for a look after a failure.
        dir_ = fs::path(FLASH_TEST_OUT) / (std::string(info->test_suite_name()) + "." +
                                           info->name() + "." + std::to_string(++serial_));
        // Output of an earlier run under the same name is removed first, so that image() can't
        // read an old result.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "in");
        device_ = {{"copies", {{"/app/bin/flashprobe", FLASHPROBE_BIN}}}};
    }

    // Gives the description itself for changing. Changes count only if made before run(), which
    // copies it into the scenario. Add to "copies" by key, since assigning the whole object would
    // drop flashprobe.
    json &device() { return device_; }
    // Puts host bytes at a phone path.
    void file(const std::string &phone_path, const Bytes &content) {
        // Host files are named by a running number, so two phone paths with the same last part
        // don't overwrite each other.
        const fs::path host = dir_ / "in" / std::to_string(files_++);
        write_bytes(host, content);
        device_["copies"][phone_path] = host.string();
    }
    // Factory content of a partition.
    void flash(int n, const Bytes &content) {
        // The name comes from the partition number, so a second call for the same partition
        // replaces the first content.
        const fs::path host = dir_ / "in" / ("mtd" + std::to_string(n) + ".bin");
        write_bytes(host, content);
        device_["flash"]["mtd" + std::to_string(n)] = host.string();
    }

    // Boots, runs the command, and keeps the report and the log.
    bool run(const std::vector<std::string> &command, const std::string &envtool = "") {
        // The flag is static because the namespaces belong to the process, while a process makes
        // many phones; only the first run() enters them.
        static bool entered = false;
        if (!entered) {
            testbed::enter_private_namespaces();
            entered = true;
        }
        // The extra braces around the run make "runs" an array with one object. With one pair
        // fewer it would be a plain object.
        json j = {{"name", dir_.filename().string()},
                  {"device", device_},
                  {"runs", {{{"mode", "none"}, {"command", command}, {"time_limit_s", 120}}}}};
#ifdef FLASH_TEST_DYNAMIC
        j["host_usr"] = true;
#endif
        if (!envtool.empty()) {
            j["envtool"] = envtool;
        }
        testbed::Scenario sc = testbed::parse_scenario(j, dir_.string());
        testbed::SessionOptions opts;
        opts.out_dir = (dir_ / "out").string();
        testbed::SessionResult r = testbed::run_session(sc, opts);
        report_ = r.report;
        exit_ = r.command_exit;
        log_.clear();
        // Each entry gets its own newline, which lets result() and progress() read the log line by
        // line and keeps count() from matching across two entries.
        for (const auto &line : report_["log"]) {
            log_ += line.get<std::string>() + "\n";
        }
        // True means only that the command exited with 0. flashprobe also exits with 0 when the
        // flash operation failed and prints the code, so tests must check result() as well.
        return exit_ == 0;
    }

    int exit_code() const {
        return exit_;
    }
    const std::string &log() const {
        return log_;
    }
    const json &report() const {
        return report_;
    }
    // Valid after run() and only for a partition that the report contains, since a const lookup of
    // an absent key is undefined. The reference points into the report and must not be used after
    // another run().
    const json &counters(int n) const {
        return report_["flash"]["mtd" + std::to_string(n)];
    }
    // Reads the flash content that the session left in the output directory, so it has meaning
    // only after run().
    Bytes image(int n) const {
        return read_bytes(dir_ / "out" / "flash" / ("mtd" + std::to_string(n) + ".bin"));
    }

    // The value of the first "result N" line.
    int result() const {
        std::istringstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            // The text must stand at the start of the line, so the word inside a log message
            // doesn't match. "result -82" gives -82.
            if (line.rfind("result ", 0) == 0) {
                return std::stoi(line.substr(7));
            }
        }
        // No test expects this value, so a command that died before printing its result fails the
        // comparison.
        return 9999;
    }
    // Collects the values in the order they were printed, repeats included, so a test can compare
    // the whole course and not just the end.
    std::vector<int> progress() const {
        std::vector<int> v;
        std::istringstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("progress ", 0) == 0) {
                v.push_back(std::stoi(line.substr(9)));
            }
        }
        return v;
    }
    // Counts places in the log, not lines, and matches parts of words: "offset:" is found in any
    // line that contains it. The text must not be empty, because the search would then stay at one
    // position forever.
    int count(const std::string &text) const {
        int n = 0;
        for (std::size_t p = log_.find(text); p != std::string::npos;
             p = log_.find(text, p + text.size())) {
            ++n;
        }
        return n;
    }
    std::string what() const {
        return "log:\n" + log_ + "\nreport errors: " + report_["errors"].dump();
    }

  private:
    static inline int serial_ = 0;
    fs::path dir_;
    json device_;
    json report_;
    // Stays -1 until run() has stored the command's exit status.
    int exit_ = -1;
    std::string log_;
    int files_ = 0;
};

// payload followed by 0xFF up to size bytes
Bytes erased_after(Bytes payload, std::size_t size) {
    // 5000 payload bytes in a partition of 0x8000 are followed by 27768 bytes of 0xFF. A payload
    // longer than size would be cut, so size must be at least the payload's length.
    payload.resize(size, 0xff);
    return payload;
}

Bytes prefix(const Bytes &b, std::size_t n) {
    // The limit avoids reading past the end of a short image; the shorter result then fails the
    // comparison by its length.
    return Bytes(b.begin(), b.begin() + std::min(n, b.size()));
}

}  // namespace

// ---- MTD access ------------------------------------------------------------

TEST(TestbedMtdWrite, SizeCheckTouchesNoDevice) {
    Phone phone;
    // One byte less than the 4096 that the command asks for, the smallest shortfall there can be.
    phone.file("/tmp/img", pattern(4095, 1));
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "write", "3", "4096", "/tmp/img"}))
        << phone.what();
    EXPECT_EQ(phone.result(), -1) << phone.what();
    EXPECT_EQ(phone.count("/tmp/img size error"), 1);
    // No erase may come before the size check, or a wrong file would cost the partition its
    // content.
    EXPECT_EQ(phone.counters(3)["erase_requests"], 0);
    EXPECT_EQ(phone.counters(3)["writes"], 0);
}

TEST(TestbedMtdWrite, ErasesAllThenWritesEightBlocksFromTheStart) {
    Phone phone;
    const Bytes image = pattern(32768, 2);
    phone.file("/tmp/mtdblock4", image);
    phone.flash(4, Bytes(32768, 0x5a));  // programmed flash: a write without erase would show
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "write", "4", "32768", "/tmp/mtdblock4"}));
    EXPECT_EQ(phone.result(), 0) << phone.what();
    const json &c = phone.counters(4);
    // 32768 bytes are 8 blocks of 4096, each erased once and written once.
    EXPECT_EQ(c["erase_requests"], 8);
    EXPECT_EQ(c["writes"], 8);
    EXPECT_EQ(c["bytes_written"], 32768);
    EXPECT_EQ(c["writes_over_unerased"], 0);
    EXPECT_EQ(phone.image(4), image);
    EXPECT_EQ(phone.count("erase done"), 8);
    EXPECT_EQ(phone.count("mtd_write :4 "), 8);
    // The last erase message comes before the first write message, so the whole range is erased
    // before any block is written, not block by block.
    EXPECT_LT(phone.log().rfind("erase done"), phone.log().find("mtd_write :4 "));
}

TEST(TestbedMtdWrite, ShortWriteIsCompletedAndFailingWriteReported) {
    const Bytes image = pattern(32768, 3);
    {
        Phone phone;
        phone.file("/tmp/img", image);
        // The second write takes only part of its data. The rest must follow at the right place,
        // which the full image and the zero count of writes over unerased flash show together.
        phone.device()["faults"] = {{{"mtd", 4}, {"op", "write"}, {"nth", 2}, {"kind", "short"}}};
        ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "write", "4", "32768", "/tmp/img"}));
        EXPECT_EQ(phone.result(), 0) << phone.what();
        EXPECT_EQ(phone.image(4), image);
        EXPECT_EQ(phone.counters(4)["writes_over_unerased"], 0);
    }
    {
        Phone phone;
        phone.file("/tmp/img", image);
        // Without a "kind" the third write fails outright. The two writes before it are counted
        // and none comes after it.
        phone.device()["faults"] = {{{"mtd", 4}, {"op", "write"}, {"nth", 3}}};
        ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "write", "4", "32768", "/tmp/img"}));
        EXPECT_EQ(phone.result(), -1) << phone.what();
        EXPECT_EQ(phone.counters(4)["writes"], 2);
    }
}

TEST(TestbedNonRegionErase, SixtyFourKiBEraseBlocks) {
    Phone phone;
    phone.device()["erase_size"] = 65536;
    phone.device()["partitions"] = aligned_layout();
    // Both commands run in one boot, and the shell returns the status of the last. The log then
    // holds two result lines, so the test counts them; result() would see just the first.
    ASSERT_TRUE(phone.run(
        {"/bin/sh", "-c", "/app/bin/flashprobe erase 5 0 1; /app/bin/flashprobe erase 5 4096 1"}));
    // the first erases one 64 KiB block; the second asks for an unaligned start
    EXPECT_EQ(phone.count("result 0"), 1) << phone.what();
    EXPECT_EQ(phone.count("result -1"), 1) << phone.what();
    // The message appears for both calls, also for the one that succeeds, so it tells of the block
    // size and not of a refusal.
    EXPECT_EQ(phone.count("------------FLASH_BLOCK_SIZE------ERROR---------------"), 2);
    EXPECT_EQ(phone.counters(5)["erase_requests"], 1);
    // A count of 1 covers a whole 64 KiB block here, not 4 KiB.
    EXPECT_EQ(prefix(phone.image(5), 65536), Bytes(65536, 0xff));
}

TEST(TestbedNonRegionErase, DeviceWithoutGeometryIsAnEraseFailure) {
    // A plain file answers MEMGETINFO with ENOTTY, as any device that is not an MTD.
    Phone phone;
    phone.file("/tmp/plain", Bytes(8192, 0x11));
    // Offset 0 and count 1 would be fine on a flash device, so the missing geometry is what makes
    // this call fail.
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "erase-path", "/tmp/plain", "0", "1"}));
    EXPECT_EQ(phone.result(), -1) << phone.what();
    EXPECT_EQ(phone.count("MEMGETINFO failed"), 1) << phone.what();
    EXPECT_EQ(phone.count("erase done"), 0);
}

TEST(TestbedKernelSupport, ProbeWithAndWithoutTheRequest) {
    for (bool kernel : {true, false}) {
        Phone phone;
        phone.device()["kernel_repair"] = kernel;
        ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "probe"}));
        EXPECT_EQ(phone.result(), kernel ? 1 : 0) << phone.what();
        // Without the request both devices are tried and each logs one failure; with it neither
        // does.
        EXPECT_EQ(phone.count("/dev/mtd0 ioctl failed!"), kernel ? 0 : 1);
        EXPECT_EQ(phone.count("/dev/mtd1 ioctl failed!"), kernel ? 0 : 1);
    }
}

// ---- Burning -----------------------------------------------------------------

TEST(TestbedBurn, ProgressAndFlashOfEachRow) {
    struct Part {
        int id;
        std::size_t payload;
        std::size_t range;  // bytes of the partition in the layout
        bool written;
    };
    struct Case {
        const char *name;
        std::vector<Part> parts;
        bool kernel_only;
        // The lists fit a share of 42 points split over the partitions. Alone, mtd4 rises by 42 /
        // 8 = 5.25 per erased block, cut to whole numbers: 20, 25, 30, 36, up to 57. With two
        // partitions the share is 21: four blocks go from 15 to 36, then three payload blocks add
        // 7 each. In the kernel-only row the skipped partition still counts, so two blocks end at
        // 36 and not at 57.
        std::vector<int> progress;
    };
    const std::vector<Case> cases = {
        {"one partition of 8 blocks, a block and 904 bytes",
         {{4, 4096 + 904, 0x8000, true}},
         false,
         {15, 20, 25, 30, 36, 41, 46, 51, 57, 100}},
        {"two partitions at step 21",
         {{2, 3 * 4096, 0x4000, true}, {1, 4096, 0x2000, true}},
         false,
         {15, 20, 25, 30, 36, 43, 50, 57, 67, 78, 100}},
        {"kernel only",
         {{2, 4096, 0x4000, false}, {1, 4096, 0x2000, true}},
         true,
         {15, 25, 36, 100}},
    };
    for (const Case &c : cases) {
        Phone phone;
        phone.device()["partitions"] = burn_layout();
        std::vector<std::string> cmd = {"/app/bin/flashprobe", "burn"};
        if (c.kernel_only) {
            cmd.push_back("--kernel-only");
        }
        std::vector<Bytes> payloads;
        for (const Part &p : c.parts) {
            // The partition number is the seed, so payloads swapped between partitions would not
            // match.
            payloads.push_back(pattern(p.payload, static_cast<unsigned>(p.id)));
            const std::string path = "/tmp/p" + std::to_string(p.id);
            phone.file(path, payloads.back());
            // Old content fills the whole range, so a block that was not erased can't pass for an
            // erased one.
            phone.flash(p.id, Bytes(p.range, 0x5a));
            // An argument such as "4:/tmp/p4" has no flag field, and flashprobe then sets the
            // partition's flag to 1.
            cmd.push_back(std::to_string(p.id) + ":" + path);
        }
        ASSERT_TRUE(phone.run(cmd)) << c.name << "\n" << phone.what();
        EXPECT_EQ(phone.result(), 0) << c.name << "\n" << phone.what();
        EXPECT_EQ(phone.progress(), c.progress) << c.name;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const Part &p = c.parts[i];
            const json &counters = phone.counters(p.id);
            if (p.written) {
                EXPECT_EQ(phone.image(p.id), erased_after(payloads[i], p.range)) << c.name;
                // The whole partition is erased, not just the blocks the payload needs: 8 erases
                // for mtd4, although 5000 bytes touch two blocks.
                EXPECT_EQ(counters["erase_requests"], p.range / 4096) << c.name;
                // The last block is written without padding, so mtd4 counts 5000 bytes and not
                // 8192.
                EXPECT_EQ(counters["bytes_written"], p.payload) << c.name;
                EXPECT_EQ(counters["writes_over_unerased"], 0) << c.name;
            } else {
                EXPECT_EQ(counters["erase_requests"], 0) << c.name;
                EXPECT_EQ(counters["writes"], 0) << c.name;
            }
        }
    }
}

TEST(TestbedBurn, FailureCodesAndTheFlashTheyLeave) {
    const Bytes payload = pattern(3 * 4096, 4);
    struct Case {
        const char *name;
        json faults;
        int result;
        const char *log;
        Bytes flash;  // partition 4 afterwards
    };
    // Two blocks of 4096 bytes are erased before the third erase fails. The rest keeps its old
    // 0x5a and no payload is written.
    Bytes after_erase_fault(0x8000, 0x5a);
    std::fill(after_erase_fault.begin(), after_erase_fault.begin() + 8192, 0xff);
    // All erases succeed here and the first 4 KiB are written; the failing second write leaves
    // everything after them erased.
    Bytes after_write_fault = erased_after(prefix(payload, 4096), 0x8000);
    const std::vector<Case> cases = {
        {"third erase fails",
         {{{"mtd", 4}, {"op", "erase"}, {"nth", 3}}},
         -82,
         "UPD_MSG_FLASH_ERASE_ERR",
         after_erase_fault},
        {"second write fails",
         {{{"mtd", 4}, {"op", "write"}, {"nth", 2}}},
         -81,
         "UPD_MSG_FLASH_WRITE_ERR",
         after_write_fault},
        {"short write is completed",
         {{{"mtd", 4}, {"op", "write"}, {"nth", 2}, {"kind", "short"}}},
         0,
         "last size:0",
         erased_after(payload, 0x8000)},
    };
    for (const Case &c : cases) {
        Phone phone;
        phone.device()["partitions"] = burn_layout();
        phone.device()["faults"] = c.faults;
        phone.flash(4, Bytes(0x8000, 0x5a));
        phone.file("/tmp/p4", payload);
        ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "burn", "4:/tmp/p4"})) << phone.what();
        EXPECT_EQ(phone.result(), c.result) << c.name << "\n" << phone.what();
        EXPECT_EQ(phone.count(c.log), 1) << c.name << "\n" << phone.what();
        EXPECT_EQ(phone.image(4), c.flash) << c.name;
        EXPECT_EQ(phone.counters(4)["writes_over_unerased"], 0) << c.name;
    }
    // No table entry for the second partition: the first stays written, nothing else is opened.
    Phone phone;
    phone.device()["partitions"] = burn_layout();
    phone.file("/tmp/p1", pattern(4096, 1));
    // The layout ends at mtd8, so 9 has no entry. Both arguments name the same file, which leaves
    // the partition number as the cause of the failure.
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "burn", "1:/tmp/p1", "9:/tmp/p1"}));
    EXPECT_EQ(phone.result(), -85) << phone.what();
    EXPECT_EQ(phone.count("mtd9 isnot exist!"), 1);
    EXPECT_EQ(phone.count("UPD_MSG_MTD_ENV_LOSED"), 1);
    EXPECT_EQ(phone.image(1), erased_after(pattern(4096, 1), 0x2000));
}

TEST(TestbedBurn, APacksPartitionsReadBackAsTheirPayloads) {
    rompack::Manifest m;
    m.device_id = 25;
    // The sizes cover a part block at the end (4196 bytes), a payload that fills its partition
    // exactly (16384 in 0x4000), and one that ends in the last block (30000 in 0x8000).
    const std::vector<std::pair<std::uint32_t, std::size_t>> parts = {
        {1, 4096 + 100}, {2, 4 * 4096}, {4, 30000}};
    for (const auto &[id, size] : parts) {
        rompack::PartitionSpec p;
        p.partition_id = id;
        p.data = pattern(size, id);
        m.partitions.push_back(p);
    }
    rompack::PartitionSpec layout;  // a special partition: not burned
    // flashprobe sets a burn flag only for type 0 with an id up to 8; this partition fails on both
    // counts.
    layout.partition_id = 255;
    layout.partition_type = 2;
    layout.data = Bytes(100, 'x');
    m.partitions.push_back(layout);

    Phone phone;
    phone.device()["partitions"] = burn_layout();
    // Indexed by partition number, with the sizes of mtd0 to mtd4 in burn_layout(); the two must
    // agree.
    const std::vector<std::size_t> range = {0x10000, 0x2000, 0x4000, 0x1000, 0x8000};
    for (const auto &[id, size] : parts) {
        phone.flash(static_cast<int>(id), Bytes(range[id], 0x5a));
    }
    phone.file("/tmp/update.rom", rompack::build_pack(m));
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "burnpack", "/tmp/update.rom"})) << phone.what();
    // flashprobe exits with 0 even when the pack is refused, so run() alone would not show a
    // failed check.
    EXPECT_EQ(phone.count("check 0"), 1) << phone.what();
    EXPECT_EQ(phone.result(), 0) << phone.what();
    for (const auto &[id, size] : parts) {
        const int n = static_cast<int>(id);
        EXPECT_EQ(phone.image(n), erased_after(pattern(size, id), range[id])) << "mtd" << n;
        EXPECT_EQ(phone.counters(n)["erase_requests"], range[id] / 4096) << "mtd" << n;
        EXPECT_EQ(phone.counters(n)["writes_over_unerased"], 0) << "mtd" << n;
    }
    EXPECT_EQ(phone.counters(0)["erase_requests"], 0);
    EXPECT_EQ(phone.progress().back(), 100);
}

// ---- Layout reconfiguration -------------------------------------------------

TEST(TestbedMtdConfig, FileEqualToTheTableMovesNothing) {
    Phone phone;
    phone.device()["partitions"] = aligned_layout();
    phone.device()["kernel_repair"] = true;
    phone.device()["files"] = {{"/tmp/mtd.conf", mtd_conf(aligned_layout())}};
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "config"})) << phone.what();
    EXPECT_EQ(phone.result(), 0) << phone.what();
    // All nine entries of the file are read and logged, yet none leads to a move.
    EXPECT_EQ(phone.count(" start_addr:"), 9);
    EXPECT_EQ(phone.count("offset:"), 0);
    EXPECT_EQ(phone.count("flag upgrader_kernel_only 0"), 1);
    EXPECT_EQ(phone.counters(3)["start"], 0x90500000u);
}

TEST(TestbedMtdConfig, RefusedFilesMoveNothing) {
    struct Case {
        const char *name;
        json layout;
    };
    json beyond = aligned_layout();
    // The end lies 0x8000 past 0x90800000, where the chip's last partition ends.
    beyond["mtd8"] = {0x907e0000u, 0x90808000u};
    beyond["mtd5"] = {0x90530000u, 0x90600000u};  // would move if the file were taken
    // The other layouts start from this one, so they keep the changed mtd5, and each replaces or
    // drops the mtd8 entry.
    json unaligned = beyond;
    unaligned["mtd8"] = {0x907e8000u, 0x90800000u};
    json missing = beyond;
    missing.erase("mtd8");
    json one_number = beyond;
    // A string, so mtd_conf() writes "mtd8=0x907e0000" with no second number.
    one_number["mtd8"] = "0x907e0000";
    const std::vector<Case> cases = {{"end beyond the window", beyond},
                                     {"start not 64 KiB aligned", unaligned},
                                     {"key mtd8 missing", missing},
                                     {"one number only", one_number}};
    for (const Case &c : cases) {
        Phone phone;
        phone.device()["partitions"] = aligned_layout();
        phone.device()["kernel_repair"] = true;
        phone.device()["files"] = {{"/tmp/mtd.conf", mtd_conf(c.layout)}};
        ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "config"})) << phone.what();
        EXPECT_EQ(phone.result(), -1) << c.name << "\n" << phone.what();
        EXPECT_EQ(phone.count("offset:"), 0) << c.name;
        // mtd5 has a valid new start in every file. That it stays put shows that one bad entry
        // refuses the whole file, not just its own line.
        EXPECT_EQ(phone.counters(5)["start"], 0x90520000u) << c.name;
    }
}

TEST(TestbedMtdConfig, KernelWithoutTheRequestLeavesTheLayout) {
    Phone phone;
    json layout = aligned_layout();
    // The assignment copies the layout, so the change to mtd5 below reaches the file and not the
    // phone's partitions.
    phone.device()["partitions"] = layout;
    layout["mtd5"] = {0x90530000u, 0x90600000u};
    phone.device()["files"] = {{"/tmp/mtd.conf", mtd_conf(layout)}};
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "config"})) << phone.what();
    // A kernel that can't move partitions is not an error: the result is 0, the table keeps the
    // old mtd5, and the run is limited by the kernel-only flag.
    EXPECT_EQ(phone.result(), 0) << phone.what();
    EXPECT_EQ(phone.count("kernel_support is UNAVAILABLE"), 1);
    EXPECT_EQ(phone.count("flag upgrader_kernel_only 1"), 1);
    EXPECT_EQ(phone.count("table mtd5 90520000 90600000"), 1);
    EXPECT_EQ(phone.counters(5)["start"], 0x90520000u);
}

TEST(TestbedMtdConfig, PartitionsThreeAndFourMoveWithTheirBlocks) {
    // The default phone: a 4 KiB boot environment block and a 32 KiB
    // configuration block, moved to 64 KiB aligned partitions.
    Phone phone;
    phone.device()["kernel_repair"] = true;
    const Bytes config = pattern(0x8000, 9);
    phone.flash(4, config);
    json layout = aligned_layout();
    phone.device()["files"] = {{"/tmp/mtd.conf", mtd_conf(layout)}};
    ASSERT_TRUE(phone.run({"/app/bin/flashprobe", "config", "--write-back"})) << phone.what();
    EXPECT_EQ(phone.result(), 0) << phone.what();
    // The blocks are saved to /tmp because after the move the same device names stand for other
    // addresses, where the old content is not found.
    EXPECT_EQ(phone.count("shellcmd:/tmp/bin/cat /dev/mtdblock/3 > /tmp/mtdblock3"), 1);
    EXPECT_EQ(phone.count("shellcmd:/tmp/bin/cat /dev/mtdblock/4 > /tmp/mtdblock4"), 1);
    EXPECT_EQ(phone.count("flag env_mtd_write 1"), 1);
    EXPECT_EQ(phone.count("flag config_mtd_write 1"), 1);
    // partitions 3, 4 and 5 moved, with offsets counted from the chip's start
    EXPECT_EQ(phone.count("offset:500000 size:10000"), 1) << phone.what();
    // Offsets are printed in hexadecimal: 0x90510000 - 0x90000000 = 510000.
    EXPECT_EQ(phone.count("offset:510000 size:10000"), 1);
    EXPECT_EQ(phone.count("offset:520000 size:e0000"), 1);
    EXPECT_EQ(phone.count("offset:"), 3);
    EXPECT_EQ(phone.counters(3)["start"], 0x90500000u);
    EXPECT_EQ(phone.counters(3)["size"], 0x10000u);
    EXPECT_EQ(phone.counters(4)["start"], 0x90510000u);
    // the saved blocks are back at the start of the moved partitions
    EXPECT_EQ(phone.count("config write 0"), 1) << phone.what();
    EXPECT_EQ(phone.count("env write 0"), 1) << phone.what();
    const Bytes env = testbed::encode_env_block(testbed::default_device().env, 4096);
    // Only the first 4096 bytes are compared, since the moved partition is 64 KiB and the saved
    // block fills just its start. The same holds for the 32 KiB of partition 4.
    EXPECT_EQ(prefix(phone.image(3), 4096), env);
    EXPECT_EQ(prefix(phone.image(4), 0x8000), config);
    EXPECT_EQ(phone.counters(3)["writes_over_unerased"], 0);
    EXPECT_EQ(phone.counters(4)["writes_over_unerased"], 0);
}

// ---- envtool on the emulated partition 3 --------------------------------------

TEST(TestbedEnvtool, SetsAVariableInPartitionThree) {
    Phone phone;
    // The first set reads a copy and writes the device; the second reads and writes the device
    // itself. Joined by &&, any failing step ends the chain and fails run().
    ASSERT_TRUE(phone.run({"/bin/sh", "-c",
                           "cat /dev/mtd3 > /tmp/mtd_env && /app/bin/envtool set SW_OEM 7 -i "
                           "/tmp/mtd_env -o /dev/mtd3 && /app/bin/envtool set bootdelay -i "
                           "/dev/mtd3 -o /dev/mtd3 && /app/bin/envtool dump -i /dev/mtd3"},
                          ENVTOOL_BIN))
        << phone.what();
    EXPECT_EQ(phone.report()["env"]["SW_OEM"], "7") << phone.report()["env"].dump();
    EXPECT_EQ(phone.report()["env"]["SW_protect"], "0");
    // Setting a variable without a value removes it; it doesn't leave an empty one.
    EXPECT_FALSE(phone.report()["env"].contains("bootdelay"));
    EXPECT_EQ(phone.count("SW_OEM 7"), 1);
    // One erase for each of the two set commands; the dump only reads.
    EXPECT_EQ(phone.counters(3)["erase_requests"], 2);
    EXPECT_EQ(phone.counters(3)["writes_over_unerased"], 0);
}

// A failed erase is tried once more; after two the environment stays as it
// was (a failed erase once left the block erased), and the block whose erase
// failed is not erased again to be "put back" (that once risked the whole
// block for nothing).
TEST(TestbedEnvtool, FailingEraseIsRetriedThenLeavesTheEnvironment) {
    const std::string set_oem =
        "cat /dev/mtd3 > /tmp/mtd_env && /app/bin/envtool set SW_OEM 7 -i /tmp/mtd_env -o "
        "/dev/mtd3";
    {
        Phone phone;
        phone.device()["faults"] = {{{"mtd", 3}, {"op", "erase"}, {"nth", 1}}};
        EXPECT_TRUE(phone.run({"/bin/sh", "-c", set_oem}, ENVTOOL_BIN)) << phone.what();
        EXPECT_EQ(phone.report()["env"]["SW_OEM"], "7");
    }
    Phone phone;
    phone.device()["faults"] = {{{"mtd", 3}, {"op", "erase"}, {"nth", 1}},
                                {{"mtd", 3}, {"op", "erase"}, {"nth", 2}}};
    EXPECT_FALSE(phone.run({"/bin/sh", "-c", set_oem}, ENVTOOL_BIN));
    EXPECT_EQ(phone.exit_code(), 1);
    EXPECT_NE(phone.log().find("/dev/mtd3: erase"), std::string::npos) << phone.what();
    EXPECT_NE(phone.log().find("the device still holds the previous block"), std::string::npos)
        << phone.what();
    EXPECT_EQ(phone.report()["env"]["SW_OEM"], "0");
    EXPECT_EQ(phone.counters(3)["erase_requests"], 0);
    EXPECT_EQ(phone.counters(3)["writes"], 0);
}
