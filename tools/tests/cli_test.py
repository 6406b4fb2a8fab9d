#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Tests of the nvvars command-line tool, run through its executable.

Usage: cli_test.py --tool PATH --images DIR [--firmware DIR] [--emu-image FILE] GROUP...
GROUP is a test class below (DemoImage, Damaged, RoundTrip, Formats, BadInput,
EmuImage). Images are built here byte by byte; the expected values of the
demonstration end state are those the firmware's three runs leave behind.
"""
import argparse
import fcntl
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None

ONCHIP_START, ONCHIP_SIZE, FLASH_SIZE = 0x19000, 4096, 128 * 1024
RAM_START, RAM_SIZE, RAM_ARRAY = 64, 128, 320

# The demonstration program's end state: (address, id, size) and the values.
ONCHIP_RECORDS = [(0x19000, 2, 4), (0x19004, 3, 8), (0x1900C, 7, 8), (0x19014, 12, 12), (0x19020, 15, 20)]
ONCHIP_VALUES = [(2, "byte", 0xCC), (3, "dword", 0xAABBCCDD), (7, "word", 0x7744),
                 (12, "dlong", 0xAABBCCDD11223344), (15, "string", b"Hello world 2015\0")]
RAM_RECORDS = [(64, 2, 4), (68, 3, 8), (76, 7, 8), (84, 12, 12), (96, 15, 16)]
RAM_VALUES = [(2, "byte", 0xCC), (3, "dword", 0x885544AA), (7, "word", 0x7744),
              (12, "dlong", 0x1122334455667788), (15, "string", b"Hello world\0\0")]


def run(*args, ram=False):
    cmd = [ARGS.tool] + (["--ram"] if ram else []) + [str(a) for a in args]
    p = subprocess.run(cmd, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


from records import header_word, rec  # noqa: E402  the one record encoder of the Python tests


def region(first=b"", second=b"", size=ONCHIP_SIZE):
    half = size // 2
    assert len(first) <= half and len(second) <= half
    return first + b"\xff" * (half - len(first)) + second + b"\xff" * (half - len(second))


def demo_log(values):
    """The end-state log of the demonstration, from the value table."""
    out = b""
    for rid, kind, value in values:
        if kind == "byte":
            out += rec(rid, 4, [value])
        elif kind == "word":
            out += rec(rid, 8, struct.pack("<H", value))
        elif kind == "dword":
            out += rec(rid, 8, struct.pack("<I", value))
        elif kind == "dlong":
            out += rec(rid, 12, struct.pack("<Q", value))
        else:
            out += rec(rid, (len(value.rstrip(b"\0")) + 1 + 3 + 3) // 4 * 4, value)
    return out


def latin1(s):
    return s.encode("latin-1")


def hex_file(memory, start_record=None, eol="\n"):
    """Intel HEX of {address: byte}, 16 bytes a line, with ELA records."""
    lines, upper, addrs = [], -1, sorted(memory)

    def line(kind, offset, data):
        body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + bytes(data)
        return ":" + (body + bytes([(-sum(body)) & 0xFF])).hex().upper()

    i = 0
    while i < len(addrs):
        a = addrs[i]
        if a >> 16 != upper:
            upper = a >> 16
            lines.append(line(4, 0, [upper >> 8, upper & 0xFF]))
        data = []
        while i < len(addrs) and addrs[i] == a + len(data) and len(data) < 16 and addrs[i] >> 16 == upper:
            data.append(memory[addrs[i]])
            i += 1
        lines.append(line(0, a & 0xFFFF, data))
    if start_record:
        lines.append(start_record)
    lines.append(":00000001FF")
    return (eol.join(lines) + eol).encode()


def parse_hex(data):
    memory, base, extra = {}, 0, []
    for line in data.decode().splitlines():
        line = line.strip()
        if not line:
            continue
        raw = bytes.fromhex(line[1:])
        assert sum(raw) & 0xFF == 0, "checksum of " + line
        n, off, kind = raw[0], raw[1] << 8 | raw[2], raw[3]
        if kind == 0:
            # Readers wrap an address within its 64 KB segment.
            assert off + n <= 0x10000, "data record crossing a 64 KB boundary: " + line
            for k in range(n):
                memory[base + off + k] = raw[4 + k]
        elif kind == 4:
            base = (raw[4] << 8 | raw[5]) << 16
        elif kind == 1:
            break
        else:
            extra.append(line)
    return memory, extra


def elf32(segments):
    """A little-endian ELF32 executable with one PT_LOAD per (paddr, bytes)."""
    phoff, phsize = 52, 32
    offset = phoff + phsize * len(segments)
    header = struct.pack("<4sBBBB8xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 2, 40, 1, 0x411, phoff, 0, 0x5000200,
                         52, phsize, len(segments), 40, 0, 0)
    phdrs, body = b"", b""
    for paddr, data in segments:
        phdrs += struct.pack("<IIIIIIII", 1, offset + len(body), paddr, paddr, len(data), len(data), 5, 4)
        body += data
    return header + phdrs + body


def elf32_with_symbols(segments, symbols):
    """elf32(segments) with a symbol table of absolute symbols (name, value)."""
    image = bytearray(elf32(segments))
    strtab, symtab = b"\0", bytes(16)
    for name, value in symbols:
        symtab += struct.pack("<IIIBBH", len(strtab), value, 0, 0x10, 0, 0xFFF1)  # global, SHN_ABS
        strtab += name.encode() + b"\0"
    shstrtab = b"\0.symtab\0.strtab\0.shstrtab\0"
    offsets = []
    for table in (symtab, strtab, shstrtab):
        image += bytes(-len(image) % 4)
        offsets.append(len(image))
        image += table
    image += bytes(-len(image) % 4)
    shoff = len(image)
    image += bytes(40)
    image += struct.pack("<10I", 1, 2, 0, 0, offsets[0], len(symtab), 2, 1, 4, 16)  # .symtab, links .strtab
    image += struct.pack("<10I", 9, 3, 0, 0, offsets[1], len(strtab), 0, 0, 1, 0)
    image += struct.pack("<10I", 17, 3, 0, 0, offsets[2], len(shstrtab), 0, 0, 1, 0)
    struct.pack_into("<I", image, 32, shoff)
    struct.pack_into("<HHH", image, 46, 40, 4, 3)
    return bytes(image)


def bad_hex_files(case, memory):
    """Intel HEX of memory with its first data record given again, with
    another first byte, before the EOF record; and with a byte past the 128 KB
    part's flash. Each (path, the line that is refused)."""
    text = hex_file(memory)
    again = bytes.fromhex(text.splitlines()[1][1:].decode())
    again = again[:4] + bytes([again[4] ^ 0xFF]) + again[5:-1]
    again = b":" + (again + bytes([(-sum(again)) & 0xFF])).hex().upper().encode()
    twice = case.file("twice.hex", text.replace(b":00000001FF\n", again + b"\n:00000001FF\n"))
    past = hex_file({**memory, 0x20000: 0})
    return (twice, text.count(b"\n")), (case.file("past.hex", past), past.count(b"\n") - 1)


