#!/usr/bin/env python3
"""Boots the image under QEMU through the test loader, one scenario at a time,
and checks what the kernel proper reports against what the loader handed over.

    boot_scenario.py --qemu Q --loader L --image I --payloads DIR --workdir DIR NAME
    boot_scenario.py --list

The loader prints what it handed over ("LD handed ...", "LD e820_N ...",
"LD setup_data_N ..."), the kernel proper what it received ("KP ..."); a
scenario passes only when every field agrees."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

from qemu_machine import Failure, SerialAndMonitor, check, num

MIB = 1 << 20
GIB = 1 << 30
KERNEL_LINK_PHYS = 16 * MIB
KERNEL_LINK_VIRT = 0xFFFFFFFF81000000
KERNEL_MAPPING_END = 1 * GIB
KP_CMDLINE_SCAN_LIMIT = 0x10000
EXIT_OK = 33  # the kernel proper's verdict 0x10 through isa-debug-exit
LOADFLAGS_KASLR = 0x02
XLF_MEM_ENCRYPTION = 0x80


def long_cmdline():
    head = "earlyprintk=serial nokaslr orvex.test=long"
    filler = ""
    i = 0
    while len(head) + len(filler) < 2047:
        filler += " w%04d" % i
        i += 1
    return (head + filler)[:2047]


# Every scenario runs on QEMU's pc machine under TCG with its SeaBIOS, started
# through the test loader; each states its memory, CPU model (qemu64 unless
# named), the loader's words and the kernel command line, and what it expects
# (kind: a full boot by default).
SCENARIOS = {
    "entry32_default": dict(memory="1G", words="entry=32", cmdline="earlyprintk=serial nokaslr"),
    "entry64_default": dict(memory="1G", words="entry=64", cmdline="earlyprintk=serial nokaslr"),
    "entry32_load_3m": dict(memory="1G", words="entry=32 load=0x300000", cmdline="nokaslr"),
    "entry32_load_32m": dict(memory="1G", words="entry=32 load=0x2000000", cmdline="nokaslr"),
    "entry64_load_unaligned": dict(memory="1G", words="entry=64 load=0x1234000", cmdline="nokaslr"),
    "entry64_load_96m": dict(memory="1G", words="entry=64 load=0x6000000 bp=0x5f00000", cmdline="nokaslr"),
    "signed_image": dict(memory="1G", words="entry=32", cmdline="nokaslr", signed=True),
    "memory_128m": dict(memory="128M", words="entry=32", cmdline="earlyprintk=serial nokaslr"),
    "memory_128m_entry64": dict(memory="128M", words="entry=64", cmdline="nokaslr"),
    "memory_6g": dict(memory="6G", words="entry=32", cmdline="earlyprintk=serial nokaslr"),
    "memory_6g_above_4g": dict(memory="6G",
                               words="entry=64 load=0x140000000 bp=0x150000000 cmdline_at=0x150001000",
                               cmdline="earlyprintk=serial nokaslr"),
    "la57_entry64": dict(memory="1G", cpu="max", words="entry=64 paging=5", cmdline="nokaslr", la57=1),
    "la57_entry64_from_4_levels": dict(memory="1G", cpu="max", words="entry=64 paging=4", cmdline="nokaslr", la57=1),
    "la57_entry32": dict(memory="1G", cpu="max", words="entry=32", cmdline="nokaslr", la57=1),
    "la57_no5lvl": dict(memory="1G", cpu="max", words="entry=64 paging=5", cmdline="nokaslr no5lvl", la57=0),
    "la57_no5lvl_entry32": dict(memory="1G", cpu="max", words="entry=32", cmdline="no5lvl nokaslr", la57=0),
    "sentinel_sanitised": dict(memory="1G", words="entry=32 sentinel=1 setup_data=2", cmdline="nokaslr",
                               sentinel=True),
    "setup_data_nodes": dict(memory="1G", words="entry=64 setup_data=4 setup_data_at=0x3ffff0",
                             cmdline="nokaslr"),
    "long_cmdline": dict(memory="1G", words="entry=64 cmdline_at=0x5ffc00", cmdline=long_cmdline()),
    "mem_encrypt_request": dict(memory="1G", words="entry=32",
                                cmdline="nokaslr mem_encrypt=off mem_encrypt=on", mem_encrypt=True),
    "kaslr_entry32": dict(memory="1G", cpu="max", words="entry=32", cmdline="earlyprintk=serial", kind="kaslr",
                          la57=1),
    "kaslr_entry64_6g": dict(memory="6G", cpu="max", words="entry=64 paging=5", cmdline="earlyprintk=serial",
                             kind="kaslr", la57=1),
    "no_long_mode": dict(memory="1G", cpu="qemu64,lm=off", words="entry=32", cmdline="earlyprintk=serial",
                         kind="silent_halt"),
    "no_sse2": dict(memory="1G", cpu="qemu64,sse2=off", words="entry=32", cmdline="earlyprintk=serial",
                    kind="silent_halt"),
    "bad_alignment_entry32": dict(memory="1G", words="entry=32 kernel_alignment=0x300000",
                                  cmdline="earlyprintk=serial", kind="silent_halt"),
    "bad_alignment_entry64": dict(memory="1G", words="entry=64 kernel_alignment=0x300000",
                                  cmdline="earlyprintk=serial", kind="silent_halt"),
    "init_size_too_small": dict(memory="1G", words="entry=32 init_size=0x1000", cmdline="earlyprintk=serial",
                                kind="silent_halt"),
    "init_size_beyond_4g": dict(memory="1G", words="entry=32 init_size=0xfff00000", cmdline="earlyprintk=serial",
                                kind="silent_halt"),
    "payload_bad_gzip": dict(memory="1G", words="entry=32", cmdline="earlyprintk=serial nokaslr", kind="fatal",
                             payload="bad_gzip.bin", message="Not a gzip file"),
    "payload_bad_elf": dict(memory="1G", words="entry=64", cmdline="earlyprintk=serial nokaslr", kind="fatal",
                            payload="bad_elf.bin", message="Kernel is not a valid ELF file"),
    "payload_bad_reloc": dict(memory="1G", words="entry=32", cmdline="earlyprintk=serial", kind="fatal",
                              payload="bad_reloc.bin", message="32-bit relocation outside of kernel!\n"),
    # As a previous entry would have left them: the entries store the
    # descriptor-table bases (never add to them) and the TSS descriptor.
    "gdt_bases_already_set_entry32": dict(memory="1G",
                                          words="entry=32 poison32=@boot_gdt+0x12 poison64=@boot_gdt+2 "
                                                "mark_busy=@boot_gdt+0x35", cmdline="nokaslr"),
    "gdt_bases_already_set_entry64": dict(memory="1G", words="entry=64 poison64=@boot_gdt+2", cmdline="nokaslr"),
    "nmi_counted": dict(memory="1G", words="entry=64 nmi_wait=1", cmdline="earlyprintk=serial nokaslr", kind="nmi"),
    # Restarted by a running kernel, which hands on the firmware's records of
    # an earlier boot: efi_info, and the configuration table it kept in a
    # SETUP_EFI node (the only one naming ACPI); placement follows its map.
    "earlier_efi_info_entry64": dict(memory="1G", words="entry=64 earlier_efi=1 setup_data=1",
                                     cmdline="earlyprintk=serial nokaslr"),
    "earlier_efi_info_kaslr": dict(memory="1G", words="entry=64 earlier_efi=1 efi_free_at=0x4000000 "
                                                      "efi_free_size=0x4000000",
                                   cmdline="earlyprintk=serial", kind="kaslr"),
}


def overlong_cmdline():
    """Longer than the header's cmdline_size (2047) allows, still NUL-terminated."""
    head = "earlyprintk=serial nokaslr orvex.test=overlong"
    words = "".join(" v%04d" % i for i in range(520))
    return (head + words)[:3000]


