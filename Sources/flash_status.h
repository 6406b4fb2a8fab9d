// SPDX-License-Identifier: MIT
/*
 * flash_status — the flash statuses both back-ends report, defined once:
 * onchip_flash.h and ram_backend.h include it, so each gives its callers the
 * same names and values, and the access layer passes them through unchanged.
 * ram_backend.h adds RAM_FLASH_ADDRESS_NOT_DEFINED, which therefore exists in
 * the RAM-backed profile only. C and C++; macros only.
 */
#ifndef NVVARS_FLASH_STATUS_H
#define NVVARS_FLASH_STATUS_H

#define FLASH_ERROR_OK 0u         /* Success. */
#define FLASH_ERROR_ALIGNMENT 1u  /* An address or a byte count is not a multiple of 4 (of a sector for erase). */
#define FLASH_ERROR_ADDRESS 2u    /* The range is not inside the storage region. */
#define FLASH_ERROR_ACCESS 3u     /* The controller refused the command (ACCERR). */
#define FLASH_ERROR_PROTECTION 4u /* The sector is protected (FPVIOL). */
#define FLASH_ERROR_CMDFAILED 5u  /* The command ran and failed its own check (MGSTAT0). */

#endif /* NVVARS_FLASH_STATUS_H */
