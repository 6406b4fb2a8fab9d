// SPDX-License-Identifier: MIT
// The power-cut workload: a seeded sequence of writes over many ids and every
// writer, with overwrites, and Defragment whenever a write finds the store
// full; long enough to compact several times. Built like the demonstration
// images (same start-up code, same store library), for the firmware sweep of
// the emulator runner.
//
// Step s writes the value of step s (a pure function of the seed and s) to
// its id, then records s + 1 as the progress. A run mounts, resumes at the
// committed progress and runs to the last step, then idles; so runs chain
// across resets, and a step redone after a cut writes the same value again.
// The runner reads the results by symbol.
//
// Patched to a few ids and steps with gWorkloadCompact set, it is a small
// store: its writes and then one Defragment, recorded as one step more.
//
// Built with WORKLOAD_INTERRUPT=N (the image over the store built with erase
// suspend) it also serves IRQ N, which the sweep raises every few
// microseconds: enabled in the NVIC before main at every boot, its handler
// in flash, so that erases meet it pending and suspend for it.

#include "mix.h"
#include "nvvars.h"

#include <stdint.h>

extern "C" {
/* Set by the runner in the image's flash, like a programmer would, before
 * the image runs: the workload's seed, its number of steps, the number of
 * data ids (1..gWorkloadIds) and whether a Defragment follows the last
 * step (as one step more, when not 0). One section
 * for every such value, so that the link keeps them together; plain const
 * (a const volatile object would make the section writable), read through
 * ReadPatched so that the compiler does not fold them. */
__attribute__((used, section(".rodata.workload"))) extern const uint32_t gWorkloadSeed = 1u;
__attribute__((used, section(".rodata.workload"))) extern const uint32_t gWorkloadSteps = 500u;
__attribute__((used, section(".rodata.workload"))) extern const uint32_t gWorkloadIds = 40u;
__attribute__((used, section(".rodata.workload"))) extern const uint32_t gWorkloadCompact = 0u;

/* The writes of this run that returned LIBRARY_OK, the step it resumed at,
 * and the first status that was neither LIBRARY_OK nor LIBRARY_FULL_MEMORY
 * (0 while there is none). */
volatile uint32_t gWorkloadOkWrites;
volatile uint32_t gWorkloadFirstStep;
volatile uint32_t gWorkloadStatus;

/* The runner's checking pass calls these by symbol after a reset (Mount,
 * read every id, write a probe): kept in the image although main does not
 * call them all (main reads the table, so the link keeps it). */
void (*const volatile gWorkloadCheckCalls[])(void) = {
    reinterpret_cast<void (*)(void)>(ReadString),
    reinterpret_cast<void (*)(void)>(ReadDoubleWord),
};
}

#if defined(WORKLOAD_INTERRUPT)
extern "C" {
/* The interrupt the sweep must raise, read by symbol, and the times it
 * was taken. */
__attribute__((used, section(".rodata.workload"))) extern const uint32_t gWorkloadInterrupt = WORKLOAD_INTERRUPT;
volatile uint32_t gWorkloadInterruptsTaken;

/* The vector table's entry for IRQ 22; only that one is served. */
void PIT_IRQHandler(void) { gWorkloadInterruptsTaken = gWorkloadInterruptsTaken + 1u; }
}
static_assert(WORKLOAD_INTERRUPT == 22, "the handler is the PIT's, IRQ 22");

namespace {
/* Run by the start-up before main, so that a Mount called right after the
 * start-up (the sweep's checking boots) has the interrupt enabled too. */
__attribute__((constructor)) void EnableInterrupt()
{
    volatile uint32_t *const nvicIser = reinterpret_cast<volatile uint32_t *>(0xE000E100u);
    *nvicIser = 1u << WORKLOAD_INTERRUPT;
}
} // namespace
#endif

namespace {

/* A value the runner writes into the image: read from flash every time. */
uint32_t ReadPatched(const uint32_t &value) { return *static_cast<const volatile uint32_t *>(&value); }

constexpr uint16_t kProgressId = 97u; /* a double word */
/* Writers, chosen by id % kWriters; with fewer ids than writers the choice
 * also turns with the step, so that a small store meets every writer. */
constexpr uint32_t kWriters = 5u;

volatile int idle;

using nvvars::Mix;

void Note(uint32_t status)
{
    if (status != LIBRARY_OK && gWorkloadStatus == 0u) {
        gWorkloadStatus = status;
    }
}

/* One write of the value of step s; on LIBRARY_FULL_MEMORY, Defragment and
 * the write once more. */
template <typename Write> void Commit(Write write)
{
    uint8_t status = write();
    if (status == LIBRARY_FULL_MEMORY) {
        Note(Defragment());
        status = write();
    }
    if (status == LIBRARY_OK) {
        gWorkloadOkWrites = gWorkloadOkWrites + 1u;
    } else {
        Note(status);
    }
}

void Step(uint32_t seed, uint32_t s, uint32_t ids)
{
    const uint32_t h = Mix(seed * 0x9E3779B9u + s);
    const uint32_t g = Mix(h);
    const auto id = static_cast<uint16_t>(1u + h % ids);
    switch ((id + (ids < kWriters ? s : 0u)) % kWriters) {
    case 0:
        Commit([&] { return WriteByte(id, static_cast<uint8_t>(g)); });
        break;
    case 1:
        Commit([&] { return WriteWord(id, static_cast<uint16_t>(g)); });
        break;
    case 2:
        Commit([&] { return WriteDoubleWord(id, g); });
        break;
    case 3:
        Commit([&] { return WriteDoubleLong(id, static_cast<uint64_t>(Mix(g)) << 32 | g); });
        break;
    default: {
        uint8_t text[17];
        const auto length = static_cast<uint8_t>(1u + (g >> 8) % 17u);
        uint32_t r = g;
        for (uint8_t k = 0; k < length; ++k) {
            r = Mix(r + k);
            text[k] = static_cast<uint8_t>('a' + r % 26u);
        }
        Commit([&] { return WriteString(id, text, length); });
        break;
    }
    }
    Commit([&] { return WriteDoubleWord(kProgressId, s + 1u); });
}

} // namespace

/* A real function even under link-time optimisation, so the emulator finds
 * it and sees each store call it makes. */
__attribute__((noipa)) int main(void)
{
    (void)gWorkloadCheckCalls[0];
    Note(Mount());
    uint32_t next = 0u;
    if (TryReadDoubleWord(kProgressId, &next) != LIBRARY_OK) {
        next = 0u;
    }
    gWorkloadFirstStep = next;
    const uint32_t seed = ReadPatched(gWorkloadSeed);
    const uint32_t steps = ReadPatched(gWorkloadSteps);
    const uint32_t ids = ReadPatched(gWorkloadIds);
    for (uint32_t s = next; s < steps; ++s) {
        Step(seed, s, ids == 0u ? 1u : ids);
    }
    if (ReadPatched(gWorkloadCompact) != 0u && next <= steps) {
        Note(Defragment());
        Commit([&] { return WriteDoubleWord(kProgressId, steps + 1u); });
    }
    for (;;) {
        idle = static_cast<int>(static_cast<unsigned>(idle) + 1u);
    }
}
