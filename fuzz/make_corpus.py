#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of store_fuzz into fuzz/corpus/.

Each seed is a 4096-byte image of the on-chip storage region (0x19000 to
0x19FFF: first half 0x000-0x7FF, second half 0x800-0xFFF of the image)
followed by a few operations in the encoding store_fuzz.cpp documents.
Deterministic: running it again gives the same files.

    fuzz/make_corpus.py [output folder]
"""
import os
import random
import re
import struct
import sys

REGION = 4096
HALF = REGION // 2

# Operation codes of store_fuzz.cpp.
WRITE_BYTE, WRITE_WORD, WRITE_DWORD, WRITE_DLONG, WRITE_STRING = range(5)
READ_BYTE, READ_WORD, READ_DWORD, READ_DLONG, READ_STRING = range(5, 10)
DEFRAGMENT, FREE_SPACE, RECLAIMABLE, RESET_MOUNT, MOUNT, POWER_CUT = range(10, 16)
# How a cut command is left, in the order of nvvars::sim::kAllTears.
(TEAR_NONE, TEAR_COMPLETE, TEAR_PARTIAL, TEAR_ERASE_UNCHANGED, TEAR_ERASE_BITS, TEAR_ERASE_WORDS,
 TEAR_ERASE_LEADING, TEAR_ERASE_TRAILING) = range(8)


HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, '..', 'Sources')
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, '..', 'tools', 'tests'))
from records import record  # noqa: E402  the tests' record encoder


def u8(v):
    return bytes([v])


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def u64(v):
    return struct.pack('<Q', v)


class Image:
    def __init__(self, fill=0xFF):
        self.b = bytearray([fill]) * REGION

    def lay(self, offset, data):
        self.b[offset:offset + len(data)] = data
        return offset + len(data)

    def log(self, offset, records):
        for r in records:
            offset = self.lay(offset, r)
        return offset


SEQUENCE_HEADER = os.path.join(SOURCES, 'demo_sequence.h')
VALUE_BYTES = {'WriteByte': 1, 'WriteWord': 2, 'WriteDoubleWord': 4, 'WriteDoubleLong': 8}


def demo_end_state(path=SEQUENCE_HEADER):
    """The on-chip demonstration's end state, from the demonstration table:
    the newest record of each id whose write succeeds, in id order."""
    text = open(path).read()
    strings = {n: s.encode() + b'\0' for n, s in re.findall(r'#define NVVARS_DEMO_STRING_(\d+) "([^"]*)"', text)}
    newest = {}
    for row in re.findall(r'STEP\(([^)]*)\)', text.split('#define NVVARS_DEMO_SEQUENCE', 1)[1]):
        kind, call, rid, arg, onchip_result = [f.strip() for f in row.replace('\\', ' ').split(',')][:5]
        if onchip_result != 'LIBRARY_OK':
            continue
        if kind == 'WRITE':
            value = int(arg.rstrip('uUlL'), 0).to_bytes(VALUE_BYTES[call], 'little')
        elif kind == 'WRITE_STRING':
            value = strings[arg]
        else:
            continue
        newest[int(rid)] = record(int(rid), value)
    return [newest[i] for i in sorted(newest)]


DEMO = demo_end_state()

# A log in write order with superseded records: ids 4, 9, 4, 1, 9.
HISTORY = [
    record(4, u8(0x41)),
    record(9, u16(0x0909)),
    record(4, u8(0x42)),
    record(1, u32(0x01020304)),
    record(9, b'nine'),
]


def newest_in_id_order(records):
    newest = {}
    for r in records:
        newest[struct.unpack_from('<H', r)[0]] = r
    return [newest[i] for i in sorted(newest)]


def ops(*parts):
    return b''.join(p if isinstance(p, bytes) else bytes([p]) for p in parts)


# Operations that exercise the image: read what is there, probe the space,
# write, compact, write again, reset, read back, then cut a compaction.
# A power cut's first argument: below 128 the command index modulo 16.
PROBE = ops(
    READ_BYTE, 2, READ_STRING, 15, 17, FREE_SPACE, RECLAIMABLE,
    WRITE_BYTE, 5, 0x55, READ_BYTE, 5,
    WRITE_STRING, 6, 12, b'Hello world\0',
    DEFRAGMENT, FREE_SPACE,
    WRITE_DLONG, 12, u64(0x1122334455667788),
    RESET_MOUNT, READ_DLONG, 12, READ_STRING, 6, 255,
    POWER_CUT, 3, TEAR_NONE, 1, DEFRAGMENT,
    READ_WORD, 7, WRITE_WORD, 103, u16(0xBEEF))

CUTS = ops(
    WRITE_DWORD, 3, u32(0xCAFEF00D),
    POWER_CUT, 13, TEAR_ERASE_LEADING, 5, DEFRAGMENT,
    POWER_CUT, 1, TEAR_PARTIAL, 7, WRITE_STRING, 8, 17, b'ABCDEFGHIJKLMNOPQ',
    POWER_CUT, 0, TEAR_ERASE_WORDS, 3, DEFRAGMENT,
    POWER_CUT, 2, TEAR_ERASE_LEADING, 9, RESET_MOUNT,
    MOUNT, DEFRAGMENT, WRITE_BYTE, 99, 0xFF, READ_BYTE, 99)

# A compaction whose old-half erase is cut in each erase form, and a cut in
# the recovery that the next Mount runs.
ERASE_CUTS = ops(
    POWER_CUT, 128 + 40, TEAR_ERASE_TRAILING, 3, DEFRAGMENT,
    POWER_CUT, 0, TEAR_ERASE_BITS, 5, RESET_MOUNT,
    POWER_CUT, 128 + 40, TEAR_ERASE_WORDS, 7, DEFRAGMENT,
    POWER_CUT, 0, TEAR_ERASE_TRAILING, 11, RESET_MOUNT,
    READ_STRING, 9, 17, WRITE_BYTE, 4, 0x44, DEFRAGMENT, RESET_MOUNT, READ_BYTE, 4)


def damaged_header(header):
    """Two sound records, a damaged header, a record behind it."""
    img = Image()
    end = img.log(0, [record(1, u8(0x11)), record(2, u8(0x22))])
    end = img.lay(end, bytes(header))
    img.lay(end, record(3, u8(0x33)))
    return img


def seeds():
    erased = Image()
    yield 'erased', erased, PROBE

    demo = Image()
    demo.log(0, DEMO)
    yield 'demo_end_state', demo, PROBE
    yield 'demo_end_state_cuts', demo, CUTS

    demo_second = Image()
    demo_second.log(HALF, DEMO)
    yield 'demo_in_second_half', demo_second, PROBE

    yield 'header_size_0', damaged_header([0x05, 0x00, 0x00, 0x00]), PROBE
    yield 'header_size_7', damaged_header([0x05, 0x00, 0x07, 0x00]), PROBE
    yield 'header_size_200', damaged_header([0x05, 0x00, 200, 0x00]), PROBE
    yield 'id_100_sound_size', damaged_header(record(100, u16(0x6464))), PROBE
    yield 'id_fffe_unsound_size', damaged_header([0xFE, 0xFF, 0x03, 0x00]), PROBE

    first_size_0 = Image()
    first_size_0.lay(0, bytes([0x05, 0x00, 0x00, 0x00]))
    yield 'first_header_size_0', first_size_0, PROBE

    first_id_100 = Image()
    first_id_100.log(0, [record(100, u8(1)), record(4, u8(0x44))])
    yield 'first_record_id_100', first_id_100, PROBE

    # A header longword programmed only in part: the id landed, the size not.
    torn = Image()
    end = torn.log(0, HISTORY)
    torn.lay(end, bytes([0x06, 0x00, 0xFF, 0xFF]) + record(6, u16(0x0606))[4:])
    yield 'torn_header', torn, PROBE

    spare_garbage = Image()
    spare_garbage.log(0, HISTORY)
    rng = random.Random(7)
    spare_garbage.lay(HALF + 4, bytes(rng.randrange(256) for _ in range(HALF - 4)))
    yield 'spare_half_garbage', spare_garbage, PROBE

    # A write cut short: its tail is programmed behind a header still erased.
    leftovers = Image()
    end = leftovers.log(0, HISTORY)
    leftovers.lay(end + 4, record(7, u64(0x7777777777777777))[4:])
    yield 'leftovers_after_log_end', leftovers, PROBE

    unrelated = Image()
    unrelated.log(0, HISTORY)
    unrelated.log(HALF, [record(8, u8(0x88)), record(2, u8(0x22))])
    yield 'both_used_unrelated', unrelated, PROBE

    copy = newest_in_id_order(HISTORY)
    full_copy = Image()
    full_copy.log(0, HISTORY)
    full_copy.log(HALF, copy)
    yield 'second_half_complete_copy', full_copy, PROBE

    partial_copy = Image()
    partial_copy.log(0, HISTORY)
    partial_copy.log(HALF, copy[:2])
    yield 'second_half_partial_copy', partial_copy, PROBE

    first_is_copy = Image()
    first_is_copy.log(HALF, HISTORY)
    first_is_copy.log(0, copy[:1])
    yield 'first_half_partial_copy', first_is_copy, CUTS

    # The pairs of halves a cut compaction, a torn erase or a cut recovery
    # leaves, one per row of the decision Mount makes.
    raised_copy = Image()
    raised_copy.log(0, HISTORY)
    end = raised_copy.log(HALF, copy[:2])
    raised_copy.b[HALF + 3] |= 0x10  # a bit an erase of the copy set again
    raised_copy.lay(end + 4, copy[2][4:])
    yield 'pair_copy_in_progress_partly_erased', raised_copy, ERASE_CUTS

    for name, keep in (('trailing', lambda i: i < 12), ('words', lambda i: (i // 4) % 3 != 1)):
        torn_old = Image()
        torn_old.log(0, HISTORY)
        torn_old.log(HALF, copy)
        for i in range(HALF):
            if not keep(i):
                torn_old.b[i] = 0xFF
        yield f'pair_old_half_erase_torn_{name}', torn_old, ERASE_CUTS

    torn_copy_header = Image()
    torn_copy_header.lay(0, bytes([0x01, 0x00, 0xFF, 0xFF]))
    torn_copy_header.log(HALF, [record(1, u8(0x11)), record(3, u8(0x33))])
    yield 'pair_torn_copy_header_in_first_half', torn_copy_header, PROBE

    # Undecidable: each half a complete copy of the same id with another
    # value; either could be the one whose old half was torn back.
    undecidable = Image()
    undecidable.log(0, [record(1, u8(0x11))])
    undecidable.log(HALF, [record(1, u8(0x22))])
    yield 'pair_undecidable', undecidable, ERASE_CUTS

    yield 'all_zeros', Image(0x00), PROBE

    for seed in (1, 2, 3):
        rnd = Image()
        rng = random.Random(seed)
        rnd.b = bytearray(rng.randrange(256) for _ in range(REGION))
        yield f'random_{seed}', rnd, PROBE


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
    os.makedirs(out, exist_ok=True)
    for name, img, tail in seeds():
        assert len(img.b) == REGION
        with open(os.path.join(out, name + '.bin'), 'wb') as f:
            f.write(bytes(img.b) + tail)


if __name__ == '__main__':
    main()
