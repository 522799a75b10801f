// envtool: reads and edits the phone's boot environment block.
//
//   envtool set NAME [VALUE] -i IN -o OUT   set NAME (delete it without VALUE)
//   envtool print -i IN [-n] [NAME...]      list "name=value" lines (-n: one value alone)
//   envtool dump -i IN [-o OUT]             "name value" lines (the /tmp/env.conf dump)
//   envtool create -o OUT [--size N] NAME=VALUE ...
//
// Exit status: 0 success; 1 the block is not valid (bad CRC for print and
// dump, malformed, for dump a variable that cannot be one line), the
// variables do not fit, or the output could not be written (on an MTD device
// after a second try, with the previous block put back where it was
// changed); 2 usage or input error (bad arguments, unreadable input). set on
// a block with a bad CRC starts from an empty environment, with a warning.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blockio.h"
#include "common/cli.h"
#include "envblock.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int fail(int code, const std::string &message) {
    std::cerr << "envtool: " << message << '\n';
    return code;
}

// The boot loader's environment size. A partition that a layout change made
// larger still holds its environment in its first 4096 bytes, the rest erased.
constexpr std::size_t kBootEnvSize = 4096;

// set and delete on a block whose CRC is bad start from an empty
// environment, as boot-loader environment tools do, so that a block left
// erased or torn is rebuilt by the next change (a warning says so); print and
// dump refuse it.
enum class BadCrc { refuse, start_empty };

// Reads and checks the input block; on failure returns the exit status. The
// block is the whole input; an input larger than the boot loader's environment
// whose whole CRC does not match is read as the environment at its start, and
// raw is cut to that size, so that the block written back has it too.
int load(const std::string &path, std::vector<std::uint8_t> &raw, envtool::ParseResult &parsed,
         BadCrc bad_crc = BadCrc::refuse) {
    std::string err;
    if (!envtool::read_whole(path, raw, err)) {
        return fail(kExitUsage, err);
    }
    parsed = envtool::parse(raw);
    if (parsed.error == envtool::ParseError::bad_crc && raw.size() > kBootEnvSize) {
        envtool::ParseResult head = envtool::parse(std::span(raw).first(kBootEnvSize));
        if (head.error == envtool::ParseError::none) {
            raw.resize(kBootEnvSize);
            parsed = std::move(head);
        }
    }
    switch (parsed.error) {
        case envtool::ParseError::none:
            return kExitOk;
        case envtool::ParseError::too_small:
            return fail(kExitUsage, envtool::describe(parsed, path));
        case envtool::ParseError::bad_crc:
            if (bad_crc == BadCrc::start_empty) {
                std::cerr << "envtool: warning: " << envtool::describe(parsed, path)
                          << "; starting from an empty environment\n";
                raw.resize(std::min(raw.size(), kBootEnvSize));
                parsed = envtool::ParseResult{};
                return kExitOk;
            }
            break;
        case envtool::ParseError::malformed:
            break;
    }
    return fail(kExitFailed, envtool::describe(parsed, path));
}

int store(const envtool::Environment &env, std::size_t size, const std::string &path) {
    std::vector<std::uint8_t> block;
    if (!envtool::serialize(env, size, block)) {
        return fail(kExitFailed, "the variables need " + std::to_string(envtool::data_bytes(env)) +
                                     " bytes but a block of " + std::to_string(size) +
                                     " bytes holds only " +
                                     std::to_string(size > 4 ? size - 4 : 0) +
                                     "; nothing was written to " + path);
    }
    std::string err;
    if (!envtool::write_whole(path, block, err)) {
        return fail(kExitFailed, err);
    }
    return kExitOk;
}

int check_variable(const std::string &name, const std::string *value) {
    if (auto why = envtool::check_name(name); !why.empty()) {
        return fail(kExitUsage, "bad name '" + name + "': " + std::string(why));
    }
    if (value != nullptr) {
        if (auto why = envtool::check_value(*value); !why.empty()) {
            return fail(kExitUsage, "bad value for " + name + ": " + std::string(why));
        }
    }
    return kExitOk;
}

int cmd_set(const std::string &in, const std::string &out, const std::string &name,
            const std::vector<std::string> &value) {
    const std::string *v = value.empty() ? nullptr : &value.front();
    if (int rc = check_variable(name, v); rc != kExitOk) {
        return rc;
    }
    std::vector<std::uint8_t> raw;
    envtool::ParseResult parsed;
    if (int rc = load(in, raw, parsed, BadCrc::start_empty); rc != kExitOk) {
        return rc;
    }
    if (v == nullptr) {
        parsed.env.erase(name);
    } else {
        parsed.env.set(name, *v);
    }
    return store(parsed.env, raw.size(), out);
}

// The lines print shows: every variable, or the named ones in the order named
// ("name=value", or the value alone with value_only). A name the block does
// not hold is reported and makes the status 1; the others are still shown.
int print_lines(const envtool::Environment &env, const std::vector<std::string> &names,
                bool value_only, const std::string &in, std::string &text) {
    if (names.empty()) {
        text = envtool::print_text(env);
        return kExitOk;
    }
    int rc = kExitOk;
    for (const std::string &name : names) {
        const std::string *value = env.find(name);
        if (value == nullptr) {
            rc = fail(kExitFailed, in + ": no variable " + name);
            continue;
        }
        text += (value_only ? "" : name + "=") + *value + "\n";
    }
    return rc;
}

