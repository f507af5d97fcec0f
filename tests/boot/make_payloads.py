#!/usr/bin/env python3
"""Writes the crafted payloads of the boot scenarios from the real one: a
member that is not gzip, one whose kernel is not ELF, and one whose last
relocation lies outside the kernel. Each is no longer than the real member, so
the test loader can put it in the real one's place."""
import gzip
import struct
import sys
import zlib

source, outdir = sys.argv[1], sys.argv[2]
with open(source, "rb") as f:
    member = f.read()
inflated = gzip.decompress(member)


def compress(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    body = c.compress(data) + c.flush()
    header = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3])
    return header + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def write(name, candidates):
    """Writes the first candidate that fits in the real member's place."""
    for data in candidates:
        if len(data) <= len(member):
            with open("%s/%s" % (outdir, name), "wb") as f:
                f.write(data)
            return
    sys.exit("make_payloads: no variant of %s fits in the real payload's %d bytes" % (name, len(member)))


write("bad_gzip.bin", [b"\x00\x00" + member[2:]])
# Any byte of the ELF magic changed makes it no ELF; which change compresses
# small enough depends on the kernel's bytes, so several are tried.
write("bad_elf.bin", (compress(inflated[:i] + bytes([b]) + inflated[i + 1:])
                      for i in range(4) for b in (0x00, 0x7E, 0x6F, 0xFF, 0x45, 0x4C, 0x46, 0x7F)
                      if b != inflated[i]))
# The trailer ends with the 32-bit list, read backwards from its last word; a
# place is the word read as signed plus 0x7f000000, so a word well above the
# list's others names a place past the kernel. The section headers, which
# the unpacker never reads, are cleared so that the member does not grow.
e_shoff, = struct.unpack_from("<Q", inflated, 0x28)
e_shnum, = struct.unpack_from("<H", inflated, 0x3C)
shdr_end = e_shoff + 64 * e_shnum
quiet = inflated[:e_shoff] + bytes(shdr_end - e_shoff) + inflated[shdr_end:]
candidates = []
for back in range(1, 9):
    at = len(inflated) - 4 * back
    word = struct.unpack_from("<I", quiet, at)[0]
    for high in range(0x30, 0x100, 0x10):
        w = (word & 0xFF00FFFF) | (high << 16)
        candidates.append(quiet[:at] + struct.pack("<I", w) + quiet[at + 4:])
write("bad_reloc.bin", (compress(c) for c in candidates))
