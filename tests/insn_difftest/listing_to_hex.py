#!/usr/bin/env python3
"""Turns an assembler listing (as -aln) into one line of hex per instruction.

    listing_to_hex.py LISTING OUTPUT
"""
import re
import sys

start = re.compile(r"^\s*\d+ [0-9a-f]{4} ([0-9A-F]+)\s")
more = re.compile(r"^\s*\d+\s{6}([0-9A-F]+)\s*$")
lines = []
with open(sys.argv[1]) as f:
    for line in f:
        m = start.match(line)
        if m:
            lines.append(m.group(1))
            continue
        m = more.match(line)
        if m and lines:
            lines[-1] += m.group(1)
if not lines:
    sys.exit("listing_to_hex: no instructions in " + sys.argv[1])
with open(sys.argv[2], "w") as f:
    f.write("".join(l.lower() + "\n" for l in lines))
