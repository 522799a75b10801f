// docs/protocol.md against the program: every exit status, update message
// code, IPC notice, lock and file in /tmp or /config that the sources declare
// has its row, with the values and texts the code gives it, and no row names
// something the code no longer has. The result and update message codes are
// the code's own tables (each enumerator is made from its row, so none is
// missing from them); the other tables are read from the sources themselves,
// so that a constant added anywhere under src/ is caught.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/failscreen.h"
#include "driver/results.h"
#include "rompack/upd_msg.h"
#include "support/ipc.h"

namespace {

namespace fs = std::filesystem;

// Regular expressions pull names and numbers out of the source text, a small parser pulls rows out
// of a Markdown table, and the tests join the two by name and compare them in both directions. The
// sources are read once and kept, while the document is read again for each table. Since a pattern
// sees only the spellings it accepts, the tests first assert that something was found; an empty
// result would otherwise let their loops pass without a check. Screen texts, logged texts and the
// receivers' ID range come from the compiled program instead.
const fs::path kRoot = UPG_SOURCE_DIR;
const fs::path kDoc = kRoot / "docs" / "protocol.md";

// A file that can't be opened gives an empty string and no error; it shows up later as a table or
// an enumeration that is not found.
std::string read_text(const fs::path &path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every header and source of the on-device code, concatenated.
const std::string &sources() {
    // The static is filled on the first call only. Callers keep references and regex iterators
    // into this string, so it has to live as long as the program.
    static const std::string all = [] {
        std::vector<fs::path> files;
        for (const auto &entry : fs::recursive_directory_iterator(kRoot / "src")) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) {
                files.push_back(entry.path());
            }
        }
        // Directory order is unspecified. Sorting fixes which match comes first when a search
        // could find several.
        std::sort(files.begin(), files.end());
        std::string text;
        for (const auto &f : files) {
            text += read_text(f);
            // Keeps the last line of a file without a final newline apart from the first line of
            // the next file.
            text += '\n';
        }
        return text;
    }();
    return all;
}

using Named = std::map<std::string, long>;

// The integer constants ("constexpr int NAME = value;") whose name matches.
Named int_constants(const std::string &name_pattern) {
    // The caller's pattern becomes group 1, so it must not contain a capturing group of its own,
    // or the value would no longer be group 2.
    const std::regex decl("constexpr\\s+int\\s+(" + name_pattern + ")\\s*=\\s*(-?\\d+)\\s*;");
    const std::string &src = sources();
    Named out;
    for (std::sregex_iterator it(src.begin(), src.end(), decl), end; it != end; ++it) {
        // A name declared more than once keeps the value of its last declaration.
        out[(*it)[1].str()] = std::stol((*it)[2].str());
    }
    return out;
}

// The files under /tmp and /config that string literals of the code name.
std::set<std::string> code_files() {
    // Leaving out the newline stops an unpaired quote from matching one on a later line.
    const std::regex literal("\"([^\"\\n]*)\"");
    // A name ends at the first character outside the set, a slash or a percent sign included:
    // "/tmp/a/b" counts as /tmp/a.
    const std::regex file("/(tmp|config)/[A-Za-z0-9_.]+");
    const std::string &src = sources();
    std::set<std::string> out;
    for (std::sregex_iterator it(src.begin(), src.end(), literal), end; it != end; ++it) {
        const std::string text = (*it)[1].str();
        // One literal may name several files, for instance in a shell command, and each is taken.
        for (std::sregex_iterator f(text.begin(), text.end(), file); f != end; ++f) {
            out.insert(f->str());
        }
    }
    return out;
}

std::string trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// A cell without its backticks; a quoted text loses its quotes.
std::string plain(std::string cell) {
    std::erase(cell, '`');
    cell = trim(cell);
    // The quotes go only when they are the only two and enclose the whole cell. "Done" becomes
    // Done, but a cell with "a" or "b" keeps all four. The size test matters for a lone quote,
    // which is both front and back.
    if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"' &&
        cell.find('"', 1) == cell.size() - 1) {
        cell = cell.substr(1, cell.size() - 2);
    }
    return cell;
}

using Row = std::vector<std::string>;

