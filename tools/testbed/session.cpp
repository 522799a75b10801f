// Testbed: the session, the testbed side of every boot. It plans each boot,
// serves the devices, injects keys, applies the phone side's events to the
// run log, and builds the report and the artefacts from it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/unique_fd.h"
#include "testbed/boot.h"
#include "testbed/confine.h"
#include "testbed/devfs.h"
#include "testbed/phone.h"
#include "testbed/phone_files.h"
#include "testbed/recorder.h"
#include "testbed/report.h"
#include "testbed/runlog.h"
#include "testbed/sandbox.h"
#include "testbed/verdict.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {
namespace {

// Turns a scenario's time in seconds into clock ticks. The cast truncates towards zero: 0.25 on a
// clock with nanosecond ticks gives 250,000,000. run_session adds the result to the epoch to get
// the moment at which a key is due.
Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// ---- planning a boot ------------------------------------------------------

Images flash_images(const NorFlash &flash) {
    Images images;
    for (int i = 0; i < kPartitions; ++i) images[static_cast<std::size_t>(i)] = flash.image(i);
    return images;
}

std::array<Window, kPartitions> flash_windows(const NorFlash &flash) {
    std::array<Window, kPartitions> windows{};
    for (int i = 0; i < kPartitions; ++i) windows[static_cast<std::size_t>(i)] = flash.window(i);
    return windows;
}

std::string reboot_script(const std::string &mode) {
    return reboot_script_text(mode, "/var/run/testbed.pid");
}

std::string killapps_script(const Device &d) {
    return killapps_script_text(d.killapps_status, d.killapps_delay_s);
}

// The boot environment lives in partition 3; load_factory_flash and build_report use the same
// number, so the three must change together. The result is empty when env_of finds no valid block,
// which start_boot turns into a dump without variables.
std::optional<Env> flash_env(const NorFlash &flash) {
    return env_of(flash.image(3));
}

// How a boot starts: whether the block was valid and what /tmp/env.conf holds.
// Like a boot loader that finds no valid environment, a boot with an invalid
// block hands on no variables: the dump has only the partition lines.
struct BootStart {
    bool env_valid = false;
    std::string env_conf;
};

// Reads the flash at the moment of the call, so a boot gets the environment that earlier boots
// left in partition 3. It has to run before the boot starts, because the dump becomes one of the
// phone's files.
BootStart start_boot(const NorFlash &flash) {
    const auto env = flash_env(flash);
    return {env.has_value(), env_dump(env ? *env : Env{}, flash_windows(flash))};
}

// The phone of one boot: its files (the boot environment dump), copies and
// device binds.
sandbox::Options phone_options(const Scenario &sc, const BootStart &start,
                               const std::string &dev_mnt) {
    sandbox::Options so;
    so.host_usr = sc.host_usr;
    so.time_limit_s = sc.time_limit_s;
    so.files.emplace_back("/tmp/env.conf", start.env_conf);
    for (const auto &[p, c] : sc.device.version_files) so.files.emplace_back(p, c);
    so.files.emplace_back("/app/scripts/killapps.sh", killapps_script(sc.device));
    so.files.emplace_back("/sbin/reboot", reboot_script(sc.device.reboot));
    for (const auto &[p, c] : sc.device.files) so.files.emplace_back(p, c);
    // The order of the pair changes here: files hold the phone's path and then the content, while
    // copies hold the host's path first and the phone's path second. Swapping the two would look
    // for the phone's path on the host.
    for (const auto &[p, h] : sc.device.copies) so.copies.emplace_back(h, p);
    if (!sc.upgrader.empty())
        so.copies.emplace_back(sc.upgrader, "/basic/bin/upgrader");
    if (!sc.envtool.empty())
        so.copies.emplace_back(sc.envtool, "/app/bin/envtool");
    // Names under the device server's mount point appear under /dev in the phone. The server must
    // therefore be mounted on dev_mnt before the boot, which run_session does once for the whole
    // session.
    for (const std::string &name : device_names()) {
        so.binds.emplace_back(dev_mnt + "/" + name, "/dev/" + name);
    }
    return so;
}

// ---- the threads of a boot --------------------------------------------------

// A close-on-exec pipe owned by read_end and write_end.
void make_pipe(UniqueFd &read_end, UniqueFd &write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Reads lines from a pipe on a thread. A line longer than max_line is
// passed on cut to max_line bytes, with the number of bytes cut off.
class LineReader {
  public:
    using OnLine = std::function<void(const std::string &, std::size_t)>;
    // The thread starts inside the constructor and uses the other members at once. Members are
    // initialised in the order of their declaration, so thread_ has to stay the last one. The
    // reader does not own fd, and the caller must keep it open until join has returned.
    LineReader(int fd, std::size_t max_line, OnLine on_line)
        : fd_(fd), max_line_(max_line), on_line_(std::move(on_line)), thread_([this] { loop(); }) {}
    ~LineReader() { join(); }
    // May be called more than once: EndReaders joins first and the destructor then finds nothing
    // left to join. It blocks until the pipe reports its end, so the write ends have to be closed
    // before.
    void join() {
        if (thread_.joinable())
            thread_.join();
    }

  private:
    // Collects bytes in pending until a newline completes a line, then hands the line on without
    // it. One read may bring several lines or only part of one. The loop ends at the end of the
    // pipe or at a read error other than an interrupted call. The callback runs on this thread,
    // not on the thread that made the reader.
    void loop() {
        std::string pending;
        std::size_t cut = 0;  // bytes of the pending line dropped so far
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                // With a limit of 10, take a line of 25 bytes that arrives as 15 bytes and then 10
                // with the newline. The first read leaves 10 bytes pending and cut at 5; the
                // second finds the newline at 20, drops 10 more and passes on 10 bytes with cut at
                // 15. Moving nl to the limit keeps it on the newline, so the erase below removes
                // exactly this line.
                if (nl > max_line_) {
                    cut += nl - max_line_;
                    pending.erase(max_line_, nl - max_line_);
                    nl = max_line_;
                }
                on_line_(pending.substr(0, nl), cut);
                pending.erase(0, nl + 1);
                cut = 0;
            }
            // Trims an unfinished line after each read, so that output without any newline cannot
            // grow pending beyond the limit plus one buffer. The dropped bytes are counted here
            // and the count carries over to the read that ends the line.
            if (pending.size() > max_line_) {
                cut += pending.size() - max_line_;
                pending.resize(max_line_);
            }
        }
        // The last line may lack its newline, for instance when the writer was killed. It is still
        // passed on, while an empty remainder after a final newline gives no extra line.
        if (!pending.empty() || cut > 0)
            on_line_(pending, cut);
    }
    int fd_;
    std::size_t max_line_;
    OnLine on_line_;
    std::thread thread_;
};

