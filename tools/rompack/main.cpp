// rompack: builds ROM packs from a TOML manifest, shows and extracts them.
// Exit status: 0 success (info: every magic word and sum good; verify: the
// signature is valid; plan: the phone accepts the pack), 1 info found a bad
// magic word or sum (extract, sign: and wrote nothing; verify: the signature is
// missing or not valid; build --strict: no phone accepts the pack; plan: the
// phone refuses it), 2 usage, manifest, key, device, read or write error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "builder.h"
#include "common/cli.h"
#include "manifest.h"
#include "packinfo.h"
#include "plan.h"
#include "rompack/signature.h"
#include "rompack/validation.h"
#include "signer.h"
#include "support/fdio.h"
#include "support/rl_log.h"
#include "support/unique_fd.h"

namespace {

bool g_quiet = false;  // -q: no list of the files written, no notes

// The private key of a key file; throws naming the file.
rompack::SigningKey load_signing_key(const std::string &path) {
    const auto bytes = rompack::read_file(path, "a key file");
    const std::string text(bytes.begin(), bytes.end());
    try {
        return rompack::signing_key_parse(text);
    } catch (const rompack::SigningError &e) {
        // A file of public key lines (KEY.pub, the phone's key file).
        const SignatureKeys keys = signature_keys_parse(text);
        if (!text.starts_with(rompack::kSigningKeyMark) && !keys.keys.empty() &&
            keys.bad_lines.empty()) {
            const std::string key = path.ends_with(".pub") ? path.substr(0, path.size() - 4)
                                                           : std::string("made by rompack keygen");
            throw rompack::SigningError(
                path + ": this is a public key; sign needs the private key " + key);
        }
        throw rompack::SigningError(path + ": " + e.what());
    }
}

// Names the checks a damaged pack fails, and that nothing was done ("signed").
void tell_damaged(const std::string &pack_path, const rompack::PackInfo &info, const char *done) {
    std::cerr << "rompack: " << pack_path << ": the pack is damaged, nothing " << done << ":\n";
    for (const auto &c : info.checks) {
        if (!c.good()) {
            std::cerr << "  " << c.name << " BAD\n";
        }
    }
}

// Creates path with the text; never replaces a file.
void write_new_file(const std::string &path, const std::string &text, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        throw std::runtime_error(path + ": cannot create (" + std::strerror(err) +
                                 (err == EEXIST ? "; keygen never overwrites a key file" : "") +
                                 ")");
    }
    if (write_full(fd.get(), text.data(), text.size()) != text.size() ||
        ::close(fd.release()) != 0) {
        const int err = errno;
        throw std::runtime_error(path + ": write failed (" + std::strerror(err) + ")");
    }
}

int cmd_keygen(const std::string &key_path) {
    const std::string pub_path = key_path + ".pub";
    for (const auto &p : {key_path, pub_path}) {
        if (::access(p.c_str(), F_OK) == 0) {
            throw std::runtime_error(p +
                                     " exists; keygen never overwrites a key file: "
                                     "choose another name");
        }
    }
    const rompack::SigningKey key = rompack::signing_key_generate();
    write_new_file(key_path, rompack::signing_key_text(key), 0600);
    write_new_file(pub_path,
                   rompack::public_key_line(key.public_key,
                                            std::filesystem::path(key_path).filename().string()),
                   0644);
    if (!g_quiet) {
        std::cout << "key " << signature_hex(signature_key_id(key.public_key)) << ": private "
                  << key_path << " (mode 0600), public " << pub_path << "\n";
    }
    return 0;
}

int cmd_sign(const std::string &pack_path, const std::string &key_path, const std::string &out_path,
             std::uint32_t security_version) {
    const rompack::SigningKey key = load_signing_key(key_path);
    const auto pack = rompack::read_file(pack_path);
    // A damaged pack is what was checked failing (1), as for extract.
    if (const rompack::PackInfo info = rompack::inspect_pack(pack); !info.good()) {
        tell_damaged(pack_path, info, "signed");
        return 1;
    }
    std::vector<std::uint8_t> out;
    try {
        out = rompack::sign_pack(pack, key, security_version);
    } catch (const rompack::SigningError &e) {
        throw rompack::SigningError(pack_path + ": " + e.what());
    }
    rompack::write_bytes(out_path, out);
    return 0;
}

