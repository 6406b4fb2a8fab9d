// SPDX-License-Identifier: MIT
/*
 * cli_args — the argument helpers of every host program's command line
 * (CLI11).
 *
 * Contract: AddNumberOption adds an option (or a positional) that stores a
 * number of T from least to most (all of T by default); a value that is not
 * decimal or 0x hex digits, or lies outside that range, is a CLI11 parse
 * error that names the option and the value.
 * ParseArguments parses argv into app: nullopt when the program goes on;
 * else the exit status, 0 after --help, 2 after an error, which it prints
 * as "PROGRAM: error" on stderr.
 */
#ifndef NVVARS_HOST_CLI_ARGS_H
#define NVVARS_HOST_CLI_ARGS_H

#include "numbers.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>
#include <optional>
#include <string>

namespace nvvars::host {

template <typename T>
CLI::Option *AddNumberOption(CLI::App &app, const std::string &name, T &target, const std::string &help, T least = 0,
                             T most = std::numeric_limits<T>::max())
{
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    CLI::Option *option = app.add_option_function<std::string>(
        name,
        [&target, name, least, most](const std::string &text) {
            bool tooLarge = false;
            const auto v = ParseNumber(text, most, &tooLarge);
            if (!v) {
                throw CLI::ValidationError(name, "'" + text + "' is " +
                                                     (tooLarge ? "too large (at most " + std::to_string(most) + ")"
                                                               : std::string("not a number (decimal or 0x hex)")));
            }
            if (*v < least) {
                throw CLI::ValidationError(name,
                                           "'" + text + "' is too small (at least " + std::to_string(least) + ")");
            }
            target = static_cast<T>(*v);
        },
        help);
    return option->type_name("N");
}

inline std::optional<int> ParseArguments(CLI::App &app, int argc, char **argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e);
        }
        std::fprintf(stderr, "%s: %s\n", app.get_name().c_str(), e.what());
        return 2;
    }
    return std::nullopt;
}

} // namespace nvvars::host

#endif /* NVVARS_HOST_CLI_ARGS_H */