// Injects scheduled keys at their time.
class KeyScheduler {
  public:
    // As in LineReader, the thread runs before the constructor returns, so thread_ must stay
    // declared after the lock, the condition, the stop flag and the list. The scheduler keeps a
    // reference to the device server, which has to outlive it.
    explicit KeyScheduler(DeviceFs &dev) : dev_(dev), thread_([this] { loop(); }) {}
    ~KeyScheduler() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Called through the run log's callback while a boot goes on. The notification makes the loop
    // work out its next wake-up again; without it, a key due sooner than the one waited for would
    // come late. A time already past is injected as soon as the loop gets to it.
    void at(Clock::time_point when, const KeyPress &k) {
        {
            std::lock_guard lock(mu_);
            due_.push_back({when, k});
        }
        cv_.notify_all();
    }
    // Needs no notification: a loop still waiting for a removed key wakes at the old time, finds
    // the list empty and goes back to waiting.
    void clear() {
        std::lock_guard lock(mu_);
        due_.clear();
    }

  private:
    void loop() {
        std::unique_lock lock(mu_);
        while (!stop_) {
            // The largest time point stands for an empty list. The earliest time is worked out
            // afresh after every wake-up, so spurious wake-ups and newly added keys need no
            // handling of their own.
            auto next = Clock::time_point::max();
            for (auto &[t, k] : due_) next = std::min(next, t);
            if (next == Clock::time_point::max()) {
                cv_.wait(lock);
                continue;
            }
            if (Clock::now() < next) {
                cv_.wait_until(lock, next);
                continue;
            }
            for (auto it = due_.begin(); it != due_.end();) {
                if (it->first <= Clock::now()) {
                    KeyPress k = it->second;
                    it = due_.erase(it);
                    lock.unlock();
                    dev_.inject(k.type, k.code, k.value);
                    if (k.release) {
                        // A press with release is followed by the same type and code with value 0
                        // after 20 ms. The sleep is on the only injecting thread, so other keys
                        // that fall due meanwhile wait for it.
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        dev_.inject(k.type, k.code, 0);
                    }
                    lock.lock();
                } else {
                    ++it;
                }
            }
        }
    }
    DeviceFs &dev_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<std::pair<Clock::time_point, KeyPress>> due_;
    std::thread thread_;
};

