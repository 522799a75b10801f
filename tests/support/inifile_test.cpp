// INI profile reader: lookups on files written into a private temporary folder.
#include "support/inifile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

class IniFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/inifile_test.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        for (const std::string &f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }
    std::string write(const std::string &content) {
        std::string path = dir_ + "/f" + std::to_string(files_.size()) + ".conf";
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }
    std::string missing() const { return dir_ + "/missing.conf"; }

    std::string dir_;
    std::vector<std::string> files_;
};

struct Case {
    const char *name;
    std::string content;
    const char *section;
    const char *key;
    int size;
    int found;
    const char *value;
};

TEST_F(IniFile, LookupCases) {
    const Case cases[] = {
        {"plain key", "[Version]\nrom=1.0.0.2\n", "Version", "rom", 100, 1, "1.0.0.2"},
        {"blanks inside the brackets", "[ \tVersion  ]\nrom=1\n", "Version", "rom", 100, 1, "1"},
        {"blank before the bracket is no header", " [Version]\nrom=1\n", "Version", "rom", 100, 0,
         ""},
        {"blanks around key and value", "[Version]\nrom = 1.0.0.2 \n", "Version", "rom", 100, 1,
         "1.0.0.2"},
        {"trailing tab removed", "[Version]\n\trom\t=1.0.0.2\t\n", "Version", "rom", 100, 1,
         "1.0.0.2"},
        {"blank before a semicolon is a key", "[s]\na=1\n ;k = v\n", "s", ";k", 100, 1, "v"},
        // The white space after ']' is skipped up to the body, blanks of its
        // first line included.
        {"first body line: blanks skipped before ;", "[s]\n ;k = v\n", "s", ";k", 100, 0, ""},
        {"semicolon first is a comment", "[s]\n;k=v\n", "s", ";k", 100, 0, ""},
        {"line starting with = is ignored", "[s]\n=v\n k2=w\n", "s", "k2", 100, 1, "w"},
        {"cut before trim: leading blanks count", "[s]\nk=   abcdef\n", "s", "k", 6, 1, "ab"},
        {"cut leaves trailing blanks that go", "[s]\nk=abc   xyz\n", "s", "k", 7, 1, "abc"},
        {"CR LF line ends", "[s]\r\nk=v\r\nj=w\r\n", "s", "j", 100, 1, "w"},
        {"CR LF: no carriage return in the value", "[s]\r\nk=v\r\n", "s", "k", 100, 1, "v"},
        {"empty value", "[s]\nk=\n", "s", "k", 100, 1, ""},
        {"only blanks", "[s]\nk= \t \n", "s", "k", 100, 1, ""},
        {"key before the first section", "k=1\n[s]\nj=2\n", "s", "k", 100, 0, ""},
        {"0xFF ends the text", "[s]\na=1\n\xff\nb=2\n", "s", "b", 100, 0, ""},
        {"text before 0xFF is read", "[s]\na=1\n\xff\nb=2\n", "s", "a", 100, 1, "1"},
        {"repeated section searched in file order", "[s]\na=1\n[t]\nb=2\n[s]\nb=3\n", "s", "b", 100,
         1, "3"},
        {"first of equal keys wins", "[s]\nk=1\nk=2\n", "s", "k", 100, 1, "1"},
        {"further = belong to the value", "[s]\nk=a=b\n", "s", "k", 100, 1, "a=b"},
        {"section names are case-sensitive", "[version]\nrom=1\n", "Version", "rom", 100, 0, ""},
        {"keys are case-sensitive", "[s]\nRom=1\n", "s", "rom", 100, 0, ""},
        {"key in another section", "[a]\nk=1\n[b]\nj=2\n", "b", "k", 100, 0, ""},
        {"body after blank lines", "[s]\n\n \t\n  k = v\n", "s", "k", 100, 1, "v"},
        {"body right after the bracket", "[s]k=1\n", "s", "k", 100, 1, "1"},
        {"last line without line end", "[s]\nk=v", "s", "k", 100, 1, "v"},
        {"unclosed header", "[s\nk=v\n", "s", "k", 100, 0, ""},
        {"mtd layout line", "[mtd]\nmtd0 = 0x00000000,0x00040000\n", "mtd", "mtd0", 100, 1,
         "0x00000000,0x00040000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = write(c.content);
        char value[128];
        std::memset(value, 'x', sizeof value);
        value[sizeof value - 1] = '\0';
        int found = read_profile_string(c.section, c.key, value, c.size, nullptr, path.c_str());
        EXPECT_EQ(found, c.found);
        if (c.found == 1) {
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST_F(IniFile, DefaultWhenMissingOrNotFound) {
    char value[8];
    EXPECT_EQ(read_profile_string("s", "k", value, sizeof value, "dflt", missing().c_str()), 0);
    EXPECT_STREQ(value, "dflt");
    std::string path = write("[s]\nj=1\n");
    EXPECT_EQ(read_profile_string("s", "k", value, sizeof value, "0.0.0.0.0", path.c_str()), 0);
    EXPECT_STREQ(value, "0.0.0.0");  // cut to size - 1
}

TEST_F(IniFile, NullArgumentsLeaveValueAlone) {
    std::string path = write("[s]\nk=1\n");
    char value[8] = "keep";
    EXPECT_EQ(read_profile_string(nullptr, "k", value, sizeof value, "d", path.c_str()), 0);
    EXPECT_EQ(read_profile_string("s", nullptr, value, sizeof value, "d", path.c_str()), 0);
    EXPECT_EQ(read_profile_string("s", "k", value, sizeof value, "d", nullptr), 0);
    EXPECT_STREQ(value, "keep");
    EXPECT_EQ(read_profile_string("s", "k", nullptr, 8, "d", path.c_str()), 0);
}

TEST_F(IniFile, ParseFileIndexes) {
    const std::string text = "x=0\n[ s ]\n\n k = v \r\n";
    int idx[6] = {7, 7, 7, 7, 7, 7};
    ASSERT_EQ(
        parse_file("s", "k", text.c_str(), &idx[0], &idx[1], &idx[2], &idx[3], &idx[4], &idx[5]),
        1);
    const int eq = static_cast<int>(text.find('=', 5));
    EXPECT_EQ(idx[0], 5);                                   // after '['
    EXPECT_EQ(idx[1], static_cast<int>(text.find("k =")));  // body start: blanks skipped
    EXPECT_EQ(idx[2], idx[1]);                              // key line start
    EXPECT_EQ(idx[3], eq - 1);
    EXPECT_EQ(idx[4], eq + 1);
    EXPECT_EQ(idx[5], static_cast<int>(text.find('\r')));

    EXPECT_EQ(
        parse_file("s", "nope", text.c_str(), &idx[0], &idx[1], &idx[2], &idx[3], &idx[4], &idx[5]),
        0);
    for (int i : idx) {
        EXPECT_EQ(i, -1);
    }
    int untouched[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(parse_file("s", "k", nullptr, &untouched[0], &untouched[1], &untouched[2],
                         &untouched[3], &untouched[4], &untouched[5]),
              0);
    for (int i : untouched) {
        EXPECT_EQ(i, 7);
    }
}

TEST_F(IniFile, LoadCutsLongFilesAndFailsOnMissing) {
    std::vector<char> text(INI_MAX_FILE_SIZE, 'z');
    int length = -5;
    std::string path = write(std::string(INI_MAX_FILE_SIZE + 100, 'a'));
    ASSERT_EQ(load_ini_file(path.c_str(), text.data(), &length), 1);
    EXPECT_EQ(length, INI_MAX_FILE_SIZE - 1);
    EXPECT_EQ(text[INI_MAX_FILE_SIZE - 1], '\0');

    length = -5;
    EXPECT_EQ(load_ini_file(missing().c_str(), text.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(load_ini_file(nullptr, text.data(), &length), 0);
}

TEST_F(IniFile, KeyPastTheCutIsNotFound) {
    std::string body = "[s]\n" + std::string(INI_MAX_FILE_SIZE, ';') + "\nk=1\n";
    std::string path = write(body);
    char value[8];
    EXPECT_EQ(read_profile_string("s", "k", value, sizeof value, nullptr, path.c_str()), 0);
}

TEST(StrTrim, TrimsSpacesAndTabsOnly) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {{"  \t a b \t", "a b"}, {" \t ", ""}, {"", ""}, {"x", "x"}, {" a\r", "a\r"}};
    for (const auto &c : cases) {
        std::string buf = c.in;
        std::vector<char> v(buf.begin(), buf.end());
        v.push_back('\0');
        EXPECT_EQ(str_trim(v.data()), v.data());
        EXPECT_STREQ(v.data(), c.out) << "input \"" << c.in << "\"";
    }
    EXPECT_EQ(str_trim(nullptr), nullptr);
}

TEST(StrLeft, CopiesAtMostN) {
    char dest[16];
    EXPECT_STREQ(str_left(dest, "abcdef", 3), "abc");
    EXPECT_STREQ(str_left(dest, "ab", 5), "ab");
    EXPECT_STREQ(str_left(dest, "ab", 0), "");
}

}  // namespace
