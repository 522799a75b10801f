// Testbed: the recorders' caps (the phone's text made fit for JSON is in
// phone_side.cpp, which the board's agent shares).
#include "testbed/recorder.h"

#include <cstdio>

using nlohmann::json;

namespace testbed {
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
