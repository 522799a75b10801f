// ROM pack layer: pack signatures. A signed pack carries one special partition
// of partition_type 4 whose payload is the signature record; a phone whose key
// file holds keys installs only packs that one of them signed. Upgraders that
// know nothing of signatures skip that partition like any special partition of
// an unknown kind, so a signed pack installs everywhere.
//
// Signature record, the payload of the signature partition (80 bytes in
// version 1, 84 in version 2):
//   0 magic             0x4e474953 ("SIGN" as stored)
//   4 format_version    1 or 2
//   8 key_id[8]         the first 8 bytes of the SHA-512 of the public key
//  16 signature[64]     Ed25519ph (Ed25519 over the SHA-512 of the signed bytes)
//  80 security_version  version 2 only; a version-1 record stands for 0. A phone
//                       that holds keys refuses a pack whose security version is
//                       lower than the highest one it installed (no rollback).
//
// The signed bytes, in this order (docs/rompack.md gives the same):
//   1. version 1: the 16 ASCII bytes "ROMPACK-SIGNED-1"; version 2: the 16
//      ASCII bytes "ROMPACK-SIGNED-2" and the security version (4 bytes), so
//      that neither the version nor the record's format can be changed;
//   2. the descrambled 140-byte header copy with rom_header_checksum,
//      rom_size, rom_checksum and the words at 108 to 119 set to 0, and
//      partition_num set to the number of partitions other than the signature;
//   3. for every partition header of the chain except the signature's, in
//      chain order: its 44-byte record as stored, then its partition_size
//      payload bytes from partition_offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rompack/env_table.h"
#include "rompack/format.h"

inline constexpr std::uint32_t SIGNATURE_PARTITION_TYPE = 4;
inline constexpr std::uint32_t SIGNATURE_PARTITION_ID = 255;    // what the builder writes
inline constexpr std::uint32_t SIGNATURE_MAGIC = 0x4e474953;    // "SIGN" as stored
inline constexpr std::uint32_t SIGNATURE_FORMAT_VERSION = 1;    // no security version
inline constexpr std::uint32_t SIGNATURE_FORMAT_VERSION_2 = 2;  // with a security version
inline constexpr std::size_t SIGNATURE_RECORD_BYTES = 80;       // version 1; version 2's prefix
inline constexpr std::size_t SIGNATURE_RECORD_V2_BYTES = 84;
inline constexpr std::size_t SIGNATURE_KEY_ID_BYTES = 8;
inline constexpr std::size_t SIGNATURE_BYTES = 64;
inline constexpr std::size_t SIGNATURE_PUBLIC_KEY_BYTES = 32;
inline constexpr std::string_view SIGNATURE_CONTEXT = "ROMPACK-SIGNED-1";
inline constexpr std::string_view SIGNATURE_CONTEXT_2 = "ROMPACK-SIGNED-2";
// The phone's key file, in its read-only part: one public key per line.
inline constexpr const char *SIGNATURE_KEY_FILE = "/basic/etc/upgrader_keys";
// A longer key file is refused as a whole (no phone needs more than a few keys).
inline constexpr std::size_t SIGNATURE_KEY_FILE_MAX = 64 * 1024;

using SignatureKeyId = std::array<std::uint8_t, SIGNATURE_KEY_ID_BYTES>;
using SignaturePublicKey = std::array<std::uint8_t, SIGNATURE_PUBLIC_KEY_BYTES>;

struct Signature_Record {
    std::uint32_t magic = SIGNATURE_MAGIC;
    std::uint32_t format_version = SIGNATURE_FORMAT_VERSION;
    SignatureKeyId key_id{};
    std::array<std::uint8_t, SIGNATURE_BYTES> signature{};
    std::uint32_t security_version = 0;  // stored in version 2 only
};

// The record's size in its format version: 80, 84, or 0 for a version no
// reader knows.
std::size_t signature_record_size(std::uint32_t format_version);

// The first 80 bytes (every field but the security version), and the whole
// record: b holds signature_record_size(r.format_version) bytes.
Signature_Record signature_record_decode(std::span<const std::uint8_t, SIGNATURE_RECORD_BYTES> b);
void signature_record_encode(const Signature_Record &r, std::span<std::uint8_t> b);

// True for the header of a signature partition: partition magic, a special
// partition_id (above 254) and partition_type 4.
bool is_signature_partition(const Partition_Header &record);

// The ID of a public key, and both as lower-case hex text.
SignatureKeyId signature_key_id(const SignaturePublicKey &key);
std::string signature_hex(std::span<const std::uint8_t> bytes);

// Where a pack's signature partition is. Found by a walk over the partition
// headers that reads nothing outside the pack.
enum class SignatureLayout {
    signed_pack,    // exactly one signature partition, every span inside the pack
    unsigned_pack,  // no signature partition
    several,        // more than one signature partition
    outside,        // a partition header or a payload runs past the pack's end
};
struct SignatureLocation {
    SignatureLayout layout = SignatureLayout::unsigned_pack;
    std::uint32_t index = 0;              // the signature partition's place in the chain
    std::uint64_t header_pos = 0;         // pack offset of its partition header
    Partition_Header record{};            // its header
    std::uint32_t signed_partitions = 0;  // the other partitions
};
// header is the descrambled copy of a pack that passed rompack_check_header.
SignatureLocation signature_locate(std::span<const std::uint8_t> pack, const Rom_Header &header);