// The rows (header and separator left out) of the first table after the
// heading "## title" of the document; with first_column, of the first table
// there whose header begins with that cell.
std::vector<Row> doc_table(const std::string &title, const std::string &first_column = "") {
    std::istringstream in(read_text(kDoc));
    std::string line;
    bool in_section = false;
    bool in_table = false;
    bool wanted = false;
    int row_index = 0;
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            if (in_section) {
                break;
            }
            in_section = line == "## " + title;
            continue;
        }
        if (!in_section) {
            continue;
        }
        if (line.rfind('|', 0) != 0) {
            if (in_table && wanted) {
                break;
            }
            in_table = false;
            row_index = 0;
            continue;
        }
        Row row;
        std::string cell;
        std::istringstream cells(line.substr(1));
        while (std::getline(cells, cell, '|')) {
            row.push_back(plain(cell));
        }
        if (!in_table) {
            in_table = true;
            wanted = first_column.empty() || (!row.empty() && row[0] == first_column);
        }
        if (row_index++ < 2 || !wanted) {
            continue;
        }
        rows.push_back(row);
    }
    return rows;
}

// The row whose column col names name (its first word), or nullptr.
const Row *row_named(const std::vector<Row> &rows, std::size_t col, const std::string &name) {
    for (const Row &r : rows) {
        // Without a space, find gives npos and substr takes the whole cell. The pointer returned
        // refers into rows and is good only while that vector stays unchanged.
        if (r.size() > col && r[col].substr(0, r[col].find(' ')) == name) {
            return &r;
        }
    }
    return nullptr;
}

bool is_identifier(const std::string &s) {
    // The whole first word must be capitals, digits and underscores, at least two characters long.
    // Cells such as "none" are thus free text to the stale-row check.
    return std::regex_match(s.substr(0, s.find(' ')), std::regex("[A-Z][A-Z0-9_]+"));
}

// Every row that names an identifier in column col names one of names.
void expect_no_stale_rows(const std::vector<Row> &rows, std::size_t col, const Named &names,
                          const std::string &table) {
    for (const Row &r : rows) {
        if (r.size() > col && is_identifier(r[col])) {
            const std::string name = r[col].substr(0, r[col].find(' '));
            // EXPECT rather than ASSERT, so one run reports every stale row of the table.
            EXPECT_TRUE(names.contains(name))
                << "docs/protocol.md, table \"" << table << "\", has a row for " << name
                << ", which the code no longer has: remove the row";
        }
    }
}

std::string missing(const std::string &table, const std::string &name, long value) {
    return "docs/protocol.md, table \"" + table + "\", has no row for " + name + " (" +
           std::to_string(value) + "): add one";
}

TEST(ProtocolDoc, EveryResultCodeHasItsExitStatusCauseAndScreen) {
    Named codes;
    for (const upgrader_result_info &r : upgrader_result_table()) {
        codes[r.name] = r.code;
    }
    ASSERT_FALSE(codes.empty());
    const auto rows = doc_table("Exit statuses");
    ASSERT_FALSE(rows.empty()) << "no table under \"## Exit statuses\"";
    for (const upgrader_result_info &r : upgrader_result_table()) {
        const Row *row = row_named(rows, 1, r.name);
        ASSERT_NE(row, nullptr) << missing("Exit statuses", r.name, r.code);
        ASSERT_GE(row->size(), 5U) << r.name;
        EXPECT_EQ((*row)[0], std::to_string(r.code)) << r.name;
        EXPECT_EQ((*row)[2], std::to_string(r.code & 0xFF)) << r.name << ": the exit status";
        EXPECT_EQ((*row)[3], r.cause) << r.name << ": the cause, as the table in driver/results.h";
        if ((*row)[4] != "none") {
            EXPECT_EQ((*row)[4], failed_info_text(r.code)) << r.name;
        }
    }
    expect_no_stale_rows(rows, 1, codes, "Exit statuses");
}

