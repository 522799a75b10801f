// Testbed: NOR flash semantics (erase sets 0xFF, programming only clears bits).
#include "testbed/nor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <sys/prctl.h>
#include <time.h>

namespace testbed {

namespace {
// Bytes between two stuck bits of a write with the stuck-bits fault.
constexpr std::size_t kStuckStride = 512;
}  // namespace

// All partitions are windows onto this one chip_ array, which starts out fully erased, so a
// partition's contents depend on where its window lies at that moment.
NorFlash::NorFlash(std::uint32_t erase_size, const std::array<Window, kPartitions> &windows)
    : erase_size_(erase_size), chip_(kChipSize, 0xFF), windows_(windows) {}

// A negative mtd becomes a huge index in the cast, so at() throws std::out_of_range for it as for
// a number that is too large.
Window NorFlash::window(int mtd) const {
    std::lock_guard lock(mu_);
    return windows_.at(static_cast<std::size_t>(mtd));
}

// Returns a copy made under the lock, so a caller can examine it while requests go on changing the
// chip.
std::vector<std::uint8_t> NorFlash::image(int mtd) const {
    std::lock_guard lock(mu_);
    const Window w = windows_.at(static_cast<std::size_t>(mtd));
    return {chip_.begin() + w.offset, chip_.begin() + w.offset + w.size};
}

Counters NorFlash::counters(int mtd) const {
    std::lock_guard lock(mu_);
    return counters_.at(static_cast<std::size_t>(mtd));
}

// Puts bytes straight into the array: no AND with the old contents, no counters, no faults and no
// modelled time. Input longer than the window is cut off; shorter input leaves the rest of the
// window as it was.
void NorFlash::load(int mtd, const std::vector<std::uint8_t> &bytes) {
    std::lock_guard lock(mu_);
    const Window w = windows_.at(static_cast<std::size_t>(mtd));
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), w.size),
                chip_.begin() + w.offset);
}

void NorFlash::add_fault(const Fault &fault) {
    std::lock_guard lock(mu_);
    PendingFault pf;
    pf.fault = fault;
    // The hit carries its fault from the start, so faults() can also list those that never fired.
    pf.hit.fault = fault;
    faults_.push_back(pf);
}

std::vector<FaultHit> NorFlash::faults() const {
    std::lock_guard lock(mu_);
    std::vector<FaultHit> out;
    for (const auto &pf : faults_) out.push_back(pf.hit);
    return out;
}

// The caller must hold mu_ and keep it while using the result, which points into faults_ and would
// dangle if add_fault made the vector grow. The callers increment their per-partition count before
// passing it, so nth counts from 1: nth 3 fires on the third counted call.
NorFlash::PendingFault *NorFlash::take_fault(int mtd, FaultOp op, std::uint64_t call,
                                             std::uint64_t offset, std::uint64_t length) {
    for (auto &pf : faults_) {
        if (!pf.done && pf.fault.mtd == mtd && pf.fault.op == op &&
            static_cast<std::uint64_t>(pf.fault.nth) == call) {
            // A fault fires once. Only the first match is taken, and as the counts only rise, a
            // second fault with the same partition, operation and nth never fires.
            pf.done = true;
            pf.hit.hit = true;
            pf.hit.at = std::chrono::steady_clock::now();
            pf.hit.offset = offset;
            pf.hit.length = length;
            // The default outcome; write() replaces it for the faults that do not fail the
            // request.
            pf.hit.result = "EIO";
            return &pf;
        }
    }
    return nullptr;
}

void NorFlash::set_timing(const Timing &timing) {
    std::lock_guard lock(mu_);
    timing_ = timing;
}

