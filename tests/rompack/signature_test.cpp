// Tests of pack signatures: signing and verifying, a table of edits that a
// signature must notice (and of those it must not), the record, the key file.
#include "rompack/signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "rompack/pack_fixture.h"
#include "rompack/upd_msg.h"
#include "rompack/validation.h"
#include "signer.h"
#include "support/rl_log.h"

namespace {

using packfix::bytes;
using Pack = std::vector<std::uint8_t>;

rompack::SigningKey test_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return rompack::signing_key_from_seed(seed);
}

const rompack::SigningKey kA = test_key(1);
const rompack::SigningKey kB = test_key(2);

Pack unsigned_pack() {
    auto m = packfix::phone_manifest();
    m.partitions.push_back(packfix::flash(5, 0x01000009, bytes("kernel image 1")));
    m.partitions.push_back(packfix::special(1, 0x01000032, bytes("#!/bin/sh\necho tool\n")));
    m.partitions.push_back(packfix::flash(6, 0x01000001, bytes("application")));
    return rompack::build_pack(m);
}

Rom_Header checked_header(const Pack &p) {
    Rom_Header h;
    Partition_Header parts[ROM_MAX_PARTITIONS];
    EXPECT_EQ(rompack_check_bytes(p, &h, parts), UPD_MSG_OK);
    return h;
}

SignatureVerdict verify(const Pack &p, std::vector<SignaturePublicKey> keys) {
    return signature_verify(p, checked_header(p), keys);
}

// The record of a signed pack: its signature partition's payload.
std::span<std::uint8_t> record_of(Pack &p) {
    const SignatureLocation where = signature_locate(p, packfix::descrambled(p));
    return std::span<std::uint8_t>(p).subspan(where.record.partition_offset,
                                              where.record.partition_size);
}

TEST(SignPack, AddsOnePartitionThatOldReadersSkipAndTheSumsHold) {
    const Pack plain = unsigned_pack();
    const Pack p = rompack::sign_pack(plain, kA);
    const Rom_Header h = checked_header(p);
    EXPECT_EQ(h.partition_num, 4u);
    EXPECT_EQ(p.size(), plain.size() + PARTITION_HEADER_BYTES + SIGNATURE_RECORD_BYTES);
    const SignatureLocation where = signature_locate(p, h);
    ASSERT_EQ(where.layout, SignatureLayout::signed_pack);
    EXPECT_EQ(where.index, 3u);
    EXPECT_EQ(where.signed_partitions, 3u);
    EXPECT_EQ(where.record.partition_id, SIGNATURE_PARTITION_ID);
    EXPECT_EQ(where.record.partition_type, SIGNATURE_PARTITION_TYPE);
    EXPECT_EQ(where.record.partition_offset + SIGNATURE_RECORD_BYTES, p.size());
    // The other partitions keep their payloads, 44 bytes further on.
    Partition_Header a[ROM_MAX_PARTITIONS], b[ROM_MAX_PARTITIONS];
    Rom_Header ha, hb;
    ASSERT_EQ(rompack_check_bytes(plain, &ha, a), UPD_MSG_OK);
    ASSERT_EQ(rompack_check_bytes(p, &hb, b), UPD_MSG_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b[i].partition_offset, a[i].partition_offset + PARTITION_HEADER_BYTES);
        const auto pa = *partition_payload(plain, a[i]);
        const auto pb = *partition_payload(p, b[i]);
        EXPECT_TRUE(std::equal(pa.begin(), pa.end(), pb.begin(), pb.end())) << i;
        EXPECT_EQ(b[i].partition_checksum, a[i].partition_checksum);
    }
    EXPECT_EQ(hb.device_id, ha.device_id);
    EXPECT_EQ(hb.rom_version, ha.rom_version);
    EXPECT_EQ(hb.match_ids, ha.match_ids);
}

TEST(SignPack, ReplacingASignatureGivesThePackThatKeyAloneSigns) {
    const Pack plain = unsigned_pack();
    const Pack by_b = rompack::sign_pack(plain, kB);
    EXPECT_EQ(rompack::sign_pack(rompack::sign_pack(plain, kA), kB), by_b);
    EXPECT_EQ(rompack::sign_pack(by_b, kB), by_b);
}

