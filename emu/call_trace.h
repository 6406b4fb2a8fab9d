// SPDX-License-Identifier: MIT
/*
 * call_trace — what the runner records of the firmware: each flash command
 * as the controller saw it, and each call of a store entry point with its
 * arguments, result, data and effects; the names of the entry points and of
 * the status codes.
 */
#ifndef NVVARS_EMU_CALL_TRACE_H
#define NVVARS_EMU_CALL_TRACE_H

#include "ftfa_sim.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nvvars::emu {

/* FTFA command codes and FSTAT bits, as the controller model defines them. */
inline constexpr uint8_t kCmdProgramLongword = nvvars::sim::kProgramLongword;
inline constexpr uint8_t kCmdEraseSector = nvvars::sim::kEraseSector;
inline constexpr uint8_t kFstatCcif = nvvars::sim::kCCIF;
inline constexpr uint8_t kFstatRdcolerr = nvvars::sim::kRDCOLERR;
inline constexpr uint8_t kFstatAccerr = nvvars::sim::kACCERR;
inline constexpr uint8_t kFstatFpviol = nvvars::sim::kFPVIOL;
inline constexpr uint8_t kFstatMgstat0 = nvvars::sim::kMGSTAT0;

struct FlashCommand {
    uint8_t code = 0;
    uint32_t address = 0;
    uint32_t data = 0;            /* program longword: the word, flash byte k = byte k */
    uint8_t verdict = 0;          /* FSTAT at completion */
    bool programmedZeros = false; /* programmed a 1 over a bit already 0 */
    uint32_t launchPc = 0;
    bool happened = false; /* it changed flash as commanded */
    bool torn = false;     /* the torn command of a power cut */
    unsigned suspends = 0; /* an erase: times it was suspended */
    uint64_t launchCycle = 0;
    uint64_t endCycle = 0; /* core clocks at the launch and at the end */
};

/* Everything a call of one function did, from its entry to its return. */
struct CallEffects {
    uint64_t instructions = 0;
    uint64_t cycles = 0;      /* core clocks, sleep included */
    uint64_t flashCycles = 0; /* of them with a flash command in flight */
    /* The longest time, in core clocks, that an enabled exception stayed
     * pending inside the call, and which one ("" when none pended). */
    uint64_t longestWait = 0;
    std::string longestWaitException;
    uint64_t exceptionsTaken = 0;
    std::vector<FlashCommand> commands;
    unsigned cacheClears = 0;
    uint32_t lowestSp = 0;
    std::map<std::string, uint64_t, std::less<>> entries; /* calls of watched functions */
    /* Bytes the CPU loaded from the storage region (the flash region, or the
     * region inside the lent RAM array): the read traffic of the store even
     * where FlashRead is inlined. */
    uint64_t regionBytesRead = 0;
};

/* One call of a store entry point made by the firmware. */
struct StoreCall {
    std::string name;
    std::array<uint32_t, 4> args{}; /* r0 to r3 at entry */
    uint64_t result = 0;            /* r0, and r1 in bits 63..32 */
    /* WriteString: the bytes handed in; ReadString: the buffer after the
     * call; TryRead*: the value bytes written through the pointer. */
    std::vector<uint8_t> data;
    CallEffects effects;
    std::vector<uint32_t> indexAfter; /* variablesList after the call */
    uint32_t writeAddressAfter = 0xFFFFFFFFu;
    std::optional<uint32_t> recordAddress; /* a writer's record, when it wrote one */
    /* The handler the call was made from ("IRQ 22", "NMI"), "" for main. */
    std::string handler;
    /* Store calls made from handlers while this one ran, in the order they
     * returned; their effects hold the instructions and the flash commands
     * only. */
    std::vector<StoreCall> nested;
};

/* Names of store and flash status codes ("LIBRARY_OK", ...), or "". */
std::string_view StatusName(uint32_t status);

/* Every public entry point of the store, as the runner traces them. */
const std::vector<std::string> &StoreEntryPoints();

} // namespace nvvars::emu

#endif /* NVVARS_EMU_CALL_TRACE_H */
