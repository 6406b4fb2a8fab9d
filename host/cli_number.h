// SPDX-License-Identifier: MIT
/*
 * cli_number — a CLI11 option that takes a number as ParseNumber reads it,
 * for every host program's command line.
 *
 * Contract: AddNumberOption adds an option (or a positional) that stores a
 * number of T; a value that is not decimal or 0x hex digits, or does not fit
 * in T, is a CLI11 parse error that names the option and the value.
 */
#ifndef NVVARS_HOST_CLI_NUMBER_H
#define NVVARS_HOST_CLI_NUMBER_H

#include "numbers.h"

#include <CLI/CLI.hpp>

#include <limits>
#include <string>

namespace nvhost {

template <typename T>
CLI::Option *AddNumberOption(CLI::App &app, const std::string &name, T &target, const std::string &help)
{
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    CLI::Option *option = app.add_option_function<std::string>(
        name,
        [&target, name](const std::string &text) {
            bool tooLarge = false;
            const auto v = ParseNumber(text, std::numeric_limits<T>::max(), &tooLarge);
            if (!v) {
                throw CLI::ValidationError(
                    name, "'" + text + "' is " +
                              (tooLarge ? "too large (at most " + std::to_string(std::numeric_limits<T>::max()) + ")"
                                        : std::string("not a number (decimal or 0x hex)")));
            }
            target = static_cast<T>(*v);
        },
        help);
    return option->type_name("N");
}

} // namespace nvhost

#endif /* NVVARS_HOST_CLI_NUMBER_H */
