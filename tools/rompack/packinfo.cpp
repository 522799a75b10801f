// rompack tool: inspection and extraction, on the upgrader's own reader.
#include "packinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>

#include "builder.h"
#include "manifest.h"
#include "rompack/validation.h"
#include "support/fdio.h"
#include "support/le.h"
#include "support/unique_fd.h"
#include "testbed/sha256.h"

namespace rompack {
namespace {

// Takes a pack apart and reports on it. inspect_pack gathers the decoded header, the partitions, a
// list of expected and actual values and the validation code into one PackInfo, which to_json,
// to_text and manifest_text then only format. extract_payloads builds on the same PackInfo: it
// writes the payloads and a manifest to a folder, then parses and builds that manifest again to
// see whether the same bytes come back. File names are settled once in inspect_pack, so the
// reports, the manifest and the files on disk agree.
std::string hex(std::uint32_t v) {
    std::ostringstream os;
    os << "0x" << std::hex << std::setw(8) << std::setfill('0') << v;
    return os.str();
}

// An actual value that is not set means the bytes to be checked were not there, which is reported
// as such and not as a number.
void write_checks(std::ostream &os, const PackInfo &info) {
    os << "checks:\n";
    for (const auto &c : info.checks) {
        os << "  " << std::left << std::setw(24) << c.name << std::setw(5)
           << (c.good() ? "good" : "BAD") << " expected " << hex(c.expected) << " actual "
           << (c.actual ? hex(*c.actual) : std::string("outside the pack")) << "\n";
    }
    os << "validation: " << code_name(info.validation) << "\n";
}

}  // namespace

// Finds the size by seeking to the end, so that an ordinary file is read in one call into a buffer
// of the right size.
std::vector<std::uint8_t> read_all(std::ifstream &in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // A pipe cannot be sought, so tellg gives -1; the stream is then read through its buffer until
    // it ends.
    if (size < 0 || !in) {
        in.clear();
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char *>(bytes.data()), size);
    // If the file shrank after it was measured, the read comes up short, and the cut keeps zero
    // bytes that were not in the file out of the result.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Both parts count: a pack whose listed checks hold is still bad when validation returned another
// code.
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
    if (!first || *first != ROM_MAGIC) {
        std::ostringstream why;
        if (!first) {
            why << "it holds " << pack.size() << " bytes, fewer than the 4 of the pack magic";
        } else {
            why << "its first word is " << hex(*first) << ", where a pack starts with "
                << hex(ROM_MAGIC) << " (\"MORR\")";
        }
        info.not_a_pack = why.str();
    }
    if (pack.size() < ROM_HEADER_BYTES) {
        info.too_short = true;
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
    if (readable) {
        info.announced = rom_header_end(h.rom_header_size) + std::uint64_t{h.rom_size};
    }
    if (info.scrambled) {
        info.checks.push_back(
            {"inner magic", ROM_MAGIC,
             readable ? std::optional<std::uint32_t>(h.inner_magic) : std::nullopt});
    }
    info.checks.push_back(
        {"partition count", std::min(h.partition_num, ROM_MAX_PARTITIONS), h.partition_num});
    info.checks.push_back({"header sum", 0, rom_header_sum(pack, hsize)});
    info.checks.push_back({"ROM sum", h.rom_checksum, rom_span_sum(pack, hsize, h.rom_size)});

    const PartitionWalkEnd end =
        partition_walk(pack, hsize, h.partition_num, [&](const PartitionStep &step) {
            const std::string name = "partition " + std::to_string(step.index);
            PartitionInfo p;
            p.position = step.pos;
            p.header = step.record;
            info.checks.push_back({name + " magic", PARTITION_MAGIC, p.header.magic_num});
            info.checks.push_back(
                {name + " header sum", 0,
                 partition_header_sum(pack, step.pos, p.header.partition_header_size)});
            info.checks.push_back(
                {name + " sum", p.header.partition_checksum, partition_sum(pack, p.header)});
            if (const auto payload = partition_payload(pack, p.header)) {
                p.sha256 = testbed::sha256_hex(*payload);
            }
            info.partitions.push_back(p);
            return true;
        });
    if (end.outside) {
        info.checks.push_back({"partition " + std::to_string(end.visited) + " header",
                               PARTITION_MAGIC, std::nullopt});
    }
    if (Rom_Header checked; rompack_check_header(pack, &checked) == UPD_MSG_OK) {
        info.signature = signature_inspect(pack, checked);
    }
    // Payloads of the same name get -2, -3, ... before the extension.
    std::map<std::string, int> seen;
    for (auto &p : info.partitions) {
        p.file = payload_name(p.header);
        if (const int n = ++seen[p.file]; n > 1) {
            const auto dot = p.file.find('.');
            const std::string suffix = "-" + std::to_string(n);
            p.file = dot == std::string::npos ? p.file + suffix : p.file.insert(dot, suffix);
        }
    }
    return info;
}

nlohmann::json to_json(const PackInfo &info) {
    const Rom_Header &h = info.header;
    nlohmann::json j;
    j["size"] = info.size;
    j["good"] = info.good();
    j["too_short"] = info.too_short;
    j["not_a_pack"] =
        info.not_a_pack.empty() ? nlohmann::json(nullptr) : nlohmann::json(info.not_a_pack);
    j["truncated"] = info.announced > info.size
                         ? nlohmann::json{{"size", info.size}, {"announced", info.announced}}
                         : nlohmann::json(nullptr);
    j["validation"] = {{"code", info.validation}, {"name", code_name(info.validation)}};
    j["uncovered"] = nlohmann::json::array();
    for (const Uncovered &u : uncovered_bytes(info)) {
        j["uncovered"].push_back({{"partition", u.index}, {"start", u.start}, {"end", u.end}});
    }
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
        {"accept_layout_window", (rom_header_layout_flags(h) & ROM_LAYOUT_ACCEPTS_CUT_WINDOW) != 0},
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
            {"file", p.file},
            {"sha256", p.sha256.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.sha256)},
        });
    }
    if (info.signature) {
        const SignatureVerdict &v = *info.signature;
        j["signature"] =
            v.status == SignatureStatus::no_signature
                ? nlohmann::json(nullptr)
                : nlohmann::json{{"key_id", signature_hex(v.key_id)},
                                 {"well_formed", v.status == SignatureStatus::unverified},
                                 {"record_version", v.format_version},
                                 {"security_version", v.security_version},
                                 {"note", v.why}};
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

std::vector<Uncovered> uncovered_bytes(const PackInfo &info) {
    std::vector<Uncovered> out;
    if (info.too_short) {
        return out;
    }
    // The ROM sum's words end here; the payloads lie behind its start.
    const std::uint64_t rom_end = rom_header_end(info.header.rom_header_size) +
                                  (std::uint64_t{info.header.rom_size} & ~std::uint64_t{3});
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const Partition_Header &r = info.partitions[i].header;
        const std::uint64_t end = std::uint64_t{r.partition_offset} + r.partition_size;
        const std::uint64_t tail = end - (r.partition_size & 3u);
        const std::uint64_t start = std::max(tail, rom_end);
        if (start < end) {
            out.push_back({i, start, end});
        }
    }
    return out;
}

