// rompack tool: lays a pack out from a manifest and fills its sums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "manifest.h"

namespace rompack {

// The most a shared-memory segment carries after its 8-byte preamble.
inline constexpr std::uint64_t kShmPackLimit = 8u * 1024 * 1024 - 8;

// Builds the pack: header, partition headers, then the payloads in order;
// every sum filled, the header scrambled unless it is a plain one.
// Throws ManifestError for manifests it cannot lay out.
std::vector<std::uint8_t> build_pack(const Manifest &manifest);

// Warnings about a manifest that builds but that shared-memory mode cannot
// carry; none for a pack larger than any the phone takes (oversize_problem).
std::vector<std::string> build_warnings(const Manifest &manifest, std::uint64_t pack_size);

}  // namespace rompack