TEST(SignPack, RefusesPacksItCannotSign) {
    Pack damaged = unsigned_pack();
    damaged[200] ^= 1;
    EXPECT_THROW(rompack::sign_pack(damaged, kA), rompack::SigningError);

    auto m = packfix::phone_manifest();
    for (int i = 0; i < 16; ++i) {
        m.partitions.push_back(packfix::flash(5, 1, bytes("x")));
    }
    EXPECT_THROW(rompack::sign_pack(rompack::build_pack(m), kA), rompack::SigningError);
}

TEST(SignatureVerify, TheKeyDecides) {
    const Pack p = rompack::sign_pack(unsigned_pack(), kA);
    EXPECT_EQ(verify(p, {kA.public_key}).status, SignatureStatus::valid);
    EXPECT_EQ(verify(p, {kB.public_key, kA.public_key}).status, SignatureStatus::valid);
    EXPECT_EQ(verify(p, {kB.public_key}).status, SignatureStatus::unknown_key);
    EXPECT_EQ(verify(p, {}).status, SignatureStatus::unknown_key);
    EXPECT_EQ(verify(unsigned_pack(), {kA.public_key}).status, SignatureStatus::no_signature);
    EXPECT_EQ(verify(p, {kA.public_key}).key_id, signature_key_id(kA.public_key));
}

// Edits of a signed pack, each followed by fixing every sum again, so that only
// the signature can notice them.
struct EditCase {
    const char *name;
    std::function<void(Pack &)> edit;
    SignatureStatus expected;
};

// Every sum again: the payload sums, then the headers' sums.
void reseal_all(Pack &p) {
    const std::uint32_t count = le::get32(p, 20);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = packfix::partition_pos(p, i);
        const Partition_Header ph = partition_header_decode(
            std::span<const std::uint8_t>(p).subspan(at).first<PARTITION_HEADER_BYTES>());
        le::put32(p, at + 36, partition_sum(p, ph).value());
    }
    packfix::reseal(p);
}

// Each edit of signed_pack, with every sum fixed again, gives its verdict.
void expect_verdicts(const Pack &signed_pack, std::span<const EditCase> cases) {
    for (const auto &c : cases) {
        Pack p = signed_pack;
        c.edit(p);
        reseal_all(p);
        Rom_Header h;
        Partition_Header parts[ROM_MAX_PARTITIONS];
        ASSERT_EQ(rompack_check_bytes(p, &h, parts), UPD_MSG_OK) << c.name;
        const SignatureVerdict v = signature_verify(p, h, std::vector{kA.public_key});
        EXPECT_EQ(v.status, c.expected) << c.name << ": " << v.why;
    }
}

void edit_header(Pack &p, const std::function<void(Rom_Header &)> &change) {
    Rom_Header h = packfix::descrambled(p);
    change(h);
    packfix::rewrite_header(p, h);
}