std::string uncovered_text(const PackInfo &info, const Uncovered &u) {
    std::ostringstream os;
    os << "partition " << u.index << " (" << info.partitions[u.index].file << "): bytes 0x"
       << std::hex << u.start << " to 0x" << u.end << std::dec << " (the last " << u.end - u.start
       << " of its payload) are in no sum: a change there goes unseen; pad the payload to a "
          "multiple of 4 bytes";
    return os.str();
}

std::string to_text(const PackInfo &info) {
    const Rom_Header &h = info.header;
    std::ostringstream os;
    auto row = [&os](const std::string &k, const std::string &v) {
        os << "  " << std::left << std::setw(22) << k << v << "\n";
    };
    if (!info.not_a_pack.empty()) {
        os << "not a ROM pack: " << info.not_a_pack << "\n";
        return os.str();
    }
    if (info.too_short) {
        os << "truncated: " << info.size << " bytes, shorter than the " << ROM_HEADER_BYTES
           << " of a pack header\n";
        write_checks(os, info);
        return os.str();
    }
    if (info.announced > info.size) {
        os << "truncated: " << info.size << " of the " << info.announced
           << " bytes the header announces\n";
    }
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
    if ((rom_header_layout_flags(h) & ROM_LAYOUT_ACCEPTS_CUT_WINDOW) != 0) {
        row("layout window", "accepted (accept_layout_window)");
    }
    os << "partitions:\n";
    os << "  #  id   type proc data version          offset       size\n";
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const Partition_Header &r = info.partitions[i].header;
        os << "  " << std::left << std::setw(3) << i << std::setw(5) << r.partition_id
           << std::setw(5) << r.partition_type << std::setw(5) << r.process_type << std::setw(5)
           << r.partition_data_type << std::setw(17) << version_text(r.partition_version)
           << std::setw(13) << r.partition_offset << r.partition_size << "\n";
    }
    os << "payload sha256:\n";
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const auto &p = info.partitions[i];
        os << "  " << std::left << std::setw(3) << i << std::setw(16) << p.file
           << (p.sha256.empty() ? std::string("outside the pack") : p.sha256) << "\n";
    }
    if (info.signature) {
        const SignatureVerdict &v = *info.signature;
        os << "signature: "
           << (v.status == SignatureStatus::no_signature ? std::string("none")
               : v.status == SignatureStatus::unverified
                   ? "key " + signature_hex(v.key_id) + ", security version " +
                         std::to_string(v.security_version) + " (rompack verify --keys checks it)"
                   : "malformed: " + v.why)
           << "\n";
    }
    for (const Uncovered &u : uncovered_bytes(info)) {
        os << "uncovered: " << uncovered_text(info, u) << "\n";
    }
    write_checks(os, info);
    return os.str();
}

