// SPDX-License-Identifier: MIT
/*
 * demo_steps — the demonstration sequence of Sources/demo_sequence.h as C++
 * rows for host programs, and a runner that makes each call through the
 * store a program is linked with.
 *
 * Contract: kSteps has one row per call main makes, in order. RunStep makes
 * the call of a row over the store of the profile being built (PLATFORM) and
 * returns what the table's result column gives: the status, or the value
 * read. Only programs linked with a store may call RunStep.
 */
#ifndef NVVARS_HOST_DEMO_STEPS_H
#define NVVARS_HOST_DEMO_STEPS_H

#include "demo_sequence.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nvvars::host::demo {

enum class Kind { MOUNT, WRITE, WRITE_STRING, READ, READ_STRING, DEFRAGMENT };

/* Column index of a profile. */
enum Profile { kOnChip = 0, kRamBacked = 1 };

inline constexpr uint32_t kNone = NVVARS_DEMO_NONE;

struct Step {
    Kind kind;
    const char *call;
    uint16_t id;
    uint64_t arg;
    uint64_t result[2]; /* by Profile */
    uint32_t at[2];     /* by Profile: region offset, or kNone */
};

#define NVVARS_DEMO_ROW(kind, call, id, arg, r0, a0, r1, a1) Step{Kind::kind, #call, id, arg, {r0, r1}, {a0, a1}},
inline constexpr Step kSteps[] = {NVVARS_DEMO_SEQUENCE(NVVARS_DEMO_ROW)};
#undef NVVARS_DEMO_ROW
inline constexpr size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

/* The strings WRITE_STRING rows name, terminator included. */
inline constexpr const char kString1[] = NVVARS_DEMO_STRING_1;
inline constexpr const char kString2[] = NVVARS_DEMO_STRING_2;
inline const char *StringText(uint64_t n) { return n == 1 ? kString1 : kString2; }
inline size_t StringLength(uint64_t n) { return n == 1 ? sizeof kString1 : sizeof kString2; }

/* The value bytes a write row stores: the number little-endian in its
 * type's width, or the string with its terminator. */
inline std::vector<uint8_t> ValueOf(const Step &s)
{
    if (s.kind == Kind::WRITE_STRING) {
        const char *text = StringText(s.arg);
        return std::vector<uint8_t>(text, text + StringLength(s.arg));
    }
    const std::string call = s.call;
    const size_t n = call == "WriteByte" ? 1 : call == "WriteWord" ? 2 : call == "WriteDoubleWord" ? 4 : 8;
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(s.arg >> (8 * i));
    }
    return bytes;
}

inline bool IsWrite(const Step &s) { return s.kind == Kind::WRITE || s.kind == Kind::WRITE_STRING; }

/* The newest value of each id whose write succeeds in a profile. */
inline std::map<uint16_t, std::vector<uint8_t>> NewestValues(Profile p)
{
    std::map<uint16_t, std::vector<uint8_t>> newest;
    for (const Step &s : kSteps) {
        if (IsWrite(s) && s.result[p] == LIBRARY_OK) {
            newest[s.id] = ValueOf(s);
        }
    }
    return newest;
}

/* What a run needs besides the store: the array a RAM-backed Mount lends,
 * and the buffer the READ_STRING row reads into. */
struct RunContext {
    uint32_t *ramArray = nullptr;
    uint8_t *readBuffer = nullptr;
};

#if PLATFORM == KL25
#define NVVARS_DEMO_RUN_MOUNT(call, id, arg) call()
#else
#define NVVARS_DEMO_RUN_MOUNT(call, id, arg) call(ctx.ramArray)
#endif
#define NVVARS_DEMO_RUN_WRITE(call, id, arg) call(id, arg)
#define NVVARS_DEMO_RUN_WRITE_STRING(call, id, arg)                                                                    \
    [] {                                                                                                               \
        uint8_t text[] = NVVARS_DEMO_STRING_##arg;                                                                     \
        return call(id, text, sizeof text);                                                                            \
    }()
#define NVVARS_DEMO_RUN_READ(call, id, arg) call(id)
#define NVVARS_DEMO_RUN_READ_STRING(call, id, arg) call(id, ctx.readBuffer, arg)
#define NVVARS_DEMO_RUN_DEFRAGMENT(call, id, arg) call()
#define NVVARS_DEMO_RUN(kind, call, id, arg, r0, a0, r1, a1)                                                           \
    [](RunContext &ctx) -> uint64_t {                                                                                  \
        (void)ctx;                                                                                                     \
        return static_cast<uint64_t>(NVVARS_DEMO_RUN_##kind(call, id, arg));                                           \
    },

inline uint64_t RunStep(size_t k, RunContext &context)
{
    using Call = uint64_t (*)(RunContext &);
    static constexpr Call kCalls[] = {NVVARS_DEMO_SEQUENCE(NVVARS_DEMO_RUN)};
    static_assert(sizeof kCalls / sizeof kCalls[0] == kStepCount);
    return kCalls[k](context);
}

#undef NVVARS_DEMO_RUN
#undef NVVARS_DEMO_RUN_MOUNT
#undef NVVARS_DEMO_RUN_WRITE
#undef NVVARS_DEMO_RUN_WRITE_STRING
#undef NVVARS_DEMO_RUN_READ
#undef NVVARS_DEMO_RUN_READ_STRING
#undef NVVARS_DEMO_RUN_DEFRAGMENT

} // namespace nvvars::host::demo

#endif /* NVVARS_HOST_DEMO_STEPS_H */
