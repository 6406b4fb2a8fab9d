// SPDX-License-Identifier: MIT
#include "numbers.h"

#include <charconv>

namespace nvvars::host {

// Strips a hex prefix to choose the base, lets from_chars convert the rest, then checks the syntax
// before the range.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max, bool *tooLarge)
{
    if (tooLarge != nullptr) {
        *tooLarge = false;
    }
    std::string_view s = text;
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    /* from_chars takes no space or prefix of its own, but would take a sign. */
    if (s.empty() || s[0] == '+' || s[0] == '-') {
        return std::nullopt;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // On overflow from_chars still moves end past every matching digit, so an overlong number with
    // trailing junk counts as malformed, not as too large.
    if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return std::nullopt;
    }
    // v stays 0 on overflow, so comparing it with max alone would miss that case.
    if (ec == std::errc::result_out_of_range || v > max) {
        if (tooLarge != nullptr) {
            *tooLarge = true;
        }
        return std::nullopt;
    }
    return v;
}

} // namespace nvvars::host
