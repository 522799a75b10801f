// rompack tool: signing keys and pack signing. Signing lays the pack out
// first (the signature partition in place, its record still empty), signs the
// signed bytes of that layout, writes the record and fixes the sums from the
// inside out. The signed bytes leave the sums, rom_size and the signature
// partition out, so nothing written after the signature changes them.
#include "signer.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "packinfo.h"
#include "rompack/validation.h"
#include "support/le.h"

namespace rompack {
namespace {

// Where the header after the last one starts.
std::uint64_t chain_end(std::span<const std::uint8_t> pack, const Rom_Header &h) {
    return partition_walk(pack, h.rom_header_size, h.partition_num,
                          [](const PartitionStep &) { return true; })
        .pos;
}

// The descrambled header copy of a pack whose header passed the checks once.
Rom_Header header_of(std::span<const std::uint8_t> pack) {
    RomHeaderBytes copy{};
    std::copy_n(pack.begin(), copy.size(), copy.begin());
    rom_header_descramble(copy);
    return rom_header_decode(copy);
}

// Sets partition_num and rom_size, then the ROM sum and the header sum.
void reseal_header(std::vector<std::uint8_t> &pack, std::uint32_t partition_num,
                   std::uint32_t rom_size) {
    const std::span<std::uint8_t> b(pack);
    RomHeaderBytes copy{};
    std::copy_n(pack.begin(), copy.size(), copy.begin());
    rom_header_descramble(copy);
    const std::uint32_t hsize = le::get32(copy, 4);
    le::put32(copy, 20, partition_num);
    le::put32(copy, 36, rom_size);
    le::put32(copy, 40, rom_span_sum(b, hsize, rom_size).value());
    rom_header_scramble(copy);
    std::copy_n(copy.begin(), std::min<std::uint64_t>(rom_header_end(hsize), copy.size()),
                pack.begin());
    le::put32(b, 8, 0);
    le::put32(b, 8, rom_header_sum(b, hsize).value());
}

// Rewrites the partition header at pos with its payload sum and header sum.
void reseal_partition(std::vector<std::uint8_t> &pack, std::uint64_t pos, Partition_Header ph) {
    const std::span<std::uint8_t> b(pack);
    ph.partition_checksum = partition_sum(b, ph).value();
    ph.partition_header_checksum = 0;
    partition_header_encode(
        ph, b.subspan(static_cast<std::size_t>(pos)).first<PARTITION_HEADER_BYTES>());
    le::put32(b, static_cast<std::size_t>(pos + 8),
              partition_header_sum(b, pos, ph.partition_header_size).value());
}

}  // namespace

SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed) {
    SigningKey key;
    std::copy(seed.begin(), seed.end(), key.seed.begin());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    crypto_sign_seed_keypair(key.public_key.data(), secret.data(), key.seed.data());
    sodium_memzero(secret.data(), secret.size());
    return key;
}

SigningKey signing_key_generate() {
    if (sodium_init() < 0) {
        throw SigningError("libsodium could not be initialised (no random source?)");
    }
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    SigningKey key = signing_key_from_seed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::string signing_key_text(const SigningKey &key) {
    return std::string(kSigningKeyMark) + ": keep it secret), key " +
           signature_hex(signature_key_id(key.public_key)) + "\n" + signature_hex(key.seed) + "\n";
}

SigningKey signing_key_parse(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::array<std::uint8_t, 32> seed{};
        std::size_t got = 0;
        if (line.size() != 64 ||
            sodium_hex2bin(seed.data(), seed.size(), line.data(), line.size(), nullptr, &got,
                           nullptr) != 0 ||
            got != seed.size()) {
            throw SigningError(
                "not a rompack signing key: expected a line of 64 hex digits "
                "(make one with rompack keygen)");
        }
        return signing_key_from_seed(seed);
    }
    throw SigningError(
        "not a rompack signing key: it holds no key line "
        "(make one with rompack keygen)");
}

std::string public_key_line(const SignaturePublicKey &key, const std::string &name) {
    return signature_hex(key) + "  key " + signature_hex(signature_key_id(key)) +
           (name.empty() ? "" : " " + name) + "\n";
}

