// SPDX-License-Identifier: MIT
#include "main.h"

#include "demo_sequence.h"
#include "nvvars.h"

#if PLATFORM == FIR
static_assert(MAIN_FLASH_IN_RAM_WORDS * 4u > FLASH_END_ADDRESS, "the lent array must span the whole storage region");

extern "C" {
uint32_t arrayFlashInRam[MAIN_FLASH_IN_RAM_WORDS];
}
#define MAIN_MOUNT(call, id, arg) status = static_cast<uint8_t>(call(arrayFlashInRam));
#else
#define MAIN_MOUNT(call, id, arg) status = static_cast<uint8_t>(call());
#endif

/* One statement per call of the demonstration sequence. */
#define MAIN_WRITE(call, id, arg) status = call(id, arg);
#define MAIN_WRITE_STRING(call, id, arg) status = call(id, string##arg, sizeof string##arg);
#define MAIN_READ(call, id, arg) value##call = call(id);
#define MAIN_READ_STRING(call, id, arg)                                                                                \
    static_assert(sizeof string3 >= (arg), "the read buffer holds what is asked for");                                 \
    status = call(id, string3, arg);
#define MAIN_DEFRAGMENT(call, id, arg) status = static_cast<uint8_t>(call());
#define MAIN_STEP(kind, call, id, arg, onchipResult, onchipAt, ramResult, ramAt) MAIN_##kind(call, id, arg)

namespace {

/* Counter of the idle loop. Volatile so that the loop really counts. */
volatile int i;

} // namespace

/* A real function even under link-time optimisation (not inlined into the
 * reset handler, not cloned), so that a debugger or the emulator finds it by
 * its symbol. */
__attribute__((noipa)) int main(void)
{
    /* Every result lands in a volatile local, so each call's result is
     * really taken and nothing of the sequence can be folded away. */
    volatile uint8_t status;
    volatile uint8_t valueReadByte;
    volatile uint16_t valueReadWord;
    volatile uint32_t valueReadDoubleWord;
    volatile uint64_t valueReadDoubleLong;
    uint8_t string1[] = NVVARS_DEMO_STRING_1;
    uint8_t string2[] = NVVARS_DEMO_STRING_2;
    uint8_t string3[17];

    NVVARS_DEMO_SEQUENCE(MAIN_STEP)

    (void)status;
    (void)valueReadByte;
    (void)valueReadWord;
    (void)valueReadDoubleWord;
    (void)valueReadDoubleLong;

    for (;;) {
        /* Wraps at the end of the 32-bit range instead of overflowing. */
        i = static_cast<int>(static_cast<unsigned>(i) + 1u);
    }
}
