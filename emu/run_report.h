// SPDX-License-Identifier: MIT
/*
 * run_report — what nvvars-run prints of a run: each store call with its
 * arguments, result, commands and cost, the storage region decoded as
 * records, the interrupt waits by call and the interrupts taken.
 *
 * Contract: Printer formats against one Machine (its clock gives the µs,
 * its profile the address form) at a verbosity (0 quiet, 1 normal, 2
 * verbose); region() prints to stdout, the rest return text. Nothing here
 * changes the machine.
 */
#ifndef NVVARS_EMU_RUN_REPORT_H
#define NVVARS_EMU_RUN_REPORT_H

#include "emulator.h"
#include "layout.h"

#include <cstdio>
#include <string>
#include <vector>

namespace nvvars::emu {

inline std::string Formatted(const char *fmt, auto... args)
{
    const int n = std::snprintf(nullptr, 0, fmt, args...);
    std::string s(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(s.data(), s.size() + 1, fmt, args...);
    return s;
}

/* bytes as a C string literal: printable ASCII as is, \0, \" and \\
 * escaped, any other byte as \xNN. */
std::string Literal(const std::vector<uint8_t> &bytes);

class Printer {
  public:
    Printer(const Machine &machine, int verbosity) : m_(machine), verbosity_(verbosity) {}

    /* Core clocks as µs at the machine's clock. */
    std::string micros(uint64_t clocks) const;

    /* A flash address as 0x%05X; on the RAM-backed profile the byte
     * offset into the lent array, in decimal. */
    std::string address(uint32_t a) const;

    /* A status by its name (LIBRARY_OK, ...), or the number if it has none. */
    std::string status(uint64_t v) const;

    /* The call as its source would read: "WriteWord(7, 0x1122)". */
    std::string call(const StoreCall &c) const;

    /* The call, and the handler it was made from. */
    std::string label(const StoreCall &c) const;

    /* What the call returned: the value read in hex, the bytes of a space
     * figure, else the status (with the value of a TryRead that found it). */
    std::string result(const StoreCall &c) const;

    /* "@ADDRESS" of the record written or read, "next ADDRESS" after a
     * Defragment, else "". */
    std::string where(const StoreCall &c) const;

    /* "prog 2 lw @0x19004, erase 0x19000,0x19400, 2 cache clears": the
     * longwords programmed, merged into runs of consecutive addresses
     * whatever their order (--verbose lists every command), then the
     * erased sectors and anything unusual. */
    std::string flash(const CallEffects &e) const;

    /* The call table of one run, one string per line. */
    std::vector<std::string> calls(const std::vector<StoreCall> &list, const std::optional<StoreCall> &unfinished,
                                   bool powerCut) const;

    /* The value bytes of a record of the region. */
    std::string value(const Region &reg, const nvvars::host::Record &r) const;

    /* Prints the region to stdout: each half's records with their values
     * (those the index does not point at marked superseded), where a
     * damaged log stops, the index and the cached write address. */
    void region(const std::vector<uint32_t> &index) const;

  private:
    const Machine &m_;
    int verbosity_;
};

/* " Mount 0.1 µs, WriteDoubleWord 60.2 µs, ...": the longest wait in the
 * calls of each entry point, in the order of their first call. */
std::string WaitsByCall(const Printer &print, const RunResult &result);

/* ", 175 SysTick interrupts, 30 IRQ 22 interrupts", or "". */
std::string InterruptsTaken(const RunResult &result);

/* "12 store calls made inside another (12 LIBRARY_BUSY), from IRQ 22", or
 * "" when there were none. */
std::string NestedCalls(const RunResult &result);

/* The runner models no peripheral but the flash controller, so an IRQ that
 * the image enables comes only from --irq: a warning on stderr for each
 * enabled one that none raises (the image may wait for it, or its handler
 * never run). Returns the IRQs warned of. */
uint32_t WarnUnraised(uint32_t enabled, const std::vector<Options::Interrupt> &raised);

} // namespace nvvars::emu

#endif /* NVVARS_EMU_RUN_REPORT_H */
