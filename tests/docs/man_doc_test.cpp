// The man pages' own parts: rompack-manifest(5) names every key the
// manifest reader takes, and each tool's include file gives its page the
// EXIT STATUS, FILES and EXAMPLES sections (help2man --include).
#include <gtest/gtest.h>

#include "doc_text.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

using doctest_text::kRoot;
using doctest_text::read_text;
TEST(ManPages, TheManifestPageNamesEveryKeyTheReaderTakes) {
    const std::string reader = read_text(kRoot / "tools/rompack/manifest.cpp");
    const std::string page = read_text(kRoot / "docs/man/rompack-manifest.5");
    const std::regex key("key == \"(\\w+)\"");
    std::set<std::string> keys;
    for (std::sregex_iterator it(reader.begin(), reader.end(), key), end; it != end; ++it) {
        keys.insert((*it)[1].str());
    }
    ASSERT_GT(keys.size(), 10U) << "no keys found in tools/rompack/manifest.cpp";
    keys.erase("partition");  // the [[partition]] tables themselves
    for (const std::string &k : keys) {
        EXPECT_NE(page.find("\n.B " + k + "\n"), std::string::npos)
            << "docs/man/rompack-manifest.5 has no entry for the key " << k;
    }
}

TEST(ManPages, EveryToolsPageHasExitStatusFilesAndExamples) {
    for (const char *tool : {"rompack", "envtool", "testbed", "screentext", "screens"}) {
        const fs::path include = kRoot / "docs/man" / (std::string(tool) + ".h2m");
        const std::string text = read_text(include);
        for (const char *section : {"[EXIT STATUS]", "[FILES]", "[EXAMPLES]"}) {
            EXPECT_NE(text.find(section), std::string::npos) << include << ": no " << section;
        }
    }
}

}  // namespace
