// SPDX-License-Identifier: MIT
#include "store_values.h"

#include "layout.h"
#include "nvvars.h"
#include "session.h"

#include <algorithm>

namespace nvtool {

uint8_t WriteValue(uint16_t id, const Value &value)
{
    switch (value.type) {
    case Type::byte:
        return WriteByte(id, static_cast<uint8_t>(value.number));
    case Type::word:
        return WriteWord(id, static_cast<uint16_t>(value.number));
    case Type::dword:
        return WriteDoubleWord(id, static_cast<uint32_t>(value.number));
    case Type::dlong:
        return WriteDoubleLong(id, value.number);
    case Type::string: {
        std::vector<uint8_t> bytes = value.bytes; /* WriteString takes a non-const buffer */
        return WriteString(id, bytes.data(), static_cast<uint8_t>(bytes.size()));
    }
    }
    return LIBRARY_OK;
}

size_t PayloadBytes(const Value &value)
{
    switch (value.type) {
    case Type::byte:
        return 1;
    case Type::word:
        return 2;
    case Type::dword:
        return 4;
    case Type::dlong:
        return 8;
    case Type::string:
        return value.bytes.size();
    }
    return 0;
}

uint8_t ReadValue(uint16_t id, Type type, uint32_t length, Value &value)
{
    value = Value{};
    value.type = type;
    uint8_t status = LIBRARY_OK;
    switch (type) {
    case Type::byte: {
        uint8_t v = 0;
        status = TryReadByte(id, &v);
        value.number = v;
        break;
    }
    case Type::word: {
        uint16_t v = 0;
        status = TryReadWord(id, &v);
        value.number = v;
        break;
    }
    case Type::dword: {
        uint32_t v = 0;
        status = TryReadDoubleWord(id, &v);
        value.number = v;
        break;
    }
    case Type::dlong: {
        uint64_t v = 0;
        status = TryReadDoubleLong(id, &v);
        value.number = v;
        break;
    }
    case Type::string: {
        uint8_t buffer[kLargestString] = {};
        status = ReadString(id, buffer, static_cast<uint8_t>(length));
        if (status == LIBRARY_OK) {
            /* ReadString copies no more than the record holds. */
            const uint32_t stored = HeaderSize(IndexEntry(id)) - kHeaderBytes;
            value.bytes.assign(buffer, buffer + std::min(length, stored));
        }
        break;
    }
    }
    return status;
}

} // namespace nvtool