# Damaged inputs, each run on both entries: what a careless or hostile loader
# hands over. Each names the warning the image must print (after the loader's
# entry, before the kernel proper runs) and, for a RAM disk, what the kernel
# proper must find: "intact", "damaged" (told by the warning) or "outside"
# (reported as outside memory, not read).
CPU_ADDRESS_BITS = 40  # qemu64's physical address width under TCG
DAMAGED = {
    "setup_data_next_noncanonical": dict(words="setup_data=2 bad_next=0x8000000000000000",
                                         warning="setup_data node at 0x8000000000000000 cannot be mapped: "
                                                 "the list ends before it"),
    "setup_data_next_top": dict(words="setup_data=2 bad_next=0xfffffffffffffff8",
                                warning="setup_data node at 0xfffffffffffffff8 cannot be mapped: "
                                        "the list ends before it"),
    "setup_data_next_beyond_width": dict(words="setup_data=2 bad_next=%#x" % (1 << CPU_ADDRESS_BITS),
                                         warning="setup_data node at %#x cannot be mapped: the list ends before it"
                                                 % (1 << CPU_ADDRESS_BITS)),
    "setup_data_next_straddling": dict(words="setup_data=1 bad_next=%#x" % ((1 << CPU_ADDRESS_BITS) - 8),
                                       warning="setup_data node at %#x cannot be mapped: the list ends before it"
                                               % ((1 << CPU_ADDRESS_BITS) - 8)),
    "setup_data_head_bad": dict(words="bad_next=0x8000000000000000",
                                warning="setup_data node at 0x8000000000000000 cannot be mapped: "
                                        "the list ends before it"),
    # 2 MiB into the area the kernel proper is unpacked to (from 16 MiB),
    # clear of the image's own copy at the area's end.
    "initrd_over_output": dict(words="initrd_at=0x1200000", initrd=0x100000, initrd_expect="damaged",
                               warning="RAM disk at 0x1200000 overlaps the kernel's area at 0x1000000: "
                                       "it will be damaged"),
    "initrd_over_output_kaslr": dict(words="initrd_at=0x1200000", initrd=0x100000, initrd_expect="intact",
                                     cmdline="earlyprintk=serial", kind_check="kaslr"),
    "initrd_size_beyond_memory": dict(words="initrd_at=0x30000000 initrd_size=0x80000000", initrd=0x10000,
                                      initrd_expect="outside"),
    # The blank keeps the filler out of the last option word.
    "cmdline_no_nul": dict(words="cmdline_at=0x5ffc00 cmdline_fill=0x10000", cmdline="earlyprintk=serial nokaslr "),
    "cmdline_over_header_size": dict(words="cmdline_at=0x5ff000", cmdline=overlong_cmdline()),
    "acpi_rsdp_beyond_width": dict(words="", cmdline="earlyprintk=serial acpi_rsdp=0x100000000000",
                                   kind_check="kaslr",
                                   warning="acpi_rsdp=0x100000000000 is not a readable address: ignored"),
    "acpi_rsdp_beyond_ram": dict(words="", cmdline="earlyprintk=serial acpi_rsdp=0x50000000", kind_check="kaslr",
                                 warning="acpi_rsdp=0x50000000 is not a readable address: ignored"),
}
for _name, _case in DAMAGED.items():
    for _entry in (32, 64):
        _scenario = dict(memory="1G", cmdline="earlyprintk=serial nokaslr")
        _scenario.update(_case)
        _scenario["words"] = ("entry=%d " % _entry + _case["words"]).strip()
        SCENARIOS["damaged_%s_entry%d" % (_name, _entry)] = _scenario

