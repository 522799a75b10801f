// Board: runs a testbed scenario on an emulated ARM board (qemu-system-arm,
// Debian's U-Boot and armhf kernel, the kernel's own MTD stack over our NOR
// module) with the armhf upgrader, and writes the testbed's report where the
// board can know it, with a record of every boot.
//
// One power-on is one QEMU process. The chip is a host file (chip.img) that
// QEMU maps as the memory of a shared-memory PCI device: the boot loader reads
// it, the NOR module erases and writes it, and killing QEMU (a power cut)
// leaves it as it was at that instant. The boot loader runs from the first
// flash bank; the second (boot-rom.img) holds its own environment (kept
// across boots: saveenv) and, behind it, the kernel, the board's initramfs and
// the run's files of this boot, which the host writes before each power-on.
// The guest's agent reports on the console, a JSON object a line behind "@@ ";
// the boot loader's script, lines behind "loader: ".
#include "board/board.h"

#include "testbed/phone_files.h"
#include "testbed/phone_side.h"
#include "testbed/recorder.h"
#include "testbed/report.h"
#include "testbed/report_html.h"
#include "testbed/runlog.h"
#include "testbed/scenario.h"
#include "testbed/verdict.h"

#include "common/json_text.h"
#include "support/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace board {
namespace {

using testbed::EventKind;
using testbed::kChipSize;
using testbed::kPartitions;

// Reads the whole file in binary and throws when it cannot be opened. An empty file is no error
// and comes back as an empty string.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces an earlier file of the same name, so results of a former run in the same output
// directory are overwritten. Binary mode matters because chip images and frames hold arbitrary
// bytes.
void spill(const fs::path &p, const std::string &data) {
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

std::vector<std::uint8_t> unhex(const std::string &h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hex_words(const std::vector<std::string> &words) {
    std::string out;
    for (const auto &w : words)
        out += " " + testbed::hex(reinterpret_cast<const std::uint8_t *>(w.data()), w.size());
    return out;
}

// A newc cpio archive of the run's files; directories are made for every parent.
class Cpio {
  public:
    // The parents go in first because the kernel unpacks entries in order and does not create
    // missing directories. Callers pass permission bits only; 0100000 marks the entry as a regular
    // file.
    void file(const std::string &path, const std::string &data, unsigned mode) {
        dirs_for(path);
        entry(path, 0100000 | mode, data);
    }
    // Call it once, after the last file, since the trailer closes the archive. It is written
    // through entry() and so ends padded like the others.
    std::string finish() {
        entry("TRAILER!!!", 0, "");
        return out_;
    }

  private:
    // The search starts at index 1 so that a leading slash does not yield a directory with an
    // empty name. "/board/root/tmp/env.conf" gives /board, /board/root and /board/root/tmp,
    // outermost first.
    void dirs_for(const std::string &path) {
        for (auto pos = path.find('/', 1); pos != std::string::npos;
             pos = path.find('/', pos + 1)) {
            const std::string dir = path.substr(0, pos);
            // insert() reports whether the key was new, so a directory shared by several files is
            // written once per archive.
            if (made_.insert({dir, true}).second)
                entry(dir, 040755, "");
        }
    }
    // Names are stored relative to the root of the unpacked tree, hence the cut slash. Each entry
    // is header, name with its NUL, padding, data, padding.
    void entry(std::string name, unsigned mode, const std::string &data) {
        if (name.starts_with("/"))
            name = name.substr(1);
        // The header is 6 characters of magic and 13 fields of 8 hex digits, 110 in all; the extra
        // byte takes the NUL from snprintf, which is not appended. Each entry gets a new inode
        // number and a link count of 1, so the kernel does not take two entries for hard links of
        // one file.
        char head[111];
        std::snprintf(head, sizeof head,
                      "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++ino_, mode,
                      0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        out_.append(head, 110);
        out_ += name;
        out_ += '\0';
        // The format wants the data on a four-byte boundary. For "board/plan" header, name and NUL
        // make 121 bytes, so three zeros follow.
        pad();
        out_ += data;
        pad();
    }
    // The outer remainder turns 4 into 0 when the size is already a multiple of four. The boundary
    // is counted from the start of this archive, which holds in the joined file because
    // run_scenario pads the first archive to four bytes too.
    void pad() { out_.append((4 - out_.size() % 4) % 4, '\0'); }
    std::string out_;
    unsigned ino_ = 0;
    std::map<std::string, bool> made_;
};

// Everything read once for all boots: the guest's archive, the programs.
struct Inputs {
    std::string initramfs;  // padded: the run's archive follows at a four-byte boundary
    std::string upgrader;
    std::string envtool;
    std::string kernel;  // the zImage
    std::string dtb;     // the board's device tree (bench boots)
};

Inputs read_inputs(const Options &opts) {
    const fs::path g(opts.guest_dir);
    Inputs in{slurp(g / "initramfs.cpio.gz"), slurp(opts.upgrader),
              opts.envtool.empty() ? std::string() : slurp(opts.envtool), slurp(g / "vmlinuz"),
              slurp(g / "board.dtb")};
    in.initramfs.append((4 - in.initramfs.size() % 4) % 4, '\0');
    return in;
}

void pad4(std::string &s) {
    s.append((4 - s.size() % 4) % 4, '\0');
}

// The chip as the factory leaves it: erased, the boot environment block at
// the start of mtd3, the scenario's images.
std::string factory_chip(const testbed::Scenario &sc) {
    std::string chip(kChipSize, '\xff');
    auto put = [&](int mtd, const std::string &bytes) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(mtd)];
        const std::size_t n = std::min<std::size_t>(bytes.size(), w.size);
        chip.replace(w.offset, n, bytes, 0, n);
    };
    const auto block = testbed::factory_env_block(sc.device);
    put(3, std::string(block.begin(), block.end()));
    for (const auto &[n, path] : sc.device.flash_images) put(n, slurp(path));
    return chip;
}

// One partition's bytes on the chip.
std::vector<std::uint8_t> window_of(const std::string &chip, const testbed::Window &w) {
    return {chip.begin() + w.offset, chip.begin() + w.offset + w.size};
}

// The counters as the module prints them (BootStats), and each partition's
// times on its boot's monotonic clock (ns, 0: none).
struct StatLines {
    testbed::AllCounters counters{};
    std::array<std::uint64_t, kPartitions> first_erase_ns{};
    std::array<std::uint64_t, kPartitions> last_write_ns{};
};

StatLines parse_stats(const std::string &text) {
    StatLines all;
    std::string lines = text;
    std::replace(lines.begin(), lines.end(), ';', '\n');
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string name;
        std::uint64_t erase_calls = 0, write_calls = 0;
        testbed::Counters c;
        l >> name >> c.erases >> c.erase_requests >> c.writes >> c.bytes_written >>
            c.writes_over_unerased >> c.bytes_corrupted >> erase_calls >> write_calls;
        if (!l || name.size() != 4 || !name.starts_with("mtd") || name[3] < '0' || name[3] > '8')
            continue;
        c.failed_requests = (erase_calls - c.erase_requests) + (write_calls - c.writes);
        const auto mtd = static_cast<std::size_t>(name[3] - '0');
        all.counters[mtd] = c;
        std::uint64_t first_ns = 0, last_ns = 0;
        if (l >> first_ns >> last_ns) {
            all.first_erase_ns[mtd] = first_ns;
            all.last_write_ns[mtd] = last_ns;
        }
    }
    return all;
}

// The module's parameters for a boot: the layout, the faults, the timing,
// and the counters of the boots before (the nth request of a fault is
// counted over the chip's life).
std::string kernel_params(const testbed::Scenario &sc, const std::string &stats) {
    std::string layout, faults;
    for (int i = 0; i < kPartitions; ++i) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(i)];
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%x-%x", i ? "," : "", w.offset, w.offset + w.size);
        layout += buf;
    }
    for (const auto &f : sc.device.faults)
        faults += (faults.empty() ? "fault=" : ",") + board::fault_param(f);
    std::string timing;
    if (sc.device.timing.enabled) {
        const auto us = [](double ms) { return std::to_string(std::lround(ms * 1000)); };
        timing = "timing=" + us(sc.device.timing.erase_ms_per_4k) + "," +
                 us(sc.device.timing.program_ms_per_page);
    }
    return "NOR_LAYOUT=" + layout + "\nNOR_FAULTS=" + faults + "\nNOR_TIMING=" + timing +
           "\nNOR_STATS='" + stats + "'\n";
}

