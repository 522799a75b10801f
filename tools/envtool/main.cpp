// envtool: reads and edits the phone's boot environment block.
//
//   envtool set NAME [VALUE...] -i IN -o OUT   set NAME (the words joined by one blank;
//                                               delete it without VALUE)
//   envtool set -s FILE -i IN -o OUT           every "name value" line of FILE (-: stdin), one
//   write envtool print -i IN [-n] [NAME...]         list "name=value" lines (-n: one value alone)
//   envtool print -i IN --copies               the format and its copies, which one is current
//   envtool dump -i IN [-o OUT]                "name value" lines (the /tmp/env.conf dump)
//   envtool create -o OUT [--size N] [--redundant] NAME=VALUE ...
// -i and -o may be left out when the configuration names the device: --config,
// else $ENVTOOL_CONFIG, else /etc/envtool.config, else /etc/fw_env.config (the
// boot loader's lines, or envtool's own "DEVICE [SIZE]"; a second line makes
// the environment redundant). With no configuration, the format is read off
// the block.
//
// Exit status: 0 success; 1 the block is not valid (bad CRC for print and
// dump, malformed, for dump a variable that cannot be one line), it is in the
// other format than the configured one, the variables do not fit, or the
// output could not be written (on an MTD device after a second try, with the
// previous block put back where it was changed); 2 usage or input error (bad
// arguments, unreadable input or configuration). set on a block without a
// valid copy starts from an empty environment, with a warning.
#include <CLI/CLI.hpp>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "blockio.h"
#include "common/cli.h"
#include "envblock.h"
#include "envlayout.h"
#include "envstore.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

int fail(int code, const std::string &message) {
    std::cerr << "envtool: " << message << '\n';
    return code;
}

// The warnings, then the error of an outcome; returns its status.
int report(const envtool::Outcome &o) {
    for (const std::string &w : o.warnings) {
        std::cerr << "envtool: warning: " << w << '\n';
    }
    if (o.status != kExitOk) {
        return fail(o.status, o.error);
    }
    return kExitOk;
}

// The configuration files looked for, in this order, after --config and
// $ENVTOOL_CONFIG; the first one there counts.
constexpr const char *kConfigPaths[] = {"/etc/envtool.config", "/etc/fw_env.config"};

// The configuration in force: none found, or the file read.
struct Found {
    std::optional<envtool::Config> config;
};

