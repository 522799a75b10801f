// ROM pack layer: pack signatures (the record, the signed bytes, the key file
// and the check). The cryptography is libsodium's: Ed25519ph, SHA-512.
//
// libsodium is not initialised here (sodium_init): it would read the kernel's
// random source, which can make a freshly booted phone wait, and neither the
// hash nor the verification needs randomness or the CPU-feature dispatch.
#include "rompack/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "rompack/upd_msg.h"
#include "support/bootenv.h"
#include "support/fdio.h"
#include "support/le.h"
#include "support/rl_log.h"
#include "support/runflags.h"
#include "support/sysutil.h"
#include "support/tmpclaim.h"
#include "support/unique_fd.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// One key line: 64 hex digits, then nothing or blanks and a comment.
std::optional<SignaturePublicKey> parse_key_line(std::string_view line) {
    constexpr std::size_t digits = 2 * SIGNATURE_PUBLIC_KEY_BYTES;
    if (line.size() < digits || (line.size() > digits && !is_blank(line[digits]))) {
        return std::nullopt;
    }
    SignaturePublicKey key{};
    std::size_t got = 0;
    if (sodium_hex2bin(key.data(), key.size(), line.data(), digits, nullptr, &got, nullptr) != 0 ||
        got != key.size()) {
        return std::nullopt;
    }
    return key;
}

}  // namespace

Signature_Record signature_record_decode(std::span<const std::uint8_t, SIGNATURE_RECORD_BYTES> b) {
    Signature_Record r;
    r.magic = le::get32(b, 0);
    r.format_version = le::get32(b, 4);
    std::memcpy(r.key_id.data(), b.data() + 8, r.key_id.size());
    std::memcpy(r.signature.data(), b.data() + 16, r.signature.size());
    return r;
}

std::size_t signature_record_size(std::uint32_t format_version) {
    switch (format_version) {
        case SIGNATURE_FORMAT_VERSION:
            return SIGNATURE_RECORD_BYTES;
        case SIGNATURE_FORMAT_VERSION_2:
            return SIGNATURE_RECORD_V2_BYTES;
        default:
            return 0;
    }
}

void signature_record_encode(const Signature_Record &r, std::span<std::uint8_t> b) {
    le::put32(b, 0, r.magic);
    le::put32(b, 4, r.format_version);
    std::memcpy(b.data() + 8, r.key_id.data(), r.key_id.size());
    std::memcpy(b.data() + 16, r.signature.data(), r.signature.size());
    if (r.format_version == SIGNATURE_FORMAT_VERSION_2) {
        le::put32(b, SIGNATURE_RECORD_BYTES, r.security_version);
    }
}

bool is_signature_partition(const Partition_Header &record) {
    return record.magic_num == PARTITION_MAGIC && record.partition_id > 254 &&
           record.partition_type == SIGNATURE_PARTITION_TYPE;
}

SignatureKeyId signature_key_id(const SignaturePublicKey &key) {
    std::array<std::uint8_t, crypto_hash_sha512_BYTES> digest{};
    crypto_hash_sha512(digest.data(), key.data(), key.size());
    SignatureKeyId id{};
    std::memcpy(id.data(), digest.data(), id.size());
    return id;
}

