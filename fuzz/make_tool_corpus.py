#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of tool_fuzz into fuzz/tool_corpus/: one small
input of each kind the tool reads (byte 0 selects the parser, as in
tool_fuzz.cpp). Run it again after changing the seeds; the fuzzer never
writes to the committed corpus."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "tools", "tests"))
import cli_test  # noqa: E402  the tests' own Intel HEX and ELF writers
from records import rec  # noqa: E402  the tests' record encoder

OUT = os.path.join(HERE, "tool_corpus")


LOG = rec(2, 4, [0xCC]) + rec(3, 8, struct.pack("<I", 0xAABBCCDD)) + rec(15, 20, b"Hello world 2015\0")


def region(size, log):
    half = size // 2
    return log + b"\xff" * (half - len(log)) + b"\xff" * half


def hex_file(memory):
    """Intel HEX of {address: byte} with a start-address record."""
    return cli_test.hex_file(memory, start_record=":0400000300000411E4")


elf32 = cli_test.elf32


def main():
    onchip = region(4096, LOG)
    memory = {0x19000 + i: b for i, b in enumerate(onchip[:64])}
    memory.update({a: a & 0xFF for a in range(0x1FFF8, 0x20008)})  # across a 64 KB boundary
    seeds = {
        "onchip_region": b"\0" + onchip,
        "onchip_hex": b"\0" + hex_file(memory),
        "onchip_elf": b"\0" + elf32([(0, b"\x00\x30\x00\x20" * 4), (0x19000, onchip[:64])]),
        "ram_region": b"\1" + region(128, LOG[:32]),
        "ram_array": b"\1" + bytes(64) + region(128, LOG[:32]) + bytes(128),
        "arg_hex_number": b"\2" + b"0x1F",
        "arg_type": b"\2" + b"string:17",
        "arg_hex_bytes": b"\2" + b"48 65:6c-6c",
        "values_file": b"\3" + b"\xef\xbb\xbf# base\r\nid,type,value\r\n0,dword,0x29\r\n1,string,\"a,\\\"b\\x00\"\r\n",
        "devices_file": b"\3" + b"device,1:string,11:dword\nunit-001,alpha,1001\nunit-002,\"be\\tta\",0x3ea\n",
    }
    os.makedirs(OUT, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
