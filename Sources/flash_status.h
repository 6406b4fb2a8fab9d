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

#define FLASH_ERROR_OK 0u
#define FLASH_ERROR_ALIGNMENT 1u
#define FLASH_ERROR_ADDRESS 2u
#define FLASH_ERROR_ACCESS 3u
#define FLASH_ERROR_PROTECTION 4u
#define FLASH_ERROR_CMDFAILED 5u

#endif /* NVVARS_FLASH_STATUS_H */