// The agent's plan for the runs of one boot (agent.cpp has its form).
std::string agent_plan(const testbed::Scenario &sc, const std::vector<std::size_t> &runs) {
    std::string plan = "listen";
    for (int id : sc.device.ipc_listeners) plan += " " + std::to_string(id);
    plan += "\n";
    for (int key : sc.device.locks) plan += "lock " + std::to_string(key) + "\n";
    for (std::size_t i : runs) {
        const auto &r = sc.runs[i];
        std::string keys;
        for (int k : r.shm_keys) keys += (keys.empty() ? "" : ",") + std::to_string(k);
        plan += "run " + std::to_string(i) + " " + r.mode + " " + std::to_string(r.state) + " " +
                r.program + " /board/pack" + std::to_string(i) + " " + r.pack_path + " " +
                std::to_string(r.time_limit_s) + " " + (keys.empty() ? "-" : keys) + " " +
                (r.wait_background ? "1" : "0") + "\n";
        if (!r.command.empty())
            plan += "command " + std::to_string(i) + hex_words(r.command) + "\n";
        for (const auto &k : r.keys) {
            plan += "key " + std::to_string(i) + " " + std::to_string(k.code) + " " +
                    std::to_string(k.type) + " " + std::to_string(k.value) + " " +
                    (k.release ? "1" : "0") + " " + std::to_string(k.delay_s);
            if (k.at_s >= 0)
                plan += " at " + std::to_string(k.at_s) + "\n";
            else
                plan += " ipc " + std::to_string(k.after_code.value_or(0)) + " " +
                        (k.after_p1 ? std::to_string(*k.after_p1) : std::string("-")) + "\n";
        }
    }
    return plan;
}