std::string signature_hex(std::span<const std::uint8_t> bytes) {
    std::string text(2 * bytes.size() + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

SignatureLocation signature_locate(std::span<const std::uint8_t> pack, const Rom_Header &header) {
    SignatureLocation where;
    const PartitionWalkEnd end = partition_walk(
        pack, header.rom_header_size, header.partition_num, [&](const PartitionStep &step) {
            if (!partition_payload(pack, step.record)) {
                where.layout = SignatureLayout::outside;
                return false;
            }
            if (!is_signature_partition(step.record)) {
                ++where.signed_partitions;
                return true;
            }
            if (where.layout == SignatureLayout::signed_pack) {
                where.layout = SignatureLayout::several;
                return false;
            }
            where.layout = SignatureLayout::signed_pack;
            where.index = step.index;
            where.header_pos = step.pos;
            where.record = step.record;
            return true;
        });
    if (end.outside) {
        where.layout = SignatureLayout::outside;
    }
    return where;
}

void signature_signed_bytes(std::span<const std::uint8_t> pack, const Rom_Header &header,
                            const SignatureLocation &where, const Signature_Record &signature,
                            const std::function<void(std::span<const std::uint8_t>)> &sink) {
    if (signature.format_version == SIGNATURE_FORMAT_VERSION_2) {
        std::array<std::uint8_t, SIGNATURE_CONTEXT_2.size() + 4> prefix{};
        std::memcpy(prefix.data(), SIGNATURE_CONTEXT_2.data(), SIGNATURE_CONTEXT_2.size());
        le::put32(prefix, SIGNATURE_CONTEXT_2.size(), signature.security_version);
        sink(prefix);
    } else {
        sink({reinterpret_cast<const std::uint8_t *>(SIGNATURE_CONTEXT.data()),
              SIGNATURE_CONTEXT.size()});
    }

    Rom_Header h = header;
    h.rom_header_checksum = 0;
    h.rom_size = 0;
    h.rom_checksum = 0;
    h.scrambled_partition_num = 0;
    h.scrambled_rom_checksum = 0;
    h.scrambled_rom_size = 0;
    h.partition_num = where.signed_partitions;
    RomHeaderBytes copy{};
    rom_header_encode(h, copy);
    sink(copy);

    // A header outside ends it: signature_locate said outside, and the caller
    // refuses the pack.
    partition_walk(
        pack, header.rom_header_size, header.partition_num, [&](const PartitionStep &step) {
            if (where.layout != SignatureLayout::signed_pack || step.index != where.index) {
                sink(step.bytes);
                if (const auto payload = partition_payload(pack, step.record)) {
                    sink(*payload);
                }
            }
            return true;
        });
}

SignatureKeys signature_keys_parse(std::string_view text) {
    SignatureKeys out;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        while (!line.empty() && is_blank(line.front())) {
            line.remove_prefix(1);
        }
        while (!line.empty() && is_blank(line.back())) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (const auto key = parse_key_line(line)) {
            out.keys.push_back(*key);
        } else {
            out.bad_lines.push_back(number);
        }
    }
    return out;
}

std::optional<SignatureKeys> signature_keys_load(const char *path) {
    const auto refused = [](const std::string &why) {
        SignatureKeys k;
        k.refused = why;
        return k;
    };
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        if (err == ENOENT) {
            return std::nullopt;
        }
        return refused(std::string("cannot be opened: ") + std::strerror(err));
    }
    std::string text;
    if (read_to_end(fd.get(), text, SIGNATURE_KEY_FILE_MAX + 1) < 0) {
        const int err = errno;
        return refused(std::string("cannot be read: ") + std::strerror(err));
    }
    // One byte more than a file may hold tells a longer one.
    if (text.size() > SIGNATURE_KEY_FILE_MAX) {
        return refused("is longer than " + std::to_string(SIGNATURE_KEY_FILE_MAX) + " bytes");
    }
    return signature_keys_parse(text);
}

namespace {

// Finds and reads the signature record; false with the verdict filled when
// there is none or it is malformed.
bool read_record(std::span<const std::uint8_t> pack, const Rom_Header &header,
                 SignatureLocation &where, Signature_Record &record, SignatureVerdict &v) {
    where = signature_locate(pack, header);
    switch (where.layout) {
        case SignatureLayout::unsigned_pack:
            v.status = SignatureStatus::no_signature;
            v.why = "the pack has no signature partition";
            return false;
        case SignatureLayout::several:
            v.status = SignatureStatus::malformed;
            v.why = "the pack has more than one signature partition";
            return false;
        case SignatureLayout::outside:
            v.status = SignatureStatus::malformed;
            v.why = "a partition header or payload runs past the pack's end";
            return false;
        case SignatureLayout::signed_pack:
            break;
    }
    const auto payload = partition_payload(pack, where.record);
    if (!payload || payload->size() < SIGNATURE_RECORD_BYTES) {
        v.status = SignatureStatus::malformed;
        v.why = "the signature partition holds " + std::to_string(where.record.partition_size) +
                " bytes, not a record of " + std::to_string(SIGNATURE_RECORD_BYTES) + " or " +
                std::to_string(SIGNATURE_RECORD_V2_BYTES);
        return false;
    }
    record = signature_record_decode(payload->first<SIGNATURE_RECORD_BYTES>());
    v.key_id = record.key_id;
    const std::size_t size = signature_record_size(record.format_version);
    if (record.magic != SIGNATURE_MAGIC || size == 0) {
        v.status = SignatureStatus::malformed;
        v.why = "the signature record has magic " + signature_hex(payload->first(4)) +
                " and format version " + std::to_string(record.format_version) +
                " (this reader knows versions 1 and 2)";
        return false;
    }
    if (payload->size() != size) {
        v.status = SignatureStatus::malformed;
        v.why = "the signature partition holds " + std::to_string(payload->size()) +
                " bytes, not a record of version " + std::to_string(record.format_version) + " (" +
                std::to_string(size) + " bytes)";
        return false;
    }
    if (record.format_version == SIGNATURE_FORMAT_VERSION_2) {
        record.security_version = le::get32(*payload, SIGNATURE_RECORD_BYTES);
    }
    v.format_version = record.format_version;
    v.security_version = record.security_version;
    return true;
}

// "signed by key ID, security version N" (record version 1: "..., security
// version 0 (a version-1 record)").
std::string signed_by(const Signature_Record &record) {
    return "signed by key " + signature_hex(record.key_id) + ", security version " +
           std::to_string(record.security_version) +
           (record.format_version == SIGNATURE_FORMAT_VERSION ? " (a version-1 record)" : "");
}

}  // namespace

