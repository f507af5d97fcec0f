#!/usr/bin/env python3
"""Reads the image file with tools that are not ours: objdump reads its PE
view, sbsign signs it with a test key and sbverify accepts the signature; and
image_crc32 holds over the unsigned file and, with the certificate directory
and the checksum cleared, over the signed one.

    check_image_file.py --image F --key K --cert C --workdir D [--objdump O]"""
import argparse
import os
import re
import struct
import subprocess
import sys

CERT_DIR = 0xE8      # certificate-table data directory, 8 bytes
CHECKSUM = 0x98      # PE optional header CheckSum, 4 bytes
SECTIONS = [".setup", ".compat", ".text", ".data"]


def jamcrc(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(*command):
    r = subprocess.run(command, capture_output=True, text=True)
    if r.returncode != 0:
        fail("%s failed:\n%s%s" % (" ".join(command), r.stdout, r.stderr))
    return r.stdout


def check_pe_view(objdump, path, image):
    setup_sects = image[0x1F1]
    syssize = struct.unpack_from("<I", image, 0x1F4)[0]
    pm_start = (setup_sects + 1) * 512
    if pm_start + syssize * 16 != len(image):
        fail("(setup_sects + 1) * 512 + syssize * 16 = %#x, the file is %#x bytes" % (pm_start + syssize * 16, len(image)))

    headers = run(objdump, "-h", path)
    found = {}
    for line in headers.splitlines():
        w = line.split()
        if len(w) >= 7 and w[1] in SECTIONS:
            found[w[1]] = dict(size=int(w[2], 16), vma=int(w[3], 16), off=int(w[5], 16))
    if list(found) != SECTIONS:
        fail("objdump sees sections %s, expected %s" % (list(found), SECTIONS))
    for name, s in found.items():
        if s["vma"] != s["off"]:
            fail("%s: address %#x differs from its file offset %#x" % (name, s["vma"], s["off"]))
        if s["vma"] % 0x1000:
            fail("%s does not start on a 4 KiB boundary" % name)
    if found[".text"]["vma"] != pm_start:
        fail(".text starts at %#x, the protected-mode part at %#x" % (found[".text"]["vma"], pm_start))
    if found[".setup"]["vma"] != 0x1000 or found[".compat"]["vma"] + 0x1000 != pm_start:
        fail(".setup and .compat do not fill the real-mode part")
    if found[".data"]["off"] + found[".data"]["size"] > len(image):
        fail(".data runs past the end of the file")

    private = run(objdump, "-p", path)
    if not re.search(r"Subsystem\s+0000000a\s+\(EFI application\)", private):
        fail("objdump does not see an EFI application")
    if "PE32+" not in private:
        fail("objdump does not see PE32+")
    entry = int(re.search(r"AddressOfEntryPoint\s+([0-9a-f]+)", private).group(1), 16)
    text = found[".text"]
    if not text["vma"] <= entry < text["vma"] + text["size"]:
        fail("the entry point %#x lies outside .text" % entry)


def check_crc(image, signed):
    stored = struct.unpack_from("<I", image, len(image) - 4)[0]
    if jamcrc(image[:-4]) != stored:
        fail("image_crc32 %#x does not match the unsigned file" % stored)
    if jamcrc(image) != 0:
        fail("the CRC over the unsigned file with its stored value is not 0")
    if signed[:len(image) - 4] == image[:-4]:
        fail("signing changed nothing in the image's headers")
    if jamcrc(signed[:len(image) - 4]) == stored:
        fail("the CRC matches the signed file without clearing the signer's fields")
    cleared = bytearray(signed)
    cleared[CERT_DIR:CERT_DIR + 8] = bytes(8)
    cleared[CHECKSUM:CHECKSUM + 4] = bytes(4)
    if jamcrc(bytes(cleared[:len(image) - 4])) != stored:
        fail("with the certificate directory and checksum cleared, the CRC does not match the signed file")
    cert_offset, cert_size = struct.unpack_from("<II", signed, CERT_DIR)
    if cert_offset != len(image) or cert_offset + cert_size != len(signed):
        fail("the signature block does not follow the image (%#x + %#x)" % (cert_offset, cert_size))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--objdump", default="objdump")
    args = p.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    with open(args.image, "rb") as f:
        image = f.read()
    check_pe_view(args.objdump, args.image, image)
    signed_path = os.path.join(args.workdir, "orvex.signed")
    run("sbsign", "--key", args.key, "--cert", args.cert, "--output", signed_path, args.image)
    run("sbverify", "--cert", args.cert, signed_path)
    with open(signed_path, "rb") as f:
        signed = f.read()
    check_crc(image, signed)
    print("PASS: PE view, signature and image_crc32")
    return 0


if __name__ == "__main__":
    sys.exit(main())
