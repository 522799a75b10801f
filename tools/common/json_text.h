// Host tools: reading a JSON file with errors in the tool's own words,
// "FILE:LINE:COLUMN: not valid JSON (what the parser found)".
#pragma once

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace toolcli {

// Line and column (both from 1) of the byte at offset pos (from 1, as the
// parser counts) of text.
inline std::pair<std::size_t, std::size_t> line_column(const std::string &text, std::size_t pos) {
    std::size_t line = 1;
    std::size_t column = 1;
    const std::size_t end = pos == 0 ? 0 : std::min(pos - 1, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Parses text, the contents of path (with comments: "//" and "/* */" are
// allowed); throws std::runtime_error whose message names the file, line and
// column of a syntax error.
inline nlohmann::json parse_json_text(const std::string &text, const std::string &path,
                                      bool comments = false) {
    try {
        return nlohmann::json::parse(text, nullptr, true, comments);
    } catch (const nlohmann::json::parse_error &e) {
        const auto [line, column] = line_column(text, e.byte);
        std::string why = e.what();
        // The parser's own text reads "[json.exception...] parse error at line
        // L, column C: syntax error while parsing ... - ..."; keep its last part.
        if (const auto at = why.find(": "); at != std::string::npos) {
            why = why.substr(at + 2);
        }
        throw std::runtime_error(path + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                 ": not valid JSON (" + why + ")");
    }
}

// Reads and parses the JSON file at path; throws std::runtime_error naming
// the file and the errno, or the place of a syntax error.
inline nlohmann::json read_json_file(const std::string &path, bool comments = false) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int err = errno;
        throw std::runtime_error(path + ": cannot open: " + std::strerror(err));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parse_json_text(text.str(), path, comments);
}

}  // namespace toolcli
