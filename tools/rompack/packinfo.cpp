// rompack tool: inspection and extraction, on the upgrader's own reader.
#include "packinfo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include "rompack/upd_msg.h"
#include "rompack/validation.h"
#include "support/le.h"

namespace rompack {
namespace {


std::string hex(std::uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << std::setw(8) << std::setfill('0') << v;
    return os.str();
}

std::string code_name(std::int32_t code) {
    if (code == UPD_MSG_OK) {
        return "UPD_MSG_OK";
    }
    const char *text = update_msg_text(code);
    if (text == nullptr) {
        return std::to_string(code);
    }
    std::string s(text);
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    return s;
}

}  // namespace

std::vector<std::uint8_t> read_all(std::ifstream &in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        in.clear();
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char *>(bytes.data()), size);
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool PackInfo::good() const {
    for (const auto &c : checks) {
        if (!c.good()) {
            return false;
        }
    }
    return validation == UPD_MSG_OK;
}

PackInfo inspect_pack(std::span<const std::uint8_t> pack) {
    PackInfo info;
    info.size = pack.size();
    Partition_Header records[ROM_MAX_PARTITIONS];
    info.validation = rompack_check_bytes(pack, &info.header, records);

    const std::optional<std::uint32_t> first =
        pack.size() >= 4 ? std::optional<std::uint32_t>(le::get32(pack, 0)) : std::nullopt;
    info.checks.push_back({"header magic", ROM_MAGIC, first});
    if (pack.size() < ROM_HEADER_BYTES) {
        info.checks.push_back(
            {"header length", ROM_HEADER_BYTES, static_cast<std::uint32_t>(pack.size())});
        return info;
    }
    RomHeaderBytes copy{};
    std::memcpy(copy.data(), pack.data(), copy.size());
    const std::uint32_t hsize = le::get32(copy, 4);
    info.scrambled = hsize >= ROM_HEADER_SIZE_CURRENT;
    const bool readable = rom_header_descramble(copy);
    info.header = rom_header_decode(copy);
    const Rom_Header &h = info.header;
    if (info.scrambled) {
        info.checks.push_back(
            {"inner magic", ROM_MAGIC,
             readable ? std::optional<std::uint32_t>(h.inner_magic) : std::nullopt});
    }
    info.checks.push_back(
        {"partition count", std::min(h.partition_num, ROM_MAX_PARTITIONS), h.partition_num});
    info.checks.push_back({"header sum", 0, rom_header_sum(pack, hsize)});
    info.checks.push_back({"ROM sum", h.rom_checksum, rom_span_sum(pack, hsize, h.rom_size)});

    std::uint64_t pos = std::uint64_t{hsize} + 12;
    const std::uint32_t count = std::min(h.partition_num, ROM_MAX_PARTITIONS);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string name = "partition " + std::to_string(i);
        if (pos > pack.size() || pack.size() - pos < PARTITION_HEADER_BYTES) {
            info.checks.push_back({name + " header", PARTITION_MAGIC, std::nullopt});
            break;
        }
        PartitionInfo p;
        p.position = pos;
        p.header = partition_header_decode(
            pack.subspan(static_cast<std::size_t>(pos)).first<PARTITION_HEADER_BYTES>());
        info.checks.push_back({name + " magic", PARTITION_MAGIC, p.header.magic_num});
        info.checks.push_back({name + " header sum", 0,
                               partition_header_sum(pack, pos, p.header.partition_header_size)});
        info.checks.push_back(
            {name + " sum", p.header.partition_checksum, partition_sum(pack, p.header)});
        pos += std::uint64_t{p.header.partition_header_size} + 12;
        info.partitions.push_back(p);
    }
    return info;
}

nlohmann::json to_json(const PackInfo &info) {
    const Rom_Header &h = info.header;
    nlohmann::json j;
    j["size"] = info.size;
    j["good"] = info.good();
    j["validation"] = {{"code", info.validation}, {"name", code_name(info.validation)}};
    j["header"] = {
        {"magic_num", h.magic_num},
        {"rom_header_size", h.rom_header_size},
        {"rom_header_checksum", h.rom_header_checksum},
        {"scrambled", info.scrambled},
        {"rom_type", h.rom_type},
        {"process_type", h.process_type},
        {"partition_num", h.partition_num},
        {"device_id", h.device_id},
        {"oem_id", h.oem_id},
        {"rom_version", version_text(h.rom_version)},
        {"rom_size", h.rom_size},
        {"rom_checksum", h.rom_checksum},
        {"match_ids", std::vector<int>(h.match_ids.begin(), h.match_ids.end())},
        {"mid_version", h.mid_version},
        {"sw_protect", h.sw_protect},
        {"inner_magic", h.inner_magic},
        {"rotation", h.scramble_param[0]},
    };
    j["partitions"] = nlohmann::json::array();
    for (const auto &p : info.partitions) {
        const Partition_Header &r = p.header;
        j["partitions"].push_back({
            {"position", p.position},
            {"magic_num", r.magic_num},
            {"partition_header_size", r.partition_header_size},
            {"partition_header_checksum", r.partition_header_checksum},
            {"partition_type", r.partition_type},
            {"process_type", r.process_type},
            {"partition_data_type", r.partition_data_type},
            {"partition_id", r.partition_id},
            {"partition_version", version_text(r.partition_version)},
            {"partition_size", r.partition_size},
            {"partition_checksum", r.partition_checksum},
            {"partition_offset", r.partition_offset},
        });
    }
    j["checks"] = nlohmann::json::array();
    for (const auto &c : info.checks) {
        nlohmann::json cj = {{"name", c.name}, {"good", c.good()}, {"expected", c.expected}};
        cj["actual"] = c.actual ? nlohmann::json(*c.actual) : nlohmann::json(nullptr);
        if (!c.actual) {
            cj["note"] = "outside the pack";
        }
        j["checks"].push_back(cj);
    }
    return j;
}