// An ID below 255 decides the name whatever the type is: ID 5 gives mtd5.bin. From 255 on the type
// decides, and an unlisted one puts both numbers in the name, as in special300-type9.bin. Names
// can repeat; inspect_pack makes them distinct.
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
        case SIGNATURE_PARTITION_TYPE:
            return "signature.bin";
        default:
            return "special" + std::to_string(h.partition_id) + "-type" +
                   std::to_string(h.partition_type) + ".bin";
    }
}

std::string manifest_text(const PackInfo &info) {
    const Rom_Header &h = info.header;
    std::ostringstream os;
    os << "# Written by rompack extract: \"rompack build " << kExtractManifest
       << " -o PACK\" builds the pack again.\n";
    os << "rom_type = " << h.rom_type << "\n";
    os << "process_type = " << h.process_type << "\n";
    os << "device_id = " << h.device_id << "\n";
    os << "oem_id = " << h.oem_id << "\n";
    os << "rom_version = \"" << version_text(h.rom_version) << "\"\n";
    // Unused match IDs are 0, as the builder fills them.
    std::size_t used = h.match_ids.size();
    while (used > 1 && h.match_ids[used - 1] == 0) {
        --used;
    }
    os << "match_ids = [";
    for (std::size_t i = 0; i < used; ++i) {
        os << (i == 0 ? "" : ", ") << static_cast<int>(h.match_ids[i]);
    }
    os << "]\n";
    os << "mid_version = " << h.mid_version << "\n";
    os << "sw_protect = " << h.sw_protect << "\n";
    os << "rom_header_size = " << h.rom_header_size << "\n";
    if (info.scrambled) {
        os << "rotation = " << static_cast<int>(h.scramble_param[0]) << "\n";
    }
    if ((rom_header_layout_flags(h) & ROM_LAYOUT_ACCEPTS_CUT_WINDOW) != 0) {
        os << "accept_layout_window = true\n";
    }
    for (const auto &p : info.partitions) {
        const Partition_Header &r = p.header;
        os << "\n[[partition]]\n";
        os << "partition_id = " << r.partition_id << "\n";
        os << "partition_type = " << r.partition_type << "\n";
        os << "process_type = " << r.process_type << "\n";
        os << "partition_data_type = " << r.partition_data_type << "\n";
        os << "partition_version = \"" << version_text(r.partition_version) << "\"\n";
        os << "file = \"" << p.file << "\"\n";
    }
    return os.str();
}