// The run's archive of one boot: the packs, the plan, the module's
// parameters and the phone's root, with the boot environment dump of the
// block the chip holds now (none when it is not valid, as on the testbed).
std::string boot_archive(const testbed::Scenario &sc, const std::vector<std::size_t> &runs,
                         const std::string &chip, const std::string &stats, const Inputs &in) {
    Cpio cpio;
    for (std::size_t i : runs) {
        const auto &pack = sc.runs[i].pack_bytes;
        cpio.file("/board/pack" + std::to_string(i), std::string(pack.begin(), pack.end()), 0644);
    }
    cpio.file("/board/plan", agent_plan(sc, runs), 0644);
    cpio.file("/board/params", kernel_params(sc, stats), 0644);
    const auto env = testbed::env_of(window_of(chip, sc.device.windows[3]));
    const std::string root = "/board/root";
    cpio.file(root + "/tmp/env.conf",
              testbed::env_dump(env ? *env : testbed::Env{}, sc.device.windows), 0644);
    for (const auto &[p, c] : sc.device.version_files) cpio.file(root + p, c, 0644);
    cpio.file(root + "/app/scripts/killapps.sh",
              testbed::killapps_script_text(sc.device.killapps_status, sc.device.killapps_delay_s),
              0755);
    cpio.file(root + "/sbin/reboot",
              testbed::reboot_script_text(sc.device.reboot, "/var/run/board.pid"), 0755);
    for (const auto &[p, c] : sc.device.files)
        cpio.file(root + p, c, c.starts_with("#!") ? 0755 : 0644);
    for (const auto &[p, h] : sc.device.copies)
        cpio.file(root + p,
                  testbed::read_bounded(h, testbed::kMaxCopyBytes, "a file copied into the phone"),
                  0755);
    cpio.file(root + "/basic/bin/upgrader", in.upgrader, 0755);
    if (!in.envtool.empty())
        cpio.file(root + "/app/bin/envtool", in.envtool, 0755);
    return in.initramfs + cpio.finish();
}

// The second flash bank: U-Boot's own environment in its first 256 KiB,
// then a table of what the host put behind it for this boot (little-endian
// words: "BROM", then the address and size of the kernel, the initramfs and
// the run's archive, the board's device tree), then those bytes.
constexpr std::size_t kBankSize = 64u << 20;
constexpr std::uint32_t kBankBase = 0x04000000;  // the second bank's CPU address on -M virt
constexpr std::size_t kUbootEnvSize = 0x40000;
constexpr std::size_t kTableOffset = 0x40000;
constexpr std::size_t kDtbOffset = 0x41000;
constexpr std::size_t kKernelOffset = 0x50000;
// The boot loader's count of tries (bootcount, bootcount_serial: env export
// -c of the two) in a 256 KiB block of its own, kept across boots. U-Boot
// sees each 64 MiB bank of QEMU's board as 32 MiB of 128 KiB sectors and its
// saveenv of the 256 KiB environment fails half-way on this QEMU ("Flash
// buffer write timeout"); a 4 KiB block in the first half of a block writes.
constexpr std::size_t kCountOffset = 0x1fc0000;

void put_le32(std::string &s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

std::uint32_t le32(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

bool crc_holds(const std::string &block, std::size_t at, std::size_t from, std::size_t size) {
    const auto *p = reinterpret_cast<const Bytef *>(block.data() + at + from);
    return ::crc32(0, p, static_cast<uInt>(size - from)) == le32(block, at);
}

// The format of the phone's boot environment as the factory wrote it, read
// off the block as envtool does without a configuration: redundant when mtd3
// holds two 4 KiB copies of which one reads valid in that format and the
// first is not a valid single block.
bool redundant_env(const testbed::Scenario &sc, const std::string &chip) {
    const auto &w = sc.device.windows[3];
    const std::size_t s = testbed::kEnvBlockSize;
    if (w.size < 2 * s)
        return false;
    const std::string block = chip.substr(w.offset, 2 * s);
    return !crc_holds(block, 0, 4, s) && (crc_holds(block, 0, 5, s) || crc_holds(block, s, 5, s));
}

// Writes U-Boot's own environment as the factory leaves it: the board's boot
// script (guest/boot.env), the phone's layout and boot environment format,
// the boot mode. mkenvimage makes the block.
void factory_boot_rom(const testbed::Scenario &sc, const BoardSide &side, const Options &opts,
                      const std::string &chip, const fs::path &rom) {
    std::string text = slurp(fs::path(opts.guest_dir) / "boot.env");
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    const auto &env = sc.device.windows[3];
    char line[96];
    text += std::string("board_boot=") + (side.flash_boot ? "flash" : "bench") + "\n";
    std::snprintf(line, sizeof line, "phone_env_off=0x%x\nphone_env_size=0x%zx\n", env.offset,
                  std::min<std::size_t>(env.size, testbed::kEnvBlockSize));
    text += line;
    text += std::string("phone_env_redundant=") + (redundant_env(sc, chip) ? "1" : "0") + "\n";
    for (int i = 0; i < kPartitions; ++i) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(i)];
        std::snprintf(line, sizeof line, "phone_mtd%d=0x%08x,0x%08x\n", i,
                      testbed::kFlashBase + w.offset, testbed::kFlashBase + w.offset + w.size);
        text += line;
    }
    const fs::path txt = rom.string() + ".env.txt", block = rom.string() + ".env";
    spill(txt, text);
    const std::string cmd =
        "mkenvimage -s 0x40000 -o '" + block.string() + "' '" + txt.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        throw std::runtime_error("mkenvimage could not make the boot loader's environment from " +
                                 txt.string() + " (u-boot-tools: ./run setup)");
    std::string bank = slurp(block);
    bank.resize(kBankSize, '\xff');
    spill(rom, bank);
}

