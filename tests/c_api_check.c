/* The public headers compile as C11 and their functions link with C linkage. */
#include "config.h"
#include "flash_access.h"
#include "ram_backend.h"

#include <stdio.h>

int main(void)
{
    /* Nothing is lent yet, so a read is refused as not lent. */
    uint32_t word = 0;
    uint32_t status = FlashRead(FLASH_START_ADDRESS, &word, 4);
    if (status != RAM_FLASH_ADDRESS_NOT_DEFINED || FlashUninitialize() != FLASH_ERROR_OK) {
        printf("unexpected status %u\n", (unsigned)status);
        return 1;
    }
    return 0;
}