// ---- one boot -----------------------------------------------------------------

// Boots the phone for the given runs and waits until it is down, with the
// readers of its events and output feeding the log. Returns the sandbox's
// result; its output is added to sandbox_output.
sandbox::Result boot_phone(const Scenario &sc, const std::vector<std::size_t> &runs,
                           sandbox::Options so, Clock::time_point epoch, bool passthrough,
                           RunLog &log, DeviceFs &dev) {
    BootPlan plan;
    plan.scenario = &sc;
    plan.runs = runs;
    plan.epoch = epoch;
    UniqueFd ev_read, ev_write, log_read, log_write;
    make_pipe(ev_read, ev_write);
    make_pipe(log_read, log_write);
    // The phone side inherits the write ends through fork only.
    plan.events_fd = ev_write.get();
    plan.log_fd = log_write.get();
    UniqueFd term_out, term_err;
    if (passthrough) {
        // Duplicates of the testbed's own standard output and error, numbered 3 or higher so that
        // they never take the place of a standard stream. Being close-on-exec, they are not passed
        // on to programs the phone executes.
        term_out.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
        term_err.reset(::fcntl(2, F_DUPFD_CLOEXEC, 3));
    }
    plan.term_out = term_out.get();
    plan.term_err = term_err.get();
    so.keep_fds = {plan.events_fd, plan.log_fd, plan.term_out, plan.term_err};
    // The phone side's events are bounded by its recorders; the program's
    // output is not.
    LineReader events(ev_read.get(), SIZE_MAX,
                      [&log](const std::string &l, std::size_t) { log.on_event_line(l); });
    LineReader logs(log_read.get(), kMaxLineBytes,
                    [&log](const std::string &l, std::size_t cut) { log.on_log(l, cut); });
    // The readers end once the write ends are closed, after the run or when
    // it throws.
    struct EndReaders {
        UniqueFd &ev_write, &log_write;
        LineReader &events, &logs;
        // Declared after the readers, this guard is destroyed before them. A read reports the end
        // of a pipe only when no write end is open, so joining a reader while this process still
        // held its own would wait for ever. The joins also mean that the log has received all
        // lines the readers read by the time boot_phone returns, which end_boot relies on.
        ~EndReaders() {
            ev_write.reset();
            log_write.reset();
            events.join();
            logs.join();
        }
    } end_readers{ev_write, log_write, events, logs};
    sandbox::Result res = sandbox::run([&plan] { return phone_body(plan); }, so);
    dev.fail_parked_reads();
    return res;
}

// ---- the report and the artefacts ---------------------------------------------

std::string make_dir(const char *prefix) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and t holds
    // the real name afterwards.
    std::string t = std::string("/tmp/") + prefix + ".XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) {
        throw std::runtime_error(std::string("cannot create a directory in /tmp: ") +
                                 std::strerror(errno));
    }
    return t;
}

