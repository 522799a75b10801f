// rompack: builds ROM packs from a TOML manifest, shows and extracts them.
// Exit status: 0 success (info: every magic word and sum good), 1 info found
// a bad magic word or sum, 2 usage, manifest or read error.
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "builder.h"
#include "packinfo.h"
#include "manifest.h"
#include "support/rl_log.h"

namespace {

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
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(pack.data()),
              static_cast<std::streamsize>(pack.size()));
    out.close();
    if (!out) {
        std::cerr << "rompack: " << out_path << ": cannot write the pack; check the path\n";
        return 2;
    }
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

int cmd_extract(const std::string &pack_path, const std::string &dir) {
    const auto pack = rompack::read_file(pack_path);
    for (const auto &p : rompack::extract_payloads(pack, dir)) {
        std::cout << p.string() << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The reader's own log lines are for the phone, not for this tool.
    rl_log_reset_level(-1);

    CLI::App app{"Build, inspect and extract ROM packs"};
    app.require_subcommand(1);

    std::string manifest;
    std::string out;
    auto *build = app.add_subcommand("build", "Build a pack from a TOML manifest");
    build->add_option("MANIFEST", manifest, "manifest file (TOML)")->required();
    build->add_option("-o,--output", out, "pack file to write")->required();

    std::string pack;
    bool json = false;
    auto *info =
        app.add_subcommand("info", "Show a pack's header, partitions, magic words and sums");
    info->add_option("PACK", pack, "pack file")->required();
    info->add_flag("--json", json, "print one JSON object");

    std::string dir;
    auto *extract =
        app.add_subcommand("extract", "Write each payload to a file named after its partition");
    extract->add_option("PACK", pack, "pack file")->required();
    extract->add_option("DIR", dir, "folder for the payloads")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    try {
        if (*build) {
            return cmd_build(manifest, out);
        }
        if (*info) {
            return cmd_info(pack, json);
        }
        return cmd_extract(pack, dir);
    } catch (const std::exception &e) {
        std::cerr << "rompack: " << e.what() << "\n";
        return 2;
    }
}