TEST(SignatureVerify, EveryByteThePhoneActsOnIsSigned) {
    const EditCase cases[] = {
        {"nothing changed", [](Pack &) {}, SignatureStatus::valid},
        {"payload byte", [](Pack &p) { p[packfix::partition_pos(p, 0) + 4 * 44 + 2] ^= 1; },
         SignatureStatus::bad},
        {"last byte of the last payload",
         [](Pack &p) {
             Partition_Header last =
                 partition_header_decode(std::span<const std::uint8_t>(p)
                                             .subspan(packfix::partition_pos(p, 2))
                                             .first<44>());
             p[last.partition_offset + last.partition_size - 1] ^= 0x80;
         },
         SignatureStatus::bad},
        {"partition version", [](Pack &p) { p[packfix::partition_pos(p, 0) + 28] ^= 1; },
         SignatureStatus::bad},
        {"partition id", [](Pack &p) { p[packfix::partition_pos(p, 2) + 24] = 5; },
         SignatureStatus::bad},
        {"device_id", [](Pack &p) { edit_header(p, [](Rom_Header &h) { h.device_id = 26; }); },
         SignatureStatus::bad},
        {"rom_version", [](Pack &p) { edit_header(p, [](Rom_Header &h) { h.rom_version += 1; }); },
         SignatureStatus::bad},
        {"a match ID", [](Pack &p) { edit_header(p, [](Rom_Header &h) { h.match_ids[5] = 3; }); },
         SignatureStatus::bad},
        {"process_type (forced install)",
         [](Pack &p) { edit_header(p, [](Rom_Header &h) { h.process_type = 1; }); },
         SignatureStatus::bad},
        {"rotation byte: other descrambled fields", [](Pack &p) { p[124] ^= 1; },
         SignatureStatus::bad},
        {"two partitions swapped in the chain",
         [](Pack &p) {
             const std::size_t at = packfix::partition_pos(p, 0);
             std::swap_ranges(p.begin() + static_cast<std::ptrdiff_t>(at),
                              p.begin() + static_cast<std::ptrdiff_t>(at + 44),
                              p.begin() + static_cast<std::ptrdiff_t>(at + 44));
         },
         SignatureStatus::bad},
        {"signature byte", [](Pack &p) { record_of(p)[40] ^= 1; }, SignatureStatus::bad},
        {"key ID", [](Pack &p) { record_of(p)[8] ^= 1; }, SignatureStatus::unknown_key},
        {"record magic", [](Pack &p) { record_of(p)[0] ^= 1; }, SignatureStatus::malformed},
        {"record format version 2", [](Pack &p) { le::put32(record_of(p), 4, 2); },
         SignatureStatus::malformed},
        {"record one byte short",
         [](Pack &p) {
             const std::size_t at = packfix::partition_pos(p, 3) + 32;
             le::put32(p, at, SIGNATURE_RECORD_BYTES - 1);
         },
         SignatureStatus::malformed},
        {"a second signature partition", [](Pack &p) { p[packfix::partition_pos(p, 1) + 12] = 4; },
         SignatureStatus::malformed},
        {"unread header bytes 120 to 123: the whole header copy is signed",
         [](Pack &p) { p[121] ^= 0xff; }, SignatureStatus::bad},
        // Left out of the signed bytes, so that signing can fix them: the sums and rom_size.
        {"rom_size one word shorter", [](Pack &p) { le::put32(p, 36, le::get32(p, 36) - 4); },
         SignatureStatus::valid},
    };
    rl_log_reset_level(-1);
    expect_verdicts(rompack::sign_pack(unsigned_pack(), kA), cases);
}

// The security version is part of what is signed: a record that claims
// another one, or another format version, does not verify. A version-1
// record stands for security version 0, and signing again switches between
// the two records at the pack's end.
TEST(SignatureRecord, TheSecurityVersionIsSignedAndAVersionOneRecordStandsForZero) {
    const Pack v1 = rompack::sign_pack(unsigned_pack(), kA);
    const Pack v2 = rompack::sign_pack(unsigned_pack(), kA, 5);
    EXPECT_EQ(v2.size(), v1.size() + SIGNATURE_RECORD_V2_BYTES - SIGNATURE_RECORD_BYTES);
    const SignatureVerdict one = verify(v1, {kA.public_key});
    EXPECT_EQ(one.status, SignatureStatus::valid) << one.why;
    EXPECT_EQ(one.format_version, 1u);
    EXPECT_EQ(one.security_version, 0u);
    const SignatureVerdict two = verify(v2, {kA.public_key});
    EXPECT_EQ(two.status, SignatureStatus::valid) << two.why;
    EXPECT_EQ(two.format_version, 2u);
    EXPECT_EQ(two.security_version, 5u);
    EXPECT_EQ(signature_inspect(v2, checked_header(v2)).security_version, 5u);
    EXPECT_EQ(rompack::sign_pack(v2, kA), v1) << "signed again without a security version";
    EXPECT_EQ(rompack::sign_pack(v1, kA, 5), v2) << "signed again with one";

    const auto record_size_at = [](const Pack &p) {
        return packfix::partition_pos(p, 3) + 32;  // the signature partition's partition_size
    };
    const EditCase cases[] = {
        {"security version raised", [](Pack &p) { le::put32(record_of(p), 80, 9); },
         SignatureStatus::bad},
        {"security version lowered", [](Pack &p) { le::put32(record_of(p), 80, 4); },
         SignatureStatus::bad},
        {"made a version-1 record of 80 bytes",
         [&](Pack &p) {
             le::put32(record_of(p), 4, 1);
             le::put32(p, record_size_at(p), SIGNATURE_RECORD_BYTES);
         },
         SignatureStatus::bad},
        {"format version 1 in 84 bytes", [](Pack &p) { le::put32(record_of(p), 4, 1); },
         SignatureStatus::malformed},
        {"format version 3", [](Pack &p) { le::put32(record_of(p), 4, 3); },
         SignatureStatus::malformed},
    };
    expect_verdicts(v2, cases);
}