int cmd_verify(const std::string &pack_path, const std::string &keys_path) {
    // A folder given for the key file is a mistake on the command line.
    if (std::filesystem::is_directory(keys_path)) {
        (void)rompack::read_file(keys_path, "a key file");  // throws, naming it
    }
    // The phone's own reader: a file the phone refuses as a whole is not
    // valid here either.
    const std::optional<SignatureKeys> keys = signature_keys_load(keys_path.c_str());
    if (!keys) {
        throw std::runtime_error(keys_path +
                                 ": no such file; give the phone's key file or a KEY.pub made "
                                 "by rompack keygen");
    }
    if (!keys->refused.empty()) {
        std::cout << pack_path << ": not valid: the key file " << keys_path << " " << keys->refused
                  << ", and a phone with this key file takes no pack\n";
        return 1;
    }
    const auto text = rompack::read_file(keys_path, "a key file");  // at most 64 KiB, read above
    if (std::string(text.begin(), text.end()).starts_with(rompack::kSigningKeyMark)) {
        throw std::runtime_error(keys_path + " is a private signing key; give its .pub file");
    }
    for (const std::size_t line : keys->bad_lines) {
        std::cerr << "rompack: warning: " << keys_path << " line " << line
                  << " is not a key (64 hex digits); a phone counts it as a key that verifies "
                     "nothing\n";
    }
    if (keys->keys.empty()) {
        throw std::runtime_error(keys_path +
                                 " holds no key; give the phone's key file or a "
                                 "KEY.pub made by rompack keygen");
    }
    const auto pack = rompack::read_file(pack_path);
    Rom_Header header;
    const std::int32_t rc = rompack_check_header(pack, &header);
    if (rc != UPD_MSG_OK) {
        std::cout << pack_path << ": not valid: the header or the ROM sum fails (code " << rc
                  << "), see rompack info\n";
        return 1;
    }
    const SignatureVerdict v = signature_verify(pack, header, keys->keys);
    std::cout << pack_path << ": " << signature_status_text(v.status) << ": " << v.why << "\n";
    return v.status == SignatureStatus::valid ? 0 : 1;
}

struct BuildOptions {
    std::string out;
    std::string key;                     // private key to sign with ("": unsigned)
    std::uint32_t security_version = 0;  // the signature's (0: a version-1 record)
    std::string device;  // the phone to check the payloads against ("": the default phone)
    bool strict = false;
};

int cmd_build(const std::string &manifest_path, const BuildOptions &o) {
    const rompack::Manifest m = rompack::load_manifest(manifest_path);
    std::vector<std::uint8_t> pack;
    try {
        pack = rompack::build_pack(m);
    } catch (const rompack::ManifestError &e) {
        throw rompack::ManifestError(manifest_path + ": " + e.what());
    }
    std::vector<rompack::PartitionKind> parts;
    for (const auto &p : m.partitions) {
        parts.push_back({"partition at line " + std::to_string(p.line), p.partition_id,
                         p.partition_type, p.data.size()});
    }
    const rompack::PhoneDescription phone =
        o.device.empty() ? rompack::default_phone() : rompack::load_phone(o.device);
    // The model and match IDs are checked against a phone that was named:
    // the default phone is one model among those a pack may be for.
    const rompack::PackInfo built = rompack::inspect_pack(pack);
    auto problems =
        rompack::acceptance_problems(parts, phone, o.device.empty() ? nullptr : &built.header);
    if (const std::string too_large = rompack::oversize_problem(pack.size()); !too_large.empty()) {
        problems.push_back(too_large);
    }
    std::vector<std::string> warnings = rompack::build_warnings(m, pack.size());
    for (const rompack::Uncovered &u : rompack::uncovered_bytes(built)) {
        warnings.push_back(rompack::uncovered_text(built, u));
    }
    for (const auto &w : rompack::layout_build_warnings(pack, phone)) {
        warnings.push_back(w);
    }
    for (const auto &w : warnings) {
        std::cerr << "rompack: warning: " << manifest_path << ": " << w << "\n";
    }
    for (const auto &w : problems) {
        std::cerr << "rompack: " << (o.strict ? "" : "warning: ") << manifest_path << ": " << w
                  << "\n";
    }
    if (o.strict && !problems.empty()) {
        std::cerr << "rompack: " << manifest_path
                  << ": no phone would accept this pack; nothing written (--strict)\n";
        return 1;
    }
    if (!o.key.empty()) {
        pack = rompack::sign_pack(pack, load_signing_key(o.key), o.security_version);
    }
    rompack::write_bytes(o.out, pack);
    return 0;
}

