// envtool: reads and edits the phone's boot environment block.
//
//   envtool set NAME [VALUE] -i IN -o OUT   set NAME (delete it without VALUE)
//   envtool print -i IN                     list "name=value" lines
//   envtool dump -i IN [-o OUT]             "name value" lines (the /tmp/env.conf dump)
//   envtool create -o OUT [--size N] NAME=VALUE ...
//
// Exit status: 0 success; 1 the block is not valid (bad CRC, malformed), the
// variables do not fit, or the output could not be written; 2 usage or input
// error (bad arguments, unreadable input).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blockio.h"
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

// Reads and checks the input block; on failure returns the exit status. The
// block is the whole input; an input larger than the boot loader's environment
// whose whole CRC does not match is read as the environment at its start, and
// raw is cut to that size, so that the block written back has it too.
int load(const std::string &path, std::vector<std::uint8_t> &raw, envtool::ParseResult &parsed) {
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
    if (int rc = load(in, raw, parsed); rc != kExitOk) {
        return rc;
    }
    if (v == nullptr) {
        parsed.env.erase(name);
    } else {
        parsed.env.set(name, *v);
    }
    return store(parsed.env, raw.size(), out);
}

int cmd_show(const std::string &in, const std::string &out, bool dump) {
    std::vector<std::uint8_t> raw;
    envtool::ParseResult parsed;
    if (int rc = load(in, raw, parsed); rc != kExitOk) {
        return rc;
    }
    const std::string text =
        dump ? envtool::dump_text(parsed.env) : envtool::print_text(parsed.env);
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

int cmd_create(const std::string &out, std::size_t size, const std::vector<std::string> &vars) {
    if (size < envtool::kCrcSize + 1) {
        return fail(kExitUsage, "--size must be at least 5 bytes");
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
        "Exit status: 0 success; 1 invalid block (bad CRC, malformed), variables that do not "
        "fit, or output not written; 2 usage or input error.");
    app.require_subcommand(1);

    std::string in;
    std::string out;
    std::string name;
    std::vector<std::string> value;
    std::vector<std::string> vars;
    std::size_t size = 4096;

    CLI::App *set = app.add_subcommand("set",
                                       "Set NAME to VALUE, or delete NAME without a VALUE; "
                                       "the whole block is written to OUT");
    set->add_option("NAME", name, "Variable name")->required();
    set->add_option("VALUE", value, "New value (leave out to delete the variable)")->expected(0, 1);
    set->add_option("-i,--input", in, "Block to read (file or MTD device)")->required();
    set->add_option("-o,--output", out, "Where to write the block (file or MTD device)")
        ->required();

    CLI::App *print = app.add_subcommand("print", "List the variables as name=value lines");
    print->add_option("-i,--input", in, "Block to read")->required();

    CLI::App *dump = app.add_subcommand("dump", "Write the variables as \"name value\" lines");
    dump->add_option("-i,--input", in, "Block to read")->required();
    dump->add_option("-o,--output", out, "File to write (standard output when left out)");

    CLI::App *create = app.add_subcommand("create", "Make a fresh block holding the variables");
    create->add_option("-o,--output", out, "Where to write the block")->required();
    create->add_option("--size", size, "Block size in bytes")->capture_default_str();
    create->add_option("NAME=VALUE", vars, "Variables of the new block");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        (void)app.exit(e);
        return kExitUsage;
    }

    if (*set) {
        return cmd_set(in, out, name, value);
    }
    if (*print) {
        return cmd_show(in, "", false);
    }
    if (*dump) {
        return cmd_show(in, out, true);
    }
    return cmd_create(out, size, vars);
}
