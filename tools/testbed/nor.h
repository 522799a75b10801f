// Testbed: the emulated NOR flash chip and the MTD partitions that are
// windows onto it, with the counters, faults and timing of a real part.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace testbed {

inline constexpr std::uint32_t kFlashBase = 0x90000000u;  // CPU address of the chip's first byte
inline constexpr std::uint32_t kChipSize = 8u << 20;
inline constexpr int kPartitions = 9;

// A partition's bytes on the chip: [offset, offset + size), chip-relative.
struct Window {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

struct Counters {
    std::uint64_t erases = 0;          // erase blocks erased
    std::uint64_t erase_requests = 0;  // successful MEMERASE requests
    std::uint64_t writes = 0;          // write requests that wrote something
    std::uint64_t bytes_written = 0;
    std::uint64_t writes_over_unerased = 0;  // writes that met a byte that was not 0xFF
    std::uint64_t bytes_corrupted = 0;  // bytes that read back other than written (bits already 0)
    std::uint64_t reads = 0;
    std::uint64_t failed_requests = 0;  // requests of any kind answered with an error
    double model_s = 0;  // time the timing model spent inside this partition's requests
    // When the first erase request arrived and the last write request ended
    // (zero: none yet), so that a burn's duration is measured at the device.
    std::chrono::steady_clock::time_point first_erase{};
    std::chrono::steady_clock::time_point last_write{};
    std::chrono::steady_clock::time_point first_read{};  // when the first read arrived
    std::chrono::steady_clock::time_point last_read{};   // when the last read was answered
};

enum class FaultOp { erase, write, repair, read };
// eio: the request fails; short_write: half of it lands; stuck: it lands
// whole and succeeds, but some bits that it should clear stay at 1 (a worn
// cell; a bit that is already 0 stays 0, as NOR allows).
enum class FaultKind { eio, short_write, stuck };

// The targets that run scenarios, as bits.
inline constexpr unsigned kOnTestbed = 1;
inline constexpr unsigned kOnBoard = 2;

constexpr unsigned op_bit(FaultOp op) {
    return 1u << static_cast<unsigned>(op);
}

// The one table of the fault operations and kinds: the name a scenario and
// the report use, which operations a kind applies to, the targets that
// honour it, and why a target does not.
struct FaultOpInfo {
    FaultOp op;
    const char *name;
    unsigned targets;
    const char *not_on_board;  // why the board refuses it; nullptr when it does not
};
inline constexpr FaultOpInfo kFaultOps[] = {
    {FaultOp::erase, "erase", kOnTestbed | kOnBoard, nullptr},
    {FaultOp::write, "write", kOnTestbed | kOnBoard, nullptr},
    {FaultOp::repair, "repair", kOnTestbed,
     "repair faults need the bounds-repair request, which stock kernels do not have"},
    {FaultOp::read, "read", kOnTestbed, "the board's chip module has no read faults"},
};

struct FaultKindInfo {
    FaultKind kind;
    const char *name;
    unsigned ops;  // op_bit of each operation it applies to
    unsigned targets;
    const char *not_on_board;
};
inline constexpr FaultKindInfo kFaultKinds[] = {
    {FaultKind::eio, "eio",
     op_bit(FaultOp::erase) | op_bit(FaultOp::write) | op_bit(FaultOp::repair) |
         op_bit(FaultOp::read),
     kOnTestbed | kOnBoard, nullptr},
    {FaultKind::short_write, "short", op_bit(FaultOp::write), kOnTestbed,
     "a short write has no counterpart on a real kernel: mtdchar goes on writing the rest of "
     "the buffer after a driver's short write"},
    {FaultKind::stuck, "stuck", op_bit(FaultOp::write), kOnTestbed | kOnBoard, nullptr},
};
static_assert(std::size(kFaultOps) == static_cast<std::size_t>(FaultOp::read) + 1);
static_assert(std::size(kFaultKinds) == static_cast<std::size_t>(FaultKind::stuck) + 1);

// The table's row of an operation or kind; nullptr for a value it does not have.
constexpr const FaultOpInfo *fault_op_info(FaultOp op) {
    for (const auto &o : kFaultOps)
        if (o.op == op)
            return &o;
    return nullptr;
}
constexpr const FaultKindInfo *fault_kind_info(FaultKind kind) {
    for (const auto &k : kFaultKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// Fails the nth (1-based) erase, write, bounds-repair or read request of a partition.
struct Fault {
    int mtd = 0;
    FaultOp op = FaultOp::write;
    int nth = 1;
    FaultKind kind = FaultKind::eio;
};

// A fault and the request it hit, if one did.
struct FaultHit {
    Fault fault;
    bool hit = false;
    std::chrono::steady_clock::time_point at{};  // when the request arrived
    std::uint64_t offset = 0;                    // in the partition (a repair: on the chip)
    std::uint64_t length = 0;
    std::string result;  // "EIO", "short: N of M bytes" or "stuck bits"
};

// Time a real part takes, spent inside the request. The defaults are the
// typical figures of a 64-Mbit quad SPI NOR with 4 KiB sectors (Winbond
// W25Q64FV): 45 ms a sector erase, 0.7 ms a 256-byte page program, and reads
// at its fast read quad output, 4 bits a clock at 104 MHz (52 MB/s), taken as
// 50 MB/s (10^6 bytes) for the command, address and dummy clocks of each read.
struct Timing {
    bool enabled = false;
    double erase_ms_per_4k = 45.0;     // sector erase
    double program_ms_per_page = 0.7;  // 256-byte page program
    double read_mb_per_s = 50.0;       // array read; 0: reads take no time
};

class NorFlash {
  public:
    NorFlash(std::uint32_t erase_size, const std::array<Window, kPartitions> &windows);

    // Each returns 0 or a negative errno, as the MTD character device would.
    int read(int mtd, std::uint64_t pos, std::size_t len, std::vector<std::uint8_t> &out);
    int write(int mtd, std::uint64_t pos, const std::uint8_t *data, std::size_t len,
              std::size_t &written);
    int erase(int mtd, std::uint32_t start, std::uint32_t len);
    // Moves a partition's window on the chip (the target kernel's bounds repair).
    int repair(int mtd, std::uint32_t offset, std::uint32_t size);

    void add_fault(const Fault &fault);
    // Every fault added, in order, with the request each one hit.
    [[nodiscard]] std::vector<FaultHit> faults() const;
    void set_timing(const Timing &timing);

    [[nodiscard]] std::uint32_t erase_size() const { return erase_size_; }
    [[nodiscard]] Window window(int mtd) const;
    [[nodiscard]] std::vector<std::uint8_t> image(int mtd) const;
    [[nodiscard]] Counters counters(int mtd) const;
    // Puts bytes on the chip at a partition's start without counting (factory content).
    void load(int mtd, const std::vector<std::uint8_t> &bytes);

  private:
    struct PendingFault {
        Fault fault;
        bool done = false;
        FaultHit hit;
    };
    // The pending fault for the call-th request of this kind, marked as hit
    // by a request at offset of length; nullptr when none.
    PendingFault *take_fault(int mtd, FaultOp op, std::uint64_t call, std::uint64_t offset,
                             std::uint64_t length);
    // Waits until ms milliseconds after the request arrived; returns the
    // seconds the wait took.
    double spend(double ms, std::chrono::steady_clock::time_point arrived) const;

    mutable std::mutex mu_;
    std::uint32_t erase_size_;
    std::vector<std::uint8_t> chip_;
    std::array<Window, kPartitions> windows_;
    std::array<Counters, kPartitions> counters_{};
    std::array<std::uint64_t, kPartitions> erase_calls_{};  // every request, failed ones too
    std::array<std::uint64_t, kPartitions> write_calls_{};
    std::array<std::uint64_t, kPartitions> repair_calls_{};
    std::array<std::uint64_t, kPartitions> read_calls_{};
    std::vector<PendingFault> faults_;
    Timing timing_;
};

}  // namespace testbed