// Runs without mu_, so that the modelled time of one request does not hold up the others. Returns
// the seconds spent in here, not those since arrival: with ms = 2 and 0.3 ms already gone since
// arrival, it waits about 1.7 ms and returns about 0.0017.
double NorFlash::spend(double ms, std::chrono::steady_clock::time_point arrived) const {
    using Clock = std::chrono::steady_clock;
    if (ms <= 0) {
        return 0;
    }
    // A request takes its modelled time from its arrival, not a sleep's length
    // plus the kernel's wake-up slack: the thread sleeps to an absolute
    // deadline with the least timer slack and spins the last stretch.
    static thread_local const bool slack_set = [] {
        (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // Timer slack is a setting of each thread, so the thread_local initialiser makes the call
        // once in every thread that gets here.
        return true;
    }();
    (void)slack_set;
    constexpr auto kSpin = std::chrono::microseconds(100);
    const auto start = Clock::now();
    const auto deadline = arrived + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(ms));
    const auto wake = deadline - kSpin;
    if (start < wake) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
        timespec at{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    while (Clock::now() < deadline) {
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int NorFlash::read(int mtd, std::uint64_t pos, std::size_t len, std::vector<std::uint8_t> &out) {
    const auto arrived = std::chrono::steady_clock::now();
    double ms = 0;
    {
        std::lock_guard lock(mu_);
        const Window w = windows_.at(static_cast<std::size_t>(mtd));
        out.clear();
        // Such a read is not counted as a call, so it cannot set off a fault.
        if (pos >= w.size) {
            return 0;  // end of the device
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, w.size - pos));
        const std::uint64_t call = ++read_calls_[static_cast<std::size_t>(mtd)];
        if (take_fault(mtd, FaultOp::read, call, pos, n) != nullptr) {
            counters_[static_cast<std::size_t>(mtd)].failed_requests++;
            return -EIO;
        }
        out.assign(chip_.begin() + w.offset + static_cast<std::ptrdiff_t>(pos),
                   chip_.begin() + w.offset + static_cast<std::ptrdiff_t>(pos + n));
        if (counters_[static_cast<std::size_t>(mtd)].reads++ == 0) {
            counters_[static_cast<std::size_t>(mtd)].first_read = arrived;
        }
        if (timing_.enabled && timing_.read_mb_per_s > 0) {
            // Megabytes per second times 1000 is bytes per millisecond: 4096 bytes at 2 MB/s take
            // 2.048 ms.
            ms = static_cast<double>(n) / (timing_.read_mb_per_s * 1000.0);
        }
    }
    const double spent = spend(ms, arrived);
    // The lock was released for the wait, so it is taken again for the counters. last_read is thus
    // the time of completion, while first_read is the time of arrival.
    std::lock_guard lock(mu_);
    Counters &c = counters_[static_cast<std::size_t>(mtd)];
    c.model_s += spent;
    c.last_read = std::chrono::steady_clock::now();
    return 0;
}

// A write that crosses the window's end is cut there and still returns 0, so the caller must look
// at written for the number of bytes that landed.
int NorFlash::write(int mtd, std::uint64_t pos, const std::uint8_t *data, std::size_t len,
                    std::size_t &written) {
    const auto arrived = std::chrono::steady_clock::now();
    written = 0;
    double ms = 0;
    {
        std::lock_guard lock(mu_);
        const auto i = static_cast<std::size_t>(mtd);
        const Window w = windows_.at(i);
        if (pos >= w.size) {
            counters_[i].failed_requests++;
            return -ENOSPC;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, w.size - pos));
        if (n == 0) {
            return 0;
        }
        // Counted only after the range checks, so refused and empty writes do not bring a fault's
        // nth call nearer.
        const std::uint64_t call = ++write_calls_[i];
        bool stuck = false;
        if (PendingFault *pf = take_fault(mtd, FaultOp::write, call, pos, n)) {
            if (pf->fault.kind == FaultKind::eio) {
                counters_[i].failed_requests++;
                return -EIO;
            }
            if (pf->fault.kind == FaultKind::short_write) {
                const std::size_t whole = n;
                // A single byte cannot be halved and is written whole.
                n = n > 1 ? n / 2 : n;  // a short write: half of it lands
                pf->hit.result =
                    "short: " + std::to_string(n) + " of " + std::to_string(whole) + " bytes";
            } else {
                stuck = true;
                pf->hit.result = "stuck bits";
            }
        }
        Counters &c = counters_[i];
        bool unerased = false;
        std::uint8_t *cell = chip_.data() + w.offset + pos;
        for (std::size_t k = 0; k < n; ++k) {
            if (cell[k] != 0xFF) {
                unerased = true;
            }
            // A 1 is wanted where the cell already holds 0, which only an erase can restore. With
            // cell 0xF0 and data 0x3C, the test gives 0x0C and the cell ends as 0x30.
            if ((data[k] & ~cell[k]) != 0) {
                c.bytes_corrupted++;
            }
            // Stuck bits: in every kStuckStride-th byte, the lowest bit that
            // the write should clear (a 1 it writes as 0) stays at 1; a bit
            // already 0 stays 0, as NOR allows.
            const auto cleared = static_cast<std::uint8_t>(cell[k] & ~data[k]);
            cell[k] &= data[k];
            if (stuck && k % kStuckStride == 0 && cleared != 0) {
                // cleared & -cleared keeps the lowest set bit. In a cell of 0xF0 written with
                // 0x3C, cleared is 0xC0, so 0x40 stays set and the cell reads 0x70 instead of
                // 0x30. cleared has to be worked out before the AND above changes the cell.
                cell[k] |= static_cast<std::uint8_t>(cleared & -cleared);
                c.bytes_corrupted++;
            }
        }
        c.writes++;
        c.bytes_written += n;
        if (unerased) {
            c.writes_over_unerased++;
        }
        written = n;
        if (timing_.enabled) {
            // Part pages count as whole ones: 300 bytes cost two pages. Only the length matters,
            // not where the write starts.
            ms = timing_.program_ms_per_page * static_cast<double>((n + 255) / 256);
        }
    }
    const double spent = spend(ms, arrived);
    std::lock_guard lock(mu_);
    Counters &c = counters_[static_cast<std::size_t>(mtd)];
    c.model_s += spent;
    c.last_write = std::chrono::steady_clock::now();
    return 0;
}

int NorFlash::erase(int mtd, std::uint32_t start, std::uint32_t len) {
    const auto arrived = std::chrono::steady_clock::now();
    double ms = 0;
    {
        std::lock_guard lock(mu_);
        const auto i = static_cast<std::size_t>(mtd);
        const Window w = windows_.at(i);
        // Comparing len with the space left, after start is known to lie inside, avoids a 32-bit
        // overflow in start + len.
        if (start >= w.size || len > w.size - start) {
            counters_[i].failed_requests++;
            return -EINVAL;
        }
        if (len == 0) {
            return 0;
        }
        // The position on the chip is checked too, because repair() accepts a window that does not
        // begin on an erase block.
        if (start % erase_size_ != 0 || len % erase_size_ != 0 ||
            (w.offset + start) % erase_size_ != 0) {
            counters_[i].failed_requests++;
            return -EINVAL;
        }
        const std::uint64_t call = ++erase_calls_[i];
        if (take_fault(mtd, FaultOp::erase, call, start, len) != nullptr) {
            counters_[i].failed_requests++;
            return -EIO;
        }
        if (counters_[i].erase_requests == 0) {
            counters_[i].first_erase = arrived;
        }
        std::fill_n(chip_.begin() + w.offset + start, len, 0xFF);
        // erases counts blocks and erase_requests counts calls: 65536 bytes with 4096-byte blocks
        // add 16 and 1.
        counters_[i].erases += len / erase_size_;
        counters_[i].erase_requests++;
        if (timing_.enabled) {
            // The cost is per 4096 bytes whatever erase_size_ is.
            ms = timing_.erase_ms_per_4k * static_cast<double>(len) / 4096.0;
        }
    }
    const double spent = spend(ms, arrived);
    std::lock_guard lock(mu_);
    counters_[static_cast<std::size_t>(mtd)].model_s += spent;
    return 0;
}

// Moves the partition's window to another range of the chip. offset counts from the start of the
// chip, not of the partition. No data moves: later requests simply see what the new range holds,
// and the counters carry on under the same mtd.
int NorFlash::repair(int mtd, std::uint32_t offset, std::uint32_t size) {
    std::lock_guard lock(mu_);
    Counters &c = counters_.at(static_cast<std::size_t>(mtd));
    // Keeps the window inside chip_, which the other methods rely on when they index from
    // w.offset. The subtraction cannot wrap, as offset is already known to be below kChipSize.
    if (size == 0 || offset >= kChipSize || size > kChipSize - offset) {
        c.failed_requests++;
        return -EINVAL;
    }
    const std::uint64_t call = ++repair_calls_.at(static_cast<std::size_t>(mtd));
    if (take_fault(mtd, FaultOp::repair, call, offset, size) != nullptr) {
        c.failed_requests++;
        return -EIO;
    }
    windows_.at(static_cast<std::size_t>(mtd)) = {offset, size};
    return 0;
}

}  // namespace testbed
