// The documents' tests: the source tree and a whole file of it as text.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace doctest_text {

inline const std::filesystem::path kRoot = UPG_SOURCE_DIR;

inline std::string read_text(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace doctest_text
