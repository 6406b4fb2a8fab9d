// SPDX-License-Identifier: MIT
/*
 * flash_status — the statuses of the flash layer and its back-ends, defined
 * once: the access layer passes a back-end's status through unchanged, and
 * onchip_flash.h and ram_backend.h give the same names to their callers.
 * C and C++; macros only.
 */
#ifndef NVVARS_FLASH_STATUS_H
#define NVVARS_FLASH_STATUS_H

#define FLASH_ERROR_OK 0u
#define FLASH_ERROR_ALIGNMENT 1u
#define FLASH_ERROR_ADDRESS 2u
#define FLASH_ERROR_ACCESS 3u
#define FLASH_ERROR_PROTECTION 4u
#define FLASH_ERROR_CMDFAILED 5u
/* RAM-backed back-end only: no array is lent. */
#define RAM_FLASH_ADDRESS_NOT_DEFINED 6u

#endif /* NVVARS_FLASH_STATUS_H */
