#!/usr/bin/env python3
"""Checks where the decoder's tables land in the image objects: the attribute
tables in read-only data, the pointer arrays in zeroed data (the image's
self-copy does not carry initialised pointers anywhere useful, and nothing
relocates them).

    check_table_sections.py OBJDUMP ARCHIVE EXPECTED_TABLE_COUNT
"""
import re
import subprocess
import sys

objdump, archive, expected = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = subprocess.run([objdump, "-t", "-C", archive], check=True, capture_output=True, text=True).stdout
sections = {}
for line in out.splitlines():
    m = re.match(r"^[0-9a-f]+ .{7} (\S+)\s+[0-9a-f]+\s+(?:\.hidden )?(.+)$", line)
    if m and m.group(1) != "*UND*":
        sections[m.group(2)] = m.group(1)

faults = []
tables = {name: sec for name, sec in sections.items() if name.endswith("attr_table")}
for name, sec in sorted(tables.items()):
    if sec != ".rodata":
        faults.append(f"{name} is in {sec}, not .rodata")
if len(tables) != expected:
    faults.append(f"{len(tables)} attribute tables, expected {expected}")
for name in ("insn_vex_tables", "insn_escape_tables", "insn_group_tables", "inat_tables_filled"):
    sec = sections.get(f"orvex::{name}")
    if sec != ".bss":
        faults.append(f"orvex::{name} is in {sec}, not .bss")
for f in faults:
    print("check_table_sections:", f, file=sys.stderr)
sys.exit(1 if faults else 0)
