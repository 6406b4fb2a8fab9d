#include "main.h"

#include "nvvars.h"

#if PLATFORM == FIR
static_assert(MAIN_FLASH_IN_RAM_WORDS * 4u > FLASH_END_ADDRESS, "the lent array must span the whole storage region");

extern "C" {
uint32_t arrayFlashInRam[MAIN_FLASH_IN_RAM_WORDS];
}
#endif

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
    volatile uint8_t var1;
    volatile uint16_t var2;
    volatile uint32_t var3;
    volatile uint64_t var4;
    uint8_t string1[12] = "Hello world";
    uint8_t string2[17] = "Hello world 2015";
    uint8_t string3[17];

#if PLATFORM == FIR
    status = static_cast<uint8_t>(Mount(arrayFlashInRam));
#else
    status = static_cast<uint8_t>(Mount());
#endif

    status = WriteByte(2, 0x55);
    status = WriteWord(7, 0x1122);
    status = WriteDoubleWord(3, 0x885544AAu);
    status = WriteDoubleLong(12, 0x1122334455667788u);
    status = WriteString(15, string1, sizeof string1);

    status = WriteByte(2, 0x66);
    status = WriteWord(7, 0x7744);
    status = WriteDoubleWord(3, 0xAABBCCDDu);
    status = WriteDoubleLong(12, 0xAABBCCDD11223344u);
    status = WriteString(15, string2, sizeof string2);

    var1 = ReadByte(2);
    var2 = ReadWord(7);
    var3 = ReadDoubleWord(3);
    var4 = ReadDoubleLong(12);
    status = ReadString(15, string3, sizeof string3);

    status = static_cast<uint8_t>(Defragment());
    status = WriteByte(2, 0xCC);
    status = static_cast<uint8_t>(Defragment());

    (void)status;
    (void)var1;
    (void)var2;
    (void)var3;
    (void)var4;

    for (;;) {
        /* Wraps at the end of the 32-bit range instead of overflowing. */
        i = static_cast<int>(static_cast<unsigned>(i) + 1u);
    }
}