// The state words: every LIBUPD_STATE_ value the sources declare is in the
// driver's table (which the endings and rompack plan read), and the document
// says what each does.
TEST(ProtocolDoc, EveryStateWordIsInTheDriversTableAndHasItsRow) {
    const std::regex decl("constexpr\\s+std::int32_t\\s+(LIBUPD_STATE_\\w+)\\s*=\\s*(-?\\d+)\\s*;");
    const std::string &src = sources();
    Named declared;
    for (std::sregex_iterator it(src.begin(), src.end(), decl), end; it != end; ++it) {
        declared[(*it)[1].str()] = std::stol((*it)[2].str());
    }
    ASSERT_FALSE(declared.empty()) << "no LIBUPD_STATE_ constants under src/";
    Named in_table;
    for (const upgrader_state_info &s : upgrader_state_table()) {
        in_table[s.name] = s.state;
    }
    EXPECT_EQ(in_table, declared) << "src/driver/results.cpp: the state table and the "
                                     "LIBUPD_STATE_ constants differ";
    std::set<std::string> documented;
    const std::regex number("-?\\d+");
    for (const Row &r : doc_table("Starting the upgrader", "State word")) {
        for (std::sregex_iterator it(r[0].begin(), r[0].end(), number), end; it != end; ++it) {
            documented.insert(it->str());
        }
    }
    for (const auto &[name, value] : declared) {
        EXPECT_TRUE(documented.contains(std::to_string(value)))
            << "docs/protocol.md, the state word table, has no row for " << name << " (" << value
            << "): add one";
    }
}

TEST(ProtocolDoc, EveryUpdateMessageCodeHasItsNameTextMeaningAndScreen) {
    Named codes;
    for (const update_msg_info &m : update_msg_table()) {
        codes[m.name] = m.code;
    }
    ASSERT_FALSE(codes.empty());
    const auto rows = doc_table("Update message codes");
    ASSERT_FALSE(rows.empty()) << "no table under \"## Update message codes\"";
    const std::regex screen_id("Failed!:(-?\\d+)");
    for (const update_msg_info &m : update_msg_table()) {
        const Row *row = row_named(rows, 1, m.name);
        ASSERT_NE(row, nullptr) << missing("Update message codes", m.name, m.code);
        ASSERT_GE(row->size(), 5U) << m.name;
        EXPECT_EQ((*row)[0], std::to_string(m.code)) << m.name;
        EXPECT_EQ((*row)[2], m.text != nullptr ? m.text : "nothing")
            << m.name << ": the logged text";
        EXPECT_EQ((*row)[3], m.meaning)
            << m.name << ": the meaning, as the table in rompack/upd_msg.h";
        const std::string &screen = (*row)[4];
        EXPECT_FALSE(screen.empty()) << m.name << ": the failure screen";
        for (std::sregex_iterator it(screen.begin(), screen.end(), screen_id), end; it != end;
             ++it) {
            EXPECT_EQ((*it)[1].str(), std::to_string(m.code)) << m.name << ": the screen's ID";
        }
    }
    expect_no_stale_rows(rows, 1, codes, "Update message codes");
}

