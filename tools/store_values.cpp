// SPDX-License-Identifier: MIT
#include "store_values.h"

#include "layout.h"
#include "nvvars.h"
#include "session.h"

#include <algorithm>

namespace nvvars::tool {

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
    case Type::string:
        return WriteString(id, value.bytes.data(), static_cast<uint8_t>(value.bytes.size()));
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

namespace {

/* A reader of a number type, its result widened into number. */
template <typename T> uint8_t ReadNumber(uint8_t (*read)(uint16_t, T *), uint16_t id, uint64_t &number)
{
    T v = 0;
    const uint8_t status = read(id, &v);
    number = v;
    return status;
}

} // namespace

uint8_t ReadValue(uint16_t id, Type type, uint32_t length, Value &value)
{
    value = Value{};
    value.type = type;
    switch (type) {
    case Type::byte:
        return ReadNumber(TryReadByte, id, value.number);
    case Type::word:
        return ReadNumber(TryReadWord, id, value.number);
    case Type::dword:
        return ReadNumber(TryReadDoubleWord, id, value.number);
    case Type::dlong:
        return ReadNumber(TryReadDoubleLong, id, value.number);
    case Type::string: {
        uint8_t buffer[kLargestString] = {};
        const uint8_t status = ReadString(id, buffer, static_cast<uint8_t>(length));
        if (status == LIBRARY_OK) {
            /* ReadString copies no more than the record holds. */
            const uint32_t stored = HeaderSize(IndexEntry(id)) - kHeaderBytes;
            value.bytes.assign(buffer, buffer + std::min(length, stored));
        }
        return status;
    }
    }
    return LIBRARY_OK;
}

} // namespace nvvars::tool
