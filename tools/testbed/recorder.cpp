// Testbed: the recorders' caps and the phone's text made fit for JSON.
#include "testbed/recorder.h"

#include <cstdio>

using nlohmann::json;

namespace testbed {
namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when there is
// none (a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF or a sequence cut short).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (i + n > s.size() || b(1) < lo || b(1) > hi)
        return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80)
            return 0;
    }
    return n;
}

}  // namespace

std::string phone_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t n = utf8_sequence(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(bytes[i]));
            out += buf;
            ++i;
        }
    }
    return out;
}

bool RecorderCap::take(std::size_t size) {
    if (!full_ && (kept_ >= max_items_ || size > max_bytes_ - bytes_))
        full_ = true;
    if (full_) {
        ++dropped_;
        dropped_bytes_ += size;
        return false;
    }
    ++kept_;
    bytes_ += size;
    return true;
}

json dropped_entry(const RecorderCap &cap, const char *what) {
    if (cap.dropped() == 0 && cap.dropped_bytes() == 0)
        return nullptr;
    return {{"what", what},
            {"kept", cap.kept()},
            {"dropped", cap.dropped()},
            {"dropped_bytes", cap.dropped_bytes()}};
}

json dropped_errors(const json &dropped) {
    json out = json::array();
    if (!dropped.is_object())
        return out;
    for (const auto &[name, d] : dropped.items()) {
        if (!d.is_object())
            continue;
        const std::string what = d.value("what", name);
        std::string text = "the phone wrote more " + what + " than a real run does: the " + name +
                           " recorder kept the first " + std::to_string(d.value("kept", 0ul));
        if (d.value("dropped", 0ul) > 0)
            text += " and dropped " + std::to_string(d.value("dropped", 0ul));
        if (d.value("dropped_bytes", 0ul) > 0)
            text += " (" + std::to_string(d.value("dropped_bytes", 0ul)) + " bytes dropped)";
        out.push_back({{"text", text}});
    }
    return out;
}

}  // namespace testbed
