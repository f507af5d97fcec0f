#!/usr/bin/env python3
"""Turns the "->NAME value" lines of a C++ source compiled to assembly into a
header of #defines for assembly, and optionally a linker-script file of the
same numbers as symbol assignments:
gen_asm_offsets.py ASM HEADER SOURCE [LDSCRIPT]."""
import os
import re
import sys

if len(sys.argv) not in (4, 5):
    sys.exit("usage: gen_asm_offsets.py ASM HEADER SOURCE [LDSCRIPT]")
source, header = sys.argv[1], sys.argv[2]
origin = os.path.basename(sys.argv[3])
ldscript = sys.argv[4] if len(sys.argv) == 5 else None
lines = ["#pragma once", "// Generated from %s: C++ records' offsets and" % origin, "// constants for assembly. Never edited.", ""]
ld_lines = ["/* Generated from %s: C++ constants for the linker script. Never edited. */" % origin]
pattern = re.compile(r'\.ascii\s+"->(\w+) ([^"]+)"')
count = 0
with open(source) as f:
    for line in f:
        m = pattern.search(line)
        if not m:
            continue
        name, value = m.groups()
        parts = value.split()
        if len(parts) == 4:  # a number in 16-bit pieces, lowest first
            value = "0x%x" % sum(int(p) << (16 * i) for i, p in enumerate(parts))
            ld_lines.append("%s = %s;" % (name, value))
        lines.append("#define %s %s" % (name, value))
        count += 1
if count == 0:
    sys.exit("gen_asm_offsets: no definitions found in " + source)


def write_if_changed(path, text):
    """Leaves an unchanged file alone, so nothing that depends on it rebuilds."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w") as f:
        f.write(text)


write_if_changed(header, "\n".join(lines) + "\n")
if ldscript:
    write_if_changed(ldscript, "\n".join(ld_lines) + "\n")
