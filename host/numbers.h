// SPDX-License-Identifier: MIT
/*
 * numbers — the one reading of a number given on a command line or in a
 * setting, for every host program.
 *
 * Contract: ParseNumber takes decimal digits, or 0x (or 0X) and hex digits,
 * and nothing else: no sign, no space, not empty. It returns nullopt for
 * anything else and for a value past max; tooLarge, when given, tells the
 * second case from the first. Nothing here throws.
 */
#ifndef NVVARS_HOST_NUMBERS_H
#define NVVARS_HOST_NUMBERS_H

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace nvvars::host {

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max = std::numeric_limits<uint64_t>::max(),
                                    bool *tooLarge = nullptr);

} // namespace nvvars::host

#endif /* NVVARS_HOST_NUMBERS_H */