// Puts this boot's kernel, initramfs + run archive and device tree behind
// U-Boot's environment, which stays as the boots before left it.
void load_boot_rom(const fs::path &rom, const Inputs &in, const std::string &initrd) {
    std::string bank = slurp(rom);
    if (bank.size() != kBankSize)
        throw std::runtime_error(rom.string() + " is not a 64 MiB flash bank");
    const std::size_t initrd_at = (kKernelOffset + in.kernel.size() + 0xfff) & ~std::size_t{0xfff};
    if (initrd_at + initrd.size() > kCountOffset || in.dtb.size() > kKernelOffset - kDtbOffset)
        throw std::runtime_error("this boot's kernel and files (" +
                                 std::to_string(initrd_at + initrd.size()) +
                                 " bytes) do not fit the boot ROM before its count block");
    std::fill(bank.begin() + kUbootEnvSize, bank.begin() + kCountOffset, '\xff');
    const std::uint32_t words[] = {0x4d4f5242,
                                   kBankBase + static_cast<std::uint32_t>(kKernelOffset),
                                   static_cast<std::uint32_t>(in.kernel.size()),
                                   kBankBase + static_cast<std::uint32_t>(initrd_at),
                                   static_cast<std::uint32_t>(initrd.size()),
                                   kBankBase + static_cast<std::uint32_t>(kDtbOffset),
                                   static_cast<std::uint32_t>(in.dtb.size())};
    for (std::size_t i = 0; i < std::size(words); ++i)
        put_le32(bank, kTableOffset + 4 * i, words[i]);
    bank.replace(kDtbOffset, in.dtb.size(), in.dtb);
    bank.replace(kKernelOffset, in.kernel.size(), in.kernel);
    bank.replace(initrd_at, initrd.size(), initrd);
    spill(rom, bank);
}

// What ended a power-on.
struct PowerOn {
    std::string console;
    int status = 0;          // QEMU's wait status
    bool cut = false;        // killed at the cut
    double cut_at_s = 0;     // seconds after the cut run's start
    bool timed_out = false;  // killed at the time limit
};

// One power-on: QEMU with U-Boot in bank 0, the boot ROM in bank 1 and the
// chip file as the shared-memory device's memory, the console read as it
// comes. With a cut (cut_after >= 0), QEMU is killed cut_after seconds after
// the console shows the start of run cut_run: the chip file keeps exactly
// what the guest had written.
PowerOn power_on(const Options &opts, const fs::path &rom, const fs::path &chip,
                 const fs::path &console_path, int limit_s, int cut_run, double cut_after,
                 const std::string &cut_mark) {
    const fs::path guest(opts.guest_dir);
    const std::vector<std::string> args = {
        "qemu-system-arm",
        "-M",
        "virt",
        "-cpu",
        "cortex-a15",
        "-m",
        "256M",
        "-nic",
        "none",
        "-display",
        "none",
        "-monitor",
        "none",
        "-no-reboot",
        "-serial",
        "stdio",
        "-drive",
        "if=pflash,unit=0,format=raw,readonly=on,file=" + (guest / "u-boot.bank0").string(),
        "-drive",
        "if=pflash,unit=1,format=raw,file=" + rom.string(),
        "-object",
        "memory-backend-file,id=chip,size=8M,share=on,mem-path=" + chip.string(),
        "-device",
        "ivshmem-plain,memdev=chip,addr=1.0"};
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const UniqueFd read_end(out[0]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(null, 2);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::optional<clock::time_point> cut_at;
    // Whether a console line is the start of the run the cut counts from.
    auto starts_cut_run = [cut_run](const std::string &line) {
        const auto at = line.find("@@ {");
        if (at == std::string::npos || line.find("run_start") == std::string::npos)
            return false;
        const json ev = json::parse(line.substr(at + 3), nullptr, false);
        return ev.is_object() && ev.value("ev", "") == "run_start" && ev.contains("run") &&
               ev["run"] == cut_run;
    };
    bool run_started = false;
    // The line the cut counts from: the run's start, or a line of the run holding cut_mark.
    auto cut_counts_from = [&](const std::string &line) {
        if (!run_started) {
            run_started = starts_cut_run(line);
            return run_started && cut_mark.empty();
        }
        return !cut_mark.empty() && line.find(cut_mark) != std::string::npos;
    };
    PowerOn r;
    std::size_t scanned = 0;  // console bytes looked at for the cut run's start
    bool killed = false;
    for (;;) {
        const auto now = clock::now();
        if (!killed && cut_at && now >= *cut_at) {
            ::kill(pid, SIGKILL);
            killed = r.cut = true;
            r.cut_at_s = cut_after;
        }
        if (!killed && now - start > std::chrono::seconds(limit_s)) {
            ::kill(pid, SIGKILL);
            killed = r.timed_out = true;
        }
        int wait_ms = 200;
        if (cut_at && !killed)
            wait_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(*cut_at - now).count(), 0,
                200));
        pollfd p{read_end.get(), POLLIN, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0) {
            char buf[65536];
            const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
            if (got <= 0)
                break;  // QEMU is gone
            r.console.append(buf, static_cast<std::size_t>(got));
            for (std::size_t nl; cut_after >= 0 && !cut_at &&
                                 (nl = r.console.find('\n', scanned)) != std::string::npos;
                 scanned = nl + 1) {
                if (cut_counts_from(r.console.substr(scanned, nl - scanned)))
                    cut_at =
                        clock::now() + std::chrono::microseconds(std::llround(cut_after * 1e6));
            }
        }
    }
    if (!killed)
        ::kill(pid, SIGKILL);  // the console closed: QEMU is ending anyway
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = status;
    spill(console_path, r.console);
    return r;
}