int cmd_info(const std::string &pack_path, bool json) {
    const auto pack = rompack::read_file(pack_path);
    const rompack::PackInfo info = rompack::inspect_pack(pack);
    // The byte checks above cannot see a pack that every phone refuses.
    std::vector<rompack::PartitionKind> parts;
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const Partition_Header &h = info.partitions[i].header;
        parts.push_back(
            {"partition " + std::to_string(i), h.partition_id, h.partition_type, h.partition_size});
    }
    // A file that is no pack, or too short for its header, has no partitions to judge.
    auto problems = info.too_short || !info.not_a_pack.empty()
                        ? std::vector<std::string>{}
                        : rompack::acceptance_problems(parts, rompack::default_phone());
    if (const std::string too_large = rompack::oversize_problem(pack.size()); !too_large.empty()) {
        problems.push_back(too_large);
    }
    if (json) {
        auto j = rompack::to_json(info);
        j["file"] = pack_path;
        j["warnings"] = problems;
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << pack_path << "\n" << rompack::to_text(info);
        for (const auto &w : problems) {
            std::cout << "warning: " << w << "\n";
        }
    }
    return info.good() ? 0 : 1;
}

int cmd_extract(const std::string &pack_path, const std::string &dir, bool force) {
    const auto pack = rompack::read_file(pack_path);
    const rompack::PackInfo info = rompack::inspect_pack(pack);
    if (!info.good() && !force) {
        tell_damaged(pack_path, info, "written");
        std::cerr << "rompack: give --force to write its payloads anyway\n";
        return 1;
    }
    const rompack::Extraction x = rompack::extract_payloads(pack, dir);
    for (const auto &p : x.files) {
        if (!g_quiet) {
            std::cout << p.string() << "\n";
        }
    }
    if (!x.rebuilds) {
        std::cerr << "rompack: warning: " << pack_path << ": " << rompack::kExtractManifest
                  << " does not build this pack again byte for byte: " << x.differs << "\n";
    }
    return 0;
}

struct PlanOptions {
    std::string device;
    std::string mode;
    std::optional<std::int32_t> state;
    bool kernel_repair = false;
    bool json = false;
};

