// Reading and writing boot environment blocks, from and to a plain file or an
// MTD character device, with termination signals held while a device holds
// neither the old nor the new block.
#pragma once

#include <signal.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace envtool {

// Largest input taken (a boot environment block is a few KiB).
inline constexpr std::size_t kMaxInput = 1u << 24;

// Holds the termination signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1,
// SIGUSR2, SIGPWR and the real-time ones) from begin() to end() or the
// destructor: blocked, so that one sent in between stays pending and is
// acted on when the hold ends (the process then ends as it would have, only
// after the device holds a whole block again).
class SignalHold {
  public:
    SignalHold() = default;
    ~SignalHold() { end(); }
    SignalHold(const SignalHold &) = delete;
    SignalHold &operator=(const SignalHold &) = delete;

    // Blocks them; a second call while held does nothing.
    void begin();
    // Puts the mask back as begin() found it.
    void end();
    [[nodiscard]] bool held() const { return held_; }

  private:
    bool held_ = false;  // begin() blocked them and end() has not run
    sigset_t saved_{};   // the mask before begin()
};

// The steps of a change on an MTD device, as they are done, for an observer
// (the tests send signals and cut there).
enum class Step {
    erased,        // one erase block erased
    written,       // its bytes written
    byte_cleared,  // the one byte written over without an erase
};
using Observer = std::function<void(Step, std::uint64_t offset)>;

// What an MTD device reports of itself.
struct MtdInfo {
    std::uint64_t size = 0;        // bytes
    std::uint64_t erase_size = 0;  // bytes an erase block
};

// The geometry of path when it is an MTD device (it answers the geometry
// query; the test phone's devices are not character devices, so the answer
// counts, not the file type); nullopt for anything else.
std::optional<MtdInfo> mtd_info(const std::string &path);

// Reads the whole of path (a file or a device, read until its end). false with
// a message in err when it cannot be read or is larger than kMaxInput.
bool read_whole(const std::string &path, std::vector<std::uint8_t> &data, std::string &err);

// Writes bytes at offset of the MTD device path. Each erase block that the
// range covers is erased and at once written (bytes of the erase block
// outside the range are written back as they were), then the range is read
// back and compared; a failed attempt is made once more, and when that fails
// too the content the device held before is put back in the erase blocks
// that now read otherwise (those whose erase failed are left alone), each
// verified and tried twice (err says what was put back and whether that
// worked). hold is begun before the first erase; the caller ends it.
bool write_mtd_at(const std::string &path, std::uint64_t offset,
                  std::span<const std::uint8_t> bytes, SignalHold &hold, std::string &err,
                  const Observer *observer = nullptr);

// Writes the byte 0x00 over the byte at offset of the MTD device path,
// without an erase (flash clears bits), and reads it back; tried twice.
bool clear_byte_mtd(const std::string &path, std::uint64_t offset, std::string &err,
                    const Observer *observer = nullptr);

// Makes path hold image: written to a temporary file beside it that is then
// renamed over it (so it holds the old or the new content at every instant),
// with the mode of the file it replaces (0644 for a new one).
bool replace_file(const std::string &path, std::span<const std::uint8_t> image, std::string &err);

// Writes block whole to path: at offset 0 of an MTD device (write_mtd_at,
// termination signals held until it is done), or replacing a plain file.
// false with a message in err on failure.
bool write_whole(const std::string &path, const std::vector<std::uint8_t> &block, std::string &err);

}  // namespace envtool
