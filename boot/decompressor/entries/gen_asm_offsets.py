#!/usr/bin/env python3
"""Turns the "->NAME value" lines of a compiled offsets source (the entries'
entry_asm_offsets.cpp, say) into a header of #defines for assembly."""
import os
import re
import sys

source, header = sys.argv[1], sys.argv[2]
origin = os.path.splitext(os.path.basename(source))[0] + ".cpp"
lines = ["#pragma once", "// Generated from %s: the C++ records' offsets and" % origin, "// constants for assembly. Never edited.", ""]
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
