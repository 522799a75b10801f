// envtool: reads and edits the phone's boot environment block.
//
//   envtool set NAME [VALUE] -i IN -o OUT   set NAME (delete it without VALUE)
//   envtool set -s FILE -i IN -o OUT        every "name value" line of FILE (-: stdin), one write
//   (-i and -o may be left out when /etc/envtool.config, $ENVTOOL_CONFIG or
//   --config names the device: one line "DEVICE [SIZE]")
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
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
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
         BadCrc bad_crc = BadCrc::refuse, std::size_t size = 0) {
    std::string err;
    if (!envtool::read_whole(path, raw, err)) {
        return fail(kExitUsage, err);
    }
    // A configured size: the block is that much of the device.
    if (size != 0 && raw.size() > size) {
        raw.resize(size);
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

// One change of set: a value, or nullopt to delete the variable.
using Change = std::pair<std::string, std::optional<std::string>>;

// The changes of a script: one "name value" line each (the value is the rest
// of the line after the blanks that follow the name; none deletes the
// variable), blank lines and lines that begin with '#' left out. "-" reads
// standard input. On failure returns the exit status, naming the line.
int read_script(const std::string &path, std::vector<Change> &changes) {
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::vector<std::uint8_t> bytes;
        std::string err;
        if (!envtool::read_whole(path, bytes, err)) {
            return fail(kExitUsage, err);
        }
        text.assign(bytes.begin(), bytes.end());
    }
    const std::string where = path == "-" ? "standard input" : path;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t name_end = std::min(line.find_first_of(" \t"), line.size());
        const std::size_t value_at = std::min(line.find_first_not_of(" \t", name_end), line.size());
        std::string name = line.substr(0, name_end);
        std::optional<std::string> value;
        if (value_at < line.size()) {
            value = line.substr(value_at);
        }
        if (auto why = envtool::check_name(name); !why.empty()) {
            return fail(kExitUsage, where + ":" + std::to_string(number) + ": bad name '" + name +
                                        "': " + std::string(why) + "; nothing was written");
        }
        changes.emplace_back(std::move(name), std::move(value));
    }
    return kExitOk;
}

// Applies the changes in their order and writes the block once.
int cmd_set(const std::string &in, const std::string &out, const std::vector<Change> &changes,
            std::size_t size) {
    for (const auto &[name, value] : changes) {
        if (int rc = check_variable(name, value ? &*value : nullptr); rc != kExitOk) {
            return rc;
        }
    }
    std::vector<std::uint8_t> raw;
    envtool::ParseResult parsed;
    if (int rc = load(in, raw, parsed, BadCrc::start_empty, size); rc != kExitOk) {
        return rc;
    }
    for (const auto &[name, value] : changes) {
        if (value) {
            parsed.env.set(name, *value);
        } else {
            parsed.env.erase(name);
        }
    }
    return store(parsed.env, raw.size(), out);
}

// The configuration file: the device that -i and -o stand for when they are
// left out, and the size of its block, on the first line that is not blank
// and not a comment: "DEVICE [SIZE]" (SIZE in bytes, decimal or 0x hex; the
// whole device when left out).
struct Config {
    std::string device;
    std::size_t size = 0;  // 0: the whole input
};

// The file to read: --config, else $ENVTOOL_CONFIG, else kConfigPath.
constexpr const char *kConfigPath = "/etc/envtool.config";

// Reads the configuration; a file that was named but is not there is an
// error, the default one may be missing. On failure returns the exit status.
int read_config(const std::string &given, Config &config) {
    const char *from_env = std::getenv("ENVTOOL_CONFIG");
    const std::string path = !given.empty() ? given : from_env != nullptr ? from_env : kConfigPath;
    std::ifstream file(path);
    if (!file) {
        if (given.empty() && from_env == nullptr) {
            return kExitOk;
        }
        return fail(kExitUsage, path + ": cannot read the configuration file");
    }
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::istringstream words(line);
        std::string device;
        std::string size;
        std::string more;
        if (!(words >> device) || device.front() == '#') {
            continue;
        }
        words >> size >> more;
        std::uint64_t n = 0;
        if (!size.empty()) {
            const bool hex = size.starts_with("0x") || size.starts_with("0X");
            const char *begin = size.data() + (hex ? 2 : 0);
            const char *end = size.data() + size.size();
            const auto [ptr, ec] = std::from_chars(begin, end, n, hex ? 16 : 10);
            if (ec != std::errc() || ptr != end || n < envtool::kCrcSize + 1 ||
                n > envtool::kMaxInput || !more.empty()) {
                return fail(kExitUsage, path + ":" + std::to_string(number) +
                                            ": expected \"DEVICE [SIZE]\" with SIZE from " +
                                            std::to_string(envtool::kCrcSize + 1) + " to " +
                                            std::to_string(envtool::kMaxInput) + " bytes");
            }
        }
        config.device = device;
        config.size = static_cast<std::size_t>(n);
        return kExitOk;
    }
    return kExitOk;
}