int cmd_plan(const std::string &pack_path, const PlanOptions &o) {
    const auto pack = rompack::read_file(pack_path);
    rompack::PhoneDescription phone = rompack::load_phone(o.device);
    if (!o.mode.empty()) {
        phone.mode = o.mode;
    }
    if (o.state) {
        phone.state = *o.state;
    }
    phone.kernel_repair = phone.kernel_repair || o.kernel_repair;
    const rompack::Plan plan = rompack::plan_pack(pack, phone);
    if (o.json) {
        auto j = rompack::to_json(plan);
        j["pack"] = pack_path;
        j["device"] = o.device;
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << pack_path << " on " << o.device << "\n" << rompack::to_text(plan);
    }
    return plan.accepted ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // The reader's own log lines are for the phone, not for this tool.
    rl_log_reset_level(-1);

    CLI::App app{"Build, inspect, extract, sign and verify ROM packs"};
    app.require_subcommand(1);
    toolcli::setup(app, "rompack", &g_quiet);

    std::string manifest;
    BuildOptions build_opts;
    auto *build = app.add_subcommand("build", "Build a pack from a TOML manifest");
    build->add_option("MANIFEST", manifest, "manifest file (TOML)")->required();
    build->add_option("-o,--output", build_opts.out, "pack file to write (-: standard output)")
        ->required();
    auto *build_key = build->add_option("--key", build_opts.key,
                                        "sign the pack with this private key (rompack keygen)");
    const char *security_help =
        "the signature's security version: a phone that holds keys refuses a pack whose "
        "version is lower than the highest it installed (0, the default: a version-1 record)";
    build->add_option("--security-version", build_opts.security_version, security_help)
        ->needs(build_key);
    build->add_option("--device", build_opts.device,
                      "check the payloads against this phone's partitions (as for plan) instead "
                      "of the default phone's");
    build->add_flag("--strict", build_opts.strict,
                    "refuse a pack that no phone would accept, instead of warning");

    std::string out;
    std::string key;

    auto *keygen = app.add_subcommand(
        "keygen", "Make a signing key pair: KEY (private, mode 0600) and KEY.pub (for phones)");
    keygen->add_option("-o,--output", out, "private key file to create (never overwritten)")
        ->required();

    std::string keys;
    auto *sign = app.add_subcommand(
        "sign", "Sign a pack: add its signature partition or replace it, and fix the sums");
    auto *verify = app.add_subcommand(
        "verify", "Check a pack's signature against a key file (exit 0 valid, 1 not)");

    std::string pack;
    bool json = false;
    auto *info =
        app.add_subcommand("info", "Show a pack's header, partitions, magic words and sums");
    info->add_option("PACK", pack, "pack file")->required();
    info->add_flag("--json", json, "print one JSON object");

    std::string dir;
    bool force = false;
    auto *extract =
        app.add_subcommand("extract",
                           "Write each payload to a file named after its partition, and a manifest "
                           "(pack.toml) that builds the pack again");
    extract->add_option("PACK", pack, "pack file")->required();
    extract->add_option("DIR", dir, "folder to make for the payloads (its parent must exist)")
        ->required();
    extract->add_flag("--force", force, "write the payloads of a pack whose sums are bad");

    sign->add_option("PACK", pack, "pack file")->required();
    sign->add_option("--key", key, "private key file (rompack keygen)")->required();
    sign->add_option("-o,--output", out, "signed pack to write (-: standard output)")->required();
    std::uint32_t sign_security_version = 0;
    sign->add_option("--security-version", sign_security_version, security_help);
    verify->add_option("PACK", pack, "pack file")->required();
    verify->add_option("--keys", keys, "key file: the phone's, or a KEY.pub")->required();

    PlanOptions plan_opts;
    auto *plan =
        app.add_subcommand("plan",
                           "Show what a described phone would do with a pack: accepted or refused, "
                           "each partition, layout moves, boot environment changes, hand-off");
    plan->add_option("PACK", pack, "pack file")->required();
    plan->add_option("--device", plan_opts.device,
                     "the phone: 'default', a scenario or device section (a JSON file, or an "
                     "object given inline), or a folder laid out like the phone's root "
                     "(tmp/env.conf, app/version.conf, ...)")
        ->required();
    plan->add_option("--mode", plan_opts.mode, "how the pack reaches the upgrader")
        ->check(CLI::IsMember({"shm", "file"}));
    toolcli::add_whole_number<std::int32_t>(plan, "--state", plan_opts.state,
                                            "the state word (shared-memory mode)");
    plan->add_flag("--kernel-repair", plan_opts.kernel_repair,
                   "the phone's kernel can move partitions");
    plan->add_flag("--json", plan_opts.json, "print one JSON object");

    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }
    try {
        return toolcli::dispatch(
            app, {{build, [&] { return cmd_build(manifest, build_opts); }},
                  {keygen, [&] { return cmd_keygen(out); }},
                  {sign, [&] { return cmd_sign(pack, key, out, sign_security_version); }},
                  {verify, [&] { return cmd_verify(pack, keys); }},
                  {info, [&] { return cmd_info(pack, json); }},
                  {plan, [&] { return cmd_plan(pack, plan_opts); }},
                  {extract, [&] { return cmd_extract(pack, dir, force); }}});
    } catch (const std::exception &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return 2;
    }
}