def check_stale_temporaries_go(case, name, write):
    """Around write(), temporary files as killed writes of NAME leave them
    (.NAME. and six letters or digits) and files that only look like them,
    one held locked as a live writer holds its own: write() removes the
    first and leaves the others."""
    stale = [case.file("." + name + "." + suffix, b"\xff" * 64) for suffix in ("AbC123", "zz9Q8w")]
    kept = [case.file("." + name + ".Live01", b""), case.file("." + name + ".AbC12", b""),
            case.file("." + name + ".AbC1234", b""), case.file(".other.bin.AbC123", b""),
            case.file(name + ".AbC123", b"")]
    with open(kept[0], "rb") as live:
        fcntl.flock(live, fcntl.LOCK_EX)
        write()
    left = set(os.listdir(case.dir))
    case.assertFalse(left & {os.path.basename(p) for p in stale}, "stale temporary files left")
    case.assertLessEqual({os.path.basename(p) for p in kept}, left, "removed what was not stale")
    for p in stale + kept:
        if os.path.exists(p):
            os.unlink(p)


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nvvars_cli_")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def ok(self, *args, ram=False):
        rc, out, err = run(*args, ram=ram)
        self.assertEqual(rc, 0, f"{args}: rc {rc}, stderr {err}")
        return out

    def refused(self, rc_expected, *args, ram=False):
        """A refusal: the exit status, one line on stderr, the file unchanged."""
        path = str(args[1])

        def state():
            # Content and identity: a rewrite, even of the same bytes, is a new inode.
            st = os.stat(path)
            return digest(path), st.st_ino, st.st_mtime_ns

        before = state() if os.path.isfile(path) else None
        rc, out, err = run(*args, ram=ram)
        self.assertEqual(rc, rc_expected, f"{args}: stdout {out} stderr {err}")
        # The line that names the region in use, where the command got that
        # far, then the error.
        lines = err.strip().splitlines()
        if lines and lines[0].startswith("nvvars: region "):
            lines = lines[1:]
        self.assertEqual(len(lines), 1, f"{args}: stderr {err!r}")
        err = lines[0] + "\n"
        self.assertTrue(err.startswith("nvvars: error: "), err)
        if before is not None:
            self.assertEqual(state(), before, f"{args} touched the file")
        return err

    def dump(self, path, ram=False, opts=()):
        return json.loads(self.ok(*opts, "dump", path, "--json", ram=ram))

    def get(self, path, rid, kind, ram=False, opts=()):
        out = json.loads(self.ok(*opts, "get", path, rid, "--as", kind, "--json", ram=ram))
        self.assertEqual(out["id"], rid)
        return latin1(out["value"]) if kind.startswith("string") else out["value"]

    def assert_values(self, path, values, ram=False, opts=()):
        for rid, kind, value in values:
            with self.subTest(id=rid, kind=kind):
                self.assertEqual(self.get(path, rid, kind, ram=ram, opts=opts), value)

    def assert_end_state(self, path, records, values, ram=False, opts=()):
        """The demonstration's end state, as dump, get and check see it
        (opts: where the region of a whole-flash image lies)."""
        before = digest(path)
        d = self.dump(path, ram=ram, opts=opts)
        first, second = d["halves"]
        self.assertEqual((first["state"], first["indexed"], second["state"]), ("used", True, "blank"))
        self.assertEqual([(r["address"], r["id"], r["size"]) for r in first["records"]], records)
        self.assertTrue(all(r["newest"] for r in first["records"]))
        self.assertEqual([(e["id"], e["address"]) for e in d["index"]], [(i, a) for a, i, _ in records])
        log = sum(size for _, _, size in records)
        self.assertEqual(first["log_length"], log)
        self.assertEqual((d["free"], d["reclaimable"], d["sound"], d["problems"]), (first["size"] - log, 0, True, []))
        # The decoded values of each record, as the record's size allows.
        by_id = {r["id"]: r for r in first["records"]}
        for rid, kind, value in values:
            r = by_id[rid]
            if kind == "string":
                self.assertEqual(latin1(r["string"])[:len(value)], value)
            else:
                self.assertEqual(r[kind], value)
        self.assert_values(path, values, ram=ram, opts=opts)
        self.assertTrue(self.ok(*opts, "check", path, ram=ram).startswith("sound: 5 ids"))
        text = self.ok(*opts, "dump", path, ram=ram)
        self.assertEqual(text.count(" newest\n"), 5)
        self.assertIn("verdict      sound", text)
        self.assertEqual(digest(path), before, "reading changed the file")


class DemoImage(ToolCase):
    """The demonstration's end state made through the store over the simulator."""

    def test_onchip_end_state(self):
        # The simulated part's whole flash, with the region where the build's defaults put it.
        self.assert_end_state(os.path.join(ARGS.images, "demo_onchip_sim.bin"), ONCHIP_RECORDS, ONCHIP_VALUES,
                              opts=["--region", "0x19000:4096"])

    def test_ram_end_state(self):
        path = os.path.join(ARGS.images, "demo_ramflash_sim.bin")
        self.assert_end_state(path, RAM_RECORDS, RAM_VALUES, ram=True)
        with open(path, "rb") as f:
            array = f.read()
        self.assertEqual(array[64:76], bytes.fromhex("020004cc030008aa44558800"))


class EmuImage(ToolCase):
    """The image the emulator runner saves after the firmware's three runs."""

    def setUp(self):
        super().setUp()
        if not os.path.isfile(ARGS.emu_image):
            raise unittest.SkipTest("no emulator image " + ARGS.emu_image)

    # The runner saves the part's whole flash: the firmware's ELF says where
    # the region lies.
    def opts(self):
        elf = os.path.join(ARGS.firmware, "demo_onchip.elf")
        if not os.path.isfile(elf):
            self.skipTest("no firmware image " + elf)
        return ["--elf", elf]

    def test_end_state(self):
        self.assert_end_state(ARGS.emu_image, ONCHIP_RECORDS, ONCHIP_VALUES, opts=self.opts())

    def test_set_changes_only_the_region(self):
        with open(ARGS.emu_image, "rb") as f:
            original = f.read()
        path = self.file("flash.bin", original)
        self.ok(*self.opts(), "set", path, 40, "--as", "word", "0xbeef")
        with open(path, "rb") as f:
            changed = f.read()
        self.assertEqual(len(changed), FLASH_SIZE)
        self.assertEqual(changed[:ONCHIP_START], original[:ONCHIP_START])
        self.assertEqual(changed[ONCHIP_START + ONCHIP_SIZE:], original[ONCHIP_START + ONCHIP_SIZE:])
        self.assertEqual(changed[0x19034:0x1903C], rec(40, 8, struct.pack("<H", 0xBEEF)))
        self.assert_values(path, ONCHIP_VALUES + [(40, "word", 0xBEEF)], opts=self.opts())