int read_config_file(const std::string &path, envtool::Config &config) {
    if (::access(path.c_str(), R_OK) != 0) {
        return fail(kExitUsage,
                    path + ": cannot read the configuration file: " + std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    std::string err;
    if (!envtool::read_whole(path, bytes, err)) {
        return fail(kExitUsage, err + " (the configuration file)");
    }
    if (!envtool::parse_config(
            std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), path,
            config, err)) {
        return fail(kExitUsage, err);
    }
    return kExitOk;
}

// Finds and reads the configuration: a file named by --config or
// $ENVTOOL_CONFIG must be there; of the default ones, the first that is.
int find_config(const std::string &given, Found &found) {
    const char *from_env = std::getenv("ENVTOOL_CONFIG");
    std::string named = given;
    if (named.empty() && from_env != nullptr && *from_env != '\0') {
        named = from_env;
    }
    if (!named.empty()) {
        found.config.emplace();
        return read_config_file(named, *found.config);
    }
    for (const char *path : kConfigPaths) {
        if (::access(path, F_OK) != 0 && errno == ENOENT) {
            continue;
        }
        found.config.emplace();
        return read_config_file(path, *found.config);
    }
    return kExitOk;
}

// What a missing -i or -o is told to do.
std::string where_to_configure(const Found &found) {
    if (found.config) {
        return found.config->path + " names no device";
    }
    return std::string("no configuration file names the device (") + kConfigPaths[0] + ", " +
           kConfigPaths[1] + ", --config FILE or $ENVTOOL_CONFIG; see envtool --help)";
}

// The places of the copies that -i (or -o) reads (writes): the configured
// ones, with path standing for the configured device when given; without a
// configured device, one copy at the start of path, its format read off the
// block. On failure returns the exit status.
int places(const Found &found, const std::string &path, const char *option, envtool::Layout &layout,
           bool &configured) {
    configured = found.config && !found.config->layout.copies.empty();
    if (!configured) {
        if (path.empty()) {
            return fail(kExitUsage, std::string(option) + " is required: give it; " +
                                        where_to_configure(found));
        }
        layout = envtool::Layout{};
        layout.copies.push_back({path, 0});
        return kExitOk;
    }
    layout = found.config->layout;
    if (path.empty()) {
        return kExitOk;
    }
    if (layout.copies.size() == 2 && layout.copies[0].device != layout.copies[1].device) {
        return fail(kExitUsage, found.config->path + " puts the two copies on two devices (" +
                                    layout.copies[0].device + ", " + layout.copies[1].device +
                                    "): " + option + " cannot stand for both; leave -i and -o out");
    }
    for (envtool::Place &p : layout.copies) {
        p.device = path;
    }
    return kExitOk;
}

int load(const Found &found, const std::string &in, envtool::Intent intent, bool force,
         envtool::Loaded &loaded) {
    envtool::Layout layout;
    bool configured = false;
    if (int rc = places(found, in, "-i", layout, configured); rc != kExitOk) {
        return rc;
    }
    return report(envtool::load_env(layout, configured,
                                    found.config ? found.config->path : std::string(), intent,
                                    force, loaded));
}

int check_variable(const std::string &name, const std::string *value,
                   const std::string &where = "") {
    if (auto why = envtool::check_name(name); !why.empty()) {
        return fail(kExitUsage, where + "bad name '" + envtool::escaped(name) +
                                    "': " + std::string(why) +
                                    (where.empty() ? "" : "; nothing was written"));
    }
    if (value != nullptr) {
        if (auto why = envtool::check_value(*value); !why.empty()) {
            return fail(kExitUsage, where + "bad value for " + name + ": " + std::string(why) +
                                        (where.empty() ? "" : "; nothing was written"));
        }
    }
    return kExitOk;
}

// One change of set: a value, or nullopt to delete the variable.
using Change = std::pair<std::string, std::optional<std::string>>;

// The changes of a script: one "name value" line each (the blanks before the
// name left out; the value is the rest of the line after the blanks that
// follow the name; none deletes the variable), blank lines and lines that
// begin with '#' left out. "-" reads standard input. Every name and value is
// checked, and a bad one is refused naming its line. On failure returns the
// exit status.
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
        const std::size_t name_at = std::min(line.find_first_not_of(" \t"), line.size());
        if (name_at == line.size() || line[name_at] == '#') {
            continue;
        }
        const std::size_t name_end = std::min(line.find_first_of(" \t", name_at), line.size());
        const std::size_t value_at = std::min(line.find_first_not_of(" \t", name_end), line.size());
        std::string name = line.substr(name_at, name_end - name_at);
        std::optional<std::string> value;
        if (value_at < line.size()) {
            value = line.substr(value_at);
        }
        if (int rc = check_variable(name, value ? &*value : nullptr,
                                    where + ":" + std::to_string(number) + ": ");
            rc != kExitOk) {
            return rc;
        }
        changes.emplace_back(std::move(name), std::move(value));
    }
    return kExitOk;
}

// The outputs of the copies: -o, or the configured devices.
int outputs_of(const Found &found, const std::string &out, const envtool::Loaded &loaded,
               std::vector<std::string> &outputs) {
    envtool::Layout layout;
    bool configured = false;
    if (int rc = places(found, out, "-o", layout, configured); rc != kExitOk) {
        return rc;
    }
    outputs.clear();
    for (std::size_t k = 0; k < loaded.layout.copies.size(); ++k) {
        outputs.push_back(configured ? layout.copies[k].device : out);
    }
    return kExitOk;
}

