// SPDX-License-Identifier: MIT
/*
 * text — printf-style formatting into a std::string, for the labels and the
 * lines of nvvars-bench.
 */
#ifndef NVVARS_BENCH_TEXT_H
#define NVVARS_BENCH_TEXT_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace nvvars::bench {

inline std::string Formatted(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Formatted(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0u, '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

} // namespace nvvars::bench

#endif /* NVVARS_BENCH_TEXT_H */
