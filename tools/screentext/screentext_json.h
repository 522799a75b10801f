// Host tool library: a decoded screen as JSON, for reports. Header-only, so
// that only the tools that write JSON need nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>

#include "screentext/screentext.h"

namespace screentext {

// {"kind": "update_info", "lines": [...], "buttons": [...], "progress": 50,
//  "bar_width": 49}; buttons only for update_info, progress and bar_width only
// for the upgrading screen.
inline nlohmann::json to_json(const Screen &s) {
    nlohmann::json j;
    j["kind"] = kind_name(s.kind);
    j["lines"] = s.lines;
    if (s.kind == Kind::UpdateInfo) {
        j["buttons"] = s.buttons;
    }
    if (s.kind == Kind::Upgrading) {
        j["progress"] = s.progress;
        j["bar_width"] = s.bar_width;
    }
    return j;
}

}  // namespace screentext