std::array<Counters, kPartitions> flash_counters(const NorFlash &flash) {
    std::array<Counters, kPartitions> c;
    for (int i = 0; i < kPartitions; ++i) c[static_cast<std::size_t>(i)] = flash.counters(i);
    return c;
}

// The flash work between two readings of the counters, per partition.
json flash_work(const std::array<Counters, kPartitions> &a,
                const std::array<Counters, kPartitions> &b) {
    // The counters are running totals, so a is the earlier reading and b the later one: a
    // partition with 5 writes before a boot and 7 after it shows 2. All partitions get an entry,
    // also those without work.
    json j = json::object();
    for (std::size_t i = 0; i < kPartitions; ++i) {
        j["mtd" + std::to_string(i)] = {
            {"erases", b[i].erases - a[i].erases},
            {"erase_requests", b[i].erase_requests - a[i].erase_requests},
            {"writes", b[i].writes - a[i].writes},
            {"bytes_written", b[i].bytes_written - a[i].bytes_written},
            {"writes_over_unerased", b[i].writes_over_unerased - a[i].writes_over_unerased},
            {"bytes_corrupted", b[i].bytes_corrupted - a[i].bytes_corrupted}};
    }
    return j;
}

// Every fault of the scenario with the request it hit: when (and in which
// boot), the partition, kind and Nth, the request's offset and length, and
// the result; t null for a fault no request reached.
json faults_report(const NorFlash &flash, Clock::time_point epoch, const json &boots) {
    json out = json::array();
    for (const FaultHit &h : flash.faults()) {
        json f = {{"mtd", h.fault.mtd},
                  {"op", fault_op_info(h.fault.op)->name},
                  {"kind", fault_kind_info(h.fault.kind)->name},
                  {"nth", h.fault.nth},
                  {"hit", h.hit},
                  {"t", nullptr},
                  {"boot", nullptr},
                  {"offset", nullptr},
                  {"length", nullptr},
                  {"result", nullptr}};
        if (h.hit) {
            const double t = std::chrono::duration<double>(h.at - epoch).count();
            f["t"] = t;
            // The boots are listed by rising start time and the last match stays. With boots
            // started at 0.1 s and 42 s, a fault hit at 43.5 s matches both and ends up with the
            // second; one hit at 10 s gets the first.
            for (const auto &b : boots) {
                if (b["t"].get<double>() <= t)
                    f["boot"] = b["boot"];
            }
            f["offset"] = h.offset;
            f["length"] = h.length;
            f["result"] = h.result;
        }
        out.push_back(std::move(f));
    }
    return out;
}

json build_report(const Scenario &sc, const RunLog &log, const DeviceFs &dev, const NorFlash &flash,
                  Clock::time_point epoch, const json &boots) {
    json report;
    report["scenario"] = sc.name;
    log.add_to(report);
    report["boots"] = boots;
    report["frames"] = frames_report(dev.frames());
    json misc = json::array();
    for (const auto &m : dev.misc())
        misc.push_back({{"t", m.t}, {"request", m.request}, {"value", m.value}});
    report["misc"] = misc;
    report["flash"] =
        flash_report(flash_images(flash), flash_windows(flash), flash_counters(flash), epoch);
    report["faults"] = faults_report(flash, epoch, boots);
    report["env"] = env_report(flash.image(3));
    report["duration_s"] = seconds_since(epoch);
    json dropped = json::object();
    log.add_dropped(dropped);
    // Only entries that are not null go in, so an empty object means that nothing was dropped. The
    // verdict depends on this: it adds a sentence about dropped records whenever the object has
    // content.
    if (json d = dropped_entry(dev.frame_cap(), "screens"); !d.is_null())
        dropped["frames"] = d;
    if (json d = dropped_entry(dev.misc_cap(), "LED and backlight requests"); !d.is_null())
        dropped["misc"] = d;
    report["dropped"] = dropped;
    for (const auto &e : dropped_errors(dropped)) report["errors"].push_back(e);
    // Has to follow the entries above, because scenario_verdict works from the finished report:
    // runs, log, frames, flash, faults, environment, boots and dropped records. It asks for a
    // partition's image through the callback when it compares the flash with the pack.
    report["verdict"] =
        scenario_verdict(report, sc, [&flash](int mtd) { return flash.image(mtd); });
    report["confinement"] = {{"uid_map", sandbox::phone_uid_map()},
                             {"limits", sandbox::confinement_summary()}};
    return report;
}

