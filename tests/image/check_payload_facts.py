#!/usr/bin/env python3
"""Reads the payload facts record out of the image file and compares every
fact with the constants header the build generated from the same payload.

check_payload_facts.py IMAGE HEADER [--facts-header orvex/payload_facts_record.h]

The record's magic and entry size come from include/orvex/payload_facts_record.h,
so this reader restates nothing of its layout."""
import argparse
import re
import struct
import sys


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def record_format(facts_header):
    text = open(facts_header).read()
    magic = re.search(r"payload_facts_magic\[8\] = \{([^}]*)\}", text)
    name_size = re.search(r"payload_fact_name_size = (\d+);", text)
    if not magic or not name_size:
        fail("%s states no magic or name size" % facts_header)
    chars = re.findall(r"'(.)'", magic.group(1))
    if len(chars) != 8:
        fail("the magic in %s is not 8 characters" % facts_header)
    return "".join(chars).encode(), int(name_size.group(1))


def generated_constants(header):
    values = {}
    for name, value in re.findall(r"inline constexpr u\d+ (\w+) = (0x[0-9a-f]+|\d+);", open(header).read()):
        values[name] = int(value, 0)
    if not values:
        fail("%s holds no constants" % header)
    return values


def read_record(image, magic, name_size):
    data = open(image, "rb").read()
    at = data.find(magic)
    if at < 0:
        fail("no payload facts record in %s" % image)
    if data.find(magic, at + 1) >= 0:
        fail("more than one payload facts record in %s" % image)
    count, entry_size = struct.unpack_from("<II", data, at + 8)
    if entry_size != name_size + 8:
        fail("entry size %d, expected %d" % (entry_size, name_size + 8))
    facts = {}
    for i in range(count):
        entry = at + 16 + i * entry_size
        if entry + entry_size > len(data):
            fail("the record runs past the end of the file")
        name = data[entry:entry + name_size].split(b"\0")[0].decode()
        (value,) = struct.unpack_from("<Q", data, entry + name_size)
        if name in facts:
            fail("fact %s appears twice" % name)
        facts[name] = value
    return at, facts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("header")
    ap.add_argument("--facts-header", required=True)
    args = ap.parse_args()
    magic, name_size = record_format(args.facts_header)
    expected = generated_constants(args.header)
    at, found = read_record(args.image, magic, name_size)
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    if missing or extra:
        fail("record at %#x: missing %s, unknown %s" % (at, missing, extra))
    for name, value in sorted(expected.items()):
        if found[name] != value:
            fail("%s is %#x in the image, %#x in %s" % (name, found[name], value, args.header))
    print("PASS: %d payload facts at file offset %#x match %s" % (len(found), at, args.header))


if __name__ == "__main__":
    main()
