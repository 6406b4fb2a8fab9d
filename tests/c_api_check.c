// SPDX-License-Identifier: MIT
/*
 * Every public header compiles as strict C11, nvvars.h first so that it
 * stands on its own, and the store links and runs from C (RAM-backed
 * profile): the demonstration table, run here, returns what it records.
 * c_api_headers.cmake fails when a header of Sources/ is neither included
 * here nor listed there as internal.
 */
#include "nvvars.h"

#include "config.h"
#include "demo_sequence.h"
#include "flash_access.h"
#include "flash_status.h"
#include "main.h"
#include "nvvars_ramfunc.h"
#include "nvvars_record.h"
#include "onchip_flash.h"
#include "ram_backend.h"

#include <stdio.h>

static uint32_t lent[(FLASH_END_ADDRESS + 1u) / 4u];

/* One step's result; for a write that records where its record goes, the
 * header there must carry the id. */
static int expect(const char *call, uint64_t got, uint64_t want, uint32_t at, uint16_t id)
{
    if (got != want) {
        printf("%s: returned 0x%llx, expected 0x%llx\n", call, (unsigned long long)got, (unsigned long long)want);
        return 1;
    }
    if (at != NVVARS_DEMO_NONE) {
        uint32_t header = 0;
        const uint32_t status = FlashRead(FLASH_START_ADDRESS + at, &header, 4);
        if (status != FLASH_ERROR_OK || NvvarsHeaderId(header) != id) {
            printf("%s: header at +0x%x reads 0x%08x (status %u), expected id %u\n", call, (unsigned)at,
                   (unsigned)header, (unsigned)status, (unsigned)id);
            return 1;
        }
    }
    return 0;
}

#define C_STEP(kind, call, id, arg, onchipResult, onchipAt, ramResult, ramAt) C_##kind(call, id, arg, ramResult, ramAt)
#define C_MOUNT(call, id, arg, result, at) failures += expect(#call, call(lent), result, at, id);
#define C_WRITE(call, id, arg, result, at) failures += expect(#call, call(id, arg), result, at, id);
#define C_WRITE_STRING(call, id, arg, result, at)                                                                      \
    failures += expect(#call, call(id, string##arg, (uint8_t)sizeof(string##arg)), result, at, id);
#define C_READ(call, id, arg, result, at) failures += expect(#call, call(id), result, at, id);
#define C_READ_STRING(call, id, arg, result, at)                                                                       \
    {                                                                                                                  \
        uint8_t buffer[arg];                                                                                           \
        failures += expect(#call, call(id, buffer, (uint8_t)sizeof(buffer)), result, at, id);                          \
    }
#define C_DEFRAGMENT(call, id, arg, result, at) failures += expect(#call, call(), result, NVVARS_DEMO_NONE, id);

int main(void)
{
    /* Nothing is lent yet: the back-end refuses, the store is not mounted. */
    uint32_t word = 0;
    uint32_t status = FlashRead(FLASH_START_ADDRESS, &word, 4);
    if (status != RAM_FLASH_ADDRESS_NOT_DEFINED) {
        printf("FlashRead before Mount: status %u\n", (unsigned)status);
        return 1;
    }
    uint8_t byte = 0;
    status = TryReadByte(1, &byte);
    if (status != LIBRARY_MOUNT_ERROR) {
        printf("TryReadByte before Mount: status %u\n", (unsigned)status);
        return 1;
    }

    uint8_t string1[] = NVVARS_DEMO_STRING_1;
    uint8_t string2[] = NVVARS_DEMO_STRING_2;
    int failures = 0;
    NVVARS_DEMO_SEQUENCE(C_STEP)

    if (Unmount() != LIBRARY_OK || FlashUninitialize() != FLASH_ERROR_OK) {
        printf("Unmount\n");
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
