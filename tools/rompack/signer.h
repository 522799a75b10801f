// rompack tool: signing keys and pack signing. The phone-side record, the
// signed bytes and the verification are in rompack/signature.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rompack/signature.h"

namespace rompack {

// An Ed25519 key pair, kept as its 32-byte seed.
struct SigningKey {
    std::array<std::uint8_t, 32> seed{};
    SignaturePublicKey public_key{};
};

class SigningError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The key pair of a seed (tests use fixed seeds), or a fresh one from the
// system's random source (calls sodium_init).
SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed);
SigningKey signing_key_generate();

// The private key file: a comment line that begins with kSigningKeyMark,
// then the seed as 64 hex digits.
inline constexpr std::string_view kSigningKeyMark = "# rompack signing key (private";
std::string signing_key_text(const SigningKey &key);
// Reads it back; throws SigningError saying what is wrong.
SigningKey signing_key_parse(std::string_view text);
// A line of the phone's key file (and of KEY.pub): the public key in hex, its
// ID and the name given.
std::string public_key_line(const SignaturePublicKey &key, const std::string &name);

// The pack signed by key: a signature partition (partition_id 255,
// partition_type 4) is added at the end of the partition headers, with its
// record at the end of the pack, or the record of the one the pack has is
// replaced; every sum is fixed. The pack must pass the upgrader's byte-level
// checks. A security version above 0 makes a record of version 2 that
// carries it; 0 makes a record of version 1 (which stands for 0). A record
// of the other version at the pack's end is resized there. Throws
// SigningError for a pack it cannot sign.
std::vector<std::uint8_t> sign_pack(std::span<const std::uint8_t> pack, const SigningKey &key,
                                    std::uint32_t security_version = 0);

}  // namespace rompack