std::vector<std::uint8_t> sign_pack(std::span<const std::uint8_t> pack, const SigningKey &key,
                                    std::uint32_t security_version) {
    // Version 1 while there is no security version, so that upgraders that
    // know only version 1 still take the pack.
    const std::uint32_t format =
        security_version == 0 ? SIGNATURE_FORMAT_VERSION : SIGNATURE_FORMAT_VERSION_2;
    const std::size_t record_size = signature_record_size(format);
    Rom_Header h;
    std::array<Partition_Header, ROM_MAX_PARTITIONS> parts{};
    const std::int32_t rc = rompack_check_bytes(pack, &h, parts.data());
    if (rc != UPD_MSG_OK) {
        throw SigningError("the pack fails the upgrader's own checks (" + std::to_string(rc) + " " +
                           code_name(rc) + "); sign only a pack that rompack info calls good");
    }
    if (h.rom_header_size > ROM_HEADER_SIZE_CURRENT) {
        throw SigningError("the pack's rom_header_size " + std::to_string(h.rom_header_size) +
                           " is one the builder does not scramble; rebuild it with 128");
    }
    if (h.rom_header_size < 32) {
        throw SigningError("the pack's header of " +
                           std::to_string(rom_header_end(h.rom_header_size)) +
                           " bytes is too short to carry partition_num, rom_size and rom_checksum");
    }
    SignatureLocation where = signature_locate(pack, h);
    std::vector<std::uint8_t> out(pack.begin(), pack.end());
    const std::uint64_t header_len = rom_header_end(h.rom_header_size);

    if (where.layout == SignatureLayout::several) {
        throw SigningError("the pack has more than one signature partition; rebuild it");
    }
    std::uint32_t rom_size = h.rom_size;
    if (where.layout == SignatureLayout::signed_pack &&
        where.record.partition_size != record_size) {
        // A record of the other version at the end of the pack (where sign
        // puts it) grows or shrinks there; the ROM span follows when it
        // reached the end.
        const std::uint64_t old_size = where.record.partition_size;
        const bool known =
            old_size == SIGNATURE_RECORD_BYTES || old_size == SIGNATURE_RECORD_V2_BYTES;
        if (!known || std::uint64_t{where.record.partition_offset} + old_size != pack.size()) {
            throw SigningError("the pack's signature partition holds " + std::to_string(old_size) +
                               " bytes, not a record of " + std::to_string(record_size) +
                               " at the pack's end; rebuild the pack");
        }
        if (header_len + h.rom_size == pack.size()) {
            rom_size = static_cast<std::uint32_t>(rom_size - old_size + record_size);
        }
        out.resize(static_cast<std::size_t>(where.record.partition_offset + record_size));
        where.record.partition_size = static_cast<std::uint32_t>(record_size);
    }
    if (where.layout == SignatureLayout::unsigned_pack) {
        if (h.partition_num >= ROM_MAX_PARTITIONS) {
            throw SigningError(
                "the pack holds 16 partitions, the most a pack carries: there is no "
                "room for the signature partition");
        }
        // A header after the last one: everything from there moves by 44 bytes,
        // and the record goes to the end.
        const std::uint64_t at = chain_end(pack, h);
        const std::uint64_t total = pack.size() + PARTITION_HEADER_BYTES + record_size;
        if (total > 0xFFFFFFFFull) {
            throw SigningError("the signed pack would exceed 4 GiB");
        }
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), PARTITION_HEADER_BYTES, 0);
        out.insert(out.end(), record_size, 0);
        // Each header's own bytes are rewritten in place; the walk has read them.
        partition_walk(out, h.rom_header_size, h.partition_num, [&](const PartitionStep &step) {
            if (step.record.partition_offset >= at) {
                Partition_Header ph = step.record;
                ph.partition_offset += PARTITION_HEADER_BYTES;
                reseal_partition(out, step.pos, ph);
            }
            return true;
        });
        Partition_Header sig;
        sig.magic_num = PARTITION_MAGIC;
        sig.partition_header_size =
            static_cast<std::uint32_t>(PARTITION_HEADER_BYTES - ROM_HEADER_UNCOUNTED);
        sig.partition_type = SIGNATURE_PARTITION_TYPE;
        sig.partition_id = SIGNATURE_PARTITION_ID;
        sig.partition_size = static_cast<std::uint32_t>(record_size);
        sig.partition_offset = static_cast<std::uint32_t>(total - record_size);
        reseal_partition(out, at, sig);
        // The ROM span grows by the new header, and by the record when it
        // reached the end of the pack.
        const bool span_to_end = header_len + h.rom_size == pack.size();
        const std::uint64_t grown =
            std::uint64_t{h.rom_size} + PARTITION_HEADER_BYTES + (span_to_end ? record_size : 0);
        reseal_header(out, h.partition_num + 1, static_cast<std::uint32_t>(grown));
        h = header_of(out);
        rom_size = h.rom_size;
        where = signature_locate(out, h);
    }

    Signature_Record record;
    record.format_version = format;
    record.security_version = security_version;
    record.key_id = signature_key_id(key.public_key);
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    SignaturePublicKey pk{};
    crypto_sign_seed_keypair(pk.data(), secret.data(), key.seed.data());
    crypto_sign_state state;
    crypto_sign_init(&state);
    signature_signed_bytes(out, h, where, record, [&state](std::span<const std::uint8_t> piece) {
        crypto_sign_update(&state, piece.data(), piece.size());
    });
    crypto_sign_final_create(&state, record.signature.data(), nullptr, secret.data());
    sodium_memzero(secret.data(), secret.size());

    signature_record_encode(
        record,
        std::span<std::uint8_t>(out).subspan(where.record.partition_offset).first(record_size));
    reseal_partition(out, where.header_pos, where.record);
    reseal_header(out, h.partition_num, rom_size);
    return out;
}

}  // namespace rompack
