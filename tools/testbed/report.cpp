// Testbed: the report's sections that both targets write (report.h).
#include "testbed/report.h"

#include <cstdio>
#include <fstream>

#if UPG_TESTBED_PNG
#include "screens/screens.h"
#endif
#if UPG_TESTBED_SCREENTEXT
#include "screentext/screentext_json.h"
#endif
#include "testbed/phone_side.h"
#include "testbed/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace testbed {

std::vector<std::uint8_t> factory_env_block(const Device &device) {
    if (device.env_redundant && device.windows[3].size >= 2 * kEnvBlockSize) {
        // A single block one byte shorter has the same CRC over the same data
        // area; the flag goes between them. Copy 0 active (1), copy 1 obsolete (0).
        const auto single = encode_env_block(device.env, kEnvBlockSize - 1);
        std::vector<std::uint8_t> area;
        for (const std::uint8_t flag : {1, 0}) {
            area.insert(area.end(), single.begin(), single.begin() + 4);
            area.push_back(flag);
            area.insert(area.end(), single.begin() + 4, single.end());
        }
        return area;
    }
    return encode_env_block(device.env,
                            std::min<std::size_t>(device.windows[3].size, kEnvBlockSize));
}

namespace {

// Copy c of a redundant pair, [CRC-32 over bytes 5..S)][flag][data]: its
// variables, nullopt when its CRC fails.
std::optional<Env> redundant_copy(const std::vector<std::uint8_t> &mtd3, std::size_t c) {
    const auto at = mtd3.begin() + static_cast<std::ptrdiff_t>(c * kEnvBlockSize);
    // As a single block: the CRC, then the bytes it covers.
    std::vector<std::uint8_t> block(kEnvBlockSize - 1);
    std::copy(at, at + 4, block.begin());
    std::copy(at + 5, at + static_cast<std::ptrdiff_t>(kEnvBlockSize), block.begin() + 4);
    return decode_env_block(block);
}

}  // namespace

std::optional<Env> env_of(const std::vector<std::uint8_t> &mtd3) {
    std::vector<std::uint8_t> block = mtd3;
    block.resize(std::min(block.size(), kEnvBlockSize));
    if (auto single = decode_env_block(block))
        return single;
    if (mtd3.size() < 2 * kEnvBlockSize)
        return std::nullopt;
    // The redundant pair: the copy the boot loader takes as current.
    auto c0 = redundant_copy(mtd3, 0), c1 = redundant_copy(mtd3, 1);
    if (!c0 || !c1)
        return c0 ? c0 : c1;
    const std::uint8_t f0 = mtd3[4], f1 = mtd3[kEnvBlockSize + 4];
    const bool second = (f0 == 0 && f1 == 1) || (f0 == 0xFF && f1 == 0) ||
                        (!(f0 == 1 && f1 == 0) && !(f0 == 0 && f1 == 0xFF) && f1 > f0);
    return second ? c1 : c0;
}

json env_report(const std::vector<std::uint8_t> &mtd3) {
    const auto env = env_of(mtd3);
    if (!env)
        return nullptr;
    json e = json::object();
    for (const auto &[k, v] : *env) e[k] = v;
    return e;
}

json frames_report(const std::vector<Frame> &fr) {
    json frames = json::array();
    for (std::size_t i = 0; i < fr.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "frames/frame_%04zu.bin", i);
        json png = nullptr;
#if UPG_TESTBED_PNG
        if (fr[i].data.size() == screens::kCanvasBytes) {
            char png_name[48];
            std::snprintf(png_name, sizeof png_name, "frames/frame_%04zu.png", i);
            png = png_name;
        }
#endif
        json frame = {{"t", fr[i].t},
                      {"file", name},
                      {"png", png},
                      {"size", fr[i].data.size()},
                      {"hex", hex(fr[i].data.data(), fr[i].data.size())}};
#if UPG_TESTBED_SCREENTEXT
        // What the phone showed, as text: kind, lines, buttons, progress.
        frame.update(screentext::to_json(screentext::decode(fr[i].data)));
#endif
        frames.push_back(std::move(frame));
    }
    return frames;
}

json flash_report(const Images &images, const std::array<Window, kPartitions> &windows,
                  const AllCounters &counters, std::chrono::steady_clock::time_point epoch) {
    auto at = [epoch](std::chrono::steady_clock::time_point t) {
        return t == std::chrono::steady_clock::time_point{}
                   ? json(nullptr)
                   : json(std::chrono::duration<double>(t - epoch).count());
    };
    json j = json::object();
    for (std::size_t i = 0; i < kPartitions; ++i) {
        const Counters &c = counters[i];
        j["mtd" + std::to_string(i)] = {{"sha256", sha256_hex(images[i])},
                                        {"size", windows[i].size},
                                        {"start", kFlashBase + windows[i].offset},
                                        {"erases", c.erases},
                                        {"erase_requests", c.erase_requests},
                                        {"writes", c.writes},
                                        {"bytes_written", c.bytes_written},
                                        {"writes_over_unerased", c.writes_over_unerased},
                                        {"bytes_corrupted", c.bytes_corrupted},
                                        {"failed_requests", c.failed_requests},
                                        {"model_s", c.model_s},
                                        {"reads", c.reads},
                                        {"first_erase_s", at(c.first_erase)},
                                        {"last_write_s", at(c.last_write)},
                                        {"first_read_s", at(c.first_read)},
                                        {"last_read_s", at(c.last_read)}};
    }
    return j;
}

namespace {

void write_bytes(const fs::path &path, const std::vector<std::uint8_t> &data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

}  // namespace

void write_artefacts(const fs::path &dir, const json &report, const std::vector<Frame> &fr,
                     const Images &images) {
    fs::create_directories(dir / "frames");
    fs::create_directories(dir / "flash");
    const json &frames = report["frames"];
    for (std::size_t i = 0; i < fr.size(); ++i) {
        write_bytes(dir / frames[i]["file"].get<std::string>(), fr[i].data);
#if UPG_TESTBED_PNG
        if (frames[i]["png"].is_string()) {
            std::string err;
            if (!screens::write_png((dir / frames[i]["png"].get<std::string>()).string(),
                                    fr[i].data, screens::kDefaultScale, &err)) {
                std::fprintf(stderr, "testbed: frame %zu: %s\n", i, err.c_str());
            }
        }
#endif
    }
    for (std::size_t i = 0; i < kPartitions; ++i) {
        write_bytes(dir / "flash" / ("mtd" + std::to_string(i) + ".bin"), images[i]);
    }
    std::ofstream stdout_log(dir / "stdout.log");
    for (const auto &l : report["log"]) stdout_log << l.get<std::string>() << "\n";
    std::ofstream syslog_log(dir / "syslog.log");
    for (const auto &s : report["syslog"])
        syslog_log << s["priority"].dump() << " " << s.value("text", "") << "\n";
    std::ofstream ipc_log(dir / "ipc.log");
    for (const auto &m : report["ipc"]) ipc_log << m.dump() << "\n";
    std::ofstream(dir / "report.json")
        << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace testbed