// Applies the changes in their order and writes the block once.
int cmd_set(const Found &found, const std::string &in, const std::string &out,
            const std::vector<Change> &changes, bool force) {
    for (const auto &[name, value] : changes) {
        if (int rc = check_variable(name, value ? &*value : nullptr); rc != kExitOk) {
            return rc;
        }
    }
    // -o is checked before anything is read.
    envtool::Layout unused;
    bool configured = false;
    if (int rc = places(found, out, "-o", unused, configured); rc != kExitOk) {
        return rc;
    }
    envtool::Loaded loaded;
    if (int rc = load(found, in, envtool::Intent::change, force, loaded); rc != kExitOk) {
        return rc;
    }
    for (const auto &[name, value] : changes) {
        if (value) {
            loaded.env.set(name, *value);
        } else {
            loaded.env.erase(name);
        }
    }
    std::vector<std::string> outputs;
    if (int rc = outputs_of(found, out, loaded, outputs); rc != kExitOk) {
        return rc;
    }
    // A termination signal sent while the device was changed is acted on
    // once the outcome is said.
    envtool::SignalHold hold;
    const int rc = report(envtool::store_env(loaded.env, loaded, outputs, hold));
    hold.end();
    return rc;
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

int write_text(const std::string &text, const std::string &out) {
    if (out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (std::fflush(stdout) != 0) {
            return fail(kExitFailed, "writing to standard output failed");
        }
        return kExitOk;
    }
    std::string err;
    if (!envtool::write_whole(out, std::vector<std::uint8_t>(text.begin(), text.end()), err)) {
        return fail(kExitFailed, err);
    }
    return kExitOk;
}

// print --copies: the format and each copy; status 1 when none is valid.
int cmd_copies(const Found &found, const std::string &in, bool force) {
    envtool::Loaded loaded;
    const int rc = load(found, in, envtool::Intent::inspect, force, loaded);
    if (loaded.layout.copies.empty()) {
        return rc;
    }
    const int written = write_text(envtool::copies_text(loaded), "");
    if (rc != kExitOk || written != kExitOk) {
        return rc != kExitOk ? rc : written;
    }
    return loaded.reading.current >= 0 || !loaded.found_elsewhere.empty() ? kExitOk : kExitFailed;
}

struct ShowOptions {
    bool dump = false;
    std::vector<std::string> names;
    bool value_only = false;
    bool force = false;
};

int cmd_show(const Found &found, const std::string &in, const std::string &out,
             const ShowOptions &show) {
    if (show.value_only && show.names.size() != 1) {
        return fail(kExitUsage, "-n prints one value: name exactly one variable");
    }
    envtool::Loaded loaded;
    if (int rc = load(found, in, envtool::Intent::show, show.force, loaded); rc != kExitOk) {
        return rc;
    }
    const std::string &from = loaded.layout.copies[0].device;
    std::string text;
    int rc = kExitOk;
    if (show.dump) {
        // Refused whole rather than escaped: the phone reads every line as a
        // variable, and an escape would hand it a value other than the block's.
        if (const envtool::Entry *bad = envtool::undumpable(loaded.env)) {
            return fail(kExitFailed, from + ": variable '" + envtool::escaped(bad->name) + "=" +
                                         envtool::escaped(bad->value) +
                                         "' cannot be one dump line (a name with a blank, tab "
                                         "or line break, or a value with a line break); "
                                         "nothing was dumped");
        }
        text = envtool::dump_text(loaded.env);
    } else {
        rc = print_lines(loaded.env, show.names, show.value_only, from, text);
    }
    const int written = write_text(text, out);
    return rc != kExitOk ? rc : written;
}

// The block size of create: a whole number of bytes that envtool can read
// back (from the smallest block of the format to the largest input it takes),
// checked before anything is allocated.
bool parse_size(const std::string &text, std::size_t least, std::size_t &size) {
    std::uint64_t n = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || ptr != end || n < least || n > envtool::kMaxInput) {
        return false;
    }
    size = static_cast<std::size_t>(n);
    return true;
}

