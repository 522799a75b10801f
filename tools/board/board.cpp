// Board: runs a testbed scenario on an emulated ARM board (qemu-system-arm,
// Debian's armhf kernel, the kernel's own MTD stack over our RAM NOR module)
// with the armhf upgrader, and writes the testbed's report where the board
// can know it.
//
// One boot is one QEMU process. The chip's bytes live on a raw virtio disk
// between boots; the run's files reach the guest as a second initramfs
// archive; the guest's agent reports on the console, a JSON object a line
// behind "@@ ".
#include "board/board.h"

#include "testbed/phone_files.h"
#include "testbed/phone_side.h"
#include "testbed/recorder.h"
#include "testbed/report.h"
#include "testbed/report_html.h"
#include "testbed/runlog.h"
#include "testbed/scenario.h"
#include "testbed/verdict.h"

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

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    void file(const std::string &path, const std::string &data, unsigned mode) {
        dirs_for(path);
        entry(path, 0100000 | mode, data);
    }
    std::string finish() {
        entry("TRAILER!!!", 0, "");
        return out_;
    }

  private:
    void dirs_for(const std::string &path) {
        for (auto pos = path.find('/', 1); pos != std::string::npos;
             pos = path.find('/', pos + 1)) {
            const std::string dir = path.substr(0, pos);
            if (made_.insert({dir, true}).second)
                entry(dir, 040755, "");
        }
    }
    void entry(std::string name, unsigned mode, const std::string &data) {
        if (name.starts_with("/"))
            name = name.substr(1);
        char head[111];
        std::snprintf(head, sizeof head,
                      "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", ++ino_, mode,
                      0u, 0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
        out_.append(head, 110);
        out_ += name;
        out_ += '\0';
        pad();
        out_ += data;
        pad();
    }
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
};

Inputs read_inputs(const Options &opts) {
    Inputs in{slurp(fs::path(opts.guest_dir) / "initramfs.cpio.gz"), slurp(opts.upgrader),
              opts.envtool.empty() ? std::string() : slurp(opts.envtool)};
    in.initramfs.append((4 - in.initramfs.size() % 4) % 4, '\0');
    return in;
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

// The counters as the module prints them: "mtdN erases erase_requests writes
// bytes_written over_unerased corrupted erase_calls write_calls", a line each.
testbed::AllCounters parse_stats(const std::string &text) {
    testbed::AllCounters all{};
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
        all[static_cast<std::size_t>(name[3] - '0')] = c;
    }
    return all;
}

// The module's parameters for a boot: the layout, the windows the chip's
// bytes are copied through, the faults, the timing, and the counters of the
// boots before (the nth request of a fault is counted over the chip's life).
std::string kernel_params(const testbed::Scenario &sc, const std::string &stats) {
    std::string layout, windows, faults;
    for (int i = 0; i < kPartitions; ++i) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(i)];
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%x-%x", i ? "," : "", w.offset, w.offset + w.size);
        layout += buf;
        windows += (i ? " " : "") + std::to_string(w.offset) + ":" + std::to_string(w.size);
    }
    for (const auto &f : sc.device.faults)
        faults += (faults.empty() ? "fault=" : ",") + board::fault_param(f);
    std::string timing;
    if (sc.device.timing.enabled) {
        const auto us = [](double ms) { return std::to_string(std::lround(ms * 1000)); };
        timing = "timing=" + us(sc.device.timing.erase_ms_per_4k) + "," +
                 us(sc.device.timing.program_ms_per_page);
    }
    return "NOR_LAYOUT=" + layout + "\nNOR_WINDOWS='" + windows + "'\nNOR_FAULTS=" + faults +
           "\nNOR_TIMING=" + timing + "\nNOR_STATS='" + stats + "'\n";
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

// One QEMU process: boots the board with this archive over the chip's disk;
// the console's text.
std::string boot_board(const testbed::Scenario &sc, const Options &opts, const fs::path &initrd,
                       const fs::path &disk, const fs::path &console, int &status) {
    const fs::path guest(opts.guest_dir);
    std::error_code ec;
    fs::remove(console, ec);
    const std::string cmd =
        "timeout " + std::to_string(sc.time_limit_s + 60) +
        " qemu-system-arm -M virt -cpu cortex-a15 -m 256M -nic none -display none"
        " -monitor none -no-reboot -serial file:" +
        console.string() + " -kernel " + (guest / "vmlinuz").string() + " -dtb " +
        (guest / "board.dtb").string() + " -initrd " + initrd.string() +
        " -append 'console=ttyAMA0 panic=-1 quiet loglevel=1'"
        " -drive file=" +
        disk.string() +
        ",format=raw,if=none,id=chip"
        " -device virtio-blk-device,drive=chip </dev/null >/dev/null 2>&1";
    status = std::system(cmd.c_str());
    fs::remove(initrd, ec);
    return fs::exists(console) ? slurp(console) : std::string();
}

// What one boot's console told beside the run log: the frames, the chip's
// counters at the end, whether the board powered off, the last time seen.
struct BootEnd {
    std::string stats;
    bool off = false;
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
        }
    }
    return end;
}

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
    report["flash"] = testbed::flash_report(images, sc.device.windows, counters, {});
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

json run_scenario(const std::string &scenario_path, const Options &opts) {
    const testbed::Scenario sc = testbed::load_scenario(scenario_path);
    refuse_unsupported(sc);
    const fs::path out(opts.out_dir);
    fs::create_directories(out);
    const Inputs in = read_inputs(opts);
    const fs::path disk = out / "chip.img";
    spill(disk, factory_chip(sc));

    // The board's agent sends its own keys: the log needs no key hook.
    testbed::RunLog log(sc, nullptr);
    std::vector<testbed::Frame> frames;
    std::string stats;  // the chip's counters after the boots so far
    std::string consoles;
    double offset = 0;  // times are per boot on the guest's clock; a boot follows the one before
    bool boot_failed = false;
    for (std::size_t next = 0, boot = 0; next < sc.runs.size() && !boot_failed; ++boot) {
        const auto runs = testbed::runs_of_boot(sc, next);
        const fs::path initrd = out / ("initrd." + std::to_string(boot));
        spill(initrd, boot_archive(sc, runs, slurp(disk), stats, in));
        int status = 0;
        const std::string text = boot_board(
            sc, opts, initrd, disk, out / ("console." + std::to_string(boot) + ".log"), status);
        consoles += text;
        const BootEnd end = read_console(text, offset, log, frames);
        if (!end.stats.empty())
            stats = end.stats;
        if (!end.off)
            log.add_error("boot " + std::to_string(boot) +
                          " did not end with the board powering off (qemu status " +
                          std::to_string(status) + ")");
        offset = end.last_t;
        next = log.end_boot(runs, next, static_cast<int>(boot), false,
                            "the board powered off (qemu status " + std::to_string(status) + ")",
                            boot_failed);
    }
    spill(out / "console.log", consoles);
    return board_report(sc, log, frames, slurp(disk), parse_stats(stats), out);
}

}  // namespace board
