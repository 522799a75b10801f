// Host tools: the command-line habits every tool shares. Each tool's main
// calls toolcli::setup once and toolcli::parse instead of CLI11's own macro:
//   - "--version" prints "TOOL VERSION", the project's version;
//   - "-q" is the tool's quiet switch (progress and notes left out);
//   - a usage error prints one line on standard error and exits with 2; an
//     unknown subcommand is named as such;
//   - exit statuses 0 success, 1 the thing checked failed, 2 usage or input.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <limits>
#include <optional>
#include <string>

namespace toolcli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// parse: the command line was read and the tool goes on.
inline constexpr int kGoOn = -1;

// The project's version (CMake's project()).
inline constexpr const char *kVersion = UPG_PROJECT_VERSION;

// The name every message of the tool starts with ("rompack").
inline std::string &tool_name() {
    static std::string name = "tool";
    return name;
}

// "TOOL: message" on standard error; returns code.
inline int fail(int code, const std::string &message) {
    std::cerr << tool_name() << ": " << message << '\n';
    return code;
}

// "PATH: cannot ACTION: the system's text for err" (err is errno saved at the
// failing call).
inline std::string errno_message(const std::string &path, const std::string &action, int err) {
    return path + ": cannot " + action + ": " + std::strerror(err);
}

// Gives app the shared options: --version and, when quiet is given, -q. The
// subcommands see them too (options of the tool may stand after the command).
inline void setup(CLI::App &app, const std::string &tool, bool *quiet = nullptr) {
    tool_name() = tool;
    app.name(tool);
    app.set_version_flag("--version", tool + " " + kVersion, "Print the version and exit");
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    if (quiet != nullptr) {
        app.add_flag("-q,--quiet", *quiet, "Leave out progress and notes; errors still show");
    }
    app.fallthrough();
}

// Reads the command line. Returns kGoOn when the tool is to go on, or the exit
// status: 0 after --help or --version, 2 after a usage error (one line on
// standard error).
inline int parse(CLI::App &app, int argc, char **argv) {
    const auto subs = app.get_subcommands([](const CLI::App *) { return true; });
    if (argc > 1 && !subs.empty() && argv[1][0] != '-') {
        bool known = false;
        std::string names;
        for (const CLI::App *s : subs) {
            known = known || s->check_name(argv[1]);
            names += (names.empty() ? "" : ", ") + s->get_name();
        }
        if (!known) {
            return fail(kExitUsage, std::string("unknown command '") + argv[1] +
                                        "' (commands: " + names + "; see --help)");
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        // Some of CLI11's texts start with the tool's name already.
        if (what.rfind(tool_name() + ": ", 0) == 0) {
            what.erase(0, tool_name().size() + 2);
        }
        return fail(kExitUsage, what + " (see --help)");
    }
    return kGoOn;
}

// An option that takes a whole number of type T from lo to hi into value (a
// T or a std::optional<T>): a value that is not one, or lies outside the
// range, is a usage error that names the option and the range ("--state
// 99999999999: give a whole number from -2147483648 to 2147483647"), where
// CLI11 would only say that it could not convert it.
template <typename T, typename V>
CLI::Option *add_whole_number(CLI::App *app, const std::string &name, V &value,
                              const std::string &description, T lo = std::numeric_limits<T>::min(),
                              T hi = std::numeric_limits<T>::max()) {
    const std::size_t comma = name.rfind(',');
    const std::string flag = comma == std::string::npos ? name : name.substr(comma + 1);
    return app
        ->add_option_function<std::string>(
            name,
            [&value, flag, lo, hi](const std::string &text) {
                T n{};
                const char *end = text.data() + text.size();
                const auto [ptr, ec] = std::from_chars(text.data(), end, n);
                if (text.empty() || ec != std::errc() || ptr != end || n < lo || n > hi) {
                    throw CLI::ValidationError(flag + " " + text + ": give a whole number from " +
                                               std::to_string(lo) + " to " + std::to_string(hi));
                }
                value = n;
            },
            description)
        ->type_name("N");
}

// A command of a tool and what runs it.
struct Command {
    const CLI::App *app;
    std::function<int()> run;
};

// Runs what the command given on the command line runs. Every command of app
// must have its line in commands: one left out is named on standard error,
// with status 2, whichever command was given (it once fell through to the
// last command's handler, which then ran with the arguments of another).
inline int dispatch(const CLI::App &app, std::initializer_list<Command> commands) {
    const auto subs = app.get_subcommands([](const CLI::App *) { return true; });
    for (const CLI::App *sub : subs) {
        if (std::none_of(commands.begin(), commands.end(),
                         [sub](const Command &c) { return c.app == sub; })) {
            return fail(kExitUsage, "command '" + sub->get_name() +
                                        "' has nothing to run it (a fault of this build)");
        }
    }
    for (const Command &c : commands) {
        if (c.app->parsed()) {
            return c.run();
        }
    }
    return fail(kExitUsage, "no command given (see --help)");
}

}  // namespace toolcli
