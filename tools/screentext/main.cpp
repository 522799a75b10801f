// screentext: the upgrader's captured screens as text.
//
//   screentext frame FILE...        one 1056-byte canvas per file
//   screentext report DIR [--json]  every frame of a testbed report (DIR/report.json)
//
// Exit status: 0 success, 2 a file could not be read or is not a canvas or report.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "screentext/screentext.h"
#include "screentext/screentext_json.h"

namespace {

bool read_file(const std::string &path, std::vector<std::uint8_t> &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string describe(const screentext::Screen &s) {
    std::string text = screentext::kind_name(s.kind);
    if (s.kind == screentext::Kind::Upgrading) {
        text += " " + std::to_string(s.progress) + "%";
    }
    for (const auto &l : s.lines) {
        text += " | " + l;
    }
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"screentext: the upgrader's screens read back as text lines"};
    app.require_subcommand(1);
    std::vector<std::string> files;
    std::string dir;
    bool json_out = false;
    auto *frame = app.add_subcommand("frame", "decode canvas files (1056 bytes each)");
    frame->add_option("files", files, "canvas files")->required();
    auto *report = app.add_subcommand("report", "decode every frame of a testbed report folder");
    report->add_option("dir", dir, "folder with report.json and frames/")->required();
    report->add_flag("--json", json_out, "print a JSON array of {t, kind, lines, ...}");
    CLI11_PARSE(app, argc, argv);

    if (frame->parsed()) {
        for (const auto &f : files) {
            std::vector<std::uint8_t> data;
            if (!read_file(f, data) || data.size() != screentext::kFrameBytes) {
                std::cerr << "screentext: " << f << " is not a 1056-byte canvas; pass a frame file\n";
                return 2;
            }
            std::cout << f << ": " << describe(screentext::decode(data)) << "\n";
        }
        return 0;
    }
    std::ifstream in(dir + "/report.json");
    nlohmann::json r;
    try {
        r = nlohmann::json::parse(in);
    } catch (const std::exception &e) {
        std::cerr << "screentext: cannot read " << dir << "/report.json (" << e.what()
                  << "); pass the folder given to testbed run --out\n";
        return 2;
    }
    nlohmann::json all = nlohmann::json::array();
    for (const auto &f : r.value("frames", nlohmann::json::array())) {
        std::vector<std::uint8_t> data;
        const std::string path = dir + "/" + f.value("file", "");
        if (!read_file(path, data)) {
            std::cerr << "screentext: cannot read " << path << "\n";
            return 2;
        }
        const auto s = screentext::decode(data);
        if (json_out) {
            auto j = screentext::to_json(s);
            j["t"] = f.value("t", 0.0);
            all.push_back(j);
        } else {
            std::printf("%8.3f  %s\n", f.value("t", 0.0), describe(s).c_str());
        }
    }
    if (json_out) {
        std::cout << all.dump(2) << "\n";
    }
    return 0;
}
