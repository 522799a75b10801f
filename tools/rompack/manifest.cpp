// rompack tool: reads the TOML manifest with toml++, checking every key.
#include "manifest.h"

#include "packinfo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "rompack/format.h"

namespace rompack {
namespace {

// Turns TOML text into a checked Manifest, with the bytes of the named payloads already loaded.
// load_manifest reads the text and hands it to parse_manifest, which walks the top-level keys and
// passes each [[partition]] table to parse_partition. The get_ helpers check a value's type and
// range before it is stored, and unknown keys are refused. A problem found in the TOML goes out as
// a ManifestError that carries the source name and a line, so the first one ends the parse and no
// half-filled Manifest is returned.
struct Ctx {
    std::string source;  // file name shown in messages
};

// Being noreturn, it lets callers use a pointer or optional right after the check that calls it,
// with no else branch.
[[noreturn]] void fail(const Ctx &ctx, const toml::source_region &where, const std::string &key,
                       const std::string &what) {
    std::ostringstream os;
    os << ctx.source << ":" << where.begin.line << ": key '" << key << "': " << what;
    throw ManifestError(os.str());
}

// A node that is not a TOML integer gives a null pointer and fails like a value out of range. TOML
// integers are signed 64-bit, so 4294967296 is refused here instead of being cut to 0 by the final
// cast.
std::uint32_t get_u32(const Ctx &ctx, const toml::node &node, const std::string &key,
                      std::uint64_t max = 0xFFFFFFFFull) {
    const auto *v = node.as_integer();
    if (v == nullptr || v->get() < 0 || static_cast<std::uint64_t>(v->get()) > max) {
        fail(ctx, node.source(), key,
             "expected a whole number from 0 to " + std::to_string(max) + "; fix the value");
    }
    return static_cast<std::uint32_t>(v->get());
}

// A value that is not a string becomes nullopt, so a wrong type and a badly formed version share
// one message.
std::uint32_t get_version(const Ctx &ctx, const toml::node &node, const std::string &key) {
    const auto *s = node.as_string();
    const auto v = s != nullptr ? version_parse(s->get()) : std::nullopt;
    if (!v) {
        fail(ctx, node.source(), key,
             "expected a version text \"a.b.c.d\" with parts 0 to 255, such as \"1.0.0.48\"");
    }
    return *v;
}

std::vector<std::uint8_t> read_payload(const Ctx &ctx, const toml::node &node,
                                       const std::filesystem::path &path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (std::filesystem::is_directory(status)) {
        fail(ctx, node.source(), "file",
             "payload '" + path.string() + "' is a folder; name a file, relative to the manifest");
    }
    // A device, a pipe or a socket gives whatever it gives (/dev/zero without
    // end, /dev/null nothing): only a regular file is a payload.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        fail(ctx, node.source(), "file",
             "payload '" + path.string() +
                 "' is not a regular file (a device, a pipe or a socket); name a regular file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        fail(ctx, node.source(), "file",
             "cannot read payload '" + path.string() + "' (" + std::strerror(err) +
                 "); check the path, which is relative to the manifest");
    }
    return read_all(in);
}

// Optional fields that the table leaves out keep their 0 from PartitionSpec. The payload is read
// as soon as its key is met, so a bad path is reported at the line of that value.
PartitionSpec parse_partition(const Ctx &ctx, const toml::table &t,
                              const std::filesystem::path &base) {
    PartitionSpec p;
    p.line = static_cast<int>(t.source().begin.line);
    // Flags are needed because the values cannot show a missing key: 0 is a valid partition_id,
    // and a payload file may be empty.
    bool have_id = false;
    bool have_file = false;
    for (const auto &[k, node] : t) {
        const std::string key(k.str());
        if (key == "partition_id") {
            p.partition_id = get_u32(ctx, node, key);
            have_id = true;
        } else if (key == "partition_type") {
            p.partition_type = get_u32(ctx, node, key);
        } else if (key == "process_type") {
            p.process_type = get_u32(ctx, node, key);
        } else if (key == "partition_data_type") {
            p.partition_data_type = get_u32(ctx, node, key);
        } else if (key == "partition_version") {
            p.partition_version = get_version(ctx, node, key);
        } else if (key == "file") {
            const auto *s = node.as_string();
            if (s == nullptr || s->get().empty()) {
                fail(ctx, node.source(), key, "expected the payload's path as a text");
            }
            // An absolute path in the manifest replaces base, as operator/ does for paths; a
            // relative one is appended to it.
            p.file = base / s->get();
            p.data = read_payload(ctx, node, p.file);
            have_file = true;
        } else {
            // Without this branch a misspelled optional key would silently leave its field at 0.
            fail(ctx, k.source(), "partition." + key,
                 "unknown key; a [[partition]] table takes partition_id, partition_type, "
                 "process_type, partition_data_type, partition_version and file");
        }
    }
    if (!have_id) {
        fail(ctx, t.source(), "partition_id", "missing in this [[partition]] table; add it");
    }
    if (!have_file) {
        fail(ctx, t.source(), "file", "missing in this [[partition]] table; name the payload");
    }
    return p;
}

}  // namespace

