// SPDX-License-Identifier: MIT
// An interrupt-driven application of the store, as many are written: main
// counts in id 2 (a word per write, Defragment when the half is nearly
// full), and the PIT handler (IRQ 22, raised by the runner) counts every
// tick and writes the count to id 5 every fourth tick, whether or not main
// is inside a store call; a write refused as busy is tried again at the
// next tick. It reads each acknowledged write back. What
// each side saw is kept in globals for the emulator's tests; at boot, main
// first notes what Mount found of ids 2 and 5.
//
// IRQ_WRITER_HANDLER_WRITES=0 leaves the handler counting only, so that
// the flash commands of a run depend on main alone; IRQ_WRITER_RAM_HANDLER=1
// puts that handler in RAM, for the image with the vector table in RAM. IRQ_WRITER_NMI=1 adds
// an NMI handler in RAM that spins for IRQ_WRITER_NMI_SPIN passes, for the
// image with the vector table in RAM.

#include "MKL25Z4.h"
#include "nvvars.h"

#include <stdint.h>

#ifndef IRQ_WRITER_HANDLER_WRITES
#define IRQ_WRITER_HANDLER_WRITES 1
#endif
#ifndef IRQ_WRITER_NMI
#define IRQ_WRITER_NMI 0
#endif
#ifndef IRQ_WRITER_RAM_HANDLER
#define IRQ_WRITER_RAM_HANDLER 0
#endif
#if IRQ_WRITER_RAM_HANDLER
#define IRQ_WRITER_HANDLER_PLACE __attribute__((section(".ramfunc"), noinline, used))
#else
#define IRQ_WRITER_HANDLER_PLACE
#endif
#ifndef IRQ_WRITER_NMI_SPIN
#define IRQ_WRITER_NMI_SPIN 40
#endif

namespace {
constexpr uint16_t kMainId = 2u;
constexpr uint16_t kHandlerId = 5u;
constexpr uint32_t kMainWrites = 300u;
constexpr uint32_t kPitIrq = 22u;
constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr uint32_t kRoomForHandler = 64u; /* eight of its records */
/* A write takes two longword programs, 130 us: one every fourth tick keeps
 * the handler's share of the core below half at a 100 us period. */
constexpr uint32_t kWriteEvery = 4u;
constexpr uint32_t kWorkPasses = 500u;
} // namespace

extern "C" {
volatile uint32_t gBootMain = kAbsent;    /* id 2 as Mount found it */
volatile uint32_t gBootHandler = kAbsent; /* id 5 as Mount found it */
volatile uint32_t gMainLast = kAbsent;    /* the last value of id 2 acknowledged */
volatile uint32_t gMainFailures;          /* main's writes refused for good */
volatile uint32_t gDefragments;
volatile uint32_t gTicks;                 /* PIT interrupts taken */
volatile uint32_t gHandlerOk;             /* handler writes acknowledged ... */
volatile uint32_t gHandlerUnread;         /* ... of which did not read back */
volatile uint32_t gHandlerBusy;           /* refused: main was inside a store call */
volatile uint32_t gHandlerFull;           /* refused: the half was full */
volatile uint32_t gHandlerOther;          /* any other result */
volatile uint32_t gHandlerLast = kAbsent; /* the last value of id 5 acknowledged */
volatile uint32_t gPendSv;                /* PendSV exceptions taken */
volatile uint32_t gNmi;                   /* NMIs taken */
volatile uint32_t gDone;
volatile uint32_t gWritePending; /* a tick count waits to be written */

IRQ_WRITER_HANDLER_PLACE void PIT_IRQHandler(void)
{
    const uint32_t tick = gTicks + 1u;
    gTicks = tick;
#if IRQ_WRITER_HANDLER_WRITES
    if (tick % kWriteEvery == 0u) {
        gWritePending = 1u;
    }
    if (gWritePending == 0u) {
        return;
    }
    const uint8_t status = WriteDoubleWord(kHandlerId, tick);
    if (status == LIBRARY_OK) {
        gWritePending = 0u;
        gHandlerOk = gHandlerOk + 1u;
        gHandlerLast = tick;
        uint32_t back = 0u;
        if (TryReadDoubleWord(kHandlerId, &back) != LIBRARY_OK || back != tick) {
            gHandlerUnread = gHandlerUnread + 1u;
        }
    } else if (status == LIBRARY_BUSY) {
        gHandlerBusy = gHandlerBusy + 1u;
    } else if (status == LIBRARY_FULL_MEMORY) {
        gHandlerFull = gHandlerFull + 1u;
    } else {
        gHandlerOther = gHandlerOther + 1u;
    }
#endif
}

void PendSV_Handler(void) { gPendSv = gPendSv + 1u; }

#if IRQ_WRITER_NMI
/* In RAM, so that it may run during a flash command; it spins to widen
 * whatever window of the driver it lands in. */
__attribute__((section(".ramfunc"), noinline, used)) void NMI_Handler(void)
{
    for (uint32_t k = 0u; k < IRQ_WRITER_NMI_SPIN; ++k) {
        __asm__ volatile("" ::: "memory");
    }
    gNmi = gNmi + 1u;
}
#endif
}

/* The application's other work between two writes, about 100 us: where the
 * handler's writes find the store free. A function of its own, so that the
 * runner does not take its loop for main's idle loop. */
__attribute__((noipa)) static void OtherWork(void)
{
    for (uint32_t k = 0u; k < kWorkPasses; ++k) {
        __asm__ volatile("" ::: "memory");
    }
}

__attribute__((noipa)) int main(void)
{
    (void)Mount();
    uint16_t word = 0u;
    if (TryReadWord(kMainId, &word) == LIBRARY_OK) {
        gBootMain = word;
    }
    uint32_t dword = 0u;
    if (TryReadDoubleWord(kHandlerId, &dword) == LIBRARY_OK) {
        gBootHandler = dword;
    }
    NVIC_ISER = 1u << kPitIrq;
    for (uint32_t i = 0u; i < kMainWrites; ++i) {
        const auto value = static_cast<uint16_t>(i);
        /* Compacts before the half is full, so that the handler's writes
         * between main's calls always find room. */
        if (GetFreeSpace() < kRoomForHandler) {
            (void)Defragment();
            gDefragments = gDefragments + 1u;
        }
        uint8_t status = WriteWord(kMainId, value);
        if (status == LIBRARY_FULL_MEMORY) {
            (void)Defragment();
            gDefragments = gDefragments + 1u;
            status = WriteWord(kMainId, value);
        }
        if (status == LIBRARY_OK) {
            gMainLast = value;
        } else {
            gMainFailures = gMainFailures + 1u;
        }
        OtherWork();
    }
    NVIC_ICER = 1u << kPitIrq;
    gDone = 1u;
    for (;;) {
    }
}