const char *signature_status_text(SignatureStatus s) {
    switch (s) {
        case SignatureStatus::valid:
            return "valid";
        case SignatureStatus::no_signature:
            return "unsigned";
        case SignatureStatus::malformed:
            return "malformed";
        case SignatureStatus::unknown_key:
            return "unknown key";
        case SignatureStatus::bad:
            return "bad signature";
        case SignatureStatus::unverified:
            return "unverified";
    }
    return "?";
}

SignatureVerdict signature_inspect(std::span<const std::uint8_t> pack, const Rom_Header &header) {
    SignatureVerdict v;
    SignatureLocation where;
    Signature_Record record;
    if (read_record(pack, header, where, record, v)) {
        v.status = SignatureStatus::unverified;
        v.why = signed_by(record);
    }
    return v;
}

SignatureVerdict signature_verify(std::span<const std::uint8_t> pack, const Rom_Header &header,
                                  std::span<const SignaturePublicKey> keys) {
    SignatureVerdict v;
    SignatureLocation where;
    Signature_Record record;
    if (!read_record(pack, header, where, record, v)) {
        return v;
    }
    crypto_sign_state state;
    crypto_sign_init(&state);
    signature_signed_bytes(pack, header, where, record,
                           [&state](std::span<const std::uint8_t> piece) {
                               crypto_sign_update(&state, piece.data(), piece.size());
                           });
    v.status = SignatureStatus::unknown_key;
    v.why = "signed by key " + signature_hex(record.key_id) + ", which is not among the keys";
    for (const SignaturePublicKey &key : keys) {
        if (signature_key_id(key) != record.key_id) {
            continue;
        }
        // The final step consumes the hash state: each candidate gets a copy.
        crypto_sign_state attempt = state;
        if (crypto_sign_final_verify(&attempt, record.signature.data(), key.data()) == 0) {
            v.status = SignatureStatus::valid;
            v.why = signed_by(record);
            return v;
        }
        v.status = SignatureStatus::bad;
        v.why = "the signature by key " + signature_hex(record.key_id) +
                " does not match the pack's bytes";
    }
    return v;
}

std::int32_t rompack_signature_check(std::span<const std::uint8_t> pack, const Rom_Header &header,
                                     const char *path,
                                     std::optional<std::uint32_t> *security_version) {
    const std::optional<SignatureKeys> keys = signature_keys_load(path);
    if (!keys || !keys->any()) {
        return UPD_MSG_OK;
    }
    if (!keys->refused.empty()) {
        rl_log_err("key file %s %s; no pack is taken\n", path, keys->refused.c_str());
        return UPD_MSG_SIGNATURE_ERR;
    }
    for (const std::size_t line : keys->bad_lines) {
        rl_log_err("key file %s line %zu is not a key; it verifies nothing\n", path, line);
    }
    const SignatureVerdict v = signature_verify(pack, header, keys->keys);
    if (v.status != SignatureStatus::valid) {
        rl_log_err("rom pack signature %s: %s\n", signature_status_text(v.status), v.why.c_str());
        return UPD_MSG_SIGNATURE_ERR;
    }
    rl_log_info("rom pack signature valid: %s\n", v.why.c_str());
    if (security_version != nullptr) {
        *security_version = v.security_version;
    }
    return UPD_MSG_OK;
}