// What one boot's console told beside the run log: the frames, the chip's
// counters at the end, whether the board powered off, the last time seen.
struct BootEnd {
    std::string stats;
    double clock_ns = -1;  // the agent's clock start on the guest's monotonic clock
    bool off = false;
    bool reached_agent = false;  // the agent came up: the runs of the plan were tried
    double last_t = 0;
};

// Feeds one boot's console events into the run log (times moved on by
// offset, the end of the boot before) and keeps the board's own.
BootEnd read_console(const std::string &console, double offset, testbed::RunLog &log,
                     std::vector<testbed::Frame> &frames) {
    BootEnd end;
    end.last_t = offset;
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("@@ {");
        if (at == std::string::npos)
            continue;
        json ev = json::parse(line.substr(at + 3), nullptr, false);
        if (ev.is_discarded() || !ev.is_object())
            continue;
        ev["t"] = ev.value("t", 0.0) + offset;
        end.last_t = std::max(end.last_t, ev["t"].get<double>());
        json fields = ev;
        const auto kind = log.on_event(std::move(ev));
        if (kind == EventKind::frame) {
            frames.push_back({fields.value("at", 0.0) + offset, unhex(fields.value("hex", ""))});
        } else if (kind == EventKind::flash_stats) {
            end.stats = fields.value("stats", "");
        } else if (kind == EventKind::power_off) {
            end.off = true;
        } else if (kind == EventKind::boot) {
            end.reached_agent = true;
            end.clock_ns = fields.value("clock_ns", -1.0);
        }
    }
    return end;
}

// The report's flash times are seconds from this instant (a time_point of
// zero means "none" to the report core).
const auto kReportEpoch = std::chrono::steady_clock::time_point(std::chrono::hours(1));

// The report with the testbed's sections, from the run log, the frames and
// the chip; the scenario's expectations checked (misc requests are not
// recorded on the board: their expectations are left out); report.json and
// the artefacts and page beside it.
json board_report(const testbed::Scenario &sc, const testbed::RunLog &log,
                  const std::vector<testbed::Frame> &frames, const std::string &chip,
                  const testbed::AllCounters &counters, const fs::path &out) {
    json report;
    report["scenario"] = sc.name;
    report["target"] = "board";
    log.add_to(report);
    testbed::Images images;
    for (std::size_t i = 0; i < kPartitions; ++i) images[i] = window_of(chip, sc.device.windows[i]);
    report["frames"] = testbed::frames_report(frames);
    report["misc"] = json::array();
    report["flash"] = testbed::flash_report(images, sc.device.windows, counters, kReportEpoch);
    report["env"] = testbed::env_report(images[3]);
    json dropped = json::object();
    log.add_dropped(dropped);
    report["dropped"] = dropped;
    for (const auto &e : testbed::dropped_errors(dropped)) report["errors"].push_back(e);
    report["verdict"] = testbed::session_verdict(
        report, testbed::last_pack(sc),
        [&images](int mtd) { return images[static_cast<std::size_t>(mtd)]; });
    std::vector<std::string> differences;
    if (sc.expect.is_object()) {
        json expect = sc.expect;
        expect.erase("misc");
        differences = testbed::check_expectations(expect, report);
        report["expect_failures"] = differences;
    }
    testbed::write_artefacts(out, report, frames, images);
    std::string page_error;
    if (!testbed::write_report_html(report, out.string(), &page_error,
                                    sc.expect.is_object() ? &differences : nullptr))
        std::fprintf(stderr, "board: report page: %s\n", page_error.c_str());
    return report;
}

}  // namespace

testbed::AllCounters chip_counters(const std::vector<BootStats> &boots,
                                   std::chrono::steady_clock::time_point epoch) {
    if (boots.empty())
        return {};
    testbed::AllCounters all = parse_stats(boots.back().text).counters;
    for (const BootStats &b : boots) {
        if (b.clock_ns < 0)
            continue;
        const StatLines lines = parse_stats(b.text);
        const auto at = [&](std::uint64_t ns) {
            const double s = b.offset + (static_cast<double>(ns) - b.clock_ns) / 1e9;
            return epoch + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(s));
        };
        for (std::size_t i = 0; i < kPartitions; ++i) {
            if (lines.first_erase_ns[i] != 0 && all[i].first_erase == decltype(epoch){})
                all[i].first_erase = at(lines.first_erase_ns[i]);
            if (lines.last_write_ns[i] != 0)
                all[i].last_write = at(lines.last_write_ns[i]);
        }
    }
    return all;
}

// By the fault table's names.
std::string fault_param(const testbed::Fault &f) {
    return "mtd" + std::to_string(f.mtd) + ":" + testbed::fault_op_info(f.op)->name + ":" +
           std::to_string(f.nth) + ":" + testbed::fault_kind_info(f.kind)->name;
}