Manifest parse_manifest(const std::string &text, const std::filesystem::path &base,
                        const std::string &source_name) {
    const Ctx ctx{source_name};
    toml::table root;
    try {
        root = toml::parse(text, source_name);
    } catch (const toml::parse_error &e) {
        std::ostringstream os;
        os << source_name << ":" << e.source().begin.line << ": " << e.description()
           << "; fix the TOML syntax";
        throw ManifestError(os.str());
    }
    Manifest m;
    for (const auto &[k, node] : root) {
        const std::string key(k.str());
        if (key == "rom_type") {
            m.rom_type = get_u32(ctx, node, key);
        } else if (key == "process_type") {
            m.process_type = get_u32(ctx, node, key);
        } else if (key == "device_id") {
            m.device_id = get_u32(ctx, node, key);
        } else if (key == "oem_id") {
            m.oem_id = get_u32(ctx, node, key);
        } else if (key == "rom_version") {
            m.rom_version = get_version(ctx, node, key);
        } else if (key == "mid_version") {
            m.mid_version = get_u32(ctx, node, key);
        } else if (key == "sw_protect") {
            m.sw_protect = get_u32(ctx, node, key);
        } else if (key == "rotation") {
            m.rotation = static_cast<std::uint8_t>(get_u32(ctx, node, key, 255));
        } else if (key == "rom_header_size") {
            m.rom_header_size = get_u32(ctx, node, key);
            if (m.rom_header_size != ROM_HEADER_SIZE_CURRENT &&
                (m.rom_header_size < 56 || m.rom_header_size > ROM_HEADER_SIZE_CURRENT)) {
                fail(ctx, node.source(), key,
                     "use 128 (scrambled header) or 56 to 127 (plain header, which must still "
                     "hold the fields up to sw_protect)");
            }
        } else if (key == "accept_layout_window") {
            const auto *b = node.as_boolean();
            if (b == nullptr) {
                fail(ctx, node.source(), key,
                     "expected true or false (true: the pack accepts its layout's cut window)");
            }
            m.accept_layout_window = b->get();
            m.accept_layout_window_line = static_cast<int>(node.source().begin.line);
        } else if (key == "match_ids") {
            const auto *arr = node.as_array();
            if (arr == nullptr || arr->size() > 16) {
                fail(ctx, node.source(), key, "expected a list of at most 16 numbers (0 to 255)");
            }
            for (const auto &id : *arr) {
                m.match_ids.push_back(static_cast<std::uint8_t>(get_u32(ctx, id, key, 255)));
            }
        } else if (key == "partition") {
            const auto *arr = node.as_array();
            if (arr == nullptr || !arr->is_array_of_tables()) {
                fail(ctx, node.source(), key, "write each partition as a [[partition]] table");
            }
            for (const auto &t : *arr) {
                if (m.partitions.size() == ROM_MAX_PARTITIONS) {
                    fail(ctx, t.source(), key,
                         "more than 16 partitions; a pack carries at most 16, split it");
                }
                m.partitions.push_back(parse_partition(ctx, *t.as_table(), base));
            }
        } else {
            fail(ctx, k.source(), key,
                 "unknown key; the header takes rom_type, process_type, device_id, oem_id, "
                 "rom_version, match_ids, mid_version, sw_protect, rom_header_size, rotation, "
                 "accept_layout_window and [[partition]] tables");
        }
    }
    return m;
}

Manifest load_manifest(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw ManifestError(path.string() + ": cannot read the manifest (" + std::strerror(err) +
                            ")");
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // For a bare name such as "pack.toml" parent_path() is empty, and payload paths then resolve
    // against the current folder, which is where the manifest lies.
    return parse_manifest(text, path.parent_path(), path.string());
}

}  // namespace rompack
