// SPDX-License-Identifier: MIT
/*
 * store_values — a Value written and read through the store's own calls,
 * by its type: WriteByte ... WriteString, TryReadByte ... ReadString. The
 * store must be mounted (image.h); each returns the store's status.
 */
#ifndef NVVARS_TOOLS_STORE_VALUES_H
#define NVVARS_TOOLS_STORE_VALUES_H

#include "args.h"

#include <cstddef>
#include <cstdint>

namespace nvvars::tool {

uint8_t WriteValue(uint16_t id, const Value &value);
/* The bytes of value a write puts in the record (1, 2, 4, 8 or the string's). */
size_t PayloadBytes(const Value &value);
/* Reads id as type into value; a string of at most length bytes, as many as
 * the record holds. */
uint8_t ReadValue(uint16_t id, Type type, uint32_t length, Value &value);

} // namespace nvvars::tool

#endif /* NVVARS_TOOLS_STORE_VALUES_H */
