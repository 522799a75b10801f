// Testbed: what the recorders keep of a phone's output. Everything the phone
// writes reaches the report through them, and a hostile phone may write
// without end: each recorder keeps what came first, up to a cap that a real
// run never reaches, and counts what it dropped. Text from the phone is made
// fit for JSON here, whatever bytes it holds.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testbed/phone_side.h"

namespace testbed {

// The caps and phone_text() are in phone_side.h.

// A recorder's cap: take() says whether one more item (of size bytes) is
// kept; once the count or the bytes would pass the cap, it and every later
// item are dropped and counted.
class RecorderCap {
  public:
    RecorderCap(std::size_t max_items, std::size_t max_bytes = SIZE_MAX)
        : max_items_(max_items), max_bytes_(max_bytes) {}
    [[nodiscard]] bool take(std::size_t size = 0);
    // An item that was kept only in part: its dropped bytes.
    void cut(std::size_t dropped_bytes) { dropped_bytes_ += dropped_bytes; }
    std::size_t kept() const { return kept_; }
    std::size_t dropped() const { return dropped_; }
    std::size_t dropped_bytes() const { return dropped_bytes_; }

  private:
    std::size_t max_items_, max_bytes_;
    std::size_t kept_ = 0, bytes_ = 0, dropped_ = 0, dropped_bytes_ = 0;
    bool full_ = false;
};

// The report's entry for a recorder that dropped something ({kept, dropped,
// dropped_bytes, cap}), or null when it kept everything.
nlohmann::json dropped_entry(const RecorderCap &cap, const char *what);

// One error text per entry of the report's "dropped" object.
nlohmann::json dropped_errors(const nlohmann::json &dropped);

}  // namespace testbed
