/*
 * Every public header compiles as strict C11, nvvars.h first so that it
 * stands on its own, and the store's functions link with C linkage (RAM-backed
 * profile). c_api_headers.cmake fails when a header of Sources/ is neither
 * included here nor listed there as internal.
 */
#include "nvvars.h"

#include "config.h"
#include "flash_access.h"
#include "main.h"
#include "nvvars_record.h"
#include "onchip_flash.h"
#include "ram_backend.h"

#include <stdio.h>

static uint32_t lent[(FLASH_END_ADDRESS + 1u) / 4u];

static int fail(const char *what, unsigned got)
{
    printf("%s: unexpected %u\n", what, got);
    return 1;
}

int main(void)
{
    /* Nothing is lent yet, so a read is refused as not lent. */
    uint32_t word = 0;
    uint32_t status = FlashRead(FLASH_START_ADDRESS, &word, 4);
    if (status != RAM_FLASH_ADDRESS_NOT_DEFINED) {
        return fail("FlashRead before Mount", (unsigned)status);
    }
    uint8_t byte = 0;
    status = TryReadByte(1, &byte);
    if (status != LIBRARY_MOUNT_ERROR) {
        return fail("TryReadByte before Mount", (unsigned)status);
    }

    status = Mount(lent);
    if (status != LIBRARY_OK) {
        return fail("Mount", (unsigned)status);
    }
    status = WriteByte(1, 0x5A);
    if (status != LIBRARY_OK) {
        return fail("WriteByte", (unsigned)status);
    }
    if (ReadByte(1) != 0x5A) {
        return fail("ReadByte", ReadByte(1));
    }
    /* The first record sits at the start of the region: id 1, 4 bytes. */
    status = FlashRead(FLASH_START_ADDRESS, &word, 4);
    if (status != FLASH_ERROR_OK || NvvarsHeaderId(word) != 1u || NvvarsHeaderSize(word) != 4u) {
        return fail("first record header", (unsigned)word);
    }
    status = Unmount();
    if (status != LIBRARY_OK || FlashUninitialize() != FLASH_ERROR_OK) {
        return fail("Unmount", (unsigned)status);
    }
    return 0;
}