int cmd_show(const std::string &in, const std::string &out, bool dump,
             const std::vector<std::string> &names = {}, bool value_only = false) {
    if (value_only && names.size() != 1) {
        return fail(kExitUsage, "-n prints one value: name exactly one variable");
    }
    std::vector<std::uint8_t> raw;
    envtool::ParseResult parsed;
    if (int rc = load(in, raw, parsed); rc != kExitOk) {
        return rc;
    }
    std::string text;
    int rc = kExitOk;
    if (dump) {
        // Refused whole rather than escaped: the phone reads every line as a
        // variable, and an escape would hand it a value other than the block's.
        if (const envtool::Entry *bad = envtool::undumpable(parsed.env)) {
            return fail(kExitFailed, in + ": variable '" + envtool::escaped(bad->name) + "=" +
                                         envtool::escaped(bad->value) +
                                         "' cannot be one dump line (a name with a blank, tab "
                                         "or line break, or a value with a line break); "
                                         "nothing was dumped");
        }
        text = envtool::dump_text(parsed.env);
    } else {
        rc = print_lines(parsed.env, names, value_only, in, text);
    }
    if (out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) != 0) {
            return fail(kExitFailed, "writing to standard output failed");
        }
        return rc;
    }
    std::string err;
    if (!envtool::write_whole(out, std::vector<std::uint8_t>(text.begin(), text.end()), err)) {
        return fail(kExitFailed, err);
    }
    return kExitOk;
}

// The block size of create: a whole number of bytes that envtool can read
// back (from 5 to the largest input it takes), checked before anything is
// allocated.
bool parse_size(const std::string &text, std::size_t &size) {
    std::uint64_t n = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end || n < envtool::kCrcSize + 1 || n > envtool::kMaxInput) {
        return false;
    }
    size = static_cast<std::size_t>(n);
    return true;
}

int cmd_create(const std::string &out, const std::string &size_text,
               const std::vector<std::string> &vars) {
    std::size_t size = 0;
    if (!parse_size(size_text, size)) {
        return fail(kExitUsage, "--size " + size_text + ": give a whole number of bytes from " +
                                    std::to_string(envtool::kCrcSize + 1) + " to " +
                                    std::to_string(envtool::kMaxInput));
    }
    envtool::Environment env;
    for (const std::string &var : vars) {
        std::size_t eq = var.find('=');
        if (eq == std::string::npos) {
            return fail(kExitUsage, "'" + var + "' is not NAME=VALUE");
        }
        std::string name = var.substr(0, eq);
        std::string value = var.substr(eq + 1);
        if (int rc = check_variable(name, &value); rc != kExitOk) {
            return rc;
        }
        env.set(name, value);
    }
    return store(env, size, out);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Reads and edits a boot environment block (CRC-32, then name=value entries)."};
    app.footer(
        "set on a block with a bad CRC starts from an empty environment (with a warning). An "
        "MTD device is written twice at most; then the previous block is put back where it "
        "was changed. dump refuses a block holding a variable that cannot be one line.\n"
        "Exit status: 0 success; 1 invalid block (bad CRC for print and dump, malformed), "
        "variables that do not fit, or output not written; 2 usage or input error.");
    app.require_subcommand(1);
    bool quiet = false;  // envtool shows no progress; -q is taken as every tool takes it
    toolcli::setup(app, "envtool", &quiet);

    std::string in;
    std::string out;
    std::string name;
    std::vector<std::string> value;
    std::vector<std::string> vars;
    std::vector<std::string> names;
    bool value_only = false;
    std::string size = "4096";

    CLI::App *set = app.add_subcommand("set",
                                       "Set NAME to VALUE, or delete NAME without a VALUE; "
                                       "the whole block is written to OUT");
    set->add_option("NAME", name, "Variable name")->required();
    set->add_option("VALUE", value, "New value (leave out to delete the variable)")->expected(0, 1);
    set->add_option("-i,--input", in, "Block to read (file or MTD device)")->required();
    set->add_option("-o,--output", out, "Where to write the block (file or MTD device)")
        ->required();

    CLI::App *print = app.add_subcommand(
        "print", "List the variables as name=value lines (all, or the NAMEs given, in that order)");
    print->add_option("-i,--input", in, "Block to read")->required();
    print->add_option("NAME", names, "Variables to show (a missing one makes the status 1)");
    print->add_flag("-n,--value-only", value_only, "Print the value of the one NAME alone");

    CLI::App *dump = app.add_subcommand("dump", "Write the variables as \"name value\" lines");
    dump->add_option("-i,--input", in, "Block to read")->required();
    dump->add_option("-o,--output", out, "File to write (standard output when left out)");

    CLI::App *create = app.add_subcommand("create", "Make a fresh block holding the variables");
    create->add_option("-o,--output", out, "Where to write the block")->required();
    create->add_option("--size", size, "Block size in bytes (5 to 16777216)")
        ->type_name("N")
        ->capture_default_str();
    create->add_option("NAME=VALUE", vars, "Variables of the new block");

    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }

    if (*set) {
        return cmd_set(in, out, name, value);
    }
    if (*print) {
        return cmd_show(in, "", false, names, value_only);
    }
    if (*dump) {
        return cmd_show(in, out, true);
    }
    return cmd_create(out, size, vars);
}
