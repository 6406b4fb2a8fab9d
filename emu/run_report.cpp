// SPDX-License-Identifier: MIT
#include "run_report.h"

#include <map>

namespace nvvars::emu {

std::string WaitsByCall(const Printer &print, const RunResult &result)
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

std::string NestedCalls(const RunResult &result)
{
    uint64_t n = 0;
    std::map<std::string, uint64_t> byResult;
    std::vector<std::string> handlers;
    for (const StoreCall &c : result.calls) {
        for (const StoreCall &inner : c.nested) {
            ++n;
            const auto name = StatusName(static_cast<uint32_t>(inner.result));
            const bool status = !inner.name.starts_with("Read") && !inner.name.starts_with("Get");
            ++byResult[status && !name.empty() ? std::string(name) : "value " + std::to_string(inner.result)];
            if (std::find(handlers.begin(), handlers.end(), inner.handler) == handlers.end()) {
                handlers.push_back(inner.handler);
            }
        }
    }
    if (n == 0) {
        return "";
    }
    std::string s = Formatted("%llu store calls made inside another (", static_cast<unsigned long long>(n));
    bool first = true;
    for (const auto &[what, k] : byResult) {
        s += Formatted("%s%llu ", first ? "" : ", ", static_cast<unsigned long long>(k)) + what;
        first = false;
    }
    s += "), from ";
    for (size_t k = 0; k < handlers.size(); ++k) {
        s += (k == 0 ? "" : ", ") + handlers[k];
    }
    return s;
}

std::string InterruptsTaken(const RunResult &result)
{
    std::string s;
    for (const auto &[name, n] : result.exceptions) {
        s += Formatted(", %llu %s interrupts", static_cast<unsigned long long>(n), name.c_str());
    }
    return s;
}

uint32_t WarnUnraised(uint32_t enabled, const std::vector<Options::Interrupt> &raised)
{
    uint32_t warned = 0;
    for (uint32_t n = 0; n < 32; ++n) {
        const bool byIrq = std::any_of(raised.begin(), raised.end(),
                                       [&](const Options::Interrupt &irq) { return irq.exception == 16u + n; });
        if ((enabled >> n & 1u) == 0 || byIrq) {
            continue;
        }
        std::fflush(stdout);
        std::fprintf(stderr,
                     "nvvars-run: warning: IRQ %u is enabled in the NVIC, but no --irq raises it: the runner models "
                     "no peripheral, so it never pends here (--irq %u@START,PERIOD raises it as the peripheral "
                     "would)\n",
                     n, n);
        warned |= 1u << n;
    }
    return warned;
}

} // namespace nvvars::emu