TEST(SignatureRecord, EncodesItsFieldsAtTheirOffsets) {
    Signature_Record r;
    r.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    r.signature.fill(0xab);
    std::array<std::uint8_t, SIGNATURE_RECORD_BYTES> b{};
    signature_record_encode(r, b);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "SIGN");
    EXPECT_EQ(le::get32(b, 4), 1u);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(b[15], 8);
    EXPECT_EQ(b[16], 0xab);
    EXPECT_EQ(b[79], 0xab);
    const Signature_Record back = signature_record_decode(b);
    EXPECT_EQ(back.key_id, r.key_id);
    EXPECT_EQ(back.signature, r.signature);
}

TEST(SignatureKeys, ParsesKeysCommentsAndDamagedLines) {
    const std::string a = signature_hex(kA.public_key);
    const std::string b = signature_hex(kB.public_key);
    struct Case {
        const char *name;
        std::string text;
        std::size_t keys;
        std::vector<std::size_t> bad;
    };
    const Case cases[] = {
        {"empty file", "", 0, {}},
        {"comments and blanks only", "# keys of model 25\n\n   \n", 0, {}},
        {"one key, no newline at the end", a, 1, {}},
        {"two keys with comments, CRLF", a + "  key old\r\n" + b + "\tnew\r\n", 2, {}},
        {"indented key", "  " + a + "\n", 1, {}},
        {"key one digit short", a.substr(1) + "\n", 0, {1}},
        {"key run into its comment", a + "x\n", 0, {1}},
        {"not hex", std::string(64, 'g') + "\n", 0, {1}},
        {"good and damaged", "# rotation\n" + a + "\nnot a key\n" + b + "\n", 2, {3}},
    };
    for (const auto &c : cases) {
        const SignatureKeys k = signature_keys_parse(c.text);
        EXPECT_EQ(k.keys.size(), c.keys) << c.name;
        EXPECT_EQ(k.bad_lines, c.bad) << c.name;
    }
    EXPECT_EQ(signature_keys_parse(a).keys.at(0), kA.public_key);
}

class KeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/upg_keys_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/upgrader_keys";
        rl_log_reset_level(-1);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    void write(const std::string &text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string dir_;
    std::string path_;
};

TEST_F(KeyFile, AMissingOrEmptyFileTakesEveryPackAndAnyKeyRequiresASignature) {
    const Pack plain = unsigned_pack();
    const Pack by_a = rompack::sign_pack(plain, kA);
    const Pack by_b = rompack::sign_pack(plain, kB);
    const Rom_Header h = checked_header(plain);
    const Rom_Header hs = checked_header(by_a);

    EXPECT_FALSE(signature_keys_load(path_.c_str()).has_value());
    EXPECT_EQ(rompack_signature_check(plain, h, path_.c_str()), UPD_MSG_OK);
    EXPECT_EQ(rompack_signature_check(by_a, hs, path_.c_str()), UPD_MSG_OK);

    write("# no keys yet\n");
    EXPECT_EQ(rompack_signature_check(plain, h, path_.c_str()), UPD_MSG_OK);

    write(rompack::public_key_line(kB.public_key, "second") +
          rompack::public_key_line(kA.public_key, "first"));
    EXPECT_EQ(rompack_signature_check(plain, h, path_.c_str()), UPD_MSG_SIGNATURE_ERR);
    EXPECT_EQ(rompack_signature_check(by_a, hs, path_.c_str()), UPD_MSG_OK);
    EXPECT_EQ(rompack_signature_check(by_b, checked_header(by_b), path_.c_str()), UPD_MSG_OK);

    // A damaged line still makes the phone one that takes signed packs only.
    write("not a key\n");
    EXPECT_EQ(rompack_signature_check(plain, h, path_.c_str()), UPD_MSG_SIGNATURE_ERR);
}

