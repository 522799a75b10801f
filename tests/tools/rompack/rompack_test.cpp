// Tests of the rompack tool: manifest errors, build and info round trips of
// every header field (scrambled and plain), damaged packs, extraction, and
// the command's exit codes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "builder.h"
#include "manifest.h"
#include "packinfo.h"
#include "plan.h"
#include "rompack/format.h"
#include "support/rl_log.h"

namespace fs = std::filesystem;

namespace {

// A folder of its own below the test's working directory (the build tree).
class RompackTool : public ::testing::Test {
  protected:
    // The folder takes the running test's name, so two tests do not share files. It is emptied
    // first because a run that was killed skips TearDown and leaves its files behind. Other tests
    // rely on the sizes of the two default payloads: kernel.bin is 43 bytes and mtd.conf 19,
    // neither a multiple of 4. The SHA-256 in InfoGivesTheSha256OfEveryPayload also depends on the
    // kernel text.
    void SetUp() override {
        rl_log_reset_level(-1);
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::current_path() / "rompack_test_work" / info->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write("kernel.bin", "kernel image bytes, not a multiple of four!");
        write("mtd.conf", "[mtd]\nmtd0=0,10000\n");
    }
    void TearDown() override {
        // The overload with an error_code does not throw on a file system error, so a folder that
        // cannot be removed does not fail a test that passed.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Replaces a file of the same name, which several tests use to change a payload or manifest
    // between two runs. The temporary stream closes at the end of the statement, so a command
    // started next sees the whole file.
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing two reads proves
    // something only once the commands that wrote the files are known to have succeeded.
    std::string read(const fs::path &p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Parses text from memory. The name test.toml need not exist on disk and just appears in
    // messages, while relative file keys are looked up in dir_.
    rompack::Manifest parse(const std::string &text) {
        return rompack::parse_manifest(text, dir_, "test.toml");
    }
    // The message of the ManifestError that text raises.
    std::string error_of(const std::string &text) {
        // Only a ManifestError becomes text; another exception leaves the helper and fails the
        // test. Without an error the result is a fixed phrase that matches none of the expected
        // messages, so a missing error shows up plainly in the failure output.
        try {
            (void)parse(text);
        } catch (const rompack::ManifestError &e) {
            return e.what();
        }
        return "(no error)";
    }
    // Runs the command with args; returns its exit status and fills out.
    int run(const std::string &args, std::string *out = nullptr) {
        // The shell takes args as they stand, which lets CommandEdges redirect with ">" inside
        // them. Since 2>&1 comes last, such a redirection takes standard error along into the
        // file, and out stays empty.
        const std::string cmd = std::string(ROMPACK_BIN) + " " + args + " 2>&1";
        std::FILE *p = ::popen(cmd.c_str(), "r");
        std::string text;
        char buf[4096];
        // Reads to the end of the output before pclose. Closing first could stop a command that
        // still writes, with a broken pipe, and change its exit status.
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
            text.append(buf, n);
        }
        const int status = ::pclose(p);
        // Replaces the caller's text rather than adding to it, so one string can serve a whole
        // series of runs and holds the output of the last one.
        if (out != nullptr) {
            *out = text;
        }
        // A command ended by a signal has no exit code. It gives -1, which differs from the 0, 1
        // and 2 that the tests expect, so a crash cannot pass for a refusal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Absolute, because it starts from current_path(), so the same path works in a command line
    // and in the library calls.
    fs::path dir_;
};

// Not valid as it stands: the capital words ROTATION and SIZE are places that manifest_text fills
// in. The match IDs include 0 and 255, the two ends of the range that a manifest accepts.
const char *kFullManifest = R"(rom_type = 3
process_type = 1
device_id = 25
oem_id = 7
rom_version = "1.2.3.4"
match_ids = [0, 3, 5, 255]
mid_version = 2
sw_protect = 1
rotation = ROTATION
rom_header_size = SIZE

[[partition]]
partition_id = 5
partition_type = 0
process_type = 1
partition_data_type = 4
partition_version = "2.1.0.7"
file = "kernel.bin"

[[partition]]
partition_id = 255
partition_type = 2
partition_version = "0.0.0.9"
file = "mtd.conf"
)";

std::string manifest_text(int rotation, int size) {
    // The counts 8 and 4 are the lengths of the two capital words, and the search is case
    // sensitive, so the lower-case keys "rotation" and "rom_header_size" are not touched. If a
    // word were gone from the template, replace would throw out_of_range instead of testing the
    // wrong manifest.
    std::string s = kFullManifest;
    s.replace(s.find("ROTATION"), 8, std::to_string(rotation));
    s.replace(s.find("SIZE"), 4, std::to_string(size));
    return s;
}

TEST_F(RompackTool, InfoReturnsEveryManifestValueScrambledAndPlain) {
    // Three scrambled headers of 128 bytes and a plain one of 100. The first element spells out
    // std::pair so that the type of the list can be deduced; the others convert to it.
    for (const auto &[rotation, size] : {std::pair{0, 128}, {92, 128}, {184, 128}, {5, 100}}) {
        SCOPED_TRACE("rotation " + std::to_string(rotation) + " size " + std::to_string(size));
        const auto m = parse(manifest_text(rotation, size));
        const auto pack = rompack::build_pack(m);
        const auto info = rompack::inspect_pack(pack);
        // The pack must pass its checks before the fields are compared; a damaged one would
        // produce a row of misleading mismatches below.
        ASSERT_TRUE(info.good()) << rompack::to_text(info);
        const auto j = rompack::to_json(info);
        const auto &h = j["header"];
        EXPECT_EQ(h["rom_type"], 3);
        EXPECT_EQ(h["process_type"], 1);
        EXPECT_EQ(h["device_id"], 25);
        EXPECT_EQ(h["oem_id"], 7);
        EXPECT_EQ(h["rom_version"], "1.2.3.4");
        // The manifest gives four match IDs and the header has 16 places, so the other twelve come
        // back as 0. The 0 that the manifest lists looks the same as this filling.
        EXPECT_EQ(h["match_ids"],
                  nlohmann::json({0, 3, 5, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(h["mid_version"], 2);
        EXPECT_EQ(h["sw_protect"], 1);
        EXPECT_EQ(h["rom_header_size"], size);
        EXPECT_EQ(h["scrambled"], size == 128);
        EXPECT_EQ(h["partition_num"], 2);
        // rom_size counts what follows the header block, which is rom_header_size plus 12 bytes.
        // With size 128 the pack has 140 + 88 + 43 + 19 = 290 bytes, and rom_size is 150.
        EXPECT_EQ(h["rom_size"], pack.size() - size - 12);
        // The rotation is compared just for the scrambled header, where it has an effect. The
        // plain case sets 5 in its manifest but makes no claim about what info reports.
        if (size == 128) {
            EXPECT_EQ(h["rotation"], rotation);
        }
        const auto &p = j["partitions"];
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0]["partition_id"], 5);
        EXPECT_EQ(p[0]["partition_type"], 0);
        EXPECT_EQ(p[0]["process_type"], 1);
        EXPECT_EQ(p[0]["partition_data_type"], 4);
        EXPECT_EQ(p[0]["partition_version"], "2.1.0.7");
        EXPECT_EQ(p[0]["partition_size"], 43);
        // The first payload follows the header block and the two 44-byte partition headers: 128 +
        // 12 + 88 = 228, or 200 with the 100-byte header.
        EXPECT_EQ(p[0]["partition_offset"], size + 12 + 2 * 44);
        EXPECT_EQ(p[1]["partition_id"], 255);
        EXPECT_EQ(p[1]["partition_type"], 2);
        EXPECT_EQ(p[1]["partition_version"], "0.0.0.9");
        // Payloads follow each other without padding. The second starts 43 bytes after the first,
        // at 271 with size 128, although that is not a multiple of 4.
        EXPECT_EQ(p[1]["partition_offset"], size + 12 + 2 * 44 + 43);
        EXPECT_EQ(j["validation"]["name"], "UPD_MSG_OK");
    }
}

TEST_F(RompackTool, RotationsThatAreMultiplesOfTheAreaScrambleAlike) {
    // 92 and 184 are one and two times the length of the area, so each rotation comes round to
    // where 0 leaves it. 184 is also the largest multiple that a manifest accepts, as 276 would
    // exceed 255.
    auto a = rompack::build_pack(parse(manifest_text(0, 128)));
    auto b = rompack::build_pack(parse(manifest_text(92, 128)));
    auto c = rompack::build_pack(parse(manifest_text(184, 128)));
    // Only the rotation byte and the header sum that covers it differ.
    for (auto *p : {&a, &b, &c}) {
        (*p)[ROM_OFF_SCRAMBLE_PARAM] = 0;
        std::fill_n(p->begin() + ROM_OFF_HEADER_CHECKSUM, 4, 0);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST_F(RompackTool, InfoNamesTheSumThatAFlippedByteBreaks) {
    const auto pack = rompack::build_pack(parse(manifest_text(92, 128)));
    struct Case {
        const char *region;
        std::size_t offset;
        std::vector<std::string> bad;
    };
    // Offsets for a 290-byte pack with a 140-byte header block: 160 lies in the first partition
    // header, 229 is the second byte of the kernel payload and 289 the last byte of mtd.conf. A
    // change after the header block breaks the ROM sum as well as the partition's own sum, while
    // one inside it breaks the header sum alone.
    const Case cases[] = {
        {"header", 70, {"header sum"}},
        {"partition header", 140 + 20, {"ROM sum", "partition 0 header sum"}},
        {"payload", 140 + 88 + 1, {"ROM sum", "partition 0 sum"}},
        // The last 1 to 3 bytes of a payload lie outside every sum: the format cannot tell.
        {"tail of the last payload", pack.size() - 1, {}},
    };
    for (const auto &c : cases) {
        // Each case damages a fresh copy, so the names found belong to one flipped bit and do not
        // build up from case to case.
        auto damaged = pack;
        damaged[c.offset] ^= 0x40;
        const auto info = rompack::inspect_pack(damaged);
        // Names are collected in the order of info.checks and compared as a list, so the order in
        // the table counts: the ROM sum comes before the sums of a partition.
        std::vector<std::string> bad;
        for (const auto &check : info.checks) {
            if (!check.good()) {
                bad.push_back(check.name);
            }
        }
        EXPECT_EQ(bad, c.bad) << c.region << "\n" << rompack::to_text(info);
        // good() must agree with the list of checks: false as soon as one fails, and still true
        // for the tail that no sum covers.
        EXPECT_EQ(info.good(), c.bad.empty()) << c.region;
    }
}

TEST_F(RompackTool, ManifestErrorsNameTheKeyItsLineAndWhatToDo) {
    struct Case {
        const char *name;
        std::string text;
        std::string expected;  // part of the message
    };
    std::string seventeen;
    for (int i = 0; i < 17; ++i) {
        seventeen += "[[partition]]\npartition_id = 1\nfile = \"kernel.bin\"\n";
    }
    // An expectation that starts with test.toml and a number also pins the line. In "unknown key"
    // the first line is valid and the second is not, so the answer must be 2. Where the text
    // starts at "key", the line is left open.
    const Case cases[] = {
        {"unknown key", "device_id = 25\ndevice = 3\n", "test.toml:2: key 'device': unknown key"},
        {"unknown partition key",
         "[[partition]]\npartition_id = 1\nfile = \"kernel.bin\"\nsize = 4\n",
         "test.toml:4: key 'partition.size': unknown key"},
        {"missing payload", "[[partition]]\npartition_id = 1\nfile = \"nope.bin\"\n",
         "test.toml:3: key 'file': cannot read payload"},
        {"missing file key", "[[partition]]\npartition_id = 1\n", "key 'file': missing"},
        {"bad version", "rom_version = \"1.2.3\"\n",
         "test.toml:1: key 'rom_version': expected a version"},
        {"too many match IDs", "match_ids = [0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]\n",
         "key 'match_ids': expected a list of at most 16"},
        {"match ID above 255", "match_ids = [256]\n", "key 'match_ids'"},
        {"rotation above 255", "rotation = 256\n", "key 'rotation'"},
        {"header size above 128", "rom_header_size = 132\n", "key 'rom_header_size'"},
        {"negative number", "device_id = -1\n", "key 'device_id': expected a whole number"},
        {"17 partitions", seventeen, "test.toml:49: key 'partition': more than 16 partitions"},
        {"syntax", "device_id = = 3\n", "test.toml:1:"},
        {"not true or false", "accept_layout_window = 1\n",
         "test.toml:1: key 'accept_layout_window': expected true or false"},
        // A device gives a payload without end (or none): only regular files.
        {"a device as payload", "[[partition]]\npartition_id = 1\nfile = \"/dev/zero\"\n",
         "test.toml:3: key 'file': payload '/dev/zero' is not a regular file"},
        {"an empty device as payload", "[[partition]]\npartition_id = 1\nfile = \"/dev/null\"\n",
         "payload '/dev/null' is not a regular file"},
    };
    for (const auto &c : cases) {
        // The expected text may stand anywhere in the message. A case that raises nothing yields
        // "(no error)" and fails here with its name.
        EXPECT_NE(error_of(c.text).find(c.expected), std::string::npos)
            << c.name << ": " << error_of(c.text);
    }
}

// The layout window's acceptance lives in the header's layout flags: info
// shows it, and extract's manifest builds the same pack again.
TEST_F(RompackTool, TheAcceptedLayoutWindowIsKeptInTheHeader) {
    // 128 is the full header and 60 the shortest that has room for the flags, so both ends of the
    // usable range are tried.
    for (const char *size : {"128", "60"}) {
        const auto pack = rompack::build_pack(
            parse(std::string("accept_layout_window = true\nrom_header_size = ") + size +
                  "\n[[partition]]\npartition_id = 1\nfile = \"kernel.bin\"\n"));
        const rompack::PackInfo info = rompack::inspect_pack(pack);
        EXPECT_EQ(rom_header_layout_flags(info.header), ROM_LAYOUT_ACCEPTS_CUT_WINDOW) << size;
        EXPECT_NE(rompack::to_text(info).find("accepted (accept_layout_window)"),
                  std::string::npos);
        EXPECT_NE(rompack::manifest_text(info).find("accept_layout_window = true\n"),
                  std::string::npos);
        // The folder name carries the size (x128, x60), which keeps the two extractions apart.
        // rebuilds tells whether the extracted manifest gives the same pack again.
        EXPECT_TRUE(rompack::extract_payloads(pack, dir_ / (std::string("x") + size)).rebuilds);
    }
    // Without the key the flags must be 0, so that acceptance is something a manifest has to ask
    // for.
    const auto plain =
        rompack::build_pack(parse("[[partition]]\npartition_id = 1\nfile = \"kernel.bin\"\n"));
    EXPECT_EQ(rom_header_layout_flags(rompack::inspect_pack(plain).header), 0u);
    // A header too short to hold the flags.
    try {
        (void)rompack::build_pack(parse(
            "accept_layout_window = true\nrom_header_size = 56\n[[partition]]\npartition_id = "
            "1\nfile = \"kernel.bin\"\n"));
        ADD_FAILURE() << "a 56-byte header took the layout flags";
    } catch (const rompack::ManifestError &e) {
        EXPECT_NE(std::string(e.what()).find("rom_header_size 60 or more"), std::string::npos);
    }
}

TEST_F(RompackTool, WarnsAboutPacksBeyondTheSharedMemoryLimit) {
    // One byte over the limit, the smallest payload that has to be reported.
    write("big.bin", std::string(rompack::kShmPackLimit + 1, 'b'));
    const auto m = parse("[[partition]]\npartition_id = 6\nfile = \"big.bin\"\n");
    // build_warnings takes the pack size as an argument, so no pack is built here. The sum is the
    // 140-byte header block, one 44-byte partition header and the payload. The payload and the
    // whole pack are both over the limit, which gives two warnings, the payload's first.
    const auto warnings = rompack::build_warnings(m, 140 + 44 + rompack::kShmPackLimit + 1);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("big.bin' (line 1)"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("shared-memory mode"), std::string::npos) << warnings[1];
    // A manifest without partitions raises nothing here, although the build command does warn
    // about it; WarnsAboutPacksThatNoPhoneAccepts checks that side.
    EXPECT_TRUE(rompack::build_warnings(parse(""), 140).empty());
}

TEST_F(RompackTool, ExtractWritesEachPayloadUnderItsPartitionName) {
    // Adds two partitions to the two of the template. The second one with id 5 would collide with
    // the first under the name mtd5.bin, and its payload is mtd.conf, which shows that the file
    // name follows the id and not the source file.
    write("m.toml",
          manifest_text(92, 128) +
              "[[partition]]\npartition_id = 5\nfile = \"mtd.conf\"\n"
              "[[partition]]\npartition_id = 300\npartition_type = 1\nfile = \"kernel.bin\"\n");
    const auto pack = rompack::build_pack(rompack::load_manifest(dir_ / "m.toml"));
    const auto x = rompack::extract_payloads(pack, dir_ / "out");
    const auto &files = x.files;
    // Four payloads in pack order, then pack.toml as the last entry. The repeated id 5 gets the
    // suffix -2 instead of overwriting the first file.
    ASSERT_EQ(files.size(), 5u);
    EXPECT_EQ(files[0].filename(), "mtd5.bin");
    EXPECT_EQ(files[1].filename(), "mtd.conf");
    EXPECT_EQ(files[2].filename(), "mtd5-2.bin");
    EXPECT_EQ(files[3].filename(), "upgrader_tool");
    EXPECT_EQ(read(files[0]), read(dir_ / "kernel.bin"));
    EXPECT_EQ(read(files[1]), read(dir_ / "mtd.conf"));
    EXPECT_EQ(read(files[2]), read(dir_ / "mtd.conf"));
    EXPECT_EQ(files[4].filename(), "pack.toml");
    // differs is printed on failure to say where the rebuilt pack parts from the given one.
    EXPECT_TRUE(x.rebuilds) << x.differs;
}

TEST_F(RompackTool, InfoGivesTheSha256OfEveryPayload) {
    const auto info = rompack::inspect_pack(rompack::build_pack(parse(manifest_text(92, 128))));
    ASSERT_EQ(info.partitions.size(), 2u);
    // sha256sum of kernel.bin's text.
    EXPECT_EQ(info.partitions[0].sha256,
              "5e6afb1e2fe40face79ad0be0dff43665ade7eeb94db5477dcb0b14fe55b56a0");
    const std::string text = rompack::to_text(info);
    // Matches the name, padded to a column of 16 characters, and the first 24 digits of the sum,
    // so a change to the layout of the text output shows here too.
    EXPECT_NE(text.find("mtd5.bin        5e6afb1e2fe40face79ad0be"), std::string::npos) << text;
    EXPECT_EQ(rompack::to_json(info)["partitions"][0]["sha256"], info.partitions[0].sha256);
}

// Every pack of the repository: a good one comes back byte for byte from the
// manifest that extract writes; a damaged one is refused and nothing is written.
TEST_F(RompackTool, ExtractedManifestRebuildsEveryPackOfTheRepository) {
    int packs = 0;
    for (const auto &e : fs::recursive_directory_iterator(UPG_SOURCE_DIR)) {
        const auto rel = fs::relative(e.path(), UPG_SOURCE_DIR).string();
        // Skips folders at the top of the source tree whose names start with "build". Tests write
        // packs of their own in a build tree, this one included, and the loop must not pick those
        // up.
        if (e.path().extension() != ".rom" || rel.starts_with("build")) {
            continue;
        }
        // The counter keeps the output names apart, since packs in different folders may have the
        // same file name.
        ++packs;
        SCOPED_TRACE(rel);
        const auto out = dir_ / ("x" + std::to_string(packs));
        // The library's verdict decides which behaviour the command must show, so a pack added to
        // the repository needs no entry in a list here.
        const bool good = rompack::inspect_pack(rompack::read_file(e.path())).good();
        std::string text;
        const int rc = run("extract " + e.path().string() + " " + out.string(), &text);
        if (!good) {
            EXPECT_EQ(rc, 1) << text;
            EXPECT_NE(text.find("nothing written"), std::string::npos) << text;
            EXPECT_FALSE(fs::exists(out));
            // The refused run left no folder, so this one starts fresh. With --force the damaged
            // pack is extracted and the exit status is 0, but the output has to say that the
            // manifest does not reproduce it.
            EXPECT_EQ(run("extract --force " + e.path().string() + " " + out.string(), &text), 0);
            EXPECT_NE(text.find("does not build this pack again"), std::string::npos) << text;
            continue;
        }
        ASSERT_EQ(rc, 0) << text;
        EXPECT_EQ(text.find("warning"), std::string::npos) << text;
        const auto rebuilt = dir_ / ("rebuilt" + std::to_string(packs) + ".rom");
        ASSERT_EQ(run("build " + (out / "pack.toml").string() + " -o " + rebuilt.string(), &text),
                  0)
            << text;
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps two whole binary packs out of the
        // failure output.
        EXPECT_TRUE(read(rebuilt) == read(e.path()));
    }
    // A wrong source folder would leave the loop without work and the test would pass having
    // checked nothing.
    EXPECT_GT(packs, 0) << "no packs found under " << UPG_SOURCE_DIR;
}

TEST_F(RompackTool, CommandEdges) {
    // A warning from the build below would also end up in stdout.rom, because the redirection
    // there takes standard error with it, and the comparison of the two packs would fail.
    write("mtd.conf", "[mtd]\nmtd0=0,10000\n\n");  // 20 bytes: every byte in a sum, no warning
    write("m.toml", manifest_text(92, 128));
    const auto m = (dir_ / "m.toml").string();
    const auto pack = (dir_ / "p.rom").string();
    std::string out;
    ASSERT_EQ(run("build " + m + " -o " + pack, &out), 0) << out;

    // -o - writes the same bytes to standard output.
    EXPECT_EQ(run("build " + m + " -o - > " + (dir_ / "stdout.rom").string(), &out), 0) << out;
    EXPECT_TRUE(read(dir_ / "stdout.rom") == read(pack));

    // A failed write names the errno.
    EXPECT_EQ(run("build " + m + " -o /dev/full", &out), 2);
    EXPECT_NE(out.find("/dev/full: write failed (No space left on device)"), std::string::npos)
        << out;
    EXPECT_EQ(run("build " + m + " -o " + (dir_ / "no" / "p.rom").string(), &out), 2);
    EXPECT_NE(out.find("(No such file or directory)"), std::string::npos) << out;

    // extract makes its folder, never the path up to it.
    EXPECT_EQ(run("extract " + pack + " " + (dir_ / "no" / "x").string(), &out), 2);
    EXPECT_NE(out.find("parent folder"), std::string::npos) << out;
    // Covers the failed build above as well: neither command may have created the missing folder.
    EXPECT_FALSE(fs::exists(dir_ / "no"));

    // A pack cut short is called truncated, with no header of zeros.
    write("short.rom", read(pack).substr(0, 100));
    EXPECT_EQ(run("info " + (dir_ / "short.rom").string(), &out), 1) << out;
    EXPECT_NE(out.find("truncated: 100 bytes, shorter than the 140 of a pack header"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("rom_type"), std::string::npos) << out;
    const std::string whole = read(pack);
    // The pack has 140 + 88 + 43 + 20 = 291 bytes. Cut by 10 it still holds the whole header, so
    // info can compare its 281 bytes with the size that the header announces.
    write("cut.rom", whole.substr(0, whole.size() - 10));
    EXPECT_EQ(run("info " + (dir_ / "cut.rom").string(), &out), 1) << out;
    EXPECT_NE(out.find("truncated: " + std::to_string(whole.size() - 10) + " of the " +
                       std::to_string(whole.size()) + " bytes the header announces"),
              std::string::npos)
        << out;
    // Regression: a file that is no pack printed a header of its bytes and
    // "add a [[partition]]".
    write("text.rom", std::string(200, 'x'));
    EXPECT_EQ(run("info " + (dir_ / "text.rom").string(), &out), 1) << out;
    EXPECT_NE(out.find("not a ROM pack: its first word is 0x78787878, where a pack starts with "
                       "0x52524f4d (\"MORR\")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("rom_type"), std::string::npos) << out;
    EXPECT_EQ(out.find("[[partition]]"), std::string::npos) << out;

    // Regression: file = "/dev/zero" built a pack with an empty partition.
    write("zero.toml", "[[partition]]\npartition_id = 1\nfile = \"/dev/zero\"\n");
    EXPECT_EQ(run("build " + (dir_ / "zero.toml").string() + " -o " + pack, &out), 2) << out;
    EXPECT_NE(out.find("payload '/dev/zero' is not a regular file"), std::string::npos) << out;
}

TEST_F(RompackTool, CommandExitCodes) {
    write("m.toml", manifest_text(92, 128));
    const auto pack = (dir_ / "p.rom").string();
    std::string out;
    EXPECT_EQ(run("build " + (dir_ / "m.toml").string() + " -o " + pack, &out), 0) << out;
    EXPECT_EQ(run("info " + pack, &out), 0) << out;
    EXPECT_NE(out.find("header sum"), std::string::npos) << out;
    EXPECT_EQ(run("info --json " + pack, &out), 0) << out;
    // out holds standard error too, and parse throws on extra text, so this also shows that --json
    // prints nothing beside the JSON.
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["header"]["rom_version"], "1.2.3.4");
    EXPECT_EQ(j["good"], true);
    EXPECT_EQ(run("extract " + pack + " " + (dir_ / "x").string(), &out), 0) << out;
    EXPECT_TRUE(fs::exists(dir_ / "x" / "mtd5.bin"));

    // A flipped byte: the check fails (1) and names the sum.
    std::string bytes = read(pack);
    bytes[ROM_OFF_RESERVED1 + 2] ^= 1;
    write("bad.rom", bytes);
    EXPECT_EQ(run("info " + (dir_ / "bad.rom").string(), &out), 1) << out;
    EXPECT_NE(out.find("header sum              BAD"), std::string::npos) << out;

    // Usage and input errors: 2, with a message naming the file.
    EXPECT_EQ(run("", &out), 2) << out;
    EXPECT_EQ(run("info " + (dir_ / "missing.rom").string(), &out), 2) << out;
    EXPECT_NE(out.find("missing.rom: cannot read"), std::string::npos) << out;
    write("unknown.toml", "colour = 3\n");
    EXPECT_EQ(run("build " + (dir_ / "unknown.toml").string() + " -o " + pack, &out), 2) << out;
    EXPECT_NE(out.find("unknown.toml:1: key 'colour'"), std::string::npos) << out;
    EXPECT_EQ(run("--help", &out), 0) << out;
}

TEST_F(RompackTool, KeygenSignVerifyAndInfo) {
    write("m.toml", manifest_text(92, 128));
    const auto d = dir_.string() + "/";
    std::string out;
    ASSERT_EQ(run("keygen -o " + d + "a.key", &out), 0) << out;
    // Compares the whole set of permission bits: the private key must be readable and writable by
    // its owner and have no access for group or others.
    EXPECT_EQ(fs::status(dir_ / "a.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string key_before = read(dir_ / "a.key");
    // Never overwritten: neither the key nor its .pub.
    EXPECT_EQ(run("keygen -o " + d + "a.key", &out), 2) << out;
    EXPECT_NE(out.find("never overwrites"), std::string::npos) << out;
    EXPECT_EQ(read(dir_ / "a.key"), key_before);
    // The .pub file alone is enough to stop keygen. The check must come before the first write, or
    // c.key would be left without its public half.
    write("c.key.pub", "x");
    EXPECT_EQ(run("keygen -o " + d + "c.key", &out), 2) << out;
    EXPECT_FALSE(fs::exists(dir_ / "c.key"));
    ASSERT_EQ(run("keygen -o " + d + "b.key", &out), 0) << out;

    ASSERT_EQ(run("build " + d + "m.toml -o " + d + "plain.rom", &out), 0) << out;
    ASSERT_EQ(run("build " + d + "m.toml --key " + d + "a.key -o " + d + "a.rom", &out), 0) << out;
    ASSERT_EQ(run("sign " + d + "plain.rom --key " + d + "a.key -o " + d + "signed.rom", &out), 0)
        << out;
    // Signing later and signing while building must give the same bytes, so a signature may depend
    // on the pack and the key but not on chance or time.
    EXPECT_TRUE(read(dir_ / "signed.rom") == read(dir_ / "a.rom"));
    // Signs a pack that already carries a signature by a.key. The new signature takes the place of
    // the old one: b.rom is refused below when just a.key.pub is given, with "unknown key".
    ASSERT_EQ(run("sign " + d + "a.rom --key " + d + "b.key -o " + d + "b.rom", &out), 0) << out;

    EXPECT_EQ(run("verify " + d + "a.rom --keys " + d + "a.key.pub", &out), 0) << out;
    EXPECT_NE(out.find("valid"), std::string::npos) << out;
    EXPECT_EQ(run("verify " + d + "b.rom --keys " + d + "a.key.pub", &out), 1) << out;
    EXPECT_NE(out.find("unknown key"), std::string::npos) << out;
    EXPECT_EQ(run("verify " + d + "plain.rom --keys " + d + "a.key.pub", &out), 1) << out;
    EXPECT_NE(out.find("unsigned"), std::string::npos) << out;
    // A key file may hold several public keys, so the two .pub files are simply joined. The key
    // that matches b.rom is the second one.
    write("both", read(dir_ / "a.key.pub") + read(dir_ / "b.key.pub"));
    EXPECT_EQ(run("verify " + d + "b.rom --keys " + d + "both", &out), 0) << out;
    // Regression: verify read the key file its own way and said valid where
    // the phone, which refuses a key file over 64 KiB as a whole, took no pack.
    write("long", std::string(SIGNATURE_KEY_FILE_MAX, '#') + "\n" + read(dir_ / "a.key.pub"));
    EXPECT_EQ(run("verify " + d + "a.rom --keys " + d + "long", &out), 1) << out;
    EXPECT_NE(out.find("not valid: the key file " + d + "long is longer than 65536 bytes"),
              std::string::npos)
        << out;
    // Exit 2 separates a wrong call from a pack that fails verification (1): here a private key
    // where public ones belong, and next no --keys at all.
    EXPECT_EQ(run("verify " + d + "a.rom --keys " + d + "a.key", &out), 2)
        << out;  // the private key
    EXPECT_EQ(run("verify " + d + "a.rom", &out), 2) << out;

    // A security version: a record of version 2 that verify and info show;
    // build takes it only with a key.
    ASSERT_EQ(
        run("sign " + d + "plain.rom --key " + d + "a.key --security-version 7 -o " + d + "sv.rom",
            &out),
        0)
        << out;
    EXPECT_EQ(run("verify " + d + "sv.rom --keys " + d + "a.key.pub", &out), 0) << out;
    EXPECT_NE(out.find("valid: signed by key"), std::string::npos) << out;
    EXPECT_NE(out.find(", security version 7"), std::string::npos) << out;
    EXPECT_EQ(run("info " + d + "sv.rom", &out), 0) << out;
    EXPECT_NE(out.find(", security version 7 "), std::string::npos) << out;
    EXPECT_EQ(run("info --json " + d + "sv.rom", &out), 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out)["signature"]["security_version"], 7) << out;
    EXPECT_EQ(nlohmann::json::parse(out)["signature"]["record_version"], 2) << out;
    EXPECT_EQ(run("build " + d + "m.toml --security-version 7 -o " + d + "x.rom", &out), 2) << out;
    ASSERT_EQ(run("build " + d + "m.toml --key " + d + "a.key --security-version 7 -o " + d +
                      "built_sv.rom",
                  &out),
              0)
        << out;
    // The security version must take the same way through build as through sign, down to the last
    // byte.
    EXPECT_TRUE(read(dir_ / "built_sv.rom") == read(dir_ / "sv.rom"));

    // info names the key; the signed pack's sums hold.
    EXPECT_EQ(run("info " + d + "a.rom", &out), 0) << out;
    const std::string pub = read(dir_ / "a.key.pub");
    // The key ID is the 16 characters after the first "key " in the .pub file. Taking it from
    // there ties what info prints to the file that keygen wrote.
    const std::string id = pub.substr(pub.find("key ") + 4, 16);
    EXPECT_NE(out.find("signature: key " + id), std::string::npos) << out;
    EXPECT_EQ(run("info --json " + d + "plain.rom", &out), 0) << out;
    // An unsigned pack has no signature object. With nlohmann::json a missing member also reads as
    // null here.
    EXPECT_TRUE(nlohmann::json::parse(out)["signature"].is_null()) << out;
    EXPECT_EQ(run("info --json " + d + "a.rom", &out), 0) << out;
    EXPECT_EQ(nlohmann::json::parse(out)["signature"]["key_id"], id) << out;

    // A damaged pack is not signed.
    std::string bytes = read(dir_ / "plain.rom");
    bytes[ROM_OFF_RESERVED1 + 2] ^= 1;
    write("bad.rom", bytes);
    // Regression: exit 2 where extract exits 1, and a line break inside the code's name.
    EXPECT_EQ(run("sign " + d + "bad.rom --key " + d + "a.key -o " + d + "x.rom", &out), 1) << out;
    EXPECT_NE(out.find("bad.rom: the pack is damaged, nothing signed:\n  header sum BAD\n"),
              std::string::npos)
        << out;
    // The refusal must come before the output is opened, so x.rom does not exist even as an empty
    // file. The build without a key above had the same output name.
    EXPECT_FALSE(fs::exists(dir_ / "x.rom"));
    // Regression: the public key was "not a line of 64 hex digits"; a folder "not a pack file".
    EXPECT_EQ(run("sign " + d + "plain.rom --key " + d + "a.key.pub -o " + d + "x.rom", &out), 2);
    EXPECT_NE(
        out.find("a.key.pub: this is a public key; sign needs the private key " + d + "a.key"),
        std::string::npos)
        << out;
    EXPECT_EQ(run("verify " + d + "a.rom --keys " + d, &out), 2) << out;
    EXPECT_NE(out.find("is a folder, not a key file"), std::string::npos) << out;
}

// The last 1 to 3 bytes of a payload that no sum covers: build warns, info
// names the range, and a change there indeed passes every check. Regression:
// nothing said so.
TEST_F(RompackTool, BytesOutsideEverySumAreNamed) {
    write("five.bin", "abcde");
    write("m.toml", "[[partition]]\npartition_id = 1\nfile = \"five.bin\"\n");
    const auto d = dir_.string() + "/";
    std::string out;
    ASSERT_EQ(run("build " + d + "m.toml -o " + d + "p.rom", &out), 0) << out;
    const std::string pack = read(dir_ / "p.rom");
    char range[64];
    // The end of the range is exclusive: for a pack of N bytes it reads N-1 to N, one byte. Of the
    // five payload bytes the first four form a word that is summed, and the fifth is left over.
    std::snprintf(range, sizeof range, "bytes 0x%zx to 0x%zx (the last 1 of its payload)",
                  pack.size() - 1, pack.size());
    EXPECT_NE(out.find("rompack: warning: " + d + "m.toml: partition 0 (mtd1.bin): " + range),
              std::string::npos)
        << out;
    EXPECT_EQ(run("info " + d + "p.rom", &out), 0) << out;
    EXPECT_NE(out.find("uncovered: partition 0 (mtd1.bin): " + std::string(range)),
              std::string::npos)
        << out;
    std::string changed = pack;
    changed.back() ^= 0x5a;
    write("q.rom", changed);
    EXPECT_EQ(run("info " + d + "q.rom", &out), 0) << "the range is in no sum: " << out;
    // A multiple of 4 is covered whole.
    write("five.bin", "abcd");
    ASSERT_EQ(run("build " + d + "m.toml -o " + d + "p.rom", &out), 0) << out;
    // Empty output, standard error included, means that no warning was given.
    EXPECT_EQ(out, "");
    EXPECT_EQ(run("info " + d + "p.rom", &out), 0) << out;
    EXPECT_EQ(out.find("uncovered"), std::string::npos) << out;
}

// Regression: info warned that the signature partition (id 255, type 4) is
// a kind no upgrader knows, and build --strict refused the extracted manifest
// of every signed pack.
TEST_F(RompackTool, ASignedPackPassesInfoAndItsExtractBuildsStrict) {
    write("m.toml", manifest_text(92, 128));
    const auto d = dir_.string() + "/";
    std::string out;
    ASSERT_EQ(run("keygen -o " + d + "a.key", &out), 0) << out;
    ASSERT_EQ(run("build " + d + "m.toml --strict --key " + d + "a.key -o " + d + "a.rom", &out), 0)
        << out;
    EXPECT_EQ(run("info " + d + "a.rom", &out), 0) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    ASSERT_EQ(run("-q extract " + d + "a.rom " + d + "x", &out), 0) << out;
    // No --key this time: extract wrote the signature out as a partition of its own, so the
    // manifest puts it back unchanged and the result can still equal a.rom.
    EXPECT_EQ(run("build " + d + "x/pack.toml --strict -o " + d + "again.rom", &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(read(dir_ / "again.rom") == read(dir_ / "a.rom"));
}

// Packs that no phone accepts build with a warning naming the partition's
// line, and --strict refuses them; info names the same faults.
TEST_F(RompackTool, WarnsAboutPacksThatNoPhoneAccepts) {
    write("kernel.bin", std::string(48, 'k'));  // a multiple of 4: every byte in a sum
    const std::string kernel = "[[partition]]\npartition_id = 1\nfile = \"kernel.bin\"\n";
    write("big.bin", std::string(300000, 'b'));
    // This payload alone is as large as the largest pack the phone takes, so the headers and the
    // kernel beside it push the pack over the limit.
    write("patch.ini", std::string(8389452, 'c'));
    // A phone whose mtd1 is 64 KiB.
    write(
        "small.json",
        R"({"partitions": {"mtd1": ["0x90040000", "0x90050000"], "mtd2": ["0x90050000", "0x90500000"]}})");
    struct Case {
        const char *name;
        std::string partitions;
        std::string device;    // build --device, "" for the default phone
        std::string expected;  // part of the one warning, "" for none
    };
    const Case cases[] = {
        {"a kernel", kernel, "", ""},
        {"id 9", "[[partition]]\npartition_id = 9\nfile = \"kernel.bin\"\n", "",
         "partition at line 1: id 9: the upgrader takes flash ids 0 to 8"},
        {"id 254", "[[partition]]\npartition_id = 254\nfile = \"kernel.bin\"\n", "", "-90"},
        {"a flash id twice", kernel + kernel, "", "line 4: flash partition 1 is given twice"},
        {"no partition", "", "", "no partition"},
        {"larger than on the default phone",
         "[[partition]]\npartition_id = 3\nfile = \"big.bin\"\n", "",
         "300000 bytes is larger than mtd3 (4096 bytes) on the default phone"},
        {"larger than on the given phone", "[[partition]]\npartition_id = 1\nfile = \"big.bin\"\n",
         "small.json", "larger than mtd1 (65536 bytes)"},
        {"larger than any pack the phone takes",
         kernel + "[[partition]]\npartition_id = 255\npartition_type = 3\nfile = \"patch.ini\"\n",
         "", "more than the 8389452 of the largest pack the 8 MiB flash can take"},
        {"an unknown special kind",
         "[[partition]]\npartition_id = 255\npartition_type = 5\nfile = \"kernel.bin\"\n", "",
         "type 5, which no upgrader knows"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("m.toml", c.partitions);
        const std::string build =
            "build " + (dir_ / "m.toml").string() + " -o " + (dir_ / "p.rom").string() +
            (c.device.empty() ? "" : " --device " + (dir_ / c.device).string());
        // Clears the pack of the previous case, so that the info run below reads what this build
        // wrote.
        fs::remove(dir_ / "p.rom");
        std::string out;
        EXPECT_EQ(run(build, &out), 0) << out;
        // A pack without faults must build in silence, and --strict must then make no difference.
        if (c.expected.empty()) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(run(build + " --strict", &out), 0) << out;
            continue;
        }
        EXPECT_NE(out.find("rompack: warning: " + (dir_ / "m.toml").string() + ": "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        // No pack of these is too large for a file that the phone takes.
        EXPECT_EQ(out.find("install it in file mode"), std::string::npos) << out;
        // info runs here without a device description, so its warnings are compared just for cases
        // that use the default phone.
        if (c.device.empty()) {
            EXPECT_EQ(run("info " + (dir_ / "p.rom").string(), &out), 0) << out;
            EXPECT_NE(out.find(c.expected.substr(c.expected.find(':') + 1)), std::string::npos)
                << out;
        }
        // The build without --strict left a pack here. It has to go, or the check that --strict
        // writes nothing would find the old file.
        fs::remove(dir_ / "p.rom");
        EXPECT_EQ(run(build + " --strict", &out), 1) << out;
        EXPECT_NE(out.find("nothing written (--strict)"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(dir_ / "p.rom"));
    }
}

}  // namespace