// Hands the signed bytes of the pack to sink, piece by piece, in order, for a
// record of the format version and security version of signature. The location
// must come from signature_locate over the same pack and header and have the
// layout signed_pack or unsigned_pack (an unsigned pack's bytes are what a
// signer signs after adding the partition).
void signature_signed_bytes(std::span<const std::uint8_t> pack, const Rom_Header &header,
                            const SignatureLocation &where, const Signature_Record &signature,
                            const std::function<void(std::span<const std::uint8_t>)> &sink);

// The keys of a key file. Lines: blank, a comment ('#' first), or a key: 64
// hex digits (the 32-byte public key), optionally followed by blanks and a
// comment. A line that is none of these still counts as a key (one that
// verifies nothing), so that a damaged file never lets unsigned packs in.
struct SignatureKeys {
    std::vector<SignaturePublicKey> keys;
    std::vector<std::size_t> bad_lines;  // 1-based numbers of the unreadable key lines
    std::string refused;  // why the file was refused as a whole ("" when it was read)
    bool any() const { return !keys.empty() || !bad_lines.empty() || !refused.empty(); }
};
SignatureKeys signature_keys_parse(std::string_view text);

// Reads a key file; the one reader of the phone and of rompack verify, so that
// both judge the same file alike. nullopt when it does not exist (the phone
// takes every pack, as without signatures); otherwise its keys, or, for a file
// that cannot be opened or read or is longer than SIGNATURE_KEY_FILE_MAX, no
// keys and `refused` saying why ("is longer than 65536 bytes"): such a file
// refuses every pack. Logs nothing.
std::optional<SignatureKeys> signature_keys_load(const char *path);

// What a pack's signature says, judged against keys.
enum class SignatureStatus {
    valid,         // signed by one of the keys
    no_signature,  // no signature partition
    malformed,     // several signature partitions, a span outside the pack, or a record
                   // of the wrong size, magic or format version
    unknown_key,   // signed, but by none of the keys
    bad,           // signed by one of the keys, but the signed bytes changed
    unverified,    // a well-formed record, not judged against keys (signature_inspect)
};
struct SignatureVerdict {
    SignatureStatus status = SignatureStatus::no_signature;
    SignatureKeyId key_id{};             // the record's key ID, when there is a record
    std::uint32_t format_version = 0;    // the record's, when there is a well-formed one
    std::uint32_t security_version = 0;  // the record's (0 for version 1), likewise
    std::string why;                     // what was wrong, for the log or a tool's message
};
SignatureVerdict signature_verify(std::span<const std::uint8_t> pack, const Rom_Header &header,
                                  std::span<const SignaturePublicKey> keys);
// The same without keys and without hashing: no_signature, malformed, or
// unverified with the record's key ID (for rompack info).
SignatureVerdict signature_inspect(std::span<const std::uint8_t> pack, const Rom_Header &header);
// "valid", "unsigned", "malformed", "unknown key", "bad signature", "unverified".
const char *signature_status_text(SignatureStatus status);

// The validation's step: with no key file at path, 0 at once; otherwise 0 for a
// pack validly signed by one of its keys, with its security version stored in
// *security_version (when given), else UPD_MSG_SIGNATURE_ERR with a line that
// says why. Reads the key file and the pack, writes nothing.
[[nodiscard]] std::int32_t rompack_signature_check(
    std::span<const std::uint8_t> pack, const Rom_Header &header,
    const char *path = SIGNATURE_KEY_FILE,
    std::optional<std::uint32_t> *security_version = nullptr);

// A security version as the boot environment stores it: decimal digits. A
// value above 4294967295 keeps that ceiling (never a lower floor); a value
// that is not a decimal number counts as 0 (logged at error level, with
// where it was read): a damaged entry must not keep every pack out for good.
[[nodiscard]] std::uint32_t security_version_value(const char *text, const char *where);

// The highest security version the phone installed: the boot environment's
// ENV_SECURITY_VERSION in table (read as security_version_value), 0 when there
// is none.
[[nodiscard]] std::uint32_t installed_security_version(const env_info *table);

// The phone's reading for PackDevice::read_security_floor: the environment
// tool prints the partition's valid copy ("/app/bin/envtool print -i
// /dev/mtd3 > /tmp/env_floor"); its SecurityVersion line gives the floor.
// Any status but 0 (no valid copy, a tool or a file that failed) is
// UPD_MSG_SECURITY_FLOOR_LOST, logged at error level with what to do.
[[nodiscard]] std::int32_t read_device_security_floor(std::uint32_t &floor);

// The rollback step, for a pack validly signed by one of the phone's keys: 0
// when its security version is at least the installed one (the higher of the
// table's and floor), else UPD_MSG_SECURITY_VERSION_ERR with a line that
// says both.
[[nodiscard]] std::int32_t rompack_security_version_check(const env_info *table,
                                                          std::uint32_t pack_version,
                                                          std::uint32_t floor = 0);

// Before the first change of a partition: when the run flag
// pack_security_version (support/runflags.h) is above the installed one,
// writes it into the boot environment. 0 when it is kept (or nothing was to
// be kept), -1 when the write failed (logged at error level): the run must
// then end before anything is burned.
[[nodiscard]] int rompack_security_version_record(const env_info *table);