// What the board cannot offer, by the scenario field's name: every fault
// operation and kind is refused unless the fault table says the board
// honours it.
void refuse_unsupported(const testbed::Scenario &sc) {
    auto no = [&](const std::string &field, const std::string &why) {
        throw Unsupported("scenario " + sc.name + ": '" + field +
                          "' is not offered on the board (" + why + ")");
    };
    if (sc.device.kernel_repair)
        no("device.kernel",
           "the bounds-repair requests exist only on the phone's own kernel; "
           "stock kernels answer ENOTTY, so these stay on the testbed");
    if (sc.device.erase_size != 4096)
        no("device.erase_size", "the board's chip has 4 KiB erase blocks");
    if (sc.host_usr)
        no("host_usr", "the board has no host /usr");
    for (std::size_t i = 0; i < sc.device.faults.size(); ++i) {
        const auto &f = sc.device.faults[i];
        const std::string field = "device.faults[" + std::to_string(i) + "].";
        const auto *op = testbed::fault_op_info(f.op);
        const auto *kind = testbed::fault_kind_info(f.kind);
        if (op == nullptr)
            no(field + "op", "an operation the fault table does not name");
        if (!(op->targets & testbed::kOnBoard))
            no(field + "op", std::string(op->name) + ": " + op->not_on_board);
        if (kind == nullptr)
            no(field + "kind", "a kind the fault table does not name");
        if (!(kind->targets & testbed::kOnBoard))
            no(field + "kind", std::string(kind->name) + ": " + kind->not_on_board);
        if (!(kind->ops & testbed::op_bit(f.op)))
            no(field + "kind", std::string(kind->name) + " is not a fault of " + op->name + "s");
    }
    for (const auto &r : sc.runs) {
        if (!r.user_commands.empty())
            no("runs.user_commands", "the board's agent runs no commands of other phone users");
    }
}

BoardScenario load_board_scenario(const std::string &path) {
    json j = toolcli::read_json_file(path, true);
    BoardScenario bs;
    if (j.is_object() && j.contains("board")) {
        const json b = j["board"];
        j.erase("board");
        auto bad = [&](const std::string &field, const std::string &why) {
            throw std::runtime_error(path + ": board." + field + ": " + why);
        };
        if (!b.is_object())
            bad("", "an object");
        for (const auto &[key, v] : b.items()) {
            if (key == "boot") {
                if (v != "bench" && v != "flash")
                    bad(key, "\"bench\" or \"flash\"");
                bs.board.flash_boot = v == "flash";
            } else if (key == "follow") {
                if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 4)
                    bad(key, "a whole number from 0 to 4");
                bs.board.follow = v.get<int>();
            } else if (key == "cut") {
                if (!v.is_object() || !v.contains("at_s") || !v["at_s"].is_number())
                    bad(key, "{\"run\": N, \"at_s\": SECONDS}");
                bs.board.cut_run = v.value("run", 0);
                bs.board.cut_at_s = v["at_s"].get<double>();
                bs.board.cut_after = v.value("after", std::string());
                bs.board.rerun = v.value("rerun", true);
            } else if (key != "comment") {
                bad(key, "unknown field (boot, follow, cut)");
            }
        }
    }
    bs.scenario = testbed::parse_scenario(j, fs::absolute(path).parent_path().string());
    if (bs.scenario.name.empty())
        bs.scenario.name = fs::path(path).stem().string();
    return bs;
}

