#!/usr/bin/env python3
"""Builds the kernel proper's payload from its link.

Reads the link made with --emit-relocs, checks the layout the unpacker relies
on, sorts every relocation into the 64-bit, inverse 32-bit and 32-bit lists,
appends them as the relocation trailer to the stripped file, compresses the
whole into one gzip member with a fixed 10-byte header, and writes the
measured layout constants as a C++ header. Any layout rule that does not hold
and any relocation it cannot classify fails the build.
"""
import argparse
import struct
import sys
import zlib

PT_LOAD, PT_NOTE = 1, 4
SHT_RELA = 4
SHF_ALLOC = 0x2
SHN_UNDEF, SHN_ABS = 0, 0xFFF1
R_NAMES = {0: "R_X86_64_NONE", 1: "R_X86_64_64", 2: "R_X86_64_PC32", 4: "R_X86_64_PLT32",
           10: "R_X86_64_32", 11: "R_X86_64_32S", 24: "R_X86_64_PC64"}
R_NONE, R_64, R_PC32, R_PLT32, R_32, R_32S, R_PC64 = 0, 1, 2, 4, 10, 11, 24
GZIP_HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03])


class LayoutError(Exception):
    pass


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            raise LayoutError(f"{path}: not a little-endian ELF64 file")
        (self.e_type, self.e_machine, _, self.e_entry, self.e_phoff, self.e_shoff, _, _,
         self.e_phentsize, self.e_phnum, self.e_shentsize, self.e_shnum,
         self.e_shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", d, 16)
        self.phdrs = []
        for i in range(self.e_phnum):
            f = struct.unpack_from("<IIQQQQQQ", d, self.e_phoff + i * 56)
            self.phdrs.append(dict(zip(
                ("type", "flags", "offset", "vaddr", "paddr", "filesz", "memsz", "align"), f)))
        self.sections = []
        for i in range(self.e_shnum):
            f = struct.unpack_from("<IIQQQQIIQQ", d, self.e_shoff + i * 64)
            self.sections.append(dict(zip(
                ("name", "type", "flags", "addr", "offset", "size", "link", "info", "addralign",
                 "entsize"), f)))
        if self.sections:
            strtab = self.sections[self.e_shstrndx]
            for s in self.sections:
                s["name"] = self.cstr(strtab["offset"] + s["name"])

    def cstr(self, at):
        return self.data[at:self.data.index(b"\0", at)].decode()

    def loads(self):
        return [p for p in self.phdrs if p["type"] == PT_LOAD]

    def symbols(self):
        for s in self.sections:
            if s["type"] == 2:  # SHT_SYMTAB
                strtab = self.sections[s["link"]]
                out = []
                for i in range(s["size"] // 24):
                    name, info, other, shndx, value, size = struct.unpack_from(
                        "<IBBHQQ", self.data, s["offset"] + i * 24)
                    out.append({"name": self.cstr(strtab["offset"] + name), "shndx": shndx,
                                "value": value, "info": info})
                return out
        raise LayoutError("the kernel link has no symbol table")


def check_layout(elf, link_phys, link_virt, segment_align, release_note, what):
    """The rules the unpacker relies on; returns the placed end offset."""
    loads = elf.loads()
    if elf.e_type != 2 or elf.e_machine != 62:
        raise LayoutError(f"{what}: not an x86-64 executable")
    if not loads:
        raise LayoutError(f"{what}: no PT_LOAD segment")
    first = loads[0]
    if first["paddr"] != link_phys or first["vaddr"] != link_virt:
        raise LayoutError(f"{what}: first PT_LOAD at {first['vaddr']:#x}/{first['paddr']:#x}, "
                          f"expected {link_virt:#x}/{link_phys:#x}")
    if not any(p["vaddr"] == 0 for p in loads):
        raise LayoutError(f"{what}: no zero-based per-processor segment")
    placed_end = 0
    for i, p in enumerate(loads):
        name = f"{what}: PT_LOAD {i + 1}"
        if p["align"] % segment_align != 0 or p["align"] == 0:
            raise LayoutError(f"{name}: p_align {p['align']:#x} is not a multiple of {segment_align:#x}")
        if p["filesz"] != p["memsz"]:
            raise LayoutError(f"{name}: p_filesz {p['filesz']:#x} != p_memsz {p['memsz']:#x}")
        if p["paddr"] < link_phys:
            raise LayoutError(f"{name}: p_paddr {p['paddr']:#x} below the load address")
        dest = p["paddr"] - link_phys
        if p["filesz"] == 0:
            continue  # moves nothing, wherever the linker put it in the file
        if p["vaddr"] != 0 and p["vaddr"] - link_virt != dest:
            raise LayoutError(f"{name}: virtual and physical placement differ")
        if dest > p["offset"]:
            raise LayoutError(f"{name}: destination {dest:#x} above its file offset {p['offset']:#x}")
        later = [q for q in loads[i + 1:] if q["filesz"] != 0]
        if later and dest + p["filesz"] > later[0]["offset"]:
            raise LayoutError(f"{name}: placed copy would overwrite the next PT_LOAD before it moves")
        placed_end = max(placed_end, dest + p["memsz"])
    if placed_end > len(elf.data):
        raise LayoutError(f"{what}: placed segments end at {placed_end:#x}, past the start of the "
                          f"relocation trailer at {len(elf.data):#x}")
    entry = elf.e_entry - link_phys
    if not (first["paddr"] <= elf.e_entry < first["paddr"] + first["filesz"]):
        raise LayoutError(f"{what}: e_entry {elf.e_entry:#x} is not in the text")
    check_release_note(elf, what, *release_note)
    return placed_end, entry


def check_release_note(elf, what, owner, note_type):
    for p in elf.phdrs:
        if p["type"] != PT_NOTE:
            continue
        at, end = p["offset"], p["offset"] + p["filesz"]
        while at + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", elf.data, at)
            name = elf.data[at + 12:at + 12 + namesz]
            desc_at = at + 12 + ((namesz + 3) & ~3)
            if name == owner.encode() + b"\0" and ntype == note_type and descsz > 1:
                return
            at = desc_at + ((descsz + 3) & ~3)
    raise LayoutError(f"{what}: no PT_NOTE with the release note")


def section_load_offset(elf, sec, link_phys):
    """Offset from the start of the placed image at which a section lies."""
    for p in elf.loads():
        if p["offset"] <= sec["offset"] < p["offset"] + p["filesz"] or (
                sec["size"] == 0 and p["offset"] <= sec["offset"] <= p["offset"] + p["filesz"]):
            return p["paddr"] - link_phys + sec["offset"] - p["offset"]
    return None


def classify(elf, link_phys, link_virt, reloc_bound, head_text):
    """Returns (list64, inverse, list32) as sorted lists of trailer words."""
    syms = elf.symbols()
    percpu = {i for i, s in enumerate(elf.sections) if s["flags"] & SHF_ALLOC and s["addr"] == 0
              and s["size"] != 0 or s["name"] == ".data..percpu"}
    lists = {"64": set(), "inverse": set(), "32": set()}
    for rs in elf.sections:
        if rs["type"] != SHT_RELA:
            continue
        target = elf.sections[rs["info"]]
        if not target["flags"] & SHF_ALLOC:
            continue
        base = section_load_offset(elf, target, link_phys)
        if base is None:
            raise LayoutError(f"section {target['name']} is in no PT_LOAD")
        place_in_percpu = rs["info"] in percpu
        for i in range(rs["size"] // 24):
            r_offset, r_info, r_addend = struct.unpack_from("<QQq", elf.data, rs["offset"] + i * 24)
            rtype, rsym = r_info & 0xFFFFFFFF, r_info >> 32
            sym = syms[rsym]
            against = sym["name"]
            if not against and 0 < sym["shndx"] < len(elf.sections):
                against = elf.sections[sym["shndx"]]["name"]  # a section symbol
            where = (f"{R_NAMES.get(rtype, f'type {rtype}')} at {target['name']}+"
                     f"{r_offset - target['addr']:#x} against {against or 'no symbol'}"
                     f"{r_addend:+#x}")
            if rtype == R_NONE:
                continue
            place = base + r_offset - target["addr"]
            if sym["shndx"] == SHN_ABS or rsym == 0:
                target_kind = "absolute"
            elif sym["shndx"] == SHN_UNDEF:
                raise LayoutError(f"cannot classify {where}: undefined symbol")
            elif sym["shndx"] in percpu:
                target_kind = "percpu"
            else:
                target_kind = "image"
            kind = None
            if rtype == R_64:
                kind = "64" if target_kind == "image" else None
            elif rtype == R_32S:
                kind = "32" if target_kind == "image" else None
            elif rtype == R_32:
                if target_kind == "image":
                    raise LayoutError(f"cannot classify {where}: a zero-extended 32-bit reference "
                                      "to the image")
            elif rtype in (R_PC32, R_PLT32):
                if target_kind == "percpu" and not place_in_percpu:
                    kind = "inverse"
                elif target_kind == "absolute" or (place_in_percpu and target_kind == "image"):
                    raise LayoutError(f"cannot classify {where}: a relative reference that moves "
                                      "against its target")
            elif rtype == R_PC64:
                if target_kind != "image" or place_in_percpu:
                    raise LayoutError(f"cannot classify {where}: 64-bit relative reference across "
                                      "the per-processor segment")
            else:
                raise LayoutError(f"cannot classify {where}: unsupported relocation type")
            if kind is None:
                continue
            if kind != "inverse" and head_text[0] <= place < head_text[1]:
                raise LayoutError(f"{where}: absolute reference in the early text, which runs "
                                  "before the high half is mapped")
            width = 8 if kind == "64" else 4
            if place + width > reloc_bound:
                raise LayoutError(f"{where}: place {place:#x} is at or past the relocation bound "
                                  f"{reloc_bound:#x}")
            lists[kind].add((link_virt + place) & 0xFFFFFFFF)
    return sorted(lists["64"]), sorted(lists["inverse"]), sorted(lists["32"])


def symbol_offset(elf, name, link_virt):
    for s in elf.symbols():
        if s["name"] == name:
            return s["value"] - link_virt
    raise LayoutError(f"the kernel link has no symbol {name}")


def gzip_member(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    body = c.compress(data) + c.flush()
    return GZIP_HEADER + body + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)


def write_header(path, values):
    lines = ["#pragma once",
             "// Generated by tools/kpayload from the kernel proper's link: measured, never edited.",
             '#include "orvex/types.h"', "", "namespace orvex {", ""]
    for name, ctype, value, comment in values:
        lines.append(f"// {comment}")
        lines.append(f"inline constexpr {ctype} {name} = {value:#x};")
    lines += ["", "}  // namespace orvex", "",
              "// Every constant above, for the record of them the image carries (orvex/payload_facts_record.h).",
              "#define ORVEX_PAYLOAD_FACTS(fact) " + " ".join(f"fact({v[0]})" for v in values), ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--elf", required=True, help="the link made with --emit-relocs")
    ap.add_argument("--stripped", required=True, help="the same link, stripped")
    ap.add_argument("--link-phys", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--link-virt", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--segment-align", type=lambda v: int(v, 0), required=True,
                    help="the alignment every PT_LOAD must have")
    ap.add_argument("--note-owner", required=True, help="owner of the kernel proper's release note")
    ap.add_argument("--note-type", type=lambda v: int(v, 0), required=True, help="type of the release note")
    ap.add_argument("--payload", required=True, help="gzip member to write")
    ap.add_argument("--header", help="constants header to write")
    args = ap.parse_args()
    try:
        full = Elf(args.elf)
        stripped = Elf(args.stripped)
        placed_end, entry = check_layout(stripped, args.link_phys, args.link_virt, args.segment_align,
                                           (args.note_owner, args.note_type), args.stripped)
        if [dict(p) for p in full.loads()] != [dict(p) for p in stripped.loads()]:
            raise LayoutError("stripping changed the loadable segments")
        text = symbol_offset(full, "_text", args.link_virt)
        if text != 0:
            raise LayoutError("_text is not the start of the first segment")
        etext = symbol_offset(full, "_etext", args.link_virt)
        bss = symbol_offset(full, "__bss_start", args.link_virt)
        head_end = symbol_offset(full, "__head_text_end", args.link_virt)
        list64, inverse, list32 = classify(full, args.link_phys, args.link_virt, bss, (0, head_end))
        if not (list64 and inverse and list32):
            raise LayoutError("a relocation list is empty: the canaries of the kernel proper are gone")
        words = [0] + list64 + [0] + inverse + [0] + list32
        trailer = struct.pack(f"<{len(words)}I", *words)
        inflated = stripped.data + trailer
        member = gzip_member(inflated)
        if len(member) > 0xFFFFFFFF or len(inflated) > 0xFFFFFFFF:
            raise LayoutError("payload too large for 32-bit sizes")
        if placed_end > len(stripped.data):
            raise LayoutError("placed segments reach into the relocation trailer")
    except LayoutError as e:
        print(f"kpayload: error: {e}", file=sys.stderr)
        return 1
    with open(args.payload, "wb") as f:
        f.write(member)
    if args.header:
        write_header(args.header, [
            ("payload_input_size", "u32", len(member), "length of the gzip member"),
            ("payload_output_size", "u32", len(inflated), "length of the inflated data: ELF file plus reloc_trailer"),
            ("kernel_extent_size", "u64", placed_end,
             "memory the placed kernel proper occupies from its load address, zero-initialised data included"),
            ("kernel_text_extent", "u64", etext, "size of the kernel proper's text"),
            ("kernel_reloc_bound", "u64", bss,
             "start of the text to the start of the zero-initialised data: every relocation place lies below"),
            ("kernel_entry_offset", "u64", entry, "kernel_entry from the start of the placed image"),
            ("kernel_trailer_offset", "u32", len(stripped.data), "where reloc_trailer starts in the inflated data"),
            ("kernel_built_link_phys", "u64", args.link_phys, "physical address the kernel proper was linked for"),
            ("kernel_built_link_virt", "u64", args.link_virt, "virtual base the kernel proper was linked for"),
            ("kernel_reloc_count_64", "u32", len(list64), "entries of the 64-bit list"),
            ("kernel_reloc_count_inverse", "u32", len(inverse), "entries of the inverse 32-bit list"),
            ("kernel_reloc_count_32", "u32", len(list32), "entries of the 32-bit list"),
        ])
    return 0


if __name__ == "__main__":
    sys.exit(main())
