#!/usr/bin/env python3
"""Turns the "->NAME value" lines of a C++ source compiled to assembly into a
header of #defines for assembly: gen_asm_offsets.py ASM HEADER SOURCE."""
import os
import re
import sys

if len(sys.argv) != 4:
    sys.exit("usage: gen_asm_offsets.py ASM HEADER SOURCE")
source, header = sys.argv[1], sys.argv[2]
origin = os.path.basename(sys.argv[3])
lines = ["#pragma once", "// Generated from %s: C++ records' offsets and" % origin, "// constants for assembly. Never edited.", ""]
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
        lines.append("#define %s %s" % (name, value))
        count += 1
if count == 0:
    sys.exit("gen_asm_offsets: no definitions found in " + source)
text = "\n".join(lines) + "\n"
try:
    with open(header) as f:
        if f.read() == text:
            sys.exit(0)
except FileNotFoundError:
    pass
with open(header, "w") as f:
    f.write(text)