// -i or -o left out: the configured device. On failure returns the exit status.
int resolve(std::string &path, const char *option, const Config &config) {
    if (!path.empty()) {
        return kExitOk;
    }
    if (config.device.empty()) {
        return fail(kExitUsage, std::string(option) +
                                    " is required: give it, or name the device in " + kConfigPath +
                                    " (--config FILE, $ENVTOOL_CONFIG; see envtool --help)");
    }
    path = config.device;
    return kExitOk;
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

int cmd_show(const std::string &in, const std::string &out, bool dump, std::size_t size,
             const std::vector<std::string> &names = {}, bool value_only = false) {
    if (value_only && names.size() != 1) {
        return fail(kExitUsage, "-n prints one value: name exactly one variable");
    }
    std::vector<std::uint8_t> raw;
    envtool::ParseResult parsed;
    if (int rc = load(in, raw, parsed, BadCrc::refuse, size); rc != kExitOk) {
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

    std::string script;
    std::string config_path;
    app.add_option("-c,--config", config_path,
                   std::string("Configuration file naming the device that -i and -o stand for "
                               "when left out, and its block size: one line \"DEVICE [SIZE]\" "
                               "(default $ENVTOOL_CONFIG, else ") +
                       kConfigPath + ")");

    CLI::App *set = app.add_subcommand("set",
                                       "Set NAME to VALUE, or delete NAME without a VALUE, or make "
                                       "every change of a script (-s); the whole block is "
                                       "written to OUT once");
    set->add_option("NAME", name, "Variable name");
    set->add_option("VALUE", value, "New value (leave out to delete the variable)")->expected(0, 1);
    set->add_option("-s,--script", script,
                    "Changes to make, one \"name value\" line each (no value: delete; '#' "
                    "comments), all written in one block write; - reads standard input")
        ->excludes(set->get_option("NAME"));
    set->add_option("-i,--input", in, "Block to read (file or MTD device; default: configured)");
    set->add_option("-o,--output", out,
                    "Where to write the block (file or MTD device; default: configured)");

    CLI::App *print = app.add_subcommand(
        "print", "List the variables as name=value lines (all, or the NAMEs given, in that order)");
    print->add_option("-i,--input", in, "Block to read (default: configured)");
    print->add_option("NAME", names, "Variables to show (a missing one makes the status 1)");
    print->add_flag("-n,--value-only", value_only, "Print the value of the one NAME alone");

    CLI::App *dump = app.add_subcommand("dump", "Write the variables as \"name value\" lines");
    dump->add_option("-i,--input", in, "Block to read (default: configured)");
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

    Config config;
    if (int rc = read_config(config_path, config); rc != kExitOk) {
        return rc;
    }
    const auto run_set = [&]() -> int {
        std::vector<Change> changes;
        if (!script.empty()) {
            if (int rc = read_script(script, changes); rc != kExitOk) {
                return rc;
            }
        } else if (name.empty()) {
            return fail(kExitUsage, "set: give NAME [VALUE], or -s FILE (see --help)");
        } else {
            changes.emplace_back(
                name, value.empty() ? std::nullopt : std::optional<std::string>(value.front()));
        }
        if (int rc = resolve(in, "-i", config); rc != kExitOk) {
            return rc;
        }
        if (int rc = resolve(out, "-o", config); rc != kExitOk) {
            return rc;
        }
        return cmd_set(in, out, changes, config.size);
    };
    // print and dump read the block named by -i or the configuration.
    const auto reading = [&](const std::function<int()> &show) {
        return [&, show]() -> int {
            if (int rc = resolve(in, "-i", config); rc != kExitOk) {
                return rc;
            }
            return show();
        };
    };
    return toolcli::dispatch(
        app,
        {{set, run_set},
         {print, reading([&] { return cmd_show(in, "", false, config.size, names, value_only); })},
         {dump, reading([&] { return cmd_show(in, out, true, config.size); })},
         {create, [&] { return cmd_create(out, size, vars); }}});
}
