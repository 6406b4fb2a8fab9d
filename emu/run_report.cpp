// SPDX-License-Identifier: MIT
#include "run_report.h"

namespace nvvars_emu {

std::string waitsByCall(const Printer &print, const RunResult &result)
{
    std::vector<std::pair<std::string, uint64_t>> longest;
    for (const StoreCall &c : result.calls) {
        if (c.effects.longestWaitException.empty()) {
            continue;
        }
        auto it = std::find_if(longest.begin(), longest.end(), [&](const auto &e) { return e.first == c.name; });
        if (it == longest.end()) {
            longest.emplace_back(c.name, c.effects.longestWait);
        } else {
            it->second = std::max(it->second, c.effects.longestWait);
        }
    }
    std::string s;
    for (const auto &[name, wait] : longest) {
        s += (s.empty() ? " " : ", ") + name + " " + print.micros(wait) + " µs";
    }
    return s;
}

std::string interruptsTaken(const RunResult &result)
{
    std::string s;
    for (const auto &[name, n] : result.exceptions) {
        s += format(", %llu %s interrupts", static_cast<unsigned long long>(n), name.c_str());
    }
    return s;
}

} // namespace nvvars_emu
