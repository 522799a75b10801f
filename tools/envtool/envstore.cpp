// The boot environment read through its layout and written back in its format.
#include "envstore.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace envtool {

namespace {

std::string hex(std::uint64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return buf;
}

Outcome failed(int status, std::string error) {
    Outcome o;
    o.status = status;
    o.error = std::move(error);
    return o;
}

// Why copy k is not in force, for a message: "copy 1 at 0x1000: bad CRC ...".
std::string copy_problem(const Loaded &l, std::size_t k) {
    const Place &p = l.layout.copies[k];
    const CopyRead &c = l.reading.copies[k];
    std::string where = "copy " + std::to_string(k) + " at " + hex(p.offset);
    if (!c.present) {
        return where + ": beyond the end of " + p.device;
    }
    std::string text = describe(c.parsed, where);
    return text;
}

// The message for a layout without a valid copy.
std::string no_valid_copy(const Loaded &l) {
    const std::string &device = l.layout.copies[0].device;
    if (l.layout.format == Format::single) {
        const CopyRead &c = l.reading.copies[0];
        return c.present ? describe(c.parsed, device)
                         : device + ": no block at " + hex(l.layout.copies[0].offset) +
                               " (the input ends before it)";
    }
    return device + ": neither copy of the redundant environment is valid (" + copy_problem(l, 0) +
           "; " + copy_problem(l, 1) + ")";
}

// The bytes of each output before the change: an MTD device's own content
// (what decides which copy is written), else the corresponding input's.
Outcome output_images(const Loaded &loaded, const std::vector<std::string> &outputs, Images &images,
                      std::vector<bool> &is_mtd) {
    images.clear();
    is_mtd.assign(outputs.size(), false);
    for (std::size_t k = 0; k < outputs.size(); ++k) {
        const std::string &out = outputs[k];
        is_mtd[k] = mtd_info(out).has_value();
        if (images.count(out) != 0) {
            continue;
        }
        if (is_mtd[k]) {
            std::string err;
            if (!read_whole(out, images[out], err)) {
                return failed(1, err + "; nothing was written");
            }
        } else {
            images[out] = loaded.images.at(loaded.layout.copies[k].device);
        }
    }
    return {};
}

// On an MTD device, the erase blocks that writing copy `target` would erase
// must not hold any byte of copy `other`.
bool shares_erase_block(const Layout &layout, std::size_t target, std::size_t other,
                        std::uint64_t erase_size) {
    const Place &t = layout.copies[target];
    const Place &o = layout.copies[other];
    if (t.device != o.device || erase_size == 0) {
        return false;
    }
    const std::uint64_t from = t.offset / erase_size * erase_size;
    const std::uint64_t to = (t.offset + layout.size + erase_size - 1) / erase_size * erase_size;
    return o.offset < to && o.offset + layout.size > from;
}

// The image of a plain file after the change: its first `end` bytes (erased
// flash, 0xFF, where the input was shorter), the copy written and the flag
// byte cleared.
void apply(std::vector<std::uint8_t> &image, std::size_t end, std::uint64_t offset,
           std::span<const std::uint8_t> bytes) {
    image.resize(end, 0xFF);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace

Outcome load_env(const Layout &layout, bool configured, const std::string &config, Intent intent,
                 bool force, Loaded &loaded) {
    loaded = Loaded{};
    loaded.force = force;
    Outcome outcome;
    for (const Place &p : layout.copies) {
        if (loaded.images.count(p.device) != 0) {
            continue;
        }
        std::string err;
        if (!read_whole(p.device, loaded.images[p.device], err)) {
            return failed(2, err);
        }
    }
    const std::vector<std::uint8_t> &first = loaded.images.at(layout.copies[0].device);
    loaded.layout =
        configured ? resolve_size(layout, first) : detect(first, layout.copies[0].device);
    loaded.reading = read_copies(loaded.images, loaded.layout);
    const ParseResult *in_force = nullptr;
    if (loaded.reading.current >= 0) {
        in_force = &loaded.reading.copies[static_cast<std::size_t>(loaded.reading.current)].parsed;
    }
    std::optional<Reading> elsewhere;
    if (in_force == nullptr && configured) {
        if (const std::optional<Layout> other = other_format(loaded.images, loaded.layout)) {
            const std::string what = loaded.layout.copies[0].device + ": the block reads as " +
                                     describe_layout(*other) + ", but " + config + " configures " +
                                     describe_layout(loaded.layout);
            if (!force) {
                return failed(1,
                              what + ": configure " + format_name(other->format) + " in " + config +
                                  (other->format == Format::redundant ? " (two lines, one a copy)"
                                                                      : " (one line)") +
                                  ", or give --force to " +
                                  (intent == Intent::change
                                       ? std::string("write the configured format anyway")
                                       : std::string("read it as it is")));
            }
            outcome.warnings.push_back(what + "; --force: its variables are taken");
            loaded.found_elsewhere = describe_layout(*other);
            elsewhere = read_copies(loaded.images, *other);
            in_force = &elsewhere->copies[static_cast<std::size_t>(elsewhere->current)].parsed;
        }
    }
    if (in_force == nullptr) {
        if (intent == Intent::show) {
            const bool too_small = loaded.layout.format == Format::single &&
                                   loaded.reading.copies[0].present &&
                                   loaded.reading.copies[0].parsed.error == ParseError::too_small;
            return failed(too_small ? 2 : 1, no_valid_copy(loaded));
        }
        if (intent == Intent::inspect) {
            return outcome;
        }
        if (loaded.layout.size < data_offset(loaded.layout.format) + 1) {
            return failed(2, no_valid_copy(loaded));
        }
        outcome.warnings.push_back(no_valid_copy(loaded) + "; starting from an empty environment");
        loaded.started_empty = true;
        return outcome;
    }
    if (in_force->error == ParseError::malformed) {
        const std::string &device = loaded.layout.copies[0].device;
        return failed(
            1, describe(*in_force,
                        loaded.layout.format == Format::single
                            ? device
                            : device + " (copy " + std::to_string(loaded.reading.current) + ")"));
    }
    loaded.env = in_force->env;
    return outcome;
}

Outcome store_env(const Environment &env, const Loaded &loaded,
                  const std::vector<std::string> &outputs, SignalHold &hold,
                  const Observer *observer) {
    const Layout &in = loaded.layout;
    std::vector<std::uint8_t> copy;
    if (!serialize(env, in.size, copy, in.format, kFlagActive)) {
        const std::size_t room =
            in.size > data_offset(in.format) ? in.size - data_offset(in.format) : 0;
        return failed(1, "the variables need " + std::to_string(data_bytes(env)) +
                             " bytes but a block of " + std::to_string(in.size) +
                             " bytes holds only " + std::to_string(room) +
                             "; nothing was written to " + outputs[0]);
    }
    Layout out = in;
    for (std::size_t k = 0; k < out.copies.size(); ++k) {
        out.copies[k].device = outputs[k];
    }
    Images images;
    std::vector<bool> is_mtd;
    if (Outcome o = output_images(loaded, outputs, images, is_mtd); o.status != 0) {
        return o;
    }
    if (loaded.started_empty && !loaded.force) {
        for (std::size_t k = 0; k < outputs.size(); ++k) {
            const std::vector<std::uint8_t> &held = images.at(outputs[k]);
            if (is_mtd[k] && read_copies(images, detect(held, outputs[k])).current >= 0) {
                return failed(1, outputs[k] + " holds a valid environment but " +
                                     loaded.layout.copies[0].device +
                                     " does not (a copy cut short?): nothing was written; give "
                                     "--force to replace it with the variables set");
            }
        }
    }
    // Which copy is written, and whose flag is cleared afterwards.
    std::size_t target = 0;
    std::optional<std::size_t> old;
    if (in.format == Format::redundant) {
        const int current = read_copies(images, out).current;
        if (current >= 0) {
            old = static_cast<std::size_t>(current);
            target = 1 - *old;
        }
    }
    const Place &place = out.copies[target];
    if (old && is_mtd[target]) {
        const std::optional<MtdInfo> info = mtd_info(place.device);
        if (info && shares_erase_block(out, target, *old, info->erase_size)) {
            return failed(1, place.device + ": the two copies (at " + hex(out.copies[0].offset) +
                                 " and " + hex(out.copies[1].offset) +
                                 ") share an erase block of " + std::to_string(info->erase_size) +
                                 " bytes: writing one would erase the other; give each copy "
                                 "erase blocks of its own. Nothing was written");
        }
    }
    // The end of each plain file: its last copy's end.
    const auto end_of = [&](const std::string &device) {
        std::size_t end = 0;
        for (const Place &p : out.copies) {
            if (p.device == device) {
                end = std::max(end, static_cast<std::size_t>(p.offset + out.size));
            }
        }
        return end;
    };
    const std::string kept =
        old ? "; copy " + std::to_string(*old) + " still holds the previous variables" : "";
    std::string err;
    bool cleared = false;
    if (is_mtd[target]) {
        if (!write_mtd_at(place.device, place.offset, copy, hold, err, observer)) {
            return failed(1, err + kept);
        }
    } else {
        std::vector<std::uint8_t> image = images.at(place.device);
        apply(image, end_of(place.device), place.offset, copy);
        if (old && out.copies[*old].device == place.device) {
            image[out.copies[*old].offset + kFlagOffset] = kFlagObsolete;
            cleared = true;
        }
        if (!replace_file(place.device, image, err)) {
            return failed(1, err + kept);
        }
    }
    Outcome outcome;
    if (!old || cleared) {
        return outcome;
    }
    const Place &was = out.copies[*old];
    bool ok = false;
    if (is_mtd[*old]) {
        ok = clear_byte_mtd(was.device, was.offset + kFlagOffset, err, observer);
    } else {
        std::vector<std::uint8_t> image = images.at(was.device);
        image.resize(end_of(was.device), 0xFF);
        image[was.offset + kFlagOffset] = kFlagObsolete;
        ok = replace_file(was.device, image, err);
    }
    if (ok) {
        return outcome;
    }
    // The new copy is whole; whether it is in force depends on the old flag.
    const std::uint8_t old_flag = read_copies(images, out).copies[*old].parsed.flag;
    const int now = target == 0 ? current_copy(true, kFlagActive, true, old_flag)
                                : current_copy(true, old_flag, true, kFlagActive);
    const std::string what = "copy " + std::to_string(target) +
                             " was written and verified, but the flag of copy " +
                             std::to_string(*old) + " could not be cleared: " + err;
    if (now == static_cast<int>(target)) {
        outcome.warnings.push_back(what + "; the new copy is in force all the same");
        return outcome;
    }
    return failed(
        1, what + "; copy " + std::to_string(*old) + ", the previous variables, stays in force");
}

std::string copies_text(const Loaded &loaded) {
    const Layout &l = loaded.layout;
    std::string text = describe_layout(l) + "\n";
    for (std::size_t k = 0; k < l.copies.size(); ++k) {
        const CopyRead &c = loaded.reading.copies[k];
        text += "copy " + std::to_string(k) + " at " + hex(l.copies[k].offset) + " of " +
                l.copies[k].device + ": ";
        if (!c.present) {
            text += "missing (the input ends before it)";
        } else if (c.valid()) {
            text += c.parsed.error == ParseError::malformed ? "malformed" : "valid";
        } else {
            text += c.parsed.error == ParseError::bad_crc ? "bad CRC" : "too small";
        }
        if (l.format == Format::redundant && c.present) {
            char flag[16];
            std::snprintf(flag, sizeof flag, ", flag 0x%02x", c.parsed.flag);
            text += flag;
        }
        if (static_cast<int>(k) == loaded.reading.current) {
            text += ", current";
        }
        text += "\n";
    }
    if (!loaded.found_elsewhere.empty()) {
        text += "read as " + loaded.found_elsewhere + " (--force)\n";
    }
    return text;
}

}  // namespace envtool