namespace {

std::string after(const std::string &line, const std::string &mark) {
    const auto at = line.find(mark);
    return at == std::string::npos ? std::string() : line.substr(at + mark.size());
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    const auto first = s.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

namespace {

// One boot's console as it is read, line by line.
struct Reading {
    testbed::BootRecord b;
    std::string last_plain;  // the boot loader's own last line (U-Boot's error before a stop)
    std::string failure;     // the line where a check failed
    bool stopped = false;    // "loader: stop"
    bool bench = false;      // a bench boot: no firmware of the phone's is started
    bool reboot = false;     // the upgrader rebooted the phone
    bool completed = false;  // a run ended with status 0
};

// "part how": the partition and whether it loaded.
void read_part(const std::string &words, std::string &part, bool &loaded, Reading &r) {
    std::istringstream w(words);
    std::string how;
    w >> part >> how;
    loaded = how == "loaded";
    if (!loaded)
        r.failure = r.last_plain;
}

// A line of the boot script ("loader: ..." without its mark).
void read_loader_line(const std::string &loader, const std::string &line, Reading &r) {
    testbed::BootRecord &b = r.b;
    if (loader.starts_with("env ")) {
        b.env = loader.substr(4);
    } else if (loader.starts_with("fell back to slot ")) {
        b.fell_back = true;
        b.slot = after(loader, "fell back to slot ");
    } else if (loader.starts_with("slot ")) {
        // "slot b" or "slot b try 2 of 3" (the count in hex, as setexpr keeps it)
        std::istringstream w(loader.substr(5));
        std::string slot, word, tries;
        w >> slot >> word;
        if (!b.fell_back)
            b.slot = slot;
        if (word == "try" && (w >> tries))
            b.tries = static_cast<int>(std::strtol(tries.c_str(), nullptr, 16));
    } else if (loader.starts_with("kernel part ")) {
        read_part(loader.substr(12), b.kernel_part, b.kernel_loaded, r);
    } else if (loader.starts_with("root ")) {
        read_part(loader.substr(5), b.root_part, b.root_loaded, r);
    } else if (loader.starts_with("bench boot")) {
        r.bench = true;
    } else if (loader == "stop") {
        r.stopped = true;
    } else if (loader.starts_with("no chip") || loader.starts_with("no boot ROM") ||
               loader.starts_with("the image in")) {
        r.failure = line;
    }
}

// A guest's event line ("@@ {...}").
void read_event(const json &ev, Reading &r) {
    testbed::BootRecord &b = r.b;
    const std::string name = ev.value("ev", "");
    if (name == "init") {
        b.init_reached = true;
    } else if (name == "firmware") {
        b.firmware = ev.value("version", "");
    } else if (name == "run_start") {
        b.upgrader_ran = true;
    } else if (name == "exit" && ev.contains("status") && ev["status"].is_number()) {
        const int st = ev["status"].get<int>();
        b.upgrader_result = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    } else if (name == "reboot") {
        r.reboot = true;
    } else if (name == "run_end") {
        r.completed = r.completed || (ev.contains("status") && ev["status"] == 0);
    }
}

// The outcome, once the whole console is read.
testbed::BootOutcome judge(const Reading &r, const BootConsole &console,
                           const std::string &old_firmware) {
    const testbed::BootRecord &b = r.b;
    const bool ended = !console.cut && !console.timed_out;
    if (b.upgrader_ran && (r.reboot || r.completed))
        return testbed::BootOutcome::completed_install;
    if (!b.firmware.empty())
        return b.firmware == old_firmware || old_firmware.empty()
                   ? testbed::BootOutcome::old_firmware
                   : testbed::BootOutcome::new_firmware;
    // the firmware of a flash boot did not report itself: it never came up
    if (r.stopped || b.panicked || (b.kernel_started && !b.init_reached && ended) ||
        (!r.bench && b.init_reached && ended))
        return testbed::BootOutcome::unbootable;
    return testbed::BootOutcome::unknown;
}

}  // namespace

testbed::BootRecord boot_record(const BootConsole &console, const std::string &old_firmware) {
    Reading r;
    std::istringstream in(console.text);
    for (std::string raw; std::getline(in, raw);) {
        const std::string line = trimmed(raw);
        if (line.starts_with("loader: ")) {
            read_loader_line(line.substr(8), line, r);
        } else if (line.find("Starting kernel") != std::string::npos) {
            r.b.kernel_started = true;
        } else if (line.find("Kernel panic") != std::string::npos) {
            r.b.panicked = true;
        } else if (const auto at = line.find("@@ {"); at != std::string::npos) {
            const json ev = json::parse(line.substr(at + 3), nullptr, false);
            if (ev.is_object())
                read_event(ev, r);
        } else if (!r.b.kernel_started && !line.empty() && !line.starts_with("##") &&
                   !line.starts_with("pstart=") && !line.starts_with("pend=") &&
                   !line.starts_with("kpart=") && !line.starts_with("rpart=")) {
            r.last_plain = line;  // setexpr's echoes and iminfo's headings are not errors
        }
    }
    if (r.stopped) {
        std::string why = r.failure.empty() ? r.last_plain : r.failure;
        // iminfo's verdict follows the check's name: "Verifying Checksum ... Bad Data CRC"
        if (const auto dots = why.rfind("... "); dots != std::string::npos)
            why = why.substr(dots + 4);
        r.b.loader_stop = why.empty() ? "the boot loader stopped" : why;
    }
    r.b.outcome = judge(r, console, old_firmware);
    return r.b;
}

namespace {

// The cut the scenario or the command line asks for; the install cut is run
// again on the next boot that comes up (rerun). False when there is none.
bool plan_cut(BoardScenario &bs, const Options &opts) {
    BoardSide &side = bs.board;
    testbed::Scenario &sc = bs.scenario;
    if (opts.cut_at_s >= 0) {
        side.cut_at_s = opts.cut_at_s;
        side.cut_run = opts.cut_run >= 0 ? opts.cut_run : std::max(side.cut_run, 0);
    }
    const bool cutting = side.cut_at_s >= 0 && side.cut_run >= 0 &&
                         static_cast<std::size_t>(side.cut_run) < sc.runs.size();
    if (cutting && side.rerun) {
        testbed::Run again = sc.runs[static_cast<std::size_t>(side.cut_run)];
        again.reboot_before = true;
        sc.runs.insert(sc.runs.begin() + side.cut_run + 1, again);
    }
    return cutting;
}

// The power-ons of one scenario: what they have told so far.
struct Session {
    Session(const testbed::Scenario &scenario, const BoardSide &board, bool cuts)
        : sc(scenario), side(board), cutting(cuts), log(scenario, nullptr) {}
    const testbed::Scenario &sc;
    const BoardSide &side;
    const bool cutting;
    testbed::RunLog log;  // the board's agent sends its own keys: no key hook
    std::vector<testbed::Frame> frames;
    std::vector<testbed::BootRecord> boots;
    std::string stats;                  // the chip's counters after the boots so far
    std::vector<BootStats> chip_stats;  // each boot's that gave them
    std::string consoles;
    double offset = 0;         // the guest's clock restarts at each boot; a boot follows the last
    std::string old_firmware;  // what the first boot came up with
    std::string cause = "power-on";  // of the next power-on
    int followed = -1;  // boots followed after the install's reboot, a cut or a panic (-1: none)
    bool cut_done = false;
    std::size_t next = 0;  // the next run to start
};

// The boot record of one power-on, its cause and its index.
void record_boot(Session &s, const PowerOn &p, std::size_t boot) {
    testbed::BootRecord rec = boot_record({p.console, p.cut, p.timed_out}, s.old_firmware);
    rec.index = static_cast<int>(boot) + 1;
    rec.power_on_s = s.offset;
    rec.cause = s.cause;
    if (boot == 0) {
        s.old_firmware = rec.firmware;
        if (rec.outcome == testbed::BootOutcome::new_firmware)
            rec.outcome = testbed::BootOutcome::old_firmware;
    }
    s.boots.push_back(rec);
    s.log.add_boot(rec);  // the report core turns the records into the verdict's words
    if (p.cut) {
        s.cut_done = true;
        char at[48];
        std::snprintf(at, sizeof at, "%.2f", p.cut_at_s);
        s.cause = std::string("power-on after the cut at ") + at + " s";
    } else {
        s.cause = rec.panicked ? "power-on after the panic" : "reboot";
    }
}

// Ends the boot's runs in the log when the phone came up (or was cut); runs
// the boot never reached wait for the next one. Whether the install
// rebooted; false in stop when the scenario cannot go on.
bool end_runs(Session &s, const std::vector<std::size_t> &runs, const PowerOn &p,
              const BootEnd &end, std::size_t boot, bool &stop) {
    const testbed::BootRecord &rec = s.boots.back();
    if (runs.empty())
        return false;
    if (end.reached_agent || p.cut) {
        bool boot_failed = false;
        const std::size_t done = s.log.end_boot(
            runs, s.next, static_cast<int>(boot), p.cut || p.timed_out,
            p.cut ? "the power was cut"
                  : "the board powered off (qemu status " + std::to_string(p.status) + ")",
            boot_failed, p.cut);
        const bool rebooted = done > s.next && s.log.last_run().rebooted;
        s.next = done;
        stop = boot_failed && s.followed < 0 && !p.cut;
        return rebooted;
    }
    if (s.followed < 0 && !s.cutting) {
        s.log.add_error("boot " + std::to_string(boot) + " did not reach the phone's agent" +
                        (rec.loader_stop.empty()
                             ? std::string()
                             : ": the boot loader stopped at `" + rec.loader_stop + "`"));
        stop = true;
    }
    return false;
}

// Whether to power on again: the scenario's runs go on, or the boots are
// being followed (after the install's reboot, a cut or a panic, up to
// side.follow boots; a boot that stays up or stops in the boot loader ends
// the following, as the next power-on would find the same chip).
bool power_on_again(Session &s, const PowerOn &p, const BootEnd &end, bool rebooted) {
    const testbed::BootRecord &rec = s.boots.back();
    if (s.followed >= 0) {
        ++s.followed;
        const bool again =
            rebooted || rec.panicked || (end.reached_agent && s.next < s.sc.runs.size());
        return s.followed < s.side.follow && again && !p.timed_out;
    }
    if (s.side.follow > 0 && (p.cut || rebooted || rec.panicked))
        s.followed = 0;
    return s.followed >= 0 || s.next < s.sc.runs.size();
}

}  // namespace

json run_scenario(const std::string &scenario_path, const Options &opts) {
    BoardScenario bs = load_board_scenario(scenario_path);
    refuse_unsupported(bs.scenario);
    const bool cutting = plan_cut(bs, opts);
    const testbed::Scenario &sc = bs.scenario;
    const BoardSide &side = bs.board;
    const fs::path out(opts.out_dir);
    fs::create_directories(out);
    const Inputs in = read_inputs(opts);
    const fs::path chip = out / "chip.img", rom = out / "boot-rom.img";
    const std::string factory = factory_chip(sc);
    spill(chip, factory);
    factory_boot_rom(sc, side, opts, factory, rom);

    Session s(sc, side, cutting);
    for (std::size_t boot = 0;; ++boot) {
        const auto runs = s.next < sc.runs.size() ? testbed::runs_of_boot(sc, s.next)
                                                  : std::vector<std::size_t>{};
        std::string initrd = boot_archive(sc, runs, slurp(chip), s.stats, in);
        pad4(initrd);
        load_boot_rom(rom, in, initrd);
        const bool cut_here = cutting && !s.cut_done &&
                              std::find(runs.begin(), runs.end(),
                                        static_cast<std::size_t>(side.cut_run)) != runs.end();
        const PowerOn p =
            power_on(opts, rom, chip, out / ("console." + std::to_string(boot) + ".log"),
                     sc.time_limit_s + 60, cut_here ? side.cut_run : -1,
                     cut_here ? side.cut_at_s : -1.0, side.cut_after);
        // The host's line for the power-on, then what the board's console told.
        s.consoles += "@@ " +
                      json{{"ev", "power_on"}, {"index", boot + 1}, {"cause", s.cause}}.dump() +
                      "\n" + p.console;
        const BootEnd end = read_console(p.console, s.offset, s.log, s.frames);
        record_boot(s, p, boot);
        if (!end.stats.empty()) {
            s.stats = end.stats;
            s.chip_stats.push_back({end.stats, end.clock_ns, s.offset});
        }
        s.offset = end.last_t;
        bool stop = false;
        const bool rebooted = end_runs(s, runs, p, end, boot, stop);
        if (stop)
            break;
        const testbed::BootRecord &rec = s.boots.back();
        if (!end.off && !p.cut && !rec.panicked && rec.loader_stop.empty() && s.followed < 0)
            s.log.add_error("boot " + std::to_string(boot) +
                            " did not end with the board powering off (qemu status " +
                            std::to_string(p.status) + ")");
        if (!power_on_again(s, p, end, rebooted))
            break;
    }
    spill(out / "console.log", s.consoles);
    // The boot ROM is made again at every power-on; its 64 MiB are not an artefact.
    std::error_code ec;
    fs::remove(rom, ec);
    return board_report(sc, s.log, s.frames, slurp(chip), chip_counters(s.chip_stats, kReportEpoch),
                        out);
}

}  // namespace board