std::string to_text(const PackInfo &info) {
    const Rom_Header &h = info.header;
    std::ostringstream os;
    auto row = [&os](const std::string &k, const std::string &v) {
        os << "  " << std::left << std::setw(22) << k << v << "\n";
    };
    os << "pack: " << info.size << " bytes, header " << (info.scrambled ? "scrambled" : "plain")
       << "\n";
    row("rom_header_size", std::to_string(h.rom_header_size));
    row("rom_type", std::to_string(h.rom_type));
    row("process_type", std::to_string(h.process_type));
    row("partition_num", std::to_string(h.partition_num));
    row("device_id", std::to_string(h.device_id));
    row("oem_id", std::to_string(h.oem_id));
    row("rom_version", version_text(h.rom_version));
    row("rom_size", std::to_string(h.rom_size));
    std::string ids;
    for (const auto id : h.match_ids) {
        ids += (ids.empty() ? "" : ",") + std::to_string(id);
    }
    row("match_ids", ids);
    row("mid_version", std::to_string(h.mid_version));
    row("sw_protect", std::to_string(h.sw_protect));
    row("rotation", std::to_string(h.scramble_param[0]));
    os << "partitions:\n";
    os << "  #  id   type proc data version          offset       size\n";
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const Partition_Header &r = info.partitions[i].header;
        os << "  " << std::left << std::setw(3) << i << std::setw(5) << r.partition_id
           << std::setw(5) << r.partition_type << std::setw(5) << r.process_type << std::setw(5)
           << r.partition_data_type << std::setw(17) << version_text(r.partition_version)
           << std::setw(13) << r.partition_offset << r.partition_size << "\n";
    }
    os << "checks:\n";
    for (const auto &c : info.checks) {
        os << "  " << std::left << std::setw(24) << c.name << std::setw(5)
           << (c.good() ? "good" : "BAD") << " expected " << hex(c.expected) << " actual "
           << (c.actual ? hex(*c.actual) : std::string("outside the pack")) << "\n";
    }
    os << "validation: " << code_name(info.validation) << "\n";
    return os.str();
}

std::string payload_name(const Partition_Header &h) {
    if (h.partition_id < 255) {
        return "mtd" + std::to_string(h.partition_id) + ".bin";
    }
    switch (h.partition_type) {
        case 1:
            return "upgrader_tool";
        case 2:
            return "mtd.conf";
        case 3:
            return "config_modify";
        default:
            return "special" + std::to_string(h.partition_id) + "-type" +
                   std::to_string(h.partition_type) + ".bin";
    }
}

std::vector<std::filesystem::path> extract_payloads(std::span<const std::uint8_t> pack,
                                                    const std::filesystem::path &dir) {
    const PackInfo info = inspect_pack(pack);
    std::filesystem::create_directories(dir);
    std::map<std::string, int> seen;
    std::vector<std::filesystem::path> written;
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const Partition_Header &h = info.partitions[i].header;
        const auto payload = partition_payload(pack, h);
        if (!payload) {
            throw std::runtime_error("partition " + std::to_string(i) + ": payload of " +
                                     std::to_string(h.partition_size) + " bytes at " +
                                     std::to_string(h.partition_offset) +
                                     " lies outside the pack; the pack is damaged");
        }
        std::string name = payload_name(h);
        if (const int n = ++seen[name]; n > 1) {
            const auto dot = name.find('.');
            const std::string suffix = "-" + std::to_string(n);
            name = dot == std::string::npos ? name + suffix : name.insert(dot, suffix);
        }
        const auto path = dir / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(payload->data()),
                  static_cast<std::streamsize>(payload->size()));
        out.close();
        if (!out) {
            throw std::runtime_error(path.string() +
                                     ": cannot write the payload; check the folder");
        }
        written.push_back(path);
    }
    return written;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw std::runtime_error(path.string() + ": cannot read (" + std::strerror(err) + ")");
    }
    return read_all(in);
}

}  // namespace rompack
