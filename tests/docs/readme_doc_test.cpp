// The README as a reader finds it: every document under docs/ is in its list
// of documents, and no paragraph of prose stops in the middle of a sentence.
#include <gtest/gtest.h>

#include "doc_text.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using doctest_text::kRoot;
using doctest_text::read_text;
// Regression: docs/signing.md fell out of the list.
TEST(Readme, ListsEveryDocument) {
    const std::string readme = read_text(kRoot / "README.md");
    const std::string list = readme.substr(readme.find("## Documentation"));
    for (const auto &entry : fs::directory_iterator(kRoot / "docs")) {
        if (entry.path().extension() == ".md") {
            const std::string link = "(docs/" + entry.path().filename().string() + ")";
            EXPECT_NE(list.find(link), std::string::npos)
                << "README.md, \"Documentation\", has no line for " << link;
        }
    }
}

// Regression: an edit cut two lines of a paragraph off mid-sentence.
TEST(Readme, EveryParagraphEndsASentence) {
    std::istringstream in(read_text(kRoot / "README.md"));
    std::string line;
    std::vector<std::string> paragraph;
    bool code = false;
    auto check = [&] {
        if (paragraph.empty()) {
            return;
        }
        const std::string &first = paragraph.front();
        const std::string &last = paragraph.back();
        const bool prose = first[0] != '#' && first[0] != '|' && first[0] != '-' &&
                           first[0] != '*' && first[0] != '<' && first[0] != '!' &&
                           first[0] != '[' && !std::isdigit(static_cast<unsigned char>(first[0]));
        if (prose) {
            const char end = last.back();
            EXPECT_TRUE(end == '.' || end == ':' || end == '!' || end == '?')
                << "README.md: a paragraph ends mid-sentence: \"" << last << "\"";
        }
        paragraph.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("```", 0) == 0) {
            check();
            code = !code;
            continue;
        }
        if (code) {
            continue;
        }
        if (line.empty()) {
            check();
        } else {
            paragraph.push_back(line);
        }
    }
    check();
}

}  // namespace