// ---- the session's set-up -----------------------------------------------------

// The chip with its factory content: the boot environment block, then the
// scenario's images; its faults and timing.
void load_factory_flash(const Scenario &sc, NorFlash &flash) {
    flash.load(3, factory_env_block(sc.device));
    for (const auto &[n, path] : sc.device.flash_images) {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read flash image " + path);
        flash.load(n, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
    }
    for (const Fault &f : sc.device.faults) flash.add_fault(f);
    flash.set_timing(sc.device.timing);
}

// The mount point of the device server. Its name holds this process's ID; a
// testbed that was killed leaves its empty directory behind (its private
// mount went with it): those are removed first.
std::string device_mount_point() {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("testbed-dev.")) {
            // The prefix is 12 characters long and atoi stops at the next dot, so
            // testbed-dev.4321.Ab3xYz gives 4321. Signal 0 sends nothing and only tests whether
            // the process exists. Only ESRCH counts as gone; a refusal for lack of permission
            // means that it is alive. rmdir leaves a directory that is not empty alone.
            const pid_t pid = std::atoi(name.c_str() + 12);
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH)
                ::rmdir(e.path().c_str());
        }
    }
    return make_dir(("testbed-dev." + std::to_string(::getpid())).c_str());
}

// The report of a skipped session has only the name, the reason and an empty error list: no boots
// and no verdict. With an output directory, report.json is the one file written.
SessionResult skipped_session(const Scenario &sc, const std::string &why,
                              const SessionOptions &opts) {
    SessionResult skipped;
    skipped.report = {{"scenario", sc.name}, {"skipped", why}, {"errors", json::array()}};
    if (!opts.out_dir.empty()) {
        fs::create_directories(opts.out_dir);
        std::ofstream(fs::path(opts.out_dir) / "report.json") << skipped.report.dump(2) << "\n";
    }
    return skipped;
}

}  // namespace

void enter_private_namespaces() {
    // The IDs have to be read before unshare: in a new user namespace without a mapping the
    // process would see the overflow ID instead of its own.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    // Linux refuses a new user namespace to a process with several threads, so this must be called
    // before run_session, which starts threads. Root needs only the mount namespace; an ordinary
    // user gets the right to mount from the new user namespace.
    if (::unshare(flags) != 0) {
        throw std::runtime_error(std::string("cannot create the testbed's namespaces (") +
                                 std::strerror(errno) + "); the testbed never runs on the host");
    }
    if (uid != 0) {
        // For an ordinary user the kernel accepts gid_map only after setgroups is denied, so this
        // line comes first. The streams are temporaries, closed and thereby flushed at the end of
        // their statements. User 1000 writes "0 1000 1", which makes that user root inside and
        // maps nobody else.
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1\n";
    }
    // A new mount namespace starts as a copy whose mounts may still share events with the
    // original. Making the whole tree private keeps the device server's mount and the phone's
    // mounts out of the host's view.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        throw std::runtime_error(std::string("cannot make the testbed's mounts private: ") +
                                 std::strerror(errno));
    }
}

// Returns the first user command whose user or group the phone cannot have, or an empty string
// when the session can go ahead. run_session asks before it makes the flash or mounts anything.
std::string skip_reason(const Scenario &sc) {
    for (const Run &run : sc.runs) {
        for (const UserCommand &c : run.user_commands) {
            if (!sandbox::phone_has_id(c.uid, c.gid)) {
                return "the phone has no user " + std::to_string(c.uid) + " (group " +
                       std::to_string(c.gid) +
                       ") for the scenario's user commands: a testbed run by an ordinary user "
                       "maps only the phone's root";
            }
        }
    }
    return "";
}

