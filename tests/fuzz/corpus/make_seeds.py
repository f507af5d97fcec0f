#!/usr/bin/env python3
"""Writes the committed seed corpus of every fuzz target, one folder a target:
a few small inputs in each target's own layout (see the target's header
comment) that reach past its first checks, some of them made from the
real-machine fixtures in tests/fixtures/qemu. Run it again after changing a
target's input layout; the fuzz runs read the folders as they are committed.

    make_seeds.py [OUT]    (OUT defaults to this script's folder)"""
import gzip
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "fixtures", "qemu")


def u16(s):
    return s.encode("utf-16-le")


def rows(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return [l.split() for l in f if l.strip() and not l.startswith("#")]


def blobs(name):
    return [(int(a, 16), bytes.fromhex(h)) for a, h in rows(name)]


def e820_bytes():
    return b"".join(struct.pack("<QQI", int(a, 16), int(s, 16), int(t)) for a, s, t in rows("e820_pc_seabios.txt"))


def ovmf_map(desc_size=48):
    out = b""
    for t, phys, virt, pages, attr in rows("memmap_q35_ovmf.txt"):
        d = struct.pack("<IIQQQQ", int(t, 16), 0, int(phys, 16), int(virt, 16), int(pages, 16), int(attr, 16))
        out += d + b"\0" * (desc_size - len(d))
    return out


def efi_desc(t, phys, pages, attr=0, size=40):
    d = struct.pack("<IIQQQQ", t, 0, phys, 0, pages, attr)
    return d + b"\0" * (size - len(d))


def load_option(description, optional):
    """An EFI_LOAD_OPTION: attributes, path list length, description, an end
    node as the whole path list, then the optional data."""
    end_node = bytes([0x7F, 0xFF, 4, 0])
    return struct.pack("<IH", 1, len(end_node)) + u16(description + "\0") + end_node + u16(optional)


def tiny_elf():
    """An ELF64 executable with one loadable segment at the link address."""
    link = 0x100_0000
    ehdr = struct.pack("<4sBBBBB7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 2, 62, 1, link, 64, 0, 0, 64, 56, 1,
                       0, 0, 0)
    body = bytes(range(32))
    phdr = struct.pack("<IIQQQQQQ", 1, 5, 64 + 56, link, link, len(body), len(body) + 64, 0x20_0000)
    return ehdr + phdr + body


def seeds():
    s = {}
    s["cmdline_fuzz"] = {
        "lookups": bytes([5, 20, 3]) + b"quiet" + b"console=ttyS0,115200 quiet nokaslr mem=1G",
        "memmap": bytes([7, 30, 0]) + b"memmap=" + b"memmap=64M@0x100000,1M$0x2000 memmap=exactmap -- init=/bin/sh",
        "numbers": bytes([4, 10, 4]) + b"acpi" + b"acpi=rsdt 0x1fffffff 0777 -17 18446744073709551615",
        "quotes": bytes([12, 39, 2]) + b"earlyprintk=" + b'earlyprintk="serial,ttyS0" "a b"=c efi=debug,nochunk',
    }
    s["format_fuzz"] = {
        "conversions": bytes([40, 2]) + u16("Hi") + b"%s %d %08x %ls %.*s %-5c %llu %p %%",
        "wide": bytes([96, 3]) + u16("\u00e9\U0001F600") + b"[%ls] [%.3ls] [%10.4ls] [%-8hhx] [%#llo]",
        "short": bytes([5, 0]) + b"%s%s%s%s",
    }
    elf = tiny_elf()
    s["unpack_fuzz"] = {
        "elf_compressed_by_harness": bytes([5, 0, 16, 0]) + elf,
        "elf_moved_up": bytes([5, 0, 16, 1]) + elf,
        "gzip_member": bytes([0, 0, 16, 0]) + gzip.compress(elf, mtime=0),
        "gzip_text": bytes([2, 0, 4, 0]) + gzip.compress(b"kernel proper " * 20, mtime=0),
    }
    s["efi_stub_fuzz"] = {
        "load_options_text": b"\x00" + u16("console=ttyS0 root=/dev/vda initrd=\\EFI\\initrd.img"),
        "load_option_record": b"\x00" + load_option("Orvex", "root=/dev/vda quiet"),
        "stub_options": b"\x01" + b"efi=debug,nosoftreserve,nochunk,disable_early_pci_dma quiet nokaslr no5lvl",
        "stub_options_encrypt": b"\x01" + b"mem_encrypt=on efi=noinitrd -- efi=debug",
    }
    # acpi_tables_fuzz: flags, then the area from the root pointer (tables at
    # 0x1000 steps: RSDT, XSDT, SRAT). With flag 1 the harness aims the
    # pointers and repairs the checksums; QEMU's real SRAT sits where it reads one.
    srat = [b for _, b in blobs("acpi_pc_numa_seabios.txt") if b[:4] == b"SRAT"][0]
    rsdp_pc = blobs("acpi_pc_seabios.txt")[0][1]
    s["acpi_tables_fuzz"] = {
        "qemu_numa_srat": bytes([0x07]) + bytes(0x3000) + srat,
        "qemu_numa_srat_via_rsdt": bytes([0x0F]) + bytes(0x3000) + srat,
        "seabios_root_pointer": bytes([0x00]) + rsdp_pc,
        # Flag 0x10: an e820 table naming the model; 0x20: acpi_rsdp= with the
        # address at 0xff8, past every table here, then in the area itself.
        "qemu_numa_srat_in_e820": bytes([0x17]) + bytes(0x3000) + srat,
        "acpi_rsdp_option_far": bytes([0x37]) + bytes(0xff8) + struct.pack("<Q", 0x1_0000_0000_0000)
                                + bytes(0x3000 - 0x1000) + srat,
        "acpi_rsdp_option_in_area": bytes([0x33]) + bytes(0xff8) + struct.pack("<Q", 0xE_0100),
    }
    # kaslr_memory_map_fuzz: a 24-byte header, the e820 table's bytes, the
    # firmware map, setup_data nodes (a node of zeros past the input's end).
    def kaslr_header(use_efi, desc_size, entries, slots, map_bytes, minimum, head):
        return struct.pack("<BBBBIQQ", use_efi, desc_size, entries, slots, map_bytes, minimum, head)
    e820 = e820_bytes()
    ovmf = ovmf_map()
    s["kaslr_memory_map_fuzz"] = {
        "seabios_e820": kaslr_header(0, 0, len(e820) // 20, 3, 0, 0x100_0000, 0) + e820,
        "ovmf_map": kaslr_header(1, 48, 0, 3, len(ovmf), 0x100_0000, 0) + bytes(2560) + ovmf,
        "seabios_e820_and_a_node": kaslr_header(4, 0, len(e820) // 20, 1, 0, 0x100_0000, 0x40) + e820,
    }
    # efi_e820_fuzz: desc_size - 40, flags, extension slots, then descriptors.
    many = b"".join(efi_desc(0 if i % 2 else 7, 0x2000 * i, 1) for i in range(130))
    mixed = b"".join([efi_desc(3, 0, 16), efi_desc(7, 0x1_0000, 16), efi_desc(20, 0x90_0000, 1),
                      efi_desc(7, 0x2_0000, 16, 0x4_0000), efi_desc(9, 0x3_0000, 1), efi_desc(14, 0x4_0000, 4)])
    s["efi_e820_fuzz"] = {
        "ovmf_map": struct.pack("<BBH", 8, 0, 0) + ovmf,
        "past_128_entries": struct.pack("<BBH", 0, 2, 2) + many,
        "types_and_soft_reserve": struct.pack("<BBH", 0, 0, 0) + mixed,
        "no_soft_reserve": struct.pack("<BBH", 0, 1, 0) + mixed,
    }
    s["efi_file_loading_fuzz"] = {
        "two_files": b"\x00" + u16("root=x initrd=a initrd=/EFI/c xinitrd=\\\\b.img"),
        "volume_path_and_lies": b"\x05" + u16("initrd=fs1:d initrd=lies initrd=empty"),
        "load_option_record": b"\x13" + load_option("Orvex", "initrd=b.img initrd=a"),
        "short_reads": b"\x01" + u16("initrd=b.img initrd=b.img initrd=missing"),
    }
    # efi_config_tables_fuzz: flags, count, wanted, a spare byte, then entries
    # (decompressor: as the firmware lays them out; stub: GUID and a 32-bit address).
    ovmf_tables = blobs("efi_config_tables_q35_ovmf.txt")[0][1]
    count = len(ovmf_tables) // 24
    stub_entries = b"".join(ovmf_tables[i * 24:i * 24 + 16] + ovmf_tables[i * 24 + 16:i * 24 + 20] for i in range(count))
    s["efi_config_tables_fuzz"] = {
        "ovmf_tables": bytes([0, count, count - 1, 0]) + ovmf_tables,
        "ovmf_tables_redirected": bytes([2, count, 3, 0]) + bytes([8]) + ovmf_tables[1:],
        "stub_x64": bytes([8, count, 8, 0]) + stub_entries,
        "stub_ia32": bytes([9, count, 2, 0]) + stub_entries,
    }
    # setup_data_fuzz: head offset, type, flags, then the page (decompressor)
    # or one link byte per slot (stub).
    page = bytearray(0x400)
    chain = [(0x000, 0x100, 1), (0x100, 0x200, 4), (0x200, 0x300, 0x8000_0000), (0x300, None, 4)]
    for at, nxt, typ in chain:
        page[at:at + 16] = struct.pack("<QII", 0 if nxt is None else 0x20_0000 + nxt, typ, 8)
    loop = bytearray(page)
    loop[0x300:0x308] = struct.pack("<Q", 0x20_0100)
    s["setup_data_fuzz"] = {
        "chain": struct.pack("<HBB", 0, 4, 0) + bytes(page),
        "loop": struct.pack("<HBB", 0, 7, 0) + bytes(loop),
        "stub_chain": struct.pack("<HBB", 0, 0xFF, 2) + bytes([1, 2, 3, 0xFF]),
        "stub_loop_holding_node": struct.pack("<HBB", 0, 2, 2) + bytes([1, 2, 0]),
    }
    # realmode_options_fuzz: two bytes placing the command line below 1 MiB,
    # then its text (no NUL: the scan may run to the segment's end).
    s["realmode_options_fuzz"] = {
        "serial_forms": bytes([0, 0]) + b"earlyprintk=serial,0x2e8,57600 console=uart8250,io,0x3f8,0 edd=skipmbr",
        "tty_and_quiet": bytes([1, 0x23]) + b"earlyprintk=,ttyS1,38400 quiet edd=off debug",
        "console_readback": bytes([0xBF, 0xFF]) + b"console=uart,io,0x2f8 edd=on",
    }
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else HERE
    for target, inputs in seeds().items():
        folder = os.path.join(out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in inputs.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