class Damaged(ToolCase):
    """Hand-made damage: what the dump flags, what check says, and that the
    store's own verdicts (index, free space, refusals) come through."""

    BYTE2 = rec(2, 4, [0xCC])
    LATE3 = rec(3, 8, struct.pack("<I", 0x11223344))

    def test_damaged_headers(self):
        filler = rec(9, 4, [1]) * 508  # the log reaches offset 2036
        cases = [
            # name, log before the damage, damaged header (id, size)
            ("size zero", self.BYTE2, (3, 0)),
            ("size not a multiple of 4", self.BYTE2, (3, 6)),
            ("size over 20", self.BYTE2, (3, 24)),
            ("record crossing the half", self.BYTE2 + filler, (3, 16)),
        ]
        for name, log, (bad_id, bad_size) in cases:
            with self.subTest(name):
                bad_at = ONCHIP_START + len(log)
                damaged = log + struct.pack("<I", header_word(bad_id, bad_size))
                image = region(damaged + self.LATE3 if len(damaged) + 8 <= 2048 else damaged)
                path = self.file("damaged.bin", image)
                d = self.dump(path)
                first = d["halves"][0]
                self.assertEqual(first["end"], "damaged")
                self.assertEqual(first["damaged_header"], {"address": bad_at, "id": bad_id, "size": bad_size})
                self.assertEqual(first["log_length"], len(log))
                self.assertEqual(d["free"], 0)
                self.assertFalse(d["sound"])
                self.assertEqual(self.get(path, 2, "byte"), 0xCC)
                # Nothing behind the damaged header is indexed.
                self.assertIn("id 3 has no record", self.refused(1, "get", path, 3, "--as", "dword"))
                rc, out, _ = run("check", path)
                self.assertEqual((rc, out.count("\n")), (1, 1))
                self.assertIn(f"unsound: damaged header at 0x{bad_at:05X}", out)
                self.assertIn("writes report full until defrag", out)
                # Writes are refused before the store is asked; forced, the
                # store itself refuses.
                self.assertIn("cannot mount it whole: damaged header", self.refused(1, "set", path, 4, "--as", "byte", 1))
                err = self.refused(1, "set", path, 4, "--as", "byte", 1, "--force")
                self.assertIn("full memory", err)
                self.assertIn("defrag", err)
                self.assertIn("cannot mount it whole", self.refused(1, "defrag", path))
                # Compaction keeps the indexed records and drops the damage.
                self.ok("defrag", path, "--force")
                self.assertTrue(self.ok("check", path).startswith("sound"))
                self.assertEqual(self.get(path, 2, "byte"), 0xCC)
                self.ok("set", path, 4, "--as", "byte", 1)

    def test_leftovers_after_the_log(self):
        cases = [
            # name, offset of the leftover word, its bytes, offset of the first
            # byte that is not erased, free space the store reports
            ("torn record right behind the log", 8, b"\x44\x33\x22\x00", 8, 0),
            ("leftover further on", 16, b"\x44\x33\x22\x00", 16, 0),
            ("end header with only its size byte programmed", 4, b"\xff\xff\x08\xff", 6, 0),
        ]
        for name, at, word, leftover, free in cases:
            with self.subTest(name):
                image = bytearray(region(self.BYTE2))
                image[at:at + 4] = word
                path = self.file("torn.bin", bytes(image))
                d = self.dump(path)
                first = d["halves"][0]
                self.assertEqual((first["end"], first["log_length"], first["leftover"]),
                                 ("erased", 4, ONCHIP_START + leftover))
                self.assertEqual(d["free"], free)
                self.assertEqual(self.get(path, 2, "byte"), 0xCC)
                rc, out, _ = run("check", path)
                self.assertEqual(rc, 1)
                self.assertIn(f"unsound: leftovers at 0x{ONCHIP_START + leftover:05X} after the end of the log at 0x19004",
                              out)
                self.assertIn("cannot mount it whole: leftovers", self.refused(1, "set", path, 5, "--as", "word", 7))
                # Forced, a record of more than the free space is refused by the store.
                self.assertIn("full memory", self.refused(1, "set", path, 5, "--as", "dlong", 7, "--force"))
                if free >= 8:
                    self.ok("set", path, 5, "--as", "word", 7, "--force")
                    self.assertEqual(self.get(path, 5, "word"), 7)
                self.ok("defrag", path, "--force")
                self.assertTrue(self.ok("check", path).startswith("sound"))
                self.assertEqual(self.get(path, 2, "byte"), 0xCC)

    def test_interrupted_compaction(self):
        complete = rec(2, 4, [0x55]) + rec(3, 8, struct.pack("<I", 0x885544AA)) + self.BYTE2 + \
            rec(12, 12, struct.pack("<Q", 0x1122334455667788))
        copy = self.BYTE2 + rec(3, 8, struct.pack("<I", 0x885544AA))  # ids 2 and 3 copied, then cut
        cases = [
            # name, first half, second half, half that mounting erases, the row that decides, profile
            ("copy in the second half", complete, copy, "second", "row 1, copy in progress", False),
            ("copy in the first half", copy, complete, "first", "row 1, copy in progress", False),
            ("copy with a torn last header", complete, copy + b"\x0c\x00\xff\xff", "second",
             "row 1, copy in progress", False),
            ("second half not a copy", complete, rec(2, 4, [0x77]), "second", "row 7, neither explained", False),
            ("RAM-backed: no recovery", complete[:16], copy, None, None, True),
        ]
        for name, first, second, erased, row, ram in cases:
            with self.subTest(name):
                size = RAM_SIZE if ram else ONCHIP_SIZE
                path = self.file("both.bin", region(first, second, size))
                before = digest(path)
                d = self.dump(path, ram=ram)
                self.assertEqual([h["state"] for h in d["halves"]], ["used", "used"])
                self.assertFalse(d["sound"])
                self.assertTrue(d["problems"][0].startswith("both halves used"))
                rc, out, _ = run("check", path, ram=ram)
                self.assertEqual(rc, 1)
                self.assertIn("unsound: both halves used", out)
                if row:
                    self.assertIn("(decided by %s)" % row, out)
                if erased:
                    self.assertEqual(d["mount"]["erased_half"], erased)
                    copy_half = d["halves"][0 if erased == "first" else 1]
                    self.assertEqual({r["status"] for r in copy_half["records"]}, {"erased at mount"})
                    self.assertIn(f"mounting erases the {erased} half", out)
                    kept = d["halves"][1 if erased == "first" else 0]
                    self.assertEqual(sorted(e["address"] for e in d["index"]),
                                     sorted(r["address"] for r in kept["records"] if r["newest"]))
                    self.assertEqual(self.get(path, 2, "byte"), 0xCC)
                    self.assertEqual(self.get(path, 12, "dlong"), 0x1122334455667788)
                    self.assertEqual(digest(path), before, "reading wrote the recovery back")
                    # A write saves what the device would hold: the copy erased.
                    self.ok("set", path, 20, "--as", "byte", 9, ram=ram)
                    after = self.dump(path, ram=ram)
                    self.assertTrue(after["sound"], after["problems"])
                    self.assertEqual(self.get(path, 20, "byte"), 9)
                else:
                    self.assertEqual((d["mount"]["erased_half"], d["index"]), ("none", []))
                    self.assertIn("has no record", self.refused(1, "get", path, 2, "--as", "byte", ram=ram))
                    self.assertIn("cannot mount it whole: both halves used", self.refused(1, "defrag", path, ram=ram))
                    self.assertIn("both halves are used", self.refused(1, "defrag", path, "--force", ram=ram))

    def test_check_on_a_copy_in_progress_reports_the_recovery_alone(self):
        # Leftovers and damage in the copy half are erased by Mount with the
        # copy: check names the interrupted compaction and nothing else.
        complete = rec(2, 4, [0x55]) + rec(3, 8, struct.pack("<I", 0x885544AA)) + self.BYTE2 + \
            rec(12, 12, struct.pack("<Q", 0x1122334455667788))
        copy = self.BYTE2 + rec(3, 8, struct.pack("<I", 0x885544AA))
        cases = [
            # name, the copy half's bytes after the copy, the row that decides: the tails are no copy's,
            # so the half with more ids is kept
            ("a torn header", b"\x0c\x00\xff\xff", "row 1, copy in progress"),
            ("the tail of the next record", b"\xff" * 4 + b"\x88\x77\x66\x55", "row 7, neither explained"),
            ("a torn header and its tail", b"\x0c\x00\xff\xff\x44\x33\x22\x11", "row 7, neither explained"),
        ]
        for name, after, row in cases:
            for erased in ("first", "second"):
                with self.subTest(name, copy_in=erased):
                    halves = (copy + after, complete) if erased == "first" else (complete, copy + after)
                    path = self.file("cut.bin", region(*halves))
                    expected = (f"both halves used: mounting erases the {erased} half and keeps the "
                                f"{'second' if erased == 'first' else 'first'} (decided by {row})")
                    self.assertEqual(self.dump(path)["problems"], [expected])
                    rc, out, err = run("check", path)
                    self.assertEqual((rc, out, err), (1, "unsound: " + expected + "\n", ""))

    def test_id_out_of_range_and_spare_leftovers(self):
        # An id of 100 is stepped over, never indexed; the record after it is.
        path = self.file("id100.bin", region(rec(100, 8, b"\1") + rec(3, 4, [0x42])))
        d = self.dump(path)
        self.assertEqual([(r["id"], r["status"]) for r in d["halves"][0]["records"]],
                         [(100, "id out of range"), (3, "newest")])
        self.assertEqual(d["index"], [{"id": 3, "address": ONCHIP_START + 8}])
        self.assertEqual(self.get(path, 3, "byte"), 0x42)
        # The store mounts it whole: sound, the record named in a note.
        rc, out, _ = run("check", path)
        self.assertEqual(rc, 0, out)
        self.assertIn("note: record of id 100 at 0x19000 in the first half: ids above 99 are never indexed", out)
        # An old half whose first sector was erased and second was not.
        second = b"\xff" * 1024 + rec(2, 4, [0x11]) * 4
        path = self.file("spare.bin", region(demo_log(ONCHIP_VALUES), second))
        d = self.dump(path)
        self.assertEqual((d["halves"][1]["state"], d["halves"][1]["leftover"]), ("blank", 0x19C00))
        # The store mounts it whole: sound, with the leftovers as a note, and
        # the file takes writes.
        rc, out, _ = run("check", path)
        self.assertEqual(rc, 0, out)
        self.assertTrue(out.startswith("sound"), out)
        self.assertIn("note: leftovers at 0x19C00 in the blank second half", out)
        self.assertIn("a file holds no margins", out)
        self.ok("defrag", path)
        self.assertTrue(self.dump(path)["sound"])
        self.assert_values(path, ONCHIP_VALUES)

    def test_blank_region_is_an_empty_store(self):
        path = self.file("blank.bin", region())
        d = self.dump(path)
        self.assertEqual([(h["state"], h["indexed"]) for h in d["halves"]], [("blank", False), ("blank", False)])
        self.assertEqual((d["mount"]["indexed_half"], d["mount"]["text"]), ("none", "both halves blank, an empty store"))
        self.assertNotIn("active", self.ok("dump", path))

    def test_leftovers_in_the_first_of_two_used_halves(self):
        # Writes go to the first half whenever it is used, so its leftovers
        # limit what a write can take. The RAM-backed profile keeps both
        # halves at mount, as they are.
        image = bytearray(region(self.BYTE2, rec(2, 4, [0x77]), size=RAM_SIZE))
        image[16:20] = b"\x44\x33\x22\x00"
        d = self.dump(self.file("both_torn.bin", bytes(image)), ram=True)
        self.assertIn("leftovers at 0x50 after the end of the log at 0x44 in the first half (a write cut short): "
                      "writes of records over 8 bytes report full", d["problems"])

    def test_full_half_is_sound(self):
        # Records up to the last byte of the half: no erased header at all.
        path = self.file("full.bin", region(rec(1, 4, [5]) * 511 + rec(1, 4, [6])))
        d = self.dump(path)
        first = d["halves"][0]
        self.assertEqual((first["end"], first["log_length"], d["free"], d["reclaimable"]), ("full", 2048, 0, 2044))
        self.assertTrue(d["sound"])
        self.assertEqual(self.get(path, 1, "byte"), 6)
        self.assertIn("run 'nvvars defrag", self.refused(1, "set", path, 1, "--as", "byte", 7))
        # The message gives the record as the store sizes it: a word takes 8 bytes.
        self.assertIn("a 8-byte record does not fit", self.refused(1, "set", path, 1, "--as", "word", 7))
        self.ok("defrag", path)
        self.ok("set", path, 1, "--as", "byte", 7)
        d = self.dump(path)
        self.assertEqual([(r["id"], r["status"]) for r in d["halves"][1]["records"]], [(1, "superseded"), (1, "newest")])


