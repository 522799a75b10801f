// Testbed: SHA-256 of partition images and phone files for the report.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace testbed {

// Lower-case hex digest.
std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace testbed
