# SPDX-License-Identifier: MIT
"""The on-flash record for the Python tests and corpus writers: the header
longword and the record size as Sources/nvvars_record.h defines them
(NvvarsHeaderWord, NvvarsRecordSize), with the constants read from the
store's own headers."""
import os
import re
import struct

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Sources")


def header_constant(header, name):
    """An integer macro of one of the store's headers."""
    with open(os.path.join(SOURCES, header)) as f:
        text = f.read()
    return int(re.search(r"#define %s (\w+)" % name, text).group(1).rstrip("uU"), 0)


HEADER = (header_constant("nvvars_record.h", "STORAGE_RECORD_ID_SIZE") +
          header_constant("nvvars_record.h", "STORAGE_RECORD_SIZE_SIZE"))
LARGEST = header_constant("config.h", "STORAGE_RECORD_MAXIMUM_SIZE")


def header_word(rid, size, first_value_byte=0):
    """The header longword: id, size and the first value byte, little-endian."""
    return rid | size << 16 | first_value_byte << 24


def record_size(value_length):
    """Bytes of the record that holds a value of value_length bytes."""
    return (value_length + HEADER + 3) & ~3


def rec(rid, size, payload=b""):
    """A record of size bytes: the header, the value, zeros up to size."""
    payload = bytes(payload)
    header = struct.pack("<I", header_word(rid, size, payload[0] if payload else 0))
    body = header[:HEADER] + payload
    assert len(body) <= size
    return body + bytes(size - len(body))


def record(rid, payload):
    """The record a store writes for payload."""
    size = record_size(len(payload))
    assert size <= LARGEST
    return rec(rid, size, payload)