TEST(ProtocolDoc, EveryNoticeHasItsCodeParameterAndReceivers) {
    const Named status_code = int_constants("UPGRADER_MSG_STATUS");
    ASSERT_EQ(status_code.size(), 1U) << "UPGRADER_MSG_STATUS not found under src/";
    const long status = status_code.begin()->second;
    // Two kinds of notice share the table. A status notice has the common code UPGRADER_MSG_STATUS
    // and its constant as the first parameter; every other message has its constant as the code.
    // The map is not const because the second kind is added to it below.
    Named notices = int_constants("UPGRADER_STATUS_\\w+");
    ASSERT_FALSE(notices.empty()) << "no UPGRADER_STATUS_ constants under src/";
    const Named messages = int_constants("UPGRADER_MSG_\\w+");
    const auto rows = doc_table("IPC notices");
    ASSERT_FALSE(rows.empty()) << "no table under \"## IPC notices\"";
    const std::string receivers = "IDs " + std::to_string(IPC_BROADCAST_FIRST_ID) + " to " +
                                  std::to_string(IPC_BROADCAST_LAST_ID);
    std::set<std::string> pairs;  // "code/parameter" of every documented notice
    // A null param means that the code fixes no first parameter to compare. A failed ASSERT in
    // here leaves only the lambda, so the loops go on to the next name, and the pair of the failed
    // notice is not recorded.
    auto check = [&](const std::string &name, long code, const std::string *param) {
        const Row *row = row_named(rows, 2, name);
        ASSERT_NE(row, nullptr) << missing("IPC notices", name, code);
        ASSERT_GE(row->size(), 5U) << name;
        EXPECT_EQ((*row)[0], std::to_string(code)) << name << ": the message code";
        if (param != nullptr) {
            EXPECT_EQ((*row)[1], *param) << name << ": the first parameter";
        }
        EXPECT_FALSE((*row)[3].empty()) << name << ": when it is sent";
        EXPECT_EQ((*row)[4], receivers) << name << ": to whom";
        pairs.insert((*row)[0] + "/" + (*row)[1]);
    };
    for (const auto &[name, param] : notices) {
        const std::string p = std::to_string(param);
        check(name, status, &p);
    }
    for (const auto &[name, code] : messages) {
        // The common status code is no notice by itself: it gets no row, and a row for it would
        // count as stale.
        if (name != "UPGRADER_MSG_STATUS") {
            check(name, code, nullptr);
            // The stale-row check below needs the names of both kinds in one map.
            notices[name] = code;
        }
    }
    expect_no_stale_rows(rows, 2, notices, "IPC notices");

    // The endings name only notices of the table above.
    const auto endings = doc_table("The order of the notices in each ending");
    ASSERT_FALSE(endings.empty()) << "no table of the endings";
    const std::regex pair("\\b(\\d+/\\d+)\\b");
    for (const Row &r : endings) {
        ASSERT_GE(r.size(), 2U);
        // The second cell lists notices as code/parameter. An entry 7/2, say, passes only if some
        // checked row above has 7 and 2 in its first two cells.
        for (std::sregex_iterator it(r[1].begin(), r[1].end(), pair), end; it != end; ++it) {
            EXPECT_TRUE(pairs.contains(it->str())) << r[0] << ": notice " << it->str();
        }
    }
}

TEST(ProtocolDoc, EveryLockHasItsKey) {
    const Named keys = int_constants("\\w+_SEM_KEY");
    ASSERT_FALSE(keys.empty()) << "no _SEM_KEY constants under src/";
    const auto rows = doc_table("Locks");
    ASSERT_FALSE(rows.empty()) << "no table under \"## Locks\"";
    for (const auto &[name, key] : keys) {
        const Row *row = row_named(rows, 2, name);
        ASSERT_NE(row, nullptr) << missing("Locks", name, key);
        ASSERT_GE(row->size(), 5U) << name;
        EXPECT_EQ((*row)[0], std::to_string(key)) << name;
        char hex[16];
        // Upper-case digits without leading zeros: a key of 255 must stand as 0xFF. The constants
        // are declared int, so a non-negative key needs at most 8 digits and fits the buffer.
        std::snprintf(hex, sizeof hex, "0x%lX", key);
        EXPECT_EQ((*row)[1], hex) << name;
        EXPECT_FALSE((*row)[3].empty()) << name << ": who takes it";
        EXPECT_FALSE((*row)[4].empty()) << name << ": when it is given back";
    }
    expect_no_stale_rows(rows, 2, keys, "Locks");
}

TEST(ProtocolDoc, EveryFileInTmpAndConfigIsListed) {
    const std::set<std::string> in_code = code_files();
    ASSERT_FALSE(in_code.empty());
    std::set<std::string> in_doc;
    // The table's absence needs no check of its own: in_doc then stays empty and the first loop
    // below reports every file the code names.
    for (const Row &r : doc_table("Files in /tmp and /config")) {
        ASSERT_GE(r.size(), 3U);
        // The cell must hold the path alone, since the sets are compared by exact text and not by
        // first word as in the other tables.
        in_doc.insert(r[0]);
        EXPECT_FALSE(r[2].empty()) << r[0];
    }
    for (const auto &f : in_code) {
        EXPECT_TRUE(in_doc.contains(f))
            << "the code names " << f << ", which docs/protocol.md does not list: add a row";
    }
    for (const auto &f : in_doc) {
        EXPECT_TRUE(in_code.contains(f))
            << "docs/protocol.md lists " << f << ", which the code no longer names";
    }
}

}  // namespace
