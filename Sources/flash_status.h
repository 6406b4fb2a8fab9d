// SPDX-License-Identifier: MIT
/*
 * flash_status — the statuses of the flash layer and its back-ends, defined
 * once: the access layer passes a back-end's status through unchanged, and
 * onchip_flash.h and ram_backend.h give the same names to their callers.
 * C and C++; macros only.
 */
#ifndef NVVARS_FLASH_STATUS_H
#define NVVARS_FLASH_STATUS_H

#define FLASH_ERROR_OK 0u         /* Success. */
#define FLASH_ERROR_ALIGNMENT 1u  /* An address or a byte count is not a multiple of 4 (of a sector for erase). */
#define FLASH_ERROR_ADDRESS 2u    /* The range is not inside the storage region. */
#define FLASH_ERROR_ACCESS 3u     /* The controller refused the command (ACCERR). */
#define FLASH_ERROR_PROTECTION 4u /* The sector is protected (FPVIOL). */
#define FLASH_ERROR_CMDFAILED 5u  /* The command ran and failed its own check (MGSTAT0). */
/* RAM-backed back-end only: no array is lent. */
#define RAM_FLASH_ADDRESS_NOT_DEFINED 6u

#endif /* NVVARS_FLASH_STATUS_H */
