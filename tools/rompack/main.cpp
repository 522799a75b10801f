// rompack: builds ROM packs from a TOML manifest, shows and extracts them.
// Exit status: 0 success (info: every magic word and sum good), 1 info found
// a bad magic word or sum (extract: and wrote nothing), 2 usage, manifest,
// read or write error.
#include <iostream>

#include <CLI/CLI.hpp>

#include "builder.h"
#include "common/cli.h"
#include "manifest.h"
#include "packinfo.h"
#include "support/rl_log.h"

namespace {

bool g_quiet = false;  // -q: no list of the files written, no notes

int cmd_build(const std::string &manifest_path, const std::string &out_path) {
    const rompack::Manifest m = rompack::load_manifest(manifest_path);
    std::vector<std::uint8_t> pack;
    try {
        pack = rompack::build_pack(m);
    } catch (const rompack::ManifestError &e) {
        throw rompack::ManifestError(manifest_path + ": " + e.what());
    }
    for (const auto &w : rompack::build_warnings(m, pack.size())) {
        std::cerr << "rompack: warning: " << manifest_path << ": " << w << "\n";
    }
    rompack::write_bytes(out_path, pack);
    return 0;
}

int cmd_info(const std::string &pack_path, bool json) {
    const auto pack = rompack::read_file(pack_path);
    const rompack::PackInfo info = rompack::inspect_pack(pack);
    if (json) {
        auto j = rompack::to_json(info);
        j["file"] = pack_path;
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << pack_path << "\n" << rompack::to_text(info);
    }
    return info.good() ? 0 : 1;
}

int cmd_extract(const std::string &pack_path, const std::string &dir, bool force) {
    const auto pack = rompack::read_file(pack_path);
    const rompack::PackInfo info = rompack::inspect_pack(pack);
    if (!info.good() && !force) {
        std::cerr << "rompack: " << pack_path << ": the pack is damaged, nothing written:\n";
        for (const auto &c : info.checks) {
            if (!c.good()) {
                std::cerr << "  " << c.name << " BAD\n";
            }
        }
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

}  // namespace

int main(int argc, char **argv) {
    // The reader's own log lines are for the phone, not for this tool.
    rl_log_reset_level(-1);

    CLI::App app{"Build, inspect and extract ROM packs"};
    app.require_subcommand(1);
    toolcli::setup(app, "rompack", &g_quiet);

    std::string manifest;
    std::string out;
    auto *build = app.add_subcommand("build", "Build a pack from a TOML manifest");
    build->add_option("MANIFEST", manifest, "manifest file (TOML)")->required();
    build->add_option("-o,--output", out, "pack file to write (-: standard output)")->required();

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

    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }
    try {
        if (*build) {
            return cmd_build(manifest, out);
        }
        if (*info) {
            return cmd_info(pack, json);
        }
        return cmd_extract(pack, dir, force);
    } catch (const std::exception &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return 2;
    }
}