KASLR_RUNS = 4


# --------------------------------------------------------------- reading logs

def parse_lines(text, prefix):
    """{key: {field: value}} for lines 'PREFIX key f=v ...'; values as text."""
    out = {}
    for line in text.splitlines():
        if not line.startswith(prefix + " "):
            continue
        words = line.split()
        if len(words) < 2:
            continue
        fields = {}
        for w in words[2:]:
            if "=" in w:
                k, v = w.split("=", 1)
                fields[k] = v
        out[words[1]] = fields
    return out


# --------------------------------------------------------------- running QEMU

def resolve_symbols(args, words):
    """Replaces @symbol+offset by its offset in the protected-mode part."""
    def offset(m):
        return "%#x" % (symbol_offset(args, m.group(1)) + int(m.group(2) or "0", 0))
    return re.sub(r"@(\w+)(?:\+(0x[0-9a-fA-F]+|\d+))?", offset, words)


class Machine(SerialAndMonitor):
    """One QEMU run; a context manager that stops QEMU, removes its socket
    folder and, when QEMU stopped on its own, adds QEMU's own output to a
    failure."""

    def __init__(self, args, scenario, name, run=0):
        self.dir = os.path.join(args.workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.serial = os.path.join(self.dir, "serial%d.log" % run)
        self.qemu_output = os.path.join(self.dir, "qemu%d.log" % run)
        cmdline_file = os.path.join(self.dir, "cmdline.txt")
        with open(cmdline_file, "w") as f:
            f.write(scenario["cmdline"])
        self.cmdline = scenario["cmdline"]
        modules = [args.signed_image if scenario.get("signed") else args.image, cmdline_file]
        words = resolve_symbols(args, scenario["words"]) + " cmdline_module=1"
        if "payload" in scenario:
            modules.append(os.path.join(args.payloads, scenario["payload"]))
            words += " payload_module=2"
        self.initrd = None
        if "initrd" in scenario:
            # A pattern that no placement reproduces by chance.
            x = 7
            data = bytearray(scenario["initrd"])
            for i in range(len(data)):
                x = (x * 1103515245 + 12345) & 0xFFFFFFFF
                data[i] = (x >> 16) & 0xFF
            self.initrd = bytes(data)
            initrd_file = os.path.join(self.dir, "initrd.bin")
            with open(initrd_file, "wb") as f:
                f.write(self.initrd)
            words += " initrd_module=%d" % len(modules)
            modules.append(initrd_file)
        for path in modules + [args.loader]:
            check(os.path.isfile(path), "%s is missing: build it first (make)" % path)
        if os.path.exists(self.serial):
            os.unlink(self.serial)
        self.killed = False
        # A socket's path is limited to 107 bytes: the monitor's goes in a
        # short private folder, wherever the build tree lives.
        self.sockets = tempfile.mkdtemp(prefix="orvex-boot-", dir="/tmp")
        self.monitor_path = os.path.join(self.sockets, "monitor")
        self.command = [args.qemu, "-accel", "tcg", "-machine", "pc", "-cpu", scenario.get("cpu", "qemu64"),
                        "-m", scenario["memory"], "-display", "none", "-no-reboot", "-nodefaults",
                        "-serial", "file:" + self.serial,
                        "-monitor", "unix:%s,server,nowait" % self.monitor_path,
                        "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                        "-kernel", args.loader, "-append", "loader " + words, "-initrd", ",".join(modules)]
        try:
            with open(self.qemu_output, "wb") as out:
                self.proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=out,
                                             stderr=subprocess.STDOUT)
        except FileNotFoundError:
            shutil.rmtree(self.sockets, ignore_errors=True)
            raise Failure("%s is missing: run make bootstrap" % args.qemu)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        stopped = self.proc.poll()
        self.kill()
        shutil.rmtree(self.sockets, ignore_errors=True)
        if isinstance(error, Failure) and stopped is not None and not self.killed:
            raise Failure("%s%s" % (error, self.own_output(stopped))) from None
        return False

    def own_output(self, status):
        """QEMU's exit status and what it printed itself, for a failure."""
        try:
            with open(self.qemu_output, "rb") as f:
                text = f.read().decode("latin-1").strip()
        except FileNotFoundError:
            text = ""
        if status == EXIT_OK and not text:
            return ""
        return "\n--- QEMU exited with status %d; its own output ---\n%s" % (status, text or "(none)")

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failure("QEMU did not finish within %ds" % timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.killed = True
            self.proc.kill()
            self.proc.wait()


# ----------------------------------------------------------------- the checks

def handed(log):
    ld = parse_lines(log, "LD")
    check("error" not in ld, "the loader refused: " + next((l for l in log.splitlines() if l.startswith("LD error")), ""))
    check("handed" in ld, "the loader reported nothing")
    return ld


def expected_output(ld):
    h = ld["handed"]
    load, align = num(h["load"]), num(h["kernel_alignment"])
    out = (load + align - 1) & ~(align - 1)
    return max(out, KERNEL_LINK_PHYS)


def kernel_needed(args):
    """The memory the placed kernel proper needs, from the build's measurements."""
    with open(args.constants) as f:
        text = f.read()
    value = {k: int(v, 16) for k, v in re.findall(r"(\w+) = (0x[0-9a-f]+);", text)}
    needed = max(value["payload_output_size"], value["kernel_extent_size"])
    return (needed + 2 * MIB - 1) & ~(2 * MIB - 1)


def check_boot(args, log, code, ld, scenario, cmdline, kaslr=False, initrd=None):
    kp = parse_lines(log, "KP")
    if "warning" in scenario:
        image_part = log.split("LD enter\n", 1)[-1].split("KP ", 1)[0]
        check("\n\n%s\n\n" % scenario["warning"] in image_part,
              "no warning %r before the kernel proper" % scenario["warning"])
    check("end" in kp, "the kernel proper never finished its report")
    check(kp["end"].get("status") == "ok", "the kernel proper reports failure: %s" % kp["end"])
    check(code == EXIT_OK, "QEMU exit status %s, expected %d" % (code, EXIT_OK))
    h = ld["handed"]
    e = kp["entry"]
    check(num(e["rsi"]) == num(h["bp"]), "RSI %s, boot_params handed at %s" % (e["rsi"], h["bp"]))
    output, delta = num(e["output"]), num(e["delta"])
    if kaslr:
        needed = kernel_needed(args)
        check(output % (2 * MIB) == 0, "output %#x is not 2 MiB aligned" % output)
        check(output >= KERNEL_LINK_PHYS, "output %#x below the link address" % output)
        check(any(num(v["addr"]) <= output and output + needed <= num(v["addr"]) + num(v["size"])
                  for k, v in ld.items() if k.startswith("e820_") and v["type"] == "1"),
              "[%#x, +%#x) is not in RAM" % (output, needed))
        check(delta % (2 * MIB) == 0 and KERNEL_LINK_PHYS + delta + needed <= KERNEL_MAPPING_END,
              "virtual delta %#x is not valid" % delta)
        handed_ranges = [(num(h["bp"]), 4096), (num(h["load"]), num(h["part_size"]))]
        handed_ranges += [(num(v["addr"]), 16 + int(v["len"])) for k, v in ld.items() if k.startswith("setup_data_")]
        if num(h["cmdline"]):
            handed_ranges.append((num(h["cmdline"]), int(h["cmdline_len"]) + 1))
        if num(h["initrd"]) and initrd is not None:
            handed_ranges.append((num(h["initrd"]), len(initrd)))
        for start, size in handed_ranges:
            check(start + size <= output or output + needed <= start,
                  "output %#x overlaps what the loader handed at %#x" % (output, start))
        free = ld.get("efi", {})
        if free and num(free["free_size"]):
            start, size = num(free["free_at"]), num(free["free_size"])
            check(start <= output and output + needed <= start + size,
                  "[%#x, +%#x) is not in the firmware map's free range [%#x, +%#x)" % (output, needed, start, size))
    else:
        check(output == expected_output(ld), "output %#x, expected %#x" % (output, expected_output(ld)))
        check(delta == 0, "virtual delta %#x with nokaslr" % delta)
    check(num(e["virt"]) == KERNEL_LINK_VIRT + delta, "virt and delta disagree")
    for k, v in kp["reloc"].items():
        check(v == "ok", "relocation list %s is %s" % (k, v))

    hdr = kp["hdr"]
    check(hdr["magic"] == "HdrS", "header magic %s" % hdr["magic"])
    check(num(hdr["version"]) == num(h["version"]), "header version %s" % hdr["version"])
    check(num(hdr["init_size"]) == num(h["init_size"]), "init_size %s, handed %s" % (hdr["init_size"], h["init_size"]))
    want_loadflags = (num(h["loadflags"]) & ~LOADFLAGS_KASLR) | (LOADFLAGS_KASLR if kaslr else 0)
    check(num(hdr["loadflags"]) == want_loadflags, "loadflags %s, expected %#x" % (hdr["loadflags"], want_loadflags))
    want_xlf = num(h["xloadflags"]) | (XLF_MEM_ENCRYPTION if scenario.get("mem_encrypt") else 0)
    check(num(hdr["xloadflags"]) == want_xlf, "xloadflags %s, expected %#x" % (hdr["xloadflags"], want_xlf))

    c = kp["cmdline"]
    check(len(cmdline) == int(h["cmdline_len"]), "handed %s bytes of %d" % (h["cmdline_len"], len(cmdline)))
    # Without a NUL the kernel proper reads up to its scan limit: the filler
    # runs past it.
    fill = int(h["cmdline_fill"])
    seen = (cmdline + "x" * fill)[:KP_CMDLINE_SCAN_LIMIT] if fill else cmdline
    check(int(c["len"]) == len(seen), "command line of %s bytes, %d expected" % (c["len"], len(seen)))
    check(num(c["crc32"]) == zlib.crc32(seen.encode()), "command line CRC %s differs" % c["crc32"])

    check(kp["e820"]["count"] == ld["e820"]["count"], "e820 count %s, handed %s" % (kp["e820"]["count"], ld["e820"]["count"]))
    for i in range(int(ld["e820"]["count"])):
        got, want = kp["e820.%d" % i], ld["e820_%d" % i]
        for f in ("addr", "size"):
            check(num(got[f]) == num(want[f]), "e820 entry %d %s %s, handed %s" % (i, f, got[f], want[f]))
        check(got["type"] == want["type"], "e820 entry %d type %s, handed %s" % (i, got["type"], want["type"]))

    rd = kp["initrd"]
    if num(h["initrd"]) == 0:
        check(num(rd["addr"]) == 0 and num(rd["size"]) == 0, "an initrd appeared: %s" % rd)
    else:
        check(num(rd["addr"]) == num(h["initrd"]) and num(rd["size"]) == num(h["initrd_size"]),
              "RAM disk %s, handed at %s size %s" % (rd, h["initrd"], h["initrd_size"]))
        expect = scenario.get("initrd_expect", "intact")
        intact = initrd is not None and num(rd["crc32"]) == zlib.crc32(initrd)
        if expect == "intact":
            check(intact and "outside" not in rd, "the RAM disk arrived damaged: %s" % rd)
        elif expect == "outside":
            check(rd.get("outside") == "1" and num(rd["crc32"]) == 0, "RAM disk not reported outside: %s" % rd)
        else:
            check("warning" in scenario, "a damaged RAM disk needs its warning")
    check(kp["acpi"]["valid"] == "1" and num(kp["acpi"]["rsdp"]) != 0, "no valid ACPI root pointer: %s" % kp["acpi"])
    efi = kp["efi"]
    earlier = ld.get("efi")
    if earlier:
        # The records of the earlier boot arrive as handed; the root pointer
        # was found through the configuration table the SETUP_EFI node names.
        check(efi["signature"] == "EL64", "EFI signature %s, handed EL64" % efi["signature"])
        for f in ("systab", "memmap", "memmap_size", "desc_size"):
            check(num(efi[f]) == num(earlier[f]), "efi_info %s %s, handed %s" % (f, efi[f], earlier[f]))
        check(num(kp["acpi"]["rsdp"]) == num(earlier["rsdp"]),
              "ACPI root pointer %s, the kept configuration table names %s" % (kp["acpi"]["rsdp"], earlier["rsdp"]))
    else:
        check(efi["signature"] == "none", "EFI signature %s on the legacy road" % efi["signature"])
        kept = 0xFFFFFFFFFFFFFFFF if scenario.get("sentinel") else 0
        check(num(efi["systab"]) == kept and num(efi["memmap"]) == kept, "efi_info changed: %s" % efi)
    check(int(kp["secure_boot"]["value"]) == (0xFF if scenario.get("sentinel") else 0),
          "secure_boot %s" % kp["secure_boot"]["value"])
    check(int(kp["paging"]["la57"]) == scenario.get("la57", 0), "la57 %s, expected %d" % (kp["paging"]["la57"], scenario.get("la57", 0)))
    check(num(kp["cc_blob"]["address"]) == 0, "cc_blob_address %s" % kp["cc_blob"]["address"])

    nodes = sorted(k for k in ld if k.startswith("setup_data_"))
    got_nodes = sorted(k for k in kp if k.startswith("setup_data."))
    check(len(nodes) == len(got_nodes), "%d setup_data nodes reported, %d handed" % (len(got_nodes), len(nodes)))
    for k in nodes:
        i = k.split("_")[-1]
        got, want = kp["setup_data." + i], ld[k]
        check(num(got["type"]) == num(want["type"]) and int(got["len"]) == int(want["len"]),
              "setup_data node %s: %s, handed %s" % (i, got, want))
    return output, delta


def run_boot(args, scenario, name, run=0, kaslr=False):
    with Machine(args, scenario, name, run) as m:
        code = m.wait_exit(args.timeout)
        log = m.log()
        kaslr = kaslr or scenario.get("kind_check") == "kaslr"
        try:
            return check_boot(args, log, code, handed(log), scenario, m.cmdline, kaslr, m.initrd)
        except Failure as f:
            raise Failure("%s\n--- serial log ---\n%s" % (f, log or "(empty)"))


def halted_ip(m, timeout):
    """Polls the monitor until the processor is halted; its instruction pointer."""
    end = time.time() + timeout
    regs = ""
    while time.time() < end:
        check(m.proc.poll() is None, "QEMU stopped (a triple fault?):\n" + m.log())
        regs = m.monitor("info registers")
        if "HLT=1" in regs:
            ip = re.search(r"[RE]IP=([0-9a-f]+)", regs)
            check(ip is not None, "no instruction pointer in:\n" + regs)
            return int(ip.group(1), 16)
        time.sleep(0.2)
    raise Failure("the processor never halted:\n" + regs)


def symbol_offset(args, name):
    out = subprocess.run([args.nm, args.protected_elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        words = line.split()
        if len(words) == 3 and words[2] == name:
            return int(words[0], 16)
    raise Failure("no symbol %s in %s" % (name, args.protected_elf))


def run_silent_halt(args, scenario, name):
    with Machine(args, scenario, name) as m:
        check(m.wait_for("LD enter", args.timeout), "the loader never entered the image:\n" + m.log())
        ip = halted_ip(m, args.timeout)
        time.sleep(args.settle)
        check(halted_ip(m, args.timeout) == ip, "the processor left its halt")
        log = m.log()
        after = log.split("LD enter\n", 1)[-1]
        check(after == "", "output after the entry: %r" % after)
        ld = handed(log)
        h = ld["handed"]
        # The copy's page-table area (QEMU's memory starts zeroed) holds
        # nothing: the entry stopped before it wrote a table.
        copy = expected_output(ld) + num(h["init_size"]) - symbol_offset(args, "_end")
        tables = copy + symbol_offset(args, "boot_pgtable_area")
        if 0 < tables < (1 << 32):
            dump = m.monitor("xp /8gx %#x" % tables)
            values = re.findall(r":\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", dump)
            check(values and all(int(v, 16) == 0 for pair in values for v in pair),
                  "the page-table area at %#x was written:\n%s" % (tables, dump))
        halt = num(h["load"]) + symbol_offset(args, "boot_halt_forever")
        # HLT leaves the instruction pointer after itself, on the loop's jump.
        check(halt <= ip <= halt + 3, "halted at %#x, not in boot_halt_forever at %#x" % (ip, halt))


def run_fatal(args, scenario, name):
    with Machine(args, scenario, name) as m:
        want = "\n\n" + scenario["message"] + "\n\n -- System halted"
        check(m.wait_for(" -- System halted", args.timeout), "no fatal report:\n" + m.log())
        time.sleep(0.5)
        log = m.log()
        after = log.split("LD enter\n", 1)[-1]
        check(after.endswith(want), "fatal report %r, expected it to end with %r" % (after, want))
        check("KP " not in log, "the kernel proper ran")
        halted_ip(m, args.timeout)


def run_nmi(args, scenario, name):
    with Machine(args, scenario, name) as m:
        check(m.wait_for("LD waiting for NMI", args.timeout), "the loader never waited:\n" + m.log())
        m.monitor("nmi")
        check(m.wait_for("LD nmi taken", 10), "the loader never took the NMI:\n" + m.log())
        # Blocked until the image's first IRET: it is taken during unpacking.
        m.monitor("nmi")
        check(m.wait_for("LD waiting for a key", 10), "the loader never asked for the go-ahead:\n" + m.log())
        m.monitor("sendkey ret")
        code = m.wait_exit(args.timeout)
        log = m.log()
        check("Spurious early NMIs ignored: 1\n" in log, "no NMI report:\n" + log)
        check_boot(args, log, code, handed(log), scenario, m.cmdline)


def run_kaslr(args, scenario, name):
    seen = set()
    for run in range(KASLR_RUNS):
        seen.add(run_boot(args, scenario, name, run, kaslr=True))
    check(len(seen) > 1, "%d randomised boots all chose %s" % (KASLR_RUNS, seen))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--list", action="store_true")
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--loader")
    p.add_argument("--image")
    p.add_argument("--signed-image", help="the image with a signature appended")
    p.add_argument("--payloads")
    p.add_argument("--protected-elf", help="the linked protected-mode part, for its symbols")
    p.add_argument("--nm", default="nm")
    p.add_argument("--constants", help="the kernel proper's generated payload constants")
    p.add_argument("--workdir")
    p.add_argument("--timeout", type=int, default=60)
    p.add_argument("--settle", type=float, default=1.0)
    p.add_argument("name", nargs="?")
    args = p.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    scenario = SCENARIOS[args.name]
    kind = scenario.get("kind", "boot")
    runner = {"boot": run_boot, "silent_halt": run_silent_halt, "fatal": run_fatal, "nmi": run_nmi,
              "kaslr": run_kaslr}[kind]
    try:
        runner(args, scenario, args.name)
    except Failure as f:
        print("FAIL %s: %s" % (args.name, f))
        return 1
    print("PASS %s" % args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