class RoundTrip(ToolCase):
    """new, set of every type, get, dump and defrag, in both profiles."""

    WRITES = [
        # id, --as, value, extra arguments, (--as for get, value read back)
        (1, "byte", "0xff", [], ("byte", 0xFF)),
        (2, "word", "4386", [], ("word", 0x1122)),
        (3, "dword", "0xAABBCCDD", [], ("dword", 0xAABBCCDD)),
        (4, "dlong", "18446744073709551615", [], ("dlong", 2 ** 64 - 1)),
        (5, "string", "Hello world 2015", [], ("string:16", b"Hello world 2015")),
        (6, "string:17", "Hello world 2015", [], ("string", b"Hello world 2015\0")),
        (7, "string", "00 ff 22", ["--hex"], ("string:3", b"\x00\xff\x22")),
        (8, "string", "", [], ("string:0", b"")),
        (1, "byte", "7", [], ("byte", 7)),
    ]

    def round_trip(self, path, ram):
        for rid, kind, value, extra, _ in self.WRITES:
            self.ok("set", path, rid, "--as", kind, value, *extra, ram=ram)
        expected = {rid: read for rid, _, _, _, read in self.WRITES}  # the last write of each id
        for rid, (kind, value) in expected.items():
            with self.subTest(id=rid):
                self.assertEqual(self.get(path, rid, kind, ram=ram), value)
        d = self.dump(path, ram=ram)
        records = d["halves"][0]["records"]
        self.assertEqual([r["id"] for r in records], [rid for rid, *_ in self.WRITES])
        self.assertEqual([r["newest"] for r in records], [False] + [True] * (len(records) - 1))
        self.assertEqual(d["reclaimable"], 4)
        self.assertEqual(latin1(records[5]["string"]), b"Hello world 2015\0")
        self.assertEqual((records[2]["word"], records[2]["dword"]), (0xCCDD, 0xAABBCCDD))
        self.ok("defrag", path, ram=ram)
        d = self.dump(path, ram=ram)
        self.assertEqual((d["halves"][0]["state"], d["halves"][1]["indexed"], d["reclaimable"]), ("blank", True, 0))
        self.assertEqual([r["id"] for r in d["halves"][1]["records"]], sorted(expected))
        for rid, (kind, value) in expected.items():
            self.assertEqual(self.get(path, rid, kind, ram=ram), value)
        self.assertEqual(self.ok("check", path, ram=ram).split(":")[0], "sound")

    def test_onchip_region(self):
        path = os.path.join(self.dir, "r.bin")
        self.ok("new", path)
        self.assertEqual(read(path), b"\xff" * ONCHIP_SIZE)
        self.round_trip(path, ram=False)

    def test_ram_region(self):
        path = os.path.join(self.dir, "r.bin")
        self.ok("new", path, ram=True)
        self.assertEqual(read(path), b"\xff" * RAM_SIZE)
        # The 64-byte half takes only part of the table before it is full.
        for rid, kind, value, extra, _ in self.WRITES[:4]:
            self.ok("set", path, rid, "--as", kind, value, *extra, ram=True)
        self.assertEqual(self.dump(path, ram=True)["free"], 64 - 32)
        self.ok("set", path, 5, "--as", "string", "Hello world 2015", ram=True)
        self.assertEqual(self.get(path, 5, "string:16", ram=True), b"Hello world 2015")
        self.assert_values(path, [(1, "byte", 0xFF), (2, "word", 0x1122), (4, "dlong", 2 ** 64 - 1)], ram=True)

    def test_strings_of_a_given_length(self):
        cases = [
            # --as, value, the record written
            ("string:5", "abcde", rec(5, 8, b"abcde")),
            ("string:5", "abc", rec(5, 8, b"abc\0\0")),
            ("string:6", "abcde", rec(5, 12, b"abcde\0")),
            ("string", "abcde", rec(5, 8, b"abcde")),
        ]
        for kind, value, record in cases:
            with self.subTest(kind=kind, value=value):
                path = self.file("s.bin", region())
                self.ok("set", path, 5, "--as", kind, value)
                self.assertEqual(read(path)[:len(record) + 4], record + b"\xff" * 4)

    def test_whole_images_keep_everything_outside_the_region(self):
        rnd = random.Random(7)
        cases = [
            # name, file size, region start, region size, profile, options
            ("program flash", FLASH_SIZE, ONCHIP_START, ONCHIP_SIZE, False, ["--region", "0x19000:4096"]),
            ("lent array", RAM_ARRAY, RAM_START, RAM_SIZE, True, []),
            # A 32 KB part's region at sector 28, in a whole 128 KB image.
            ("program flash, region moved", FLASH_SIZE, 0x7000, ONCHIP_SIZE, False, ["--region", "0x7000:4096"]),
        ]
        for name, size, start, rsize, ram, opts in cases:
            with self.subTest(name):
                outside = bytes(rnd.randrange(256) for _ in range(size))
                whole = self.file("whole.bin", outside[:start] + b"\xff" * rsize + outside[start + rsize:])
                raw = os.path.join(self.dir, "raw.bin")
                self.ok("new", raw, "--force", ram=ram)
                for path in (whole, raw):
                    for o, p in ((opts, whole), ([], raw)):
                        if p != path:
                            continue
                        self.ok(*o, "set", path, 9, "--as", "dword", "0x12345678", ram=ram)
                        self.ok(*o, "set", path, 9, "--as", "word", "0x4321", ram=ram)
                        self.ok(*o, "defrag", path, ram=ram)
                data = read(whole)
                self.assertEqual(len(data), size)
                self.assertEqual(data[:start] + data[start + rsize:], outside[:start] + outside[start + rsize:])
                self.assertEqual(data[start:start + rsize], read(raw))
                got = json.loads(self.ok(*opts, "get", whole, 9, "--as", "word", "--json", ram=ram))
                self.assertEqual(got["value"], 0x4321)
                d = json.loads(self.ok(*opts, "dump", whole, "--json", ram=ram))
                self.assertEqual(d["region_start"], start)
                self.assertEqual([e["address"] for e in d["index"]], [start + rsize // 2])  # compacted into the second half

    def test_region_option_refuses_what_the_store_cannot_take(self):
        whole = self.file("whole.bin", b"\xff" * FLASH_SIZE)
        for region, why in [("0x7000:5120", "even number of sectors"), ("0x7100:4096", "start on a sector boundary"),
                            ("0x1F400:4096", "ends past the 131072-byte"), ("0:4096", "sector 2 or later"),
                            ("0x400:4096", "sector 2 or later"), ("0x2000:18432", "18 sectors"),
                            ("0x7000", "START:SIZE")]:
            with self.subTest(region):
                self.assertIn(why, self.refused(2, "--region", region, "dump", whole))

    def test_full_then_defrag(self):
        path = os.path.join(self.dir, "r.bin")
        self.ok("new", path, ram=True)
        for writes in range(10):
            rc, _, err = run("set", path, 1, "--as", "dword", writes, ram=True)
            if rc != 0:
                break
        self.assertEqual(writes, 8)  # 64-byte half, 8-byte records
        self.refused(1, "set", path, 1, "--as", "dword", 99, ram=True)
        self.assertIn("--ram defrag", err)
        self.assertEqual(self.dump(path, ram=True)["reclaimable"], 56)
        self.ok("defrag", path, ram=True)
        self.ok("set", path, 1, "--as", "dword", 99, ram=True)
        self.assertEqual(self.get(path, 1, "dword", ram=True), 99)


class Formats(ToolCase):
    """Intel HEX and ELF inputs."""

    def demo_region(self):
        return region(demo_log(ONCHIP_VALUES))

    def test_hex_round_trip(self):
        # Code across the 64 KB boundary at 0x10000, starting off a 16-byte
        # line, and in the flash's last 16 bytes, past the region.
        code = {a: (a * 7) & 0xFF
                for a in list(range(0, 0x40)) + list(range(0xFFF8, 0x10008)) + list(range(0x1FFF0, 0x20000))}
        cases = [
            # name, line ending, region in the file
            ("demo region, LF", "\n", True),
            ("no region content, CRLF", "\r\n", False),
        ]
        for name, eol, with_region in cases:
            with self.subTest(name):
                memory = dict(code)
                if with_region:
                    memory.update({ONCHIP_START + i: b for i, b in enumerate(self.demo_region())})
                path = self.file("image.hex", hex_file(memory, ":0400000300000411E4", eol))
                d = self.dump(path)
                self.assertEqual((d["format"], d["region_in_file"]), ("hex", with_region))
                self.assertEqual(len(d["index"]), 5 if with_region else 0)
                self.ok("set", path, 30, "--as", "dlong", "0x0102030405060708")
                data = read(path)
                self.assertEqual(data.count(b"\r\n"), data.count(b"\n") if eol == "\r\n" else 0)
                after, extra = parse_hex(data)
                self.assertEqual(extra, [":0400000300000411E4"])
                self.assertEqual({a: b for a, b in after.items() if not ONCHIP_START <= a < ONCHIP_START + ONCHIP_SIZE},
                                 code)
                self.assertEqual(self.get(path, 30, "dlong"), 0x0102030405060708)
                if with_region:
                    self.assert_values(path, ONCHIP_VALUES)

    def test_elf(self):
        demo = self.demo_region()
        cases = [
            # name, segments, region content expected
            ("region segment", [(0, b"\x00\x30\x00\x20" * 16), (ONCHIP_START, demo)], True),
            ("firmware without a region", [(0, b"\x00\x30\x00\x20" * 16)], False),
            ("segment ending where the region starts", [(ONCHIP_START - 0x1000, b"\xee" * 0x1000)], False),
        ]
        for name, segments, content in cases:
            with self.subTest(name):
                path = self.file("image.elf", elf32(segments))
                opts = []
                if not content:
                    # Nothing says where the region is, and the file does not
                    # reach the default one: it may be another part's image.
                    self.assertIn("lies outside what the file covers", self.refused(2, "dump", path))
                    opts = ["--region", f"{ONCHIP_START}:{ONCHIP_SIZE}"]
                d = json.loads(self.ok(*opts, "dump", path, "--json"))
                self.assertEqual((d["format"], d["region_in_file"]), ("elf", content))
                if content:
                    self.assertEqual([e["id"] for e in d["index"]], [2, 3, 7, 12, 15])
                    self.assertEqual(self.get(path, 2, "byte"), 0xCC)
                else:
                    self.assertEqual(d["index"], [])
                    self.assertTrue(d["sound"])
                self.assertIn("ELF inputs are read-only", self.refused(2, *opts, "set", path, 1, "--as", "byte", 1))
                self.assertIn("ELF inputs are read-only", self.refused(2, *opts, "defrag", path))

    def test_elf_region_symbols(self):
        demo = self.demo_region()
        cases = [
            # name, __storage_region_start, __storage_region_end, part of the refusal (None: taken)
            ("a region moved to 0x1A000", 0x1A000, 0x1B000, None),
            ("end at the start", 0x1A000, 0x1A000, "its storage region ends at 0x1A000, not after its start"),
            ("end before the start", 0x1B000, 0x1A000, "its storage region ends at 0x1A000, not after its start"),
            ("start off a sector boundary", 0x1A010, 0x1B010, "it must start on a sector boundary"),
            ("three sectors", 0x1A000, 0x1AC00, "its storage region is 3072 bytes"),
            ("five sectors", 0x1A000, 0x1B400, "its storage region is 5120 bytes"),
        ]
        for name, start, end, refusal in cases:
            with self.subTest(name):
                path = self.file("moved.elf", elf32_with_symbols(
                    [(0, b"\x00\x30\x00\x20" * 16), (start, demo)],
                    [("__storage_region_start", start), ("__storage_region_end", end)]))
                if refusal is None:
                    d = self.dump(path)
                    self.assertEqual((d["region_start"], [e["id"] for e in d["index"]]), (start, [2, 3, 7, 12, 15]))
                else:
                    self.assertIn(refusal, self.refused(2, "check", path))

    def test_elf_object_of_another_machine_is_refused(self):
        # What objcopy makes of a raw region: sections, no segment, machine 0.
        objcopy = shutil.which("objcopy")
        if not objcopy:
            self.skipTest("no objcopy")
        raw = self.file("region.bin", self.demo_region())
        elf = os.path.join(self.dir, "region.o")
        subprocess.run([objcopy, "-I", "binary", "-O", "elf32-little", "--adjust-vma", hex(ONCHIP_START), raw, elf],
                       check=True)
        self.assertIn("machine type 0, not ARM", self.refused(2, "dump", elf))

    def test_firmware_build_outputs(self):
        for name in ("demo_onchip.elf", "demo_onchip.hex"):
            path = os.path.join(ARGS.firmware, name)
            if not os.path.isfile(path):
                continue
            with self.subTest(name):
                # The HEX file holds no symbols: the ELF says where the region is.
                opts = ["--elf", os.path.join(ARGS.firmware, "demo_onchip.elf")] if name.endswith(".hex") else []
                d = json.loads(self.ok(*opts, "dump", path, "--json"))
                self.assertEqual((d["region_in_file"], d["index"], d["sound"]), (False, [], True))
                self.assertIn("no content in the storage region", self.ok(*opts, "dump", path))


class BadInput(ToolCase):
    """Every refusal: non-zero exit, one line on stderr, the file untouched."""

    def test_refusals(self):
        demo = self.file("demo.bin", region(demo_log(ONCHIP_VALUES)))
        ram = self.file("ram.bin", region(demo_log(RAM_VALUES), size=RAM_SIZE))
        small = self.file("small.bin", b"\xff" * 100)
        hexf = self.file("demo.hex", hex_file({ONCHIP_START + i: b for i, b in enumerate(read(demo))}))
        badhex = self.file("bad.hex", b":0400000300000411E5\n:00000001FF\n")
        noeof = self.file("noeof.hex", hex_file({ONCHIP_START: 0x02}).replace(b":00000001FF\n", b""))
        type6 = self.file("type6.hex", b":0100000600F9\n:00000001FF\n")
        empty = self.file("empty.bin", b"")
        missing = os.path.join(self.dir, "missing.bin")
        cases = [
            # arguments, --ram, exit status, part of the message
            (["get", missing, 2, "--as", "byte"], False, 2, "no such file"),
            (["get", missing, 100, "--as", "byte"], False, 2, "id 100 is out of range"),
            (["set", self.dir, 2, "--as", "byte", 1], False, 2, "not a regular file"),
            (["dump", small], False, 2, "wrong size, 100 bytes"),
            (["set", small, 2, "--as", "byte", 1], False, 2, "wrong size"),
            (["check", small], True, 2, "wrong size"),
            (["dump", badhex], False, 2, "checksum mismatch"),
            (["dump", noeof], False, 2, "no end-of-file record"),
            (["set", noeof, 2, "--as", "byte", 1], False, 2, "no end-of-file record"),
            (["dump", type6], False, 2, "line 1: unknown record type 6"),
            (["check", empty], False, 2, "wrong size, 0 bytes"),
            (["set", empty, 2, "--as", "byte", 1], False, 2, "wrong size, 0 bytes"),
            (["dump", hexf], True, 2, "holds no RAM-backed region"),
            (["get", demo, 100, "--as", "byte"], False, 2, "id 100 is out of range"),
            (["set", demo, 100, "--as", "byte", 1], False, 2, "id 100 is out of range"),
            (["set", demo, "x7", "--as", "byte", 1], False, 2, "is not a number"),
            (["set", demo, 1, "--as", "byte", 256], False, 2, "does not fit in a byte"),
            (["set", demo, 1, "--as", "word", "0x10000"], False, 2, "does not fit in a word"),
            (["set", demo, 1, "--as", "dword", 2 ** 32], False, 2, "does not fit in a dword"),
            (["set", demo, 1, "--as", "dlong", 2 ** 64], False, 2, "does not fit in 64 bits"),
            (["set", demo, 1, "--as", "word", "12x"], False, 2, "not an unsigned number"),
            (["set", demo, 1, "--as", "word", "--", "-1"], False, 2, "not an unsigned number"),
            (["set", demo, 1, "--as", "string", "x" * 18], False, 2, "longer than 17"),
            (["set", ram, 1, "--as", "string", "--hex", "00" * 18], True, 2, "longer than 17"),
            (["set", demo, 1, "--as", "string:4", "hello"], False, 2, "longer than the 4 asked for"),
            (["set", demo, 1, "--as", "string", "--hex", "4g"], False, 2, "not a hex digit"),
            (["set", demo, 1, "--as", "string", "--hex", "abc"], False, 2, "not a whole number of bytes"),
            (["set", demo, 1, "--as", "byte", "--hex", "41"], False, 2, "--hex applies to strings only"),
            (["get", demo, 15, "--as", "string:18"], False, 2, "longer than 17 bytes"),
            (["get", demo, 2, "--as", "float"], False, 2, "unknown type 'float'"),
            (["set", demo, 2, "--as", "byte:1", 1], False, 2, "unknown type"),
            (["get", demo, 2], False, 2, "--as is required"),
            (["new", demo], False, 2, "already exists"),
            # Refused by the store itself.
            (["get", demo, 2, "--as", "word"], False, 1, "id 2 holds a 4-byte record, not a word"),
            (["get", demo, 15, "--as", "string:12"], False, 1, "ask for string:17"),
            (["get", ram, 50, "--as", "dlong"], True, 1, "id 50 has no record"),
            (["defrag", self.file("blank.bin", region())], False, 1, "both halves are blank"),
        ]
        for args, use_ram, rc, message in cases:
            with self.subTest(args=args[:1] + [str(a) for a in args[2:]]):
                self.assertIn(message, self.refused(rc, *args, ram=use_ram))
        rc, _, err = run("frobnicate", demo)
        self.assertEqual((rc, len(err.splitlines())), (2, 1))

    def test_help_on_every_subcommand(self):
        for sub in ("dump", "get", "set", "defrag", "new", "check"):
            with self.subTest(sub):
                out = self.ok(sub, "--help")
                self.assertIn("Usage:", out)
                self.assertIn("FILE", out)
        self.assertIn("--ram", self.ok("--help"))
        self.assertIn("refuse a file with other hard links", self.ok("--help"))


def elf_with(base, **fields):
    """base with header fields replaced: class, data, machine, phnum, phentsize."""
    data = bytearray(base)
    offsets = {"cls": (4, "B"), "endian": (5, "B"), "machine": (18, "<H"), "phentsize": (42, "<H"), "phnum": (44, "<H")}
    for name, value in fields.items():
        at, fmt = offsets[name]
        struct.pack_into(fmt, data, at, value)
    return bytes(data)


class Findings(ToolCase):
    """What the tool once took for something it is not, or reported as done
    when it was lost: each now refused with its exit status, the file untouched."""

    def test_refused_inputs(self):
        demo_region = region(demo_log(ONCHIP_VALUES))
        demo = self.file("demo.bin", demo_region)
        # A write cut short: bytes programmed after the end of the log, which
        # mounting leaves as they are.
        torn = bytearray(demo_region)
        torn[0x40:0x44] = b"\x44\x33\x22\x00"
        torn = self.file("torn.bin", bytes(torn))
        hex_memory = {ONCHIP_START + i: b for i, b in enumerate(demo_region)}
        app = hex_file({a: 0x11 for a in range(0x100)})
        joined = self.file("both.hex", app + hex_file(hex_memory))
        app_lines = app.count(b"\n")
        (twice, twice_line), (past, past_line) = bad_hex_files(self, hex_memory)
        elf = elf32([(0, b"\x00\x30\x00\x20" * 16), (ONCHIP_START, demo_region)])
        readonly = self.file("readonly.bin", demo_region)
        os.chmod(readonly, 0o444)
        linked = self.file("linked.bin", demo_region)
        os.link(linked, os.path.join(self.dir, "other_link.bin"))
        onchip_for_ram = self.file("onchip.bin", demo_region)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        loop = os.path.join(self.dir, "loop")
        os.symlink(loop, loop)
        cases = [
            # finding, arguments, --ram, exit status, part of the message
            ("unsound image: set", ["set", torn, 7, "--as", "word", "0x1234"], False, 1,
             "the store cannot mount it whole: leftovers at 0x19040"),
            ("unsound image: defrag", ["defrag", torn], False, 1, "--force writes anyway"),
            ("HEX data after the first EOF", ["set", joined, 3, "--as", "word", 1], False, 2,
             "line %d: a record after the end-of-file record of line %d" % (app_lines + 1, app_lines)),
            ("HEX data given twice", ["set", twice, 3, "--as", "word", 1], False, 2,
             "line %d: data at 0x19000 given again (line 2 gave it first)" % twice_line),
            ("HEX data past the part's flash", ["set", past, 3, "--as", "word", 1], False, 2,
             "line %d: data at 0x20000, past the 131072-byte program flash" % past_line),
            # Without section headers only the segments say what is loaded.
            ("ELF segment straddling the region start",
             ["check", self.file("straddle.elf", elf32([(ONCHIP_START - 16, b"\xee" * 16 + demo_region[:64])]))],
             False, 2, "program segment 0 (0x18FF0, 80 bytes) reaches into the storage region 0x19000-0x19FFF"),
            ("ELF with one segment over code and region",
             ["check", self.file("one.elf", elf32([(0, b"\x00\x30\x00\x20" * 16 + bytes(ONCHIP_START - 64)
                                                   + demo_region)]))],
             False, 2, "program segment 0 (0x0, 106496 bytes) reaches into the storage region"),
            ("ELF cut to 60 bytes", ["check", self.file("t.elf", elf[:60])], False, 2, "truncated, 60 bytes"),
            ("ELF without program headers", ["check", self.file("noph.elf", elf_with(elf, phnum=0))], False, 2,
             "no program headers"),
            ("ELF with e_phnum 0xFFFF", ["check", self.file("xnum.elf", elf_with(elf, phnum=0xFFFF))], False, 2,
             "inconsistent header counts"),
            ("ELF with a wrong program header size", ["check", self.file("phsz.elf", elf_with(elf, phentsize=56))],
             False, 2, "inconsistent header counts"),
            ("x86 ELF", ["check", self.file("x86.elf", elf_with(elf, machine=3))], False, 2, "machine type 3, not ARM"),
            ("64-bit ELF", ["check", self.file("elf64.elf", elf_with(elf, cls=2))], False, 2,
             "not a 32-bit little-endian ELF"),
            ("big-endian ELF", ["check", self.file("be.elf", elf_with(elf, endian=2))], False, 2,
             "not a 32-bit little-endian ELF"),
            ("ELF segment beyond the file", ["check", self.file("cut.elf", elf[:-8])], False, 2,
             "a segment lies beyond the end of the file"),
            ("read-only file: set", ["set", readonly, 3, "--as", "word", 1], False, 2, "permission denied (mode 0444)"),
            ("read-only file: defrag", ["defrag", readonly], False, 2, "permission denied (mode 0444)"),
            ("file with another hard link", ["set", linked, 3, "--as", "word", 1], False, 2, "it has 2 hard links"),
            ("--ram with an on-chip image", ["set", onchip_for_ram, 3, "--as", "word", "0x7777"], True, 2,
             "wrong size, 4096 bytes (expected a 128-byte region image or a lent RAM array of 192 or 320 bytes)"),
            ("FIFO", ["check", fifo], False, 2, "not a regular file (a FIFO)"),
            ("FIFO to set", ["set", fifo, 3, "--as", "word", 1], False, 2, "not a regular file (a FIFO)"),
            ("4-byte ELF", ["dump", self.file("4.elf", b"\x7fELF")], False, 2,
             "truncated, 4 bytes (an ELF header alone is 52)"),
            ("symlink loop", ["get", loop, 2, "--as", "byte"], False, 2, "a symlink loop"),
        ]
        for finding, args, use_ram, rc, message in cases:
            with self.subTest(finding):
                self.assertIn(message, self.refused(rc, *args, ram=use_ram))
        self.assertEqual(read(linked), read(os.path.join(self.dir, "other_link.bin")))
        # Forced, the write reaches the store, which finds its log sealed by
        # the leftovers (a cut write) and reports full memory until defrag.
        rc, out, err = run("set", torn, 7, "--as", "word", "0x1234", "--force")
        self.assertEqual(rc, 1, err)
        self.assertIn("full memory", err)
        self.assertIn("defrag", err)

    def test_a_write_reported_done_lasts(self):
        # Both halves used after a torn erase: the store either refuses the
        # write (mounting leaves the region unsound) or repairs the region at
        # mount, says so, and then the value reads back.
        both = self.file("both.bin", region(demo_log(ONCHIP_VALUES), rec(2, 4, [0x77])))
        before = read(both)
        rc, out, err = run("set", both, 7, "--as", "word", "0x1234")
        if rc == 0:
            self.assertTrue(out.startswith("mount: "), out)
            self.assertEqual(self.get(both, 7, "word"), 0x1234)
            self.assertTrue(self.dump(both)["sound"])
        else:
            self.assertEqual((rc, read(both)), (1, before))
            self.assertIn("the store cannot mount it whole", err)

    def test_unreadable_file(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every file")
        path = self.file("secret.bin", region())
        os.chmod(path, 0)
        self.assertIn("permission denied", self.refused(2, "dump", path))

    def test_mount_repair_reported_before_the_write(self):
        # The copy of an interrupted compaction, which the on-chip Mount erases.
        complete = demo_log(ONCHIP_VALUES)
        path = self.file("cut.bin", region(complete, complete[:12]))
        out = self.ok("set", path, 20, "--as", "byte", 9)
        self.assertTrue(out.startswith("mount: erased the second half"), out)
        self.assertTrue(self.dump(path)["sound"])

    def test_set_through_a_symlink_keeps_the_link(self):
        target = self.file("target.bin", region(demo_log(ONCHIP_VALUES)))
        link = os.path.join(self.dir, "link.bin")
        os.symlink("target.bin", link)
        self.ok("set", link, 30, "--as", "word", "0x3030")
        self.assertEqual(os.readlink(link), "target.bin")
        self.assertEqual(self.get(target, 30, "word"), 0x3030)
        self.assert_values(target, ONCHIP_VALUES)
        self.assertEqual(sorted(os.listdir(self.dir)), ["link.bin", "target.bin"])

    def test_a_set_waits_for_the_lock(self):
        # Another process holds the lock: both sets wait, then each lands or
        # is refused as changed.
        path = self.file("locked.bin", region())
        with open(path, "rb") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            procs = [subprocess.Popen([ARGS.tool, "set", path, str(rid), "--as", "word", str(rid * 11)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) for rid in (1, 2)]
            time.sleep(0.5)
            self.assertEqual([p.poll() for p in procs], [None, None], "a set did not wait for the lock")
            self.assertEqual(read(path), region(), "written under another holder's lock")
            fcntl.flock(holder, fcntl.LOCK_UN)
        for rid, p in zip((1, 2), procs):
            _, err = p.communicate(timeout=60)
            with self.subTest(id=rid):
                if p.returncode == 0:
                    self.assertEqual(self.get(path, rid, "word"), rid * 11)
                else:
                    self.assertEqual(p.returncode, 1, err)
                    self.assertIn(b"changed while nvvars worked on it", err)
        self.assertTrue(any(p.returncode == 0 for p in procs))

    def test_image_rewritten_in_place_meanwhile_is_refused(self):
        # Another program rewrites the file in place, same size, while the
        # tool works on it: strace holds the tool in the fsync of its new
        # file, after the read and before the rename.
        strace = shutil.which("strace")
        if not strace:
            self.skipTest("no strace")
        path = self.file("shared.bin", region(demo_log(ONCHIP_VALUES)))
        theirs = region(demo_log(ONCHIP_VALUES), rec(9, 4, [9]))
        p = subprocess.Popen([strace, "-f", "-o", os.devnull, "-e", "trace=fsync", "-e",
                              "inject=fsync:delay_enter=4000000", ARGS.tool, "set", path, "30", "--as", "byte", "5"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while not any(n.startswith(".shared.bin.") for n in os.listdir(self.dir)):
            self.assertLess(time.monotonic(), deadline, "the tool wrote no new file")
            self.assertIsNone(p.poll(), "the tool ended before writing")
            time.sleep(0.01)
        with open(path, "r+b") as f:
            f.write(theirs)
        _, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 1, err)
        self.assertIn(b"changed while nvvars worked on it", err)
        self.assertEqual(read(path), theirs, "the other program's write was lost")
        self.assertEqual(os.listdir(self.dir), ["shared.bin"], "the new file was left behind")

    def test_stale_temporary_files_go_with_the_next_write(self):
        demo = region(demo_log(ONCHIP_VALUES))
        for name, data, args in [("demo.bin", demo, ["set", 30, "--as", "byte", 3]),
                                 ("demo.hex", hex_file({ONCHIP_START + i: b for i, b in enumerate(demo)}),
                                  ["set", 30, "--as", "byte", 3]),
                                 ("new.bin", None, ["new"])]:
            with self.subTest(name):
                path = self.file(name, data) if data is not None else os.path.join(self.dir, name)
                check_stale_temporaries_go(self, name, lambda: self.ok(args[0], path, *args[1:]))

    def test_concurrent_sets_keep_both_values(self):
        path = self.file("shared.bin", region())
        cmd = [ARGS.tool, "set", path]
        for round_ in range(20):
            procs = [subprocess.Popen(cmd + [str(rid), "--as", "word", str(round_)], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for rid in (1, 2)]
            results = [(p.wait(timeout=60), p.stderr.read().decode()) for p in procs]
            for p in procs:
                p.stdout.close()
                p.stderr.close()
            for rid, (rc, err) in zip((1, 2), results):
                with self.subTest(round=round_, id=rid):
                    if rc == 0:
                        self.assertEqual(self.get(path, rid, "word"), round_)
                    else:
                        self.assertIn("changed while nvvars worked on it", err)


# Region options neither the tool nor the runner takes: one strict reading.
BAD_REGION_OPTIONS = [" 0x19000:4096", "+0x19000:4096", "", "0x19000:", ":4096", "0x19000:4096 ", "0x19000:-4096",
                      "0x19000:4096:1", "0x:4096", "19000h:4096"]
# Regions no store may use: sector 0 or 1 (vector table, flash configuration
# field), an odd count, past the flash.
REFUSED_REGIONS = [("0:4096", "sector 2 or later"), ("0x400:2048", "sector 2 or later"),
                   ("0x7000:3072", "even number of sectors"), ("0x1F000:8192", "ends past the")]


class Regions(ToolCase):
    """Every region the build allows, on each part, from whatever says it."""

    def test_every_even_sector_count(self):
        for sectors in range(2, 17, 2):
            size = sectors * 1024
            with self.subTest(sectors=sectors):
                path = os.path.join(self.dir, f"r{sectors}.bin")
                self.ok("--region", f"0x800:{size}", "new", path)
                self.assertEqual(len(read(path)), size)
                self.ok("set", path, 9, "--as", "dword", sectors)  # the file's size says the region
                self.assertEqual(self.get(path, 9, "dword"), sectors)
                d = self.dump(path)
                self.assertEqual((d["region_size"], d["sound"], d["free"]), (size, True, size // 2 - 8))
                self.assertEqual(read(path)[:8], rec(9, 8, struct.pack("<I", sectors)))
        self.assertIn("18 sectors", self.refused(2, "--region", "0x2000:18432", "new",
                                                 os.path.join(self.dir, "r18.bin")))

    def test_whole_flash_says_nothing_of_its_region(self):
        # A whole-flash image of any part, with no --elf or --region: the
        # part's default region is a guess (an application's own linker
        # script puts it anywhere), so every command refuses and names both
        # ways out; the region given, the write lands there and nowhere else.
        for size, default, start in [(32 * 1024, "0x7000-0x7FFF", 0x5000), (64 * 1024, "0xF000-0xFFFF", 0xE000),
                                     (128 * 1024, "0x19000-0x19FFF", 0x1C000)]:
            with self.subTest(part=size):
                original = bytes(random.Random(size).randrange(256) for _ in range(size))
                original = original[:start] + b"\xff" * 8192 + original[start + 8192:]
                path = self.file("whole.bin", original)
                for args in (["set", path, 4, "--as", "word", 0x1234], ["get", path, 4, "--as", "word"],
                             ["dump", path], ["check", path], ["defrag", path]):
                    with self.subTest(command=args[0]):
                        err = self.refused(2, *args)
                        self.assertIn(f"whole-flash image of the {size // 1024} KB part says nothing of where its "
                                      f"storage region lies (the default would be {default})", err)
                        self.assertIn("--elf FIRMWARE.elf, or --region START:SIZE", err)
                rc, out, err = run("--region", f"{start:#x}:8192", "set", path, 4, "--as", "word", 0x1234)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, f"nvvars: region {start:#X}-{start + 8191:#X} (from --region)\n".replace("0X", "0x"))
                data = read(path)
                self.assertEqual(data[start:start + 8], rec(4, 8, struct.pack("<H", 0x1234)))
                self.assertEqual(data[:start] + data[start + 8:], original[:start] + original[start + 8:])

    def test_every_command_names_its_region(self):
        # On stderr, where it came from; in every message that finds no record.
        raw = self.file("r.bin", region())
        code = {a: a & 0xFF for a in range(0, 0x1A000)}
        hexf = self.file("app.hex", hex_file(code))
        cases = [
            (["get", raw, 3, "--as", "byte"], "0x19000-0x19FFF (from the file)"),
            (["--region", "0x7000:4096", "get", raw, 3, "--as", "byte"], "0x7000-0x7FFF (from --region)"),
            (["get", hexf, 3, "--as", "byte"], "0x19000-0x19FFF (from the default)"),
        ]
        for args, where in cases:
            with self.subTest(args=args[:-3]):
                rc, _, err = run(*args)
                self.assertEqual(rc, 1, err)
                self.assertEqual(err, f"nvvars: region {where}\nnvvars: error: id 3 has no record in the region "
                                      f"{where}\n")
        rc, _, err = run("set", raw, 3, "--as", "byte", 7)
        self.assertEqual((rc, err), (0, "nvvars: region 0x19000-0x19FFF (from the file)\n"))
        for command in ("dump", "check"):
            with self.subTest(command):
                rc, _, err = run(command, raw)
                self.assertEqual((rc, err), (0, ""))

    def test_region_options(self):
        path = self.file("r.bin", region())
        for text in BAD_REGION_OPTIONS:
            with self.subTest(text):
                self.assertIn("give START:SIZE", self.refused(2, "--region", text, "check", path))
        for text, why in REFUSED_REGIONS:
            with self.subTest(text):
                self.assertIn(why, self.refused(2, "--region", text, "check", path))

    def test_default_region_outside_the_file(self):
        # A 32 KB part's firmware in HEX: nothing says where its region is,
        # and 0x19000 is not in it.
        code = {a: a & 0xFF for a in range(0, 0x7000)}
        path = self.file("app.hex", hex_file(code))
        err = self.refused(2, "set", path, 0, "--as", "dword", 41)
        self.assertIn("the default region 0x19000-0x19FFF lies outside what the file covers (0x0-0x6FFF)", err)
        self.assertIn("--elf", err)
        self.ok("--region", "0x7000:4096", "set", path, 0, "--as", "dword", 41)
        memory, _ = parse_hex(read(path))
        self.assertEqual(bytes(memory[0x7000 + i] for i in range(8)), rec(0, 8, struct.pack("<I", 41)))
        self.assertEqual(max(memory), 0x7FFF)

    def test_elf_option(self):
        elf = os.path.join(ARGS.firmware, "demo_onchip.elf")
        if not os.path.isfile(elf):
            self.skipTest("no firmware image")
        hexfile = self.file("app.hex", read(os.path.join(ARGS.firmware, "demo_onchip.hex")))
        self.ok("--elf", elf, "set", hexfile, 0, "--as", "dword", 41)
        self.assertEqual(json.loads(self.ok("--elf", elf, "get", hexfile, 0, "--as", "dword", "--json"))["value"], 41)
        bare = self.file("bare.elf", elf32([(0, b"\x00\x30\x00\x20" * 16)]))
        self.assertIn("no storage region symbols", self.refused(2, "--elf", bare, "check", hexfile))
        self.assertIn("--elf takes", self.refused(2, "--elf", "", "check", hexfile))

    def test_huge_inputs_refused_before_reading(self):
        elf = elf32([(0, b"\x00\x30\x00\x20" * 16), (ONCHIP_START, region())])
        for name, head, size, why in [("huge.bin", b"", 10 << 30, "a binary image is at most 131072"),
                                      ("huge.hex", b":00000001FF\n" * 8, 9 << 20, "an Intel HEX file is at most"),
                                      ("huge.elf", elf, 2 << 30, "an ELF file is at most")]:
            with self.subTest(name):
                path = self.file(name, head)
                os.truncate(path, size)  # sparse: nothing is written
                rc, _, err = run("check", path)  # (refused() would hash the whole file)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)


class Runner(ToolCase):
    """The emulator runner refuses what it cannot read, without waiting, and a
    good run passes in every build, the sanitizer one with no LSAN_OPTIONS."""

    def setUp(self):
        super().setUp()
        if not ARGS.runner:
            raise unittest.SkipTest("no runner given")
        self.elf = os.path.join(ARGS.firmware, "demo_onchip.elf")
        if not os.path.isfile(self.elf):
            raise unittest.SkipTest("no firmware image " + self.elf)

    def runner(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("LSAN_OPTIONS", "ASAN_OPTIONS")}
        p = subprocess.run([ARGS.runner, "--quiet", *args], capture_output=True, timeout=30, env=env)
        return p.returncode, p.stderr.decode("latin-1")

    def test_fifo_refused_at_once(self):
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        for args in ([fifo], ["--flash", fifo, self.elf]):
            with self.subTest(args[0]):
                rc, err = self.runner(*args)
                self.assertEqual(rc, 2, err)
                self.assertIn("not a regular file", err)

    def test_good_run(self):
        self.assertEqual(self.runner(self.elf), (0, ""))
        self.assertEqual(self.runner("--elf", self.elf), (0, ""))

    def test_bad_options_and_outputs(self):
        fifo = os.path.join(self.dir, "out.fifo")
        os.mkfifo(fifo)
        huge = self.file("huge.bin", b"")
        os.truncate(huge, 10 << 30)
        huge_elf = self.file("huge.elf", read(self.elf))
        os.truncate(huge_elf, 2 << 30)  # a valid image padded to 2 GB
        cases = [(["--region", t, self.elf], "give START:SIZE") for t in BAD_REGION_OPTIONS]
        cases += [(["--region", t, self.elf], why) for t, why in REFUSED_REGIONS]
        (twice, twice_line), (past, past_line) = bad_hex_files(self, {0x19000 + i: 0xFF for i in range(64)})
        cases += [(["--flash", twice, self.elf], "line %d: data at 0x19000 given again (line 2" % twice_line),
                  (["--flash", past, self.elf], "line %d: data at 0x20000, past the 131072-byte" % past_line)]
        cases += [(["--save-flash", fifo, self.elf], "not a regular file (a FIFO)"),
                  (["--flash", huge, self.elf], "too large"),
                  ([huge_elf], "at most 67108864 bytes"),
                  (["--runs", " 3", self.elf], "--runs: ' 3' is not a number"),
                  (["--runs", "+3", self.elf], "--runs: '+3' is not a number"),
                  (["--runs", "0", self.elf], "--runs: '0' is too small")]
        for args, why in cases:
            with self.subTest(args[:2]):
                rc, err = self.runner(*args)
                self.assertEqual(rc, 2, err)
                self.assertIn(why, err)

    def test_hex_flash_file_kept_as_hex(self):
        flash = os.path.join(self.dir, "flash.bin")
        self.assertEqual(self.runner("--save-flash", flash, self.elf), (0, ""))
        data = read(flash)
        self.assertEqual(len(data), FLASH_SIZE)
        path = self.file("flash.hex", hex_file({a: b for a, b in enumerate(data) if b != 0xFF}))
        self.ok("--elf", self.elf, "set", path, 40, "--as", "word", 0x4040)
        self.assertEqual(self.runner("--flash", path, "--save-flash", path, self.elf), (0, ""))
        memory, _ = parse_hex(read(path))
        self.assertEqual(len(memory), FLASH_SIZE)  # the whole flash, still Intel HEX
        self.assertEqual(self.get(path, 40, "word"), 0x4040)  # kept across the demonstration's compactions

    def test_save_flash_removes_stale_temporary_files(self):
        flash = os.path.join(self.dir, "f.bin")
        for args in (["--save-flash", flash], ["--flash", flash, "--save-flash", flash]):
            with self.subTest(args[0]):
                check_stale_temporaries_go(self, "f.bin",
                                           lambda: self.assertEqual(self.runner(*args, self.elf), (0, "")))

    def test_save_in_place_keeps_a_concurrent_set(self):
        # The runner holds the file from its read to its save: a set meanwhile
        # waits for it and lands on what the runner saved.
        flash = os.path.join(self.dir, "f.bin")
        self.assertEqual(self.runner("--save-flash", flash, self.elf), (0, ""))
        env = {k: v for k, v in os.environ.items() if k not in ("LSAN_OPTIONS", "ASAN_OPTIONS")}
        p = subprocess.Popen([ARGS.runner, "--quiet", "--runs", "20", "--flash", flash, "--save-flash", flash,
                              self.elf], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        try:
            p.stdout.readline()  # run 1 is done: the file has been read
            self.ok("--elf", self.elf, "set", flash, 50, "--as", "word", 0x5050)
            out, err = p.communicate(timeout=120)
        finally:
            if p.poll() is None:
                p.kill()
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.get(flash, 50, "word", opts=["--elf", self.elf]), 0x5050)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--firmware", default="")
    parser.add_argument("--emu-image", default="")
    parser.add_argument("--runner", default="")
    ARGS, rest = parser.parse_known_args()
    if rest == ["EmuImage"] and not os.path.isfile(ARGS.emu_image):
        print("skipped: no emulator image " + ARGS.emu_image)
        return 77
    result = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