std::uint32_t security_version_value(const char *text, const char *where) {
    const char *end = text + std::strlen(text);
    std::uint32_t value = 0;
    const auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec == std::errc::result_out_of_range && ptr == end && text[0] != '-') {
        rl_log_err("%s %s \"%s\" is above %u; kept as %u\n", where, ENV_SECURITY_VERSION, text,
                   UINT32_MAX, UINT32_MAX);
        return UINT32_MAX;
    }
    if (ec != std::errc{} || ptr != end || ptr == text) {
        rl_log_err("%s %s \"%s\" is not a number; taken as 0\n", where, ENV_SECURITY_VERSION, text);
        return 0;
    }
    return value;
}

std::uint32_t installed_security_version(const env_info *table) {
    std::uint32_t idx = 0;
    if (get_mtd_info(table, ENV_SECURITY_VERSION, &idx) != 0) {
        return 0;
    }
    char text[ENV_VALUE_SIZE + 1] = {};
    std::memcpy(text, table[idx].value.text, ENV_VALUE_SIZE);
    return security_version_value(text, "boot environment");
}

std::int32_t read_device_security_floor(std::uint32_t &floor) {
    floor = 0;
    constexpr const char *kFloorPath = "/tmp/env_floor";
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "%s print -i %s > %s", ENVTOOL_PATH, MTD_ENV_DEVICE, kFloorPath);
    int status = -1;
    if (tmp_claim(kFloorPath, TMP_CLAIM_FILE, 0644) == 0) {
        status = run_shell(cmd);
    }
    std::FILE *printed = status == 0 ? std::fopen(kFloorPath, "r") : nullptr;
    if (printed == nullptr) {
        rl_log_err(
            "the boot environment in %s holds no valid copy or was not read (%s, status %d): "
            "the highest security version this phone installed is unknown; signed packs are "
            "refused until a service tool sets %s again\n",
            MTD_ENV_DEVICE, cmd, status, ENV_SECURITY_VERSION);
        return UPD_MSG_SECURITY_FLOOR_LOST;
    }
    // "name=value" lines; the first SecurityVersion counts, as it does for the tool.
    const std::string prefix = std::string(ENV_SECURITY_VERSION) + "=";
    // Only a line's start counts: the rest of a line longer than the buffer
    // is no line of its own.
    char line[ENV_LINE_SIZE + 2];
    bool at_start = true;
    while (std::fgets(line, sizeof line, printed) != nullptr) {
        const std::size_t end = std::strcspn(line, "\n");
        const bool whole = line[end] == '\n';
        line[end] = '\0';
        if (at_start && std::strncmp(line, prefix.c_str(), prefix.size()) == 0) {
            floor = security_version_value(line + prefix.size(), MTD_ENV_DEVICE);
            break;
        }
        at_start = whole;
    }
    std::fclose(printed);
    return UPD_MSG_OK;
}

std::int32_t rompack_security_version_check(const env_info *table, std::uint32_t pack_version,
                                            std::uint32_t floor) {
    const std::uint32_t installed = std::max(installed_security_version(table), floor);
    if (pack_version < installed) {
        rl_log_err(
            "rom pack security version %u is lower than %u, the highest this phone "
            "installed; no rollback\n",
            pack_version, installed);
        return UPD_MSG_SECURITY_VERSION_ERR;
    }
    rl_log_info("rom pack security version %u (installed %u)\n", pack_version, installed);
    return UPD_MSG_OK;
}

int rompack_security_version_record(const env_info *table) {
    if (pack_security_version < 0 ||
        static_cast<std::uint32_t>(pack_security_version) <= installed_security_version(table)) {
        return 0;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(pack_security_version));
    if (do_set_env(ENV_SECURITY_VERSION, text) != 0) {
        rl_log_err(
            "security version %s not kept in the boot environment; nothing is burned, so that "
            "no lower one is taken afterwards\n",
            text);
        return -1;
    }
    return 0;
}
