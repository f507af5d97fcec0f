#!/usr/bin/env python3
"""The real-mode part's size gates: each window of the segment (code, data
before the version text, data after it, zeroed data) must end where the
layout says. Prints the margin of every window; fails naming the window, its
end and by how many bytes it is over.

    size_gates.py --nm NM --layout setup_layout.h real_mode_part.elf"""
import argparse
import re
import subprocess
import sys


def layout(path):
    values = {}
    with open(path) as f:
        for m in re.finditer(r"#define (SETUP_\w+) (0x[0-9A-Fa-f]+|\d+)", f.read()):
            values[m.group(1)] = int(m.group(2), 0)
    return values


def symbols(nm, elf):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 3:
            table[words[2]] = int(words[0], 16)
    return table


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nm", default="nm")
    p.add_argument("--layout", required=True)
    p.add_argument("elf")
    args = p.parse_args()
    L = layout(args.layout)
    s = symbols(args.nm, args.elf)
    marker_end = s["setup_end_marker"] + 4
    windows = [
        ("code", L["SETUP_CODE_START"], s["__setup_text_end"], L["SETUP_COMPAT_OFFSET"]),
        ("data before the version text", L["SETUP_COMPAT_OFFSET"] + L["SETUP_COMPAT_SLOT"],
         s["__setup_rodata_end"], L["SETUP_VERSION_TEXT_OFFSET"]),
        ("data after the version text", L["SETUP_VERSION_TEXT_OFFSET"] + L["SETUP_VERSION_TEXT_SLOT"],
         marker_end, L["SETUP_PART_SIZE"]),
        ("zeroed data", s["__bss_start"], s["_end"], L["SETUP_IMAGE_END"]),
    ]
    failed = False
    for name, start, end, limit in windows:
        if end > limit:
            print("size_gates: real-mode %s ends at %#x, past its window's end %#x by %d bytes (%d bytes from %#x)"
                  % (name, end, limit, end - limit, end - start, start), file=sys.stderr)
            failed = True
        else:
            print("size_gates: real-mode %s: %d of %d bytes, %d to spare" % (name, end - start, limit - start, limit - end))
    if s.get("__setup_compat") != L["SETUP_COMPAT_OFFSET"]:
        print("size_gates: the .compat slot moved to %#x" % s.get("__setup_compat", 0), file=sys.stderr)
        failed = True
    if s.get("__setup_version_text") != L["SETUP_VERSION_TEXT_OFFSET"]:
        print("size_gates: the version text slot moved to %#x" % s.get("__setup_version_text", 0), file=sys.stderr)
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