TEST_F(KeyFile, AFileThatCannotBeReadRefusesEveryPack) {
    const Pack by_a = rompack::sign_pack(unsigned_pack(), kA);
    const Rom_Header h = checked_header(by_a);
    write(std::string(SIGNATURE_KEY_FILE_MAX, '#') + "\n" +
          rompack::public_key_line(kA.public_key, ""));
    EXPECT_EQ(rompack_signature_check(by_a, h, path_.c_str()), UPD_MSG_SIGNATURE_ERR);
    const auto keys = signature_keys_load(path_.c_str());
    ASSERT_TRUE(keys.has_value());
    EXPECT_TRUE(keys->keys.empty());
    EXPECT_EQ(keys->refused, "is longer than 65536 bytes");
    const std::string line = rompack::public_key_line(kA.public_key, "");
    write(std::string(SIGNATURE_KEY_FILE_MAX - line.size() - 1, '#') + "\n" + line);
    EXPECT_EQ(rompack_signature_check(by_a, h, path_.c_str()), UPD_MSG_OK) << "65536 bytes";
    std::remove(path_.c_str());
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);  // a folder in its place: read fails
    EXPECT_EQ(rompack_signature_check(by_a, h, path_.c_str()), UPD_MSG_SIGNATURE_ERR);
}

// Regression guard: a key file that is there but cannot be opened (for any
// reason but "no such file") counted as absent would let unsigned packs in.
TEST_F(KeyFile, AFileThatExistsButCannotBeOpenedRefusesEveryPack) {
    const Pack plain = unsigned_pack();
    const Rom_Header h = checked_header(plain);
    // A symbolic link to itself: ELOOP.
    ASSERT_EQ(::symlink(path_.c_str(), path_.c_str()), 0);
    EXPECT_EQ(rompack_signature_check(plain, h, path_.c_str()), UPD_MSG_SIGNATURE_ERR);
    const auto loop = signature_keys_load(path_.c_str());
    ASSERT_TRUE(loop.has_value());
    EXPECT_NE(loop->refused.find("cannot be opened"), std::string::npos) << loop->refused;
    std::remove(path_.c_str());
    // A file of no permissions, opened by a user who is not root: EACCES.
    write(rompack::public_key_line(kA.public_key, ""));
    ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            _exit(3);
        }
        if (::access(path_.c_str(), R_OK) == 0) {
            _exit(4);  // still readable: the case shows nothing
        }
        _exit(rompack_signature_check(plain, h, path_.c_str()) == UPD_MSG_SIGNATURE_ERR ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: taken as absent; 3: no user; 4: still readable";
}

TEST(SigningKey, TheKeyFileTextReadsBack) {
    const rompack::SigningKey back = rompack::signing_key_parse(rompack::signing_key_text(kA));
    EXPECT_EQ(back.public_key, kA.public_key);
    EXPECT_EQ(back.seed, kA.seed);
    EXPECT_THROW(rompack::signing_key_parse("# nothing\n"), rompack::SigningError);
    EXPECT_THROW(rompack::signing_key_parse(signature_hex(kA.public_key) + "00\n"),
                 rompack::SigningError);
    const std::string line = rompack::public_key_line(kA.public_key, "phone");
    EXPECT_EQ(signature_keys_parse(line).keys.at(0), kA.public_key);
}

}  // namespace