// create: a fresh block, or with redundant the two copies of a fresh
// redundant environment (copy 0 active, copy 1 the same variables with the
// flag cleared), size bytes each.
int cmd_create(const std::string &out, const std::string &size_text, bool redundant,
               const std::vector<std::string> &vars) {
    const envtool::Format format = redundant ? envtool::Format::redundant : envtool::Format::single;
    const std::size_t least = envtool::data_offset(format) + 1;
    const std::size_t most = redundant ? envtool::kMaxInput / 2 : envtool::kMaxInput;
    std::size_t size = 0;
    if (!parse_size(size_text, least, size) || size > most) {
        return fail(kExitUsage, "--size " + size_text + ": give a whole number of bytes from " +
                                    std::to_string(least) + " to " + std::to_string(most));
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
    std::vector<std::uint8_t> block;
    if (!envtool::serialize(env, size, block, format, envtool::kFlagActive)) {
        return fail(kExitFailed, "the variables need " + std::to_string(envtool::data_bytes(env)) +
                                     " bytes but a block of " + std::to_string(size) +
                                     " bytes holds only " + std::to_string(size - least + 1) +
                                     "; nothing was written to " + out);
    }
    if (redundant) {
        std::vector<std::uint8_t> second;
        (void)envtool::serialize(env, size, second, format, envtool::kFlagObsolete);
        block.insert(block.end(), second.begin(), second.end());
    }
    std::string err;
    if (!envtool::write_whole(out, block, err)) {
        return fail(kExitFailed, err);
    }
    return kExitOk;
}

// An option before the command that the tool does not know is named as such
// ("-v"), rather than left for the parser, which then asks for a command.
int check_options_before_command(CLI::App &app, int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--" || arg.empty() || arg[0] != '-' || arg == "-") {
            return kExitOk;
        }
        std::string name = arg.substr(0, arg.find('='));
        if (name.size() > 2 && name[1] != '-') {
            name = name.substr(0, 2);  // -cFILE, -qV
        }
        const CLI::Option *opt = app.get_option_no_throw(name);
        if (opt == nullptr && name != "--help" && name != "-h" && name != "--help-all") {
            return fail(kExitUsage, "unknown option " + name + " (see --help)");
        }
        if (opt != nullptr && opt->get_items_expected_min() > 0 &&
            arg.find('=') == std::string::npos && arg.size() == name.size()) {
            ++i;  // its value
        }
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "Reads and edits a boot environment block: the single format (CRC-32, then "
        "name=value entries) or the boot loader's redundant one (two copies, each "
        "with its CRC and a flag byte)."};
    app.footer(
        "Configuration: --config FILE, else $ENVTOOL_CONFIG, else /etc/envtool.config, else "
        "/etc/fw_env.config; lines \"DEVICE OFFSET ENVSIZE [SECTORSIZE [NSECTORS]]\" as the boot "
        "loader's tools read them, or \"DEVICE [SIZE]\"; a second line is the redundant copy. "
        "Without one, the format is read off the block. A redundant environment is changed by "
        "writing the copy that is not current, reading it back, and only then clearing the old "
        "copy's flag; termination signals wait until that is done.\n"
        "set on a block without a valid copy starts from an empty environment (with a "
        "warning), but does not replace a valid one on the output device without --force. An MTD "
        "device is written twice at most; then the previous block is put back "
        "where it was changed. dump refuses a block holding a variable that cannot be one line.\n"
        "Exit status: 0 success; 1 invalid block (bad CRC for print and dump, malformed, the "
        "other format than the configured one), variables that do not fit, or output not "
        "written; 2 usage or input error.");
    app.require_subcommand(1);
    bool quiet = false;  // envtool shows no progress; -q is taken as every tool takes it
    toolcli::setup(app, "envtool", &quiet);
    // -V as well, as the boot loader's environment tools take it.
    app.set_version_flag("-V,--version", std::string("envtool ") + toolcli::kVersion,
                         "Print the version and exit");

    std::string in;
    std::string out;
    std::string name;
    std::vector<std::string> value;
    std::vector<std::string> vars;
    ShowOptions show;
    bool copies = false;
    bool force = false;
    bool redundant = false;
    std::string size = "4096";

    std::string script;
    std::string config_path;
    app.add_option("-c,--config", config_path,
                   "Configuration file: the device that -i and -o stand for when left out, and "
                   "the format: \"DEVICE OFFSET ENVSIZE [SECTORSIZE [NSECTORS]]\" or \"DEVICE "
                   "[SIZE]\", a second line for the redundant copy (default $ENVTOOL_CONFIG, "
                   "else /etc/envtool.config, else /etc/fw_env.config)");

    CLI::App *set = app.add_subcommand("set",
                                       "Set NAME to VALUE (several words are joined with one "
                                       "blank), or delete NAME without a VALUE, or make every "
                                       "change of a script (-s); the block is written to OUT "
                                       "once");
    set->add_option("NAME", name, "Variable name");
    set->add_option("VALUE", value, "New value (leave out to delete the variable)");
    set->add_option("-s,--script", script,
                    "Changes to make, one \"name value\" line each (no value: delete; '#' "
                    "comments), all written in one block write; - reads standard input")
        ->excludes(set->get_option("NAME"));
    set->add_option("-i,--input", in, "Block to read (file or MTD device; default: configured)");
    set->add_option("-o,--output", out,
                    "Where to write the block (file or MTD device; default: configured)");
    set->add_flag("--force", force,
                  "Write the configured format over a block that reads as the other one");

    CLI::App *print = app.add_subcommand(
        "print", "List the variables as name=value lines (all, or the NAMEs given, in that order)");
    print->add_option("-i,--input", in, "Block to read (default: configured)");
    print->add_option("NAME", show.names, "Variables to show (a missing one makes the status 1)");
    print->add_flag("-n,--value-only", show.value_only, "Print the value of the one NAME alone");
    print->add_flag("--copies", copies,
                    "Show the format and its copies instead: valid or not, the flag, which one "
                    "is current (status 1 when none is valid)");
    print->add_flag("--force", show.force,
                    "Read a block that reads as the other format than the configured one");

    CLI::App *dump = app.add_subcommand("dump", "Write the variables as \"name value\" lines");
    dump->add_option("-i,--input", in, "Block to read (default: configured)");
    dump->add_option("-o,--output", out, "File to write (standard output when left out)");
    dump->add_flag("--force", show.force,
                   "Read a block that reads as the other format than the configured one");

    CLI::App *create = app.add_subcommand("create", "Make a fresh block holding the variables");
    create->add_option("-o,--output", out, "Where to write the block")->required();
    create
        ->add_option("--size", size,
                     "Block size in bytes (5 to 16777216), a copy's size with "
                     "--redundant")
        ->type_name("N")
        ->capture_default_str();
    create->add_flag("--redundant", redundant,
                     "Make a redundant environment: two copies of N bytes, copy 0 current");
    create->add_option("NAME=VALUE", vars, "Variables of the new block");

    if (int rc = check_options_before_command(app, argc, argv); rc != kExitOk) {
        return rc;
    }
    if (int rc = toolcli::parse(app, argc, argv); rc != toolcli::kGoOn) {
        return rc;
    }

    Found found;
    if (!create->parsed()) {
        if (int rc = find_config(config_path, found); rc != kExitOk) {
            return rc;
        }
    }
    const auto run_set = [&]() -> int {
        std::vector<Change> changes;
        if (!script.empty()) {
            if (int rc = read_script(script, changes); rc != kExitOk) {
                return rc;
            }
        } else if (name.empty()) {
            return fail(kExitUsage, "set: give NAME [VALUE], or -s FILE (see --help)");
        } else if (value.empty()) {
            changes.emplace_back(name, std::nullopt);
        } else {
            std::string joined = value.front();
            for (std::size_t i = 1; i < value.size(); ++i) {
                joined += ' ' + value[i];
            }
            changes.emplace_back(name, std::move(joined));
        }
        return cmd_set(found, in, out, changes, force);
    };
    return toolcli::dispatch(app,
                             {{set, run_set},
                              {print,
                               [&] {
                                   return copies ? cmd_copies(found, in, show.force)
                                                 : cmd_show(found, in, "", show);
                               }},
                              {dump,
                               [&] {
                                   show.dump = true;
                                   return cmd_show(found, in, out, show);
                               }},
                              {create, [&] { return cmd_create(out, size, redundant, vars); }}});
}
