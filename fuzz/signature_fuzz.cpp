// Fuzz target: the signature record and the signed-bytes walk over any pack
// that passes the header checks, and the key file reader over any text. The
// pack is judged against the scenario test key a (tests/system/keys), so that
// the seeds signed by it reach the verification itself.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "rompack/signature.h"
#include "rompack/validation.h"
#include "support/rl_log.h"

namespace {

SignaturePublicKey test_key() {
    constexpr std::string_view hex =
        "999d2c6011c0c2810f25a9ac3078f122a496d6a97c36b600bf6e46409b73dc24";
    return signature_keys_parse(hex).keys.at(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool quiet = [] {
        rl_log_reset_level(-1);
        return true;
    }();
    (void)quiet;
    static const SignaturePublicKey key = test_key();
    const std::span<const std::uint8_t> pack(data, size);

    Rom_Header header;
    if (rompack_check_header(pack, &header) == UPD_MSG_OK) {
        const SignatureLocation where = signature_locate(pack, header);
        // The walk hands over only bytes inside the pack, and exactly the
        // signed partitions' records.
        if (where.layout == SignatureLayout::signed_pack ||
            where.layout == SignatureLayout::unsigned_pack) {
            std::size_t pieces = 0;
            signature_signed_bytes(
                pack, header, where, Signature_Record{}, [&](std::span<const std::uint8_t> piece) {
                    const bool inside = piece.data() >= pack.data() &&
                                        piece.data() + piece.size() <= pack.data() + pack.size();
                    if (pieces >= 2 && !inside) {
                        __builtin_trap();
                    }
                    ++pieces;
                });
        }
        const SignatureVerdict v = signature_verify(pack, header, std::span(&key, 1));
        const SignatureVerdict w = signature_inspect(pack, header);
        // Without keys the record is judged alike, short of the verification.
        if ((v.status == SignatureStatus::no_signature) !=
                (w.status == SignatureStatus::no_signature) ||
            (v.status == SignatureStatus::malformed) != (w.status == SignatureStatus::malformed)) {
            __builtin_trap();
        }
    }

    const std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)signature_keys_parse(text);
    return 0;
}