SessionResult run_session(const Scenario &sc, const SessionOptions &opts) {
    if (const std::string why = skip_reason(sc); !why.empty()) {
        return skipped_session(sc, why, opts);
    }
    // The common zero of the session: frames, flash work, faults, boots and scheduled keys are
    // timed from it, which lets the verdict sort events into runs by comparing plain numbers.
    const Clock::time_point epoch = Clock::now();
    NorFlash flash(sc.device.erase_size, sc.device.windows);
    load_factory_flash(sc, flash);
    const std::string mnt = device_mount_point();
    // Objects are destroyed in reverse order, and the declarations below rely on it: the log goes
    // before the scheduler its callback uses, the scheduler joins its thread before the device
    // server goes, and the directory is removed after the server.
    struct Cleanup {
        std::string dir;
        ~Cleanup() { ::rmdir(dir.c_str()); }
    } cleanup{mnt};
    DeviceFs dev(flash, sc.device.kernel_repair, epoch);
    if (opts.on_frame) {
        dev.on_frame([&opts](const Frame &f) { opts.on_frame(f.t, f.data); });
    }
    dev.mount(mnt);
    KeyScheduler keys(dev);
    RunLog log(sc, [&keys, epoch](double due_s, const KeyPress &k) {
        keys.at(epoch + seconds(due_s), k);
    });
    if (!sc.upgrader.empty() && !fs::exists(sc.upgrader)) {
        throw std::runtime_error("the upgrader under test " + sc.upgrader +
                                 " does not exist (build target 'upgrader' or pass --upgrader)");
    }

    std::size_t next = 0;
    bool boot_failed = false;
    std::string sandbox_output;
    json boots = json::array();
    // next is the index of the first run still to be done. A boot takes the runs that runs_of_boot
    // gives it, and end_boot returns where the following boot begins. The flash and the device
    // server live across boots, so a later boot finds what an earlier one wrote.
    for (int boot = 0; next < sc.runs.size() && !boot_failed; ++boot) {
        const std::vector<std::size_t> runs = runs_of_boot(sc, next);
        const BootStart start = start_boot(flash);
        // The counters and the start time are both taken before the phone starts, so that all of
        // the boot's flash work lies after them and faults_report can assign its hits to this
        // boot.
        const auto before = flash_counters(flash);
        const double t = seconds_since(epoch);
        sandbox::Options so = phone_options(sc, start, mnt);
        for (auto &f : dev.sysfs_files()) so.files.push_back(std::move(f));
        so.call_socket = dev.call_socket();
        const sandbox::Result res = boot_phone(sc, runs, so, epoch, opts.passthrough, log, dev);
        // Keys scheduled for a phone that is now down must not reach the next boot.
        keys.clear();
        sandbox_output += res.output;
        next = log.end_boot(runs, next, boot, res.timed_out,
                            sandbox::describe_status(res.wait_status) +
                                (res.timed_out ? " (scenario time limit)" : ""),
                            boot_failed);
        boots.push_back({{"boot", boot},
                         {"t", t},
                         {"runs", runs},
                         {"env_valid", start.env_valid},
                         {"env_conf", start.env_conf},
                         {"flash", flash_work(before, flash_counters(flash))}});
    }

    SessionResult result;
    result.report = build_report(sc, log, dev, flash, epoch, boots);
    if (!opts.out_dir.empty()) {
        write_artefacts(opts.out_dir, result.report, dev.frames(), flash_images(flash));
        std::ofstream(fs::path(opts.out_dir) / "sandbox.log") << sandbox_output;
    }
    const RunRecord last = log.last_run();
    // -1 stands for a last run without an exit status.
    result.command_exit = last.exit_status.is_null() ? -1 : last.exit_status.get<int>();
    result.rebooted = last.rebooted;
    // Added after the artefacts are written, so only the returned report carries this key. On disk
    // the same text is in sandbox.log.
    if (boot_failed && !sandbox_output.empty()) {
        result.report["sandbox_output"] = sandbox_output;
    }
    return result;
}

}  // namespace testbed