// A path of "-" means standard output, which is left open. A file is truncated on opening, and
// after a failed write whatever was written stays on disk.
void write_bytes(const std::string &path, std::span<const std::uint8_t> bytes) {
    const bool out = path == "-";
    UniqueFd owned(out ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const int fd = out ? STDOUT_FILENO : owned.get();
    const std::string name = out ? "standard output" : path;
    if (fd < 0) {
        const int err = errno;
        throw std::runtime_error(name + ": cannot open for writing (" + std::strerror(err) + ")");
    }
    if (write_full(fd, bytes.data(), bytes.size()) != bytes.size()) {
        const int err = errno;
        throw std::runtime_error(name + ": write failed (" + std::strerror(err) + ")");
    }
    // release() gives up ownership before the close, so the descriptor is not closed a second time
    // by the destructor. The result is checked because some file systems report a write error only
    // here.
    if (!out && ::close(owned.release()) != 0) {
        const int err = errno;
        throw std::runtime_error(name + ": close failed (" + std::strerror(err) + ")");
    }
}

// A pack with failed checks is still extracted as long as its payloads lie inside it. If a later
// partition throws, the files already written remain.
Extraction extract_payloads(std::span<const std::uint8_t> pack, const std::filesystem::path &dir) {
    const PackInfo info = inspect_pack(pack);
    // A plain name such as "out" has an empty parent path, which stands for the current folder.
    const std::filesystem::path parent =
        dir.has_parent_path() ? dir.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
        throw std::runtime_error(dir.string() + ": its parent folder " + parent.string() +
                                 " does not exist; make it first");
    }
    // create_directory returns false without an error when the folder is already there, so an
    // existing folder is accepted and files of the same name in it are overwritten.
    if (!std::filesystem::create_directory(dir, ec) && ec) {
        throw std::runtime_error(dir.string() + ": cannot make the folder (" + ec.message() + ")");
    }
    Extraction x;
    for (std::size_t i = 0; i < info.partitions.size(); ++i) {
        const PartitionInfo &p = info.partitions[i];
        const auto payload = partition_payload(pack, p.header);
        if (!payload) {
            throw std::runtime_error("partition " + std::to_string(i) + ": payload of " +
                                     std::to_string(p.header.partition_size) + " bytes at " +
                                     std::to_string(p.header.partition_offset) +
                                     " lies outside the pack; the pack is damaged");
        }
        const auto path = dir / p.file;
        write_bytes(path.string(), *payload);
        x.files.push_back(path);
    }
    const std::string text = manifest_text(info);
    const auto manifest = dir / kExtractManifest;
    write_bytes(manifest.string(),
                {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()});
    x.files.push_back(manifest);

    // The builder lays every pack out one way; a pack laid out otherwise, or
    // with sums that do not hold, does not come back byte for byte.
    try {
        // Parsing reads the payloads back from the folder, so the comparison covers the files as
        // written and not just the bytes in memory. It must therefore come after the writes.
        const auto rebuilt = build_pack(parse_manifest(text, dir, manifest.string()));
        // Sizes are compared first because std::mismatch, given one end iterator, would read past
        // a shorter pack.
        if (rebuilt.size() != pack.size()) {
            x.differs = "the rebuilt pack has " + std::to_string(rebuilt.size()) +
                        " bytes, this one " + std::to_string(pack.size());
        } else {
            const auto at = std::mismatch(rebuilt.begin(), rebuilt.end(), pack.begin()).first;
            if (at != rebuilt.end()) {
                x.differs = "the rebuilt pack differs from byte " +
                            std::to_string(at - rebuilt.begin()) + " on";
            }
        }
    } catch (const ManifestError &e) {
        // A pack can hold values the manifest refuses, such as a header size above 128. The
        // extraction still succeeds, with the reason kept in differs.
        x.differs = e.what();
    }
    x.rebuilds = x.differs.empty();
    return x;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path &path, const char *what) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw std::runtime_error(path.string() + ": is a folder, not " + what);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw std::runtime_error(path.string() + ": cannot read (" + std::strerror(err) + ")");
    }
    return read_all(in);
}

}  // namespace rompack
