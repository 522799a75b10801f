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

#include "screens/screens.h"
#include "screentext/screentext.h"
#include "screentext/screentext_json.h"
#include "testbed/phone_files.h"
#include "testbed/report_html.h"
#include "testbed/scenario.h"
#include "testbed/sha256.h"

#include <sys/wait.h>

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

using testbed::kChipSize;
using testbed::kFlashBase;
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

std::string unhex(const std::string &h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string digest(const std::string &data) {
    return testbed::sha256_hex({reinterpret_cast<const std::uint8_t *>(data.data()), data.size()});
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

// What the board cannot offer, by the scenario field's name.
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
    if (sc.device.timing.enabled)
        no("device.timing", "the board's chip does not model a part's timing");
    if (sc.host_usr)
        no("host_usr", "the board has no host /usr");
    for (const auto &f : sc.device.faults) {
        if (f.op == testbed::FaultOp::repair)
            no("device.faults", "repair faults need the bounds-repair request");
        if (f.kind == testbed::FaultKind::short_write)
            no("device.faults",
               "a short write has no counterpart on a real kernel: mtdchar goes on "
               "writing the rest of the buffer after a driver's short write");
        if (f.kind == testbed::FaultKind::stuck && f.op != testbed::FaultOp::write)
            no("device.faults", "stuck bits are a fault of writes");
    }
    for (const auto &r : sc.runs) {
        if (!r.command.empty())
            no("runs.command", "the board runs the upgrader only");
        if (r.mode == "none")
            no("runs.mode", "the board runs the upgrader in shm or file mode");
        if (!r.user_commands.empty())
            no("runs.user_commands", "the board's agent runs no commands of other phone users");
    }
}

struct Records {
    json runs = json::array();
    json ipc = json::array();
    json syslog = json::array();
    json log = json::array();
    json errors = json::array();
    json snapshot = json::object();
    std::vector<std::pair<double, std::string>> frames;  // time, bytes
    // Per partition, the module's counters: this boot's as last read, and the
    // sum of the boots before it (the chip keeps its bytes, the module its
    // counters only for one boot).
    std::map<int, std::array<std::uint64_t, 8>> boot_stats;
    std::map<int, std::array<std::uint64_t, 8>> stats;
};

json syslog_entry(const std::string &raw) {
    std::string text = raw;
    int pri = -1;
    if (text.starts_with("<")) {
        const auto close = text.find('>');
        if (close != std::string::npos) {
            pri = std::atoi(text.c_str() + 1);
            text = text.substr(close + 1);
            if (text.size() >= 16 && text[3] == ' ' && text[6] == ' ' && text[9] == ':')
                text = text.substr(16);
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return {{"priority", pri < 0 ? json(nullptr) : json(pri & 7)},
            {"facility", pri < 0 ? json(nullptr) : json(pri >> 3)},
            {"text", text}};
}

json files_of(const json &snap_files) {
    json files = json::object();
    for (const auto &[path, h] : snap_files.items()) {
        if (h.is_null()) {
            files[path] = nullptr;
        } else {
            const std::string data = unhex(h.get<std::string>());
            files[path] = {{"size", data.size()}, {"sha256", digest(data)}};
        }
    }
    return files;
}

void read_stats(const std::string &text, Records &rec) {
    std::istringstream in(text);
    for (std::string line;
         std::getline(in, line, line.find(';') != std::string::npos ? ';' : '\n');) {
        std::istringstream l(line);
        std::string name;
        std::array<std::uint64_t, 8> v{};
        l >> name;
        for (auto &x : v) l >> x;
        if (name.size() == 4 && name.starts_with("mtd"))
            rec.boot_stats[name[3] - '0'] = v;
    }
}

struct RunState {
    json exit_status = nullptr, signal = nullptr;
    bool started = false, ended = false, rebooted = false, timed_out = false;
    int boot = 0;
    double start_t = 0, end_t = 0;
    json reboot_commands = json::array();
    json snapshot = json::object();
    json log = json::array();
};

// Reads the console of one boot into the records; the runs that ended.
void read_console(const std::string &console, double offset, std::vector<RunState> &runs,
                  Records &rec, int &current, bool &off) {
    std::istringstream in(console);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("@@ {");
        if (at == std::string::npos)
            continue;
        json ev = json::parse(line.substr(at + 3), nullptr, false);
        if (ev.is_discarded())
            continue;
        const std::string kind = ev.value("ev", "");
        const double t = ev.value("t", 0.0) + offset;
        ev["t"] = t;
        if (kind == "ipc") {
            ev.erase("ev");
            rec.ipc.push_back(ev);
        } else if (kind == "syslog") {
            json s = syslog_entry(unhex(ev.value("raw", "")));
            s["t"] = t;
            rec.syslog.push_back(s);
        } else if (kind == "log") {
            rec.log.push_back(ev["text"]);
            if (current >= 0)
                runs[static_cast<std::size_t>(current)].log.push_back(ev["text"]);
        } else if (kind == "run_start") {
            current = ev["run"].get<int>();
            runs[static_cast<std::size_t>(current)].started = true;
            runs[static_cast<std::size_t>(current)].start_t = t;
        } else if (kind == "exit" || kind == "run_end" || kind == "reboot") {
            RunState &r = runs[ev["run"].get<std::size_t>()];
            if (ev.contains("status") && !ev["status"].is_null()) {
                const int st = ev["status"].get<int>();
                r.exit_status = WIFEXITED(st) ? json(WEXITSTATUS(st)) : json(nullptr);
                r.signal = WIFSIGNALED(st) ? json(WTERMSIG(st)) : json(nullptr);
            }
            if (kind != "exit") {
                r.ended = true;
                r.end_t = t;
                r.rebooted = kind == "reboot";
                if (kind == "run_end")
                    r.timed_out = ev["timed_out"].get<bool>();
                r.reboot_commands = ev[kind == "reboot" ? "commands" : "reboot_commands"];
                json snap = ev["snapshot"];
                read_stats(snap.value("flash_stats", ""), rec);
                snap.erase("flash_stats");
                snap["files"] = files_of(snap["files"]);
                r.snapshot = snap;
                rec.snapshot = snap;
            }
        } else if (kind == "frame") {
            rec.frames.emplace_back(ev.value("at", 0.0) + offset, unhex(ev.value("hex", "")));
        } else if (kind == "board_end") {
            read_stats(ev.value("stats", ""), rec);
        } else if (kind == "board_off") {
            off = true;
        } else if (kind == "error") {
            ev.erase("ev");
            rec.errors.push_back(ev);
        }
    }
}

}  // namespace

json run_scenario(const std::string &scenario_path, const Options &opts) {
    testbed::Scenario sc = testbed::load_scenario(scenario_path);
    refuse_unsupported(sc);
    const fs::path guest(opts.guest_dir);
    const fs::path out(opts.out_dir);
    fs::create_directories(out / "flash");
    // The kernel unpacks one archive after the other; the next starts at a
    // four-byte boundary after zeros.
    std::string initramfs = slurp(guest / "initramfs.cpio.gz");
    initramfs.append((4 - initramfs.size() % 4) % 4, '\0');
    const std::string upgrader = slurp(opts.upgrader);
    const std::string envtool = opts.envtool.empty() ? std::string() : slurp(opts.envtool);

    // The chip: erased, the boot environment in mtd3, the scenario's images.
    std::string chip(kChipSize, '\xff');
    auto put = [&](int mtd, const std::string &bytes) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(mtd)];
        chip.replace(w.offset, std::min<std::size_t>(bytes.size(), w.size), bytes, 0,
                     std::min<std::size_t>(bytes.size(), w.size));
    };
    const auto block = testbed::encode_env_block(sc.device.env, sc.device.windows[3].size);
    put(3, std::string(block.begin(), block.end()));
    for (const auto &[n, path] : sc.device.flash_images) put(n, slurp(path));
    const fs::path disk = out / "chip.img";
    spill(disk, chip);

    std::string layout, windows, faults;
    for (int i = 0; i < kPartitions; ++i) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(i)];
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s%x-%x", i ? "," : "", w.offset, w.offset + w.size);
        layout += buf;
        windows += (i ? " " : "") + std::to_string(w.offset) + ":" + std::to_string(w.size);
    }
    for (const auto &f : sc.device.faults) {
        faults += faults.empty() ? "fault=" : ",";
        faults += "mtd" + std::to_string(f.mtd) + ":" +
                  (f.op == testbed::FaultOp::erase ? "erase" : "write") + ":" +
                  std::to_string(f.nth) + (f.kind == testbed::FaultKind::stuck ? ":stuck" : "");
    }

    std::vector<RunState> runs(sc.runs.size());
    Records rec;
    std::size_t next = 0;
    int boot = 0;
    double offset = 0;
    std::string consoles;
    while (next < sc.runs.size()) {
        // This boot's runs: up to the next one that wants a fresh boot.
        std::string plan = "listen";
        for (int id : sc.device.ipc_listeners) plan += " " + std::to_string(id);
        plan += "\n";
        for (int key : sc.device.locks) plan += "lock " + std::to_string(key) + "\n";
        Cpio cpio;
        for (std::size_t i = next; i < sc.runs.size(); ++i) {
            const auto &r = sc.runs[i];
            if (i > next && r.reboot_before)
                break;
            const std::string src = "/board/pack" + std::to_string(i);
            cpio.file(src, std::string(r.pack_bytes.begin(), r.pack_bytes.end()), 0644);
            std::string keys;
            for (int k : r.shm_keys) keys += (keys.empty() ? "" : ",") + std::to_string(k);
            plan += "run " + std::to_string(i) + " " + r.mode + " " + std::to_string(r.state) +
                    " " + r.program + " " + src + " " + r.pack_path + " " +
                    std::to_string(r.time_limit_s) + " " + (keys.empty() ? "-" : keys) + "\n";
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
        // The boot environment as the chip holds it now.
        const auto &w3 = sc.device.windows[3];
        const std::string now = slurp(disk);
        const auto env = testbed::decode_env_block(
            std::vector<std::uint8_t>(now.begin() + w3.offset, now.begin() + w3.offset + w3.size));
        cpio.file("/board/plan", plan, 0644);
        cpio.file("/board/params",
                  "NOR_LAYOUT=" + layout + "\nNOR_WINDOWS='" + windows +
                      "'\nNOR_FAULTS=" + (boot == 0 ? faults : std::string()) + "\n",
                  0644);
        const std::string root = "/board/root";
        cpio.file(root + "/tmp/env.conf",
                  testbed::env_dump(env ? *env : sc.device.env, sc.device.windows), 0644);
        for (const auto &[p, c] : sc.device.version_files) cpio.file(root + p, c, 0644);
        cpio.file(
            root + "/app/scripts/killapps.sh",
            testbed::killapps_script_text(sc.device.killapps_status, sc.device.killapps_delay_s),
            0755);
        cpio.file(root + "/sbin/reboot",
                  testbed::reboot_script_text(sc.device.reboot, "/var/run/board.pid"), 0755);
        for (const auto &[p, c] : sc.device.files)
            cpio.file(root + p, c, c.starts_with("#!") ? 0755 : 0644);
        for (const auto &[p, h] : sc.device.copies) cpio.file(root + p, slurp(h), 0755);
        cpio.file(root + "/basic/bin/upgrader", upgrader, 0755);
        if (!envtool.empty())
            cpio.file(root + "/app/bin/envtool", envtool, 0755);
        const fs::path initrd = out / ("initrd." + std::to_string(boot));
        spill(initrd, initramfs + cpio.finish());

        const fs::path console = out / ("console." + std::to_string(boot) + ".log");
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
        const int status = std::system(cmd.c_str());
        fs::remove(initrd, ec);
        const std::string text = fs::exists(console) ? slurp(console) : std::string();
        consoles += text;
        int current = -1;
        bool off = false;
        read_console(text, offset, runs, rec, current, off);
        for (const auto &[mtd, v] : rec.boot_stats)
            for (std::size_t k = 0; k < v.size(); ++k) rec.stats[mtd][k] += v[k];
        rec.boot_stats.clear();
        if (!off)
            rec.errors.push_back({{"text", "boot " + std::to_string(boot) +
                                               " did not end with the board powering off (qemu "
                                               "status " +
                                               std::to_string(status) + ")"}});
        // Times are per boot on the guest's clock; a later boot follows the last event.
        for (const auto &e : rec.ipc) offset = std::max(offset, e.value("t", 0.0));
        std::size_t done = next;
        for (std::size_t i = next; i < sc.runs.size(); ++i) {
            if (!runs[i].started)
                break;
            runs[i].boot = boot;
            if (!runs[i].ended)
                break;
            done = i + 1;
            if (runs[i].rebooted)
                break;
        }
        if (done == next) {
            rec.errors.push_back(
                {{"text", "the board ended before run " + std::to_string(next) + " completed"}});
            break;
        }
        next = done;
        ++boot;
    }
    spill(out / "console.log", consoles);

    // The report, with the testbed's field names.
    const std::string final_chip = slurp(disk);
    json report;
    report["scenario"] = sc.name;
    report["target"] = "board";
    json rj = json::array();
    json reboots = json::array();
    bool any_timeout = false;
    for (const auto &r : runs) {
        rj.push_back({{"boot", r.boot},
                      {"started", r.started},
                      {"exit_status", r.exit_status},
                      {"signal", r.signal},
                      {"rebooted", r.rebooted},
                      {"reboot_commands", r.reboot_commands},
                      {"duration_s", r.end_t - r.start_t},
                      {"timed_out", r.timed_out},
                      {"killapps_runs", r.snapshot.value("killapps_runs", 0)},
                      {"log", r.log}});
        for (const auto &c : r.reboot_commands) reboots.push_back(c);
        any_timeout = any_timeout || r.timed_out;
    }
    const RunState last = runs.empty() ? RunState{} : runs.back();
    report["exit_status"] = last.exit_status;
    report["signal"] = last.signal;
    report["rebooted"] = last.rebooted;
    report["reboot_commands"] = reboots;
    report["timed_out"] = any_timeout;
    report["runs"] = rj;
    report["ipc"] = rec.ipc;
    report["log"] = rec.log;
    report["syslog"] = rec.syslog;
    // The panel's frames as the testbed reports them: the bytes, a picture and
    // the screen read back as text.
    json frames = json::array();
    fs::create_directories(out / "frames");
    for (std::size_t i = 0; i < rec.frames.size(); ++i) {
        const auto &[t, data] = rec.frames[i];
        char name[48];
        std::snprintf(name, sizeof name, "frames/frame_%04zu.bin", i);
        spill(out / name, data);
        const std::span<const std::uint8_t> bytes(
            reinterpret_cast<const std::uint8_t *>(data.data()), data.size());
        json png = nullptr;
        if (data.size() == screens::kCanvasBytes) {
            char png_name[48];
            std::snprintf(png_name, sizeof png_name, "frames/frame_%04zu.png", i);
            if (screens::write_png((out / png_name).string(), bytes))
                png = png_name;
        }
        json frame = {{"t", t}, {"file", name}, {"png", png}, {"size", data.size()}};
        std::string h;
        for (unsigned char c : data) {
            static const char digits[] = "0123456789abcdef";
            h += digits[c >> 4];
            h += digits[c & 15];
        }
        frame["hex"] = h;
        frame.update(screentext::to_json(screentext::decode(bytes)));
        frames.push_back(std::move(frame));
    }
    report["frames"] = frames;
    report["misc"] = json::array();
    json flash = json::object();
    for (int i = 0; i < kPartitions; ++i) {
        const auto &w = sc.device.windows[static_cast<std::size_t>(i)];
        const std::string img = final_chip.substr(w.offset, w.size);
        spill(out / "flash" / ("mtd" + std::to_string(i) + ".bin"), img);
        const auto s = rec.stats.count(i) ? rec.stats[i] : std::array<std::uint64_t, 8>{};
        flash["mtd" + std::to_string(i)] = {
            {"sha256", digest(img)},          {"size", w.size},
            {"start", kFlashBase + w.offset}, {"erases", s[0]},
            {"erase_requests", s[1]},         {"writes", s[2]},
            {"bytes_written", s[3]},          {"writes_over_unerased", s[4]},
            {"bytes_corrupted", s[5]}};
    }
    report["flash"] = flash;
    report["files"] = rec.snapshot.value("files", json::object());
    report["semaphores"] = rec.snapshot.value("semaphores", json::object());
    report["shm"] = rec.snapshot.value("shm", json::object());
    const auto &w3 = sc.device.windows[3];
    const auto env = testbed::decode_env_block(std::vector<std::uint8_t>(
        final_chip.begin() + w3.offset, final_chip.begin() + w3.offset + w3.size));
    if (env) {
        json e = json::object();
        for (const auto &[k, v] : *env) e[k] = v;
        report["env"] = e;
    } else {
        report["env"] = nullptr;
    }
    report["errors"] = rec.errors;
    if (sc.expect.is_object()) {
        // Misc requests are not recorded on the board: their expectations are left out.
        json expect = sc.expect;
        expect.erase("misc");
        report["expect_failures"] = testbed::check_expectations(expect, report);
    }
    std::ofstream(out / "report.json")
        << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    // The page for people, as the testbed writes it.
    std::vector<std::string> differences;
    for (const auto &f : report.value("expect_failures", json::array()))
        differences.push_back(f.get<std::string>());
    std::string page_error;
    if (!testbed::write_report_html(report, out.string(), &page_error,
                                    sc.expect.is_object() ? &differences : nullptr))
        std::fprintf(stderr, "board: report page: %s\n", page_error.c_str());
    return report;
}

}  // namespace board
