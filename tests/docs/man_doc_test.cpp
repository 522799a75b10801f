// The man pages' own parts: rompack-manifest(5) names every key the
// manifest reader takes, and each tool's include file gives its page the
// EXIT STATUS, FILES and EXAMPLES sections (help2man --include).
#include <gtest/gtest.h>

#include "doc_text.h"

#include <filesystem>
#include <fstream>
#include <map>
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

// The NAME line of each page (cmake/packaging.cmake, help2man --name) says
// what every one of rompack's subcommands does, so that apropos finds them.
TEST(ManPages, RompacksNameLineNamesEverySubcommand) {
    const std::string packaging = read_text(kRoot / "cmake/packaging.cmake");
    const std::smatch found = [&] {
        std::smatch m;
        std::regex_search(packaging, m, std::regex("\"rompack\\|([^\"]*)\""));
        return m;
    }();
    ASSERT_FALSE(found.empty()) << "no rompack entry in cmake/packaging.cmake";
    const std::string name = found[1].str();
    // Each subcommand and the word its NAME line uses for it.
    const std::map<std::string, std::string> words = {
        {"build", "build"},   {"info", "inspect"}, {"extract", "extract"},    {"sign", "sign"},
        {"verify", "verify"}, {"plan", "plan"},    {"keygen", "signing keys"}};
    const std::string main = read_text(kRoot / "tools/rompack/main.cpp");
    const std::regex sub("add_subcommand\\(\\s*\"(\\w+)\"");
    int subcommands = 0;
    for (std::sregex_iterator it(main.begin(), main.end(), sub), end; it != end; ++it) {
        ++subcommands;
        const std::string cmd = (*it)[1].str();
        const auto word = words.find(cmd);
        ASSERT_NE(word, words.end()) << "rompack " << cmd << ": add the word its NAME line uses";
        EXPECT_NE(name.find(word->second), std::string::npos)
            << "rompack's NAME line \"" << name << "\" does not name " << cmd;
    }
    EXPECT_EQ(subcommands, static_cast<int>(words.size()));
}

// testbed(1) tells the scenario format, or where it is written down.
TEST(ManPages, TheTestbedPageHasTheScenarioFormat) {
    const std::string text = read_text(kRoot / "docs/man/testbed.h2m");
    EXPECT_NE(text.find("[SCENARIO FORMAT]"), std::string::npos);
    EXPECT_NE(text.find("docs/testbed.md"), std::string::npos);
}

}  // namespace
