#!/usr/bin/env python3
"""Boots the image under UEFI firmware (OVMF, x64) in QEMU, one scenario at a
time, and checks the kernel proper's report against what the firmware was
given: command line, initial RAM disk, the e820 table against the firmware's
own records, efi_info, the configuration tables, the paging depth.

    uefi_scenario.py --qemu Q --image I --ovmf-code C --ovmf-vars V --workdir DIR NAME
    uefi_scenario.py --list

Roads: "kernel" (QEMU hands the image to the firmware as its kernel, with the
RAM disk behind the LoadFile2 device path), "shell" (a FAT system partition
whose startup script starts the image with "initrd=" options), "removable"
(the image as \\EFI\\BOOT\\BOOTX64.EFI, started by the boot manager),
"handover" (the test's own boot-protocol loader as BOOTX64.EFI reads the
image, RAM disk and command line from the partition and enters the image's
64-bit EFI handover entry with a boot_params of its own). Scenarios on
32-bit firmware (OVMF ia32, "firmware": "ia32") take the "kernel" road: the
firmware's kernel loader enters the image's 32-bit EFI handover entry and
every firmware call goes through the 32-bit thunk; or the "compat" road: the
test's own 32-bit boot manager as \\EFI\\BOOT\\BOOTIA32.EFI loads the image
itself and calls the 32-bit PE entry that the .compat record names, with load
options holding "initrd=" files and a command line. Secure
Boot scenarios run the firmware build with the test keys enrolled and sign the
image with them first; a software TPM (swtpm) serves the measurement one."""
import argparse
import hashlib
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zlib

from qemu_machine import Failure, check

MIB = 1 << 20
GIB = 1 << 30
EXIT_OK = 33
EXIT_SHUTDOWN = 0
EFI_UNSUPPORTED_32 = 0x80000003
LOADFLAGS_KASLR = 0x02
KERNEL_MIN = 16 * MIB
KERNEL_ALIGN = 2 * MIB
MEMMAP_RECORD_HEADER = 40  # efi_memmap_buffer's fixed part before the descriptors
GUID_INITRD = "5568e427-68fc-4f3d-ac74-ca555231cc68"
GUID_RANDOM_SEED = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
GUID_MEMMAP = "800f683f-d08b-423a-a293-965c3c6fe2b4"
E820_RAM, E820_ACPI = 1, 3
SERIAL_TAIL_LINES = 30
VIDEO_TYPE_EFI = 0x70
PCI_COMMAND_MASTER = 0x4
LIST_PROMPT = b"Press any key to continue (or wait 10 seconds)"
# The key must end the wait well before its 10 seconds.
KEY_ANSWER_LIMIT = 8.0
KEY_NOT_TAKEN = "the key sent at the prompt was not taken"

# name: road, memory, cpu, cmdline, initrds (sizes), boots, extra checks
SCENARIOS = {
    "uefi_kernel_cmdline_initrd": dict(road="kernel", cmdline="console=ttyS0 orvex.test=uefi nokaslr",
                                       initrds=[300 * 1024]),
    "uefi_kernel_no_initrd": dict(road="kernel", cmdline="orvex.test=plain"),
    "uefi_shell_initrd_files": dict(road="shell", cmdline="orvex.test=files", initrds=[5000, 70 * 1024]),
    "uefi_removable_bootx64": dict(road="removable"),
    "uefi_nokaslr_repeatable": dict(road="kernel", cmdline="nokaslr", boots=2, kind="nokaslr"),
    "uefi_kaslr_varies": dict(road="kernel", cmdline="orvex.test=kaslr", boots=3, kind="kaslr"),
    "uefi_la57": dict(road="kernel", cpu="max", cmdline="nokaslr", la57=1),
    "uefi_la57_no5lvl": dict(road="kernel", cpu="max", cmdline="nokaslr no5lvl", la57=0),
    "uefi_memory_6g": dict(road="kernel", memory="6G", cmdline="orvex.test=6g", initrds=[64 * 1024],
                           kind="above_4g"),
    "uefi_virtio_rng_seed": dict(road="kernel", cmdline="nokaslr", devices=["virtio-rng-pci"], kind="seed"),
    "uefi_handover_entry64": dict(road="handover", cmdline="console=ttyS0 orvex.test=handover nokaslr",
                                  initrds=[200 * 1024 + 17], kind="handover"),
    "uefi_tpm_measured_initrd": dict(road="kernel", cmdline="nokaslr", initrds=[128 * 1024], tpm=True,
                                     kind="measured"),
    # The frame buffer: the firmware's own mode, the largest one, a given resolution.
    "uefi_video_auto": dict(road="kernel", cmdline="nokaslr video=efifb:auto", video="auto"),
    # Mode 1 of the firmware's list is 640x480 (mode 0 is its own 1280x800).
    "uefi_video_mode": dict(road="kernel", cmdline="nokaslr video=efifb:mode=1", video=(640, 480)),
    "uefi_video_resolution": dict(road="kernel", cmdline="nokaslr video=efifb:1024x768-bgr", video=(1024, 768)),
    # The mode list, with nobody at the keyboard: the wait times out.
    "uefi_video_list_timeout": dict(road="kernel", cmdline="nokaslr video=efifb:list", kind="mode_list"),
    # ... and with a key sent on the serial line once the prompt shows.
    "uefi_video_list_key": dict(road="kernel", cmdline="nokaslr video=efifb:list", kind="mode_list",
                                key_at=LIST_PROMPT),
    "uefi_video_none": dict(road="kernel", cmdline="nokaslr", vga="none", video="none", roms=[]),
    # Option ROMs: the standard VGA's and a small one of the test's own on a
    # network card behind a PCIe root port.
    "uefi_pci_roms": dict(road="kernel", cmdline="nokaslr", own_rom=True, bus_master=True),
    # The same machine with bus mastering stopped on its way out.
    "uefi_pci_dma_quiesce": dict(road="kernel", cmdline="nokaslr efi=disable_early_pci_dma", own_rom=True,
                                 bus_master=False),
    # Secure Boot enforced, with the test keys enrolled: the signed image
    # boots, the unsigned one is refused by the firmware.
    "uefi_secure_boot_signed": dict(road="removable", secure="signed"),
    "uefi_secure_boot_unsigned_refused": dict(road="removable", secure="unsigned", kind="refused", timeout=30),
    # 32-bit firmware: the 32-bit handover entry; its kernel loader hands the
    # command line as given (no "initrd=" word of its own).
    "uefi_ia32_handover_cmdline_initrd": dict(firmware="ia32", road="kernel", memory="2G",
                                              cmdline="console=ttyS0 orvex.test=ia32 nokaslr",
                                              initrds=[300 * 1024 + 5]),
    "uefi_ia32_nokaslr_repeatable": dict(firmware="ia32", road="kernel", memory="2G", cmdline="nokaslr",
                                         boots=2, kind="nokaslr"),
    "uefi_ia32_kaslr_varies": dict(firmware="ia32", road="kernel", memory="2G", cmdline="orvex.test=kaslr32",
                                   initrds=[64 * 1024], boots=3, kind="kaslr"),
    # GetRNG through the thunk: a size and a buffer, the seed table for the kernel proper.
    "uefi_ia32_virtio_rng_seed": dict(firmware="ia32", road="kernel", memory="2G", cmdline="nokaslr",
                                      devices=["virtio-rng-pci"], kind="seed"),
    "uefi_ia32_compat_entry": dict(firmware="ia32", road="compat", memory="2G",
                                   cmdline="console=ttyS0 orvex.test=compat nokaslr", initrds=[5000, 70 * 1024]),
    # The image below 16 MiB, under the kernel proper's link address: the
    # mixed road runs it where the loader put it.
    "uefi_ia32_compat_loaded_low": dict(firmware="ia32", road="compat", memory="2G", load_low=True,
                                        cmdline="orvex.test=low", initrds=[4096]),
    # Without long mode the 32-bit PE entry hands EFI_UNSUPPORTED back and the
    # firmware stays in charge: the loader reports it through the firmware and
    # shuts the machine down through it.
    "uefi_ia32_compat_no_long_mode": dict(firmware="ia32", road="compat", memory="2G", cpu="qemu32",
                                          cmdline="orvex.test=nolm", kind="no_long_mode", timeout=60),
    # 3.5 GiB: RAM above 4 GiB that 32-bit firmware reports but cannot hand out.
    "uefi_ia32_memory_3584m": dict(firmware="ia32", road="kernel", memory="3584M", cmdline="orvex.test=3584m",
                                   initrds=[128 * 1024], kind="above_4g"),
}


def parse_report(text):
    """KP lines as {topic: {key: value}}; values as int where they read as numbers."""
    report = {}
    for line in text.splitlines():
        line = line.strip("\r")
        pos = line.find("KP ")
        if pos < 0:
            continue
        words = line[pos + 3:].split()
        if not words:
            continue
        fields = {}
        for w in words[1:]:
            if "=" in w:
                k, v = w.split("=", 1)
                try:
                    fields[k] = int(v, 0)
                except ValueError:
                    fields[k] = v
        report[words[0]] = fields
    return report


def indexed(report, topic):
    out = []
    i = 0
    while "%s.%d" % (topic, i) in report:
        out.append(report["%s.%d" % (topic, i)])
        i += 1
    return out


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("latin-1").strip()
    except FileNotFoundError:
        return ""


def own_output(tool, status, path):
    """A tool's exit status and what it printed itself, for a failure."""
    return "\n--- %s exited with status %s; its own output ---\n%s" % (tool, status, read_text(path) or "(none)")


class Tpm:
    """A software TPM for one boot. Its control socket lives in a short
    private folder: a socket's path is limited to 107 bytes, wherever the
    build tree lives."""

    def __init__(self, workdir):
        state = os.path.join(workdir, "tpm")
        os.makedirs(state, exist_ok=True)
        self.output = os.path.join(workdir, "swtpm.log")
        self.sockets = tempfile.mkdtemp(prefix="orvex-tpm-", dir="/tmp")
        self.sock = os.path.join(self.sockets, "tpm.sock")
        try:
            with open(self.output, "wb") as out:
                self.proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                                              "--ctrl", "type=unixio,path=" + self.sock, "--flags",
                                              "startup-clear"],
                                             stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        except FileNotFoundError:
            self.close()
            raise Failure("swtpm is missing: run make bootstrap")
        for _ in range(100):
            if os.path.exists(self.sock):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        status = self.proc.poll()
        self.close()
        raise Failure("swtpm did not come up" + (own_output("swtpm", status, self.output) if status is not None
                                                 else own_output("swtpm", "(still running)", self.output)))

    def stopped_early(self):
        """Its output when it stopped on its own during the boot, else ''."""
        status = self.proc.poll()
        return "" if status is None else own_output("swtpm", status, self.output)

    def close(self):
        if getattr(self, "proc", None) is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.sockets, ignore_errors=True)


def initrd_words(esp, initrd_files):
    """Writes the RAM disk files to the partition; their "initrd=" words."""
    words = []
    for i, data in enumerate(initrd_files):
        name = "initrd%d.img" % i
        with open(os.path.join(esp, name), "wb") as f:
            f.write(data)
        # Both separators name a file; the first one keeps a leading backslash.
        words.append("initrd=%s%s" % ("\\" if i == 0 else "/", name))
    return words


def make_esp(args, sc, workdir, image, road, cmdline, initrd_files):
    esp = os.path.join(workdir, "esp")
    shutil.rmtree(esp, ignore_errors=True)
    os.makedirs(os.path.join(esp, "EFI", "BOOT"))
    if road == "removable":
        shutil.copy(image, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        return esp, ""
    if road == "compat":
        check(args.compat_loader and os.path.isfile(args.compat_loader),
              "the compat loader %r is missing: build it first (make)" % args.compat_loader)
        shutil.copy(args.compat_loader, os.path.join(esp, "EFI", "BOOT", "BOOTIA32.EFI"))
        shutil.copy(image, os.path.join(esp, "orvex"))
        line = " ".join(initrd_words(esp, initrd_files) + ([cmdline] if cmdline else []))
        with open(os.path.join(esp, "options.txt"), "w") as f:
            f.write(line + "\n" + ("load=low\n" if sc.get("load_low") else ""))
        # The loader hands the line as the image's load options, unchanged.
        return esp, line
    if road == "handover":
        check(args.handover_loader and os.path.isfile(args.handover_loader),
              "the handover loader %r is missing: build it first (make)" % args.handover_loader)
        shutil.copy(args.handover_loader, os.path.join(esp, "EFI", "BOOT", "BOOTX64.EFI"))
        shutil.copy(image, os.path.join(esp, "orvex"))
        with open(os.path.join(esp, "initrd.img"), "wb") as f:
            f.write(b"".join(initrd_files))
        with open(os.path.join(esp, "cmdline.txt"), "w") as f:
            f.write(cmdline + "\n")
        return esp, cmdline
    shutil.copy(image, os.path.join(esp, "orvex.efi"))
    words = ["\\orvex.efi"] + initrd_words(esp, initrd_files)
    if cmdline:
        words.append(cmdline)
    line = " ".join(words)
    with open(os.path.join(esp, "startup.nsh"), "w", newline="") as f:
        f.write("fs0:\r\n%s\r\n" % line)
    # The shell hands the whole command line, program name included.
    return esp, line


def signed_image(args, workdir):
    # The enrolled test key is kept with a pass phrase; sbsign wants it plain.
    key = os.path.join(workdir, "db.key")
    subprocess.run(["openssl", "rsa", "-in", args.sb_key, "-passin", "pass:snakeoil", "-out", key],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = os.path.join(workdir, "orvex.signed")
    subprocess.run(["sbsign", "--key", key, "--cert", args.sb_cert, "--output", out, args.image],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return out


def boot_once(args, sc, workdir, run, initrd_files):
    secure = sc.get("secure")
    ia32 = sc.get("firmware") == "ia32"
    code = args.sb_code if secure else args.ia32_code if ia32 else args.ovmf_code
    vars_copy = os.path.join(workdir, "vars%d.fd" % run)
    shutil.copy(args.sb_vars if secure else args.ia32_vars if ia32 else args.ovmf_vars, vars_copy)
    image = signed_image(args, workdir) if secure == "signed" else args.image
    log = os.path.join(workdir, "serial%d.log" % run)
    # The snakeoil and the ia32 builds are Secure-Boot-capable: SMM and a
    # secure flash.
    machine = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"] \
        if secure or ia32 else ["-machine", "q35"]
    cmd = [args.qemu, "-accel", "tcg"] + machine + ["-m", sc.get("memory", "1G"),
           "-cpu", sc.get("cpu", "qemu64"), "-display", "none", "-no-reboot", "-nic", "none",
           "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + code,
           "-drive", "if=pflash,format=raw,file=" + vars_copy]
    road = sc["road"]
    cmdline = sc.get("cmdline", "")
    if road == "kernel":
        cmd += ["-kernel", image, "-append", cmdline]
        expected_cmdline = cmdline
        if initrd_files:
            # The x64 firmware's kernel loader names its RAM disk file on
            # the command line it hands over.
            if not ia32:
                expected_cmdline = (cmdline + " " if cmdline else "") + "initrd=initrd"
            path = os.path.join(workdir, "initrd.img")
            with open(path, "wb") as f:
                f.write(b"".join(initrd_files))
            cmd += ["-initrd", path]
    else:
        esp, expected_cmdline = make_esp(args, sc, workdir, image, road, cmdline, initrd_files)
        cmd += ["-drive", "file=fat:rw:%s,format=raw" % esp]
    if "vga" in sc:
        cmd += ["-vga", sc["vga"]]
    if sc.get("own_rom"):
        path = os.path.join(workdir, "own.rom")
        with open(path, "wb") as f:
            f.write(own_rom())
        cmd += ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1",
                "-device", "e1000,bus=rp1,romfile=" + path]
    for d in sc.get("devices", []):
        cmd += ["-device", d]
    tpm = Tpm(workdir) if sc.get("tpm") else None
    if tpm is not None:
        cmd += ["-chardev", "socket,id=chrtpm,path=" + tpm.sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]
    serial = None
    if sc.get("key_at"):
        serial = SerialKey(log, sc["key_at"])
        cmd[cmd.index("file:" + log)] = "chardev:ser0"
        cmd += ["-chardev", "socket,id=ser0,path=%s,server=on,wait=on" % serial.sock]
        serial.start()
    qemu_output = os.path.join(workdir, "qemu%d.log" % run)
    tools = ""
    try:
        with open(qemu_output, "wb") as out:
            proc = subprocess.run(cmd, timeout=sc.get("timeout", args.timeout), stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT)
        status = proc.returncode
        # QEMU stopped on its own: what it (and the TPM) said goes with any failure.
        if status != EXIT_OK or read_text(qemu_output):
            tools = own_output("QEMU", status, qemu_output)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        if tpm is not None:
            tools += tpm.stopped_early()
            tpm.close()
        if serial is not None:
            serial.close()
            if serial.answered_after is None or serial.answered_after > KEY_ANSWER_LIMIT:
                tools += "\n" + KEY_NOT_TAKEN + " (the boot went on after %r s)" % serial.answered_after
    text = read_text(log)
    return status, text, expected_cmdline, tools


class SerialKey:
    """COM1 through a socket: its output goes to the log, and a carriage
    return is sent once `prompt` shows. answered_after is the time from the
    key to the kernel proper's first report line."""

    def __init__(self, log, prompt):
        import threading
        self.log = log
        self.prompt = prompt
        self.dir = tempfile.mkdtemp(prefix="orvex-com1-", dir="/tmp")
        self.sock = os.path.join(self.dir, "com1.sock")
        self.answered_after = None
        self.thread = threading.Thread(target=self.pump, daemon=True)

    def start(self):
        self.thread.start()

    def pump(self):
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(200):
            try:
                conn.connect(self.sock)
                break
            except OSError:
                time.sleep(0.05)
        else:
            return
        seen = b""
        sent = None
        with open(self.log, "wb") as out:
            while True:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                out.write(chunk)
                out.flush()
                seen += chunk
                if sent is None and self.prompt in seen:
                    conn.sendall(b"\r")
                    sent = time.monotonic()
                if sent is not None and self.answered_after is None and b"KP " in seen.split(self.prompt, 1)[-1]:
                    self.answered_after = time.monotonic() - sent
        conn.close()

    def close(self):
        self.thread.join(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def check_boot(sc, status, text, expected_cmdline, initrd_files, memory):
    report = parse_report(text)
    if sc.get("kind") == "refused":
        check("KP " not in text, "the firmware started an unsigned image under Secure Boot")
        check("Access Denied" in text or "Security Violation" in text, "the firmware did not report the refusal")
        return None
    if sc.get("kind") == "no_long_mode":
        loader = parse_report(text.replace("LD ", "KP ld."))
        check("KP " not in text, "the image ran on a processor without long mode")
        check(loader.get("ld.returned", {}).get("status") == EFI_UNSUPPORTED_32,
              "the 32-bit PE entry returned %r, not EFI_UNSUPPORTED" % loader.get("ld.returned"))
        check(status == EXIT_SHUTDOWN, "QEMU exit status %r: the firmware did not shut the machine down" % status)
        return None
    check(status == EXIT_OK, "QEMU exit status %r, not the kernel proper's ok (%d)" % (status, EXIT_OK))
    check(report.get("end", {}).get("status") == "ok", "the kernel proper's verdict: %r" % report.get("end"))

    efi = report.get("efi", {})
    signature = "EL32" if sc.get("firmware") == "ia32" else "EL64"
    check(efi.get("signature") == signature, "efi_info signature %r, not %s" % (efi.get("signature"), signature))
    check(efi.get("systab", 0) != 0 and efi.get("memmap", 0) != 0, "efi_info lacks the system table or map")
    check(efi.get("desc_size", 0) >= 40 and efi.get("memmap_size", 0) % efi["desc_size"] == 0,
          "efi_info memory map size %r is not whole descriptors of %r" % (efi.get("memmap_size"),
                                                                         efi.get("desc_size")))

    c = report.get("cmdline", {})
    want = expected_cmdline.encode()
    check(c.get("len") == len(want), "command line length %r, handed %d" % (c.get("len"), len(want)))
    check(c.get("crc32") == zlib.crc32(want), "command line crc %r, handed 0x%x" % (c.get("crc32"), zlib.crc32(want)))

    blob = b"".join(initrd_files)
    rd = report.get("initrd", {})
    check(rd.get("size") == len(blob), "initrd size %r, handed %d" % (rd.get("size"), len(blob)))
    if blob:
        check(rd.get("crc32") == zlib.crc32(blob), "initrd crc %r, handed 0x%x" % (rd.get("crc32"), zlib.crc32(blob)))

    # The e820 table against the firmware's records: ordered, disjoint, RAM
    # that adds up to the machine's memory, the final memory map inside
    # ACPI-reclaimable memory (where the stub put it), the kernel proper and
    # the RAM disk inside RAM.
    e820 = indexed(report, "e820")
    check(len(e820) == report.get("e820", {}).get("count"), "e820 lines do not match e820 count")
    check(len(e820) > 0, "empty e820 table")
    # The table keeps the firmware's order, which need not be sorted.
    for a, b in zip(e820, e820[1:]):
        check(not (a["type"] == b["type"] and a["addr"] + a["size"] == b["addr"]),
              "adjacent e820 entries of one type were not merged: %r %r" % (a, b))
    ordered = sorted(e820, key=lambda e: e["addr"])
    for a, b in zip(ordered, ordered[1:]):
        check(a["addr"] + a["size"] <= b["addr"], "e820 entries overlap: %r %r" % (a, b))
    ram = sum(e["size"] for e in e820 if e["type"] == E820_RAM)
    check(memory - 96 * MIB <= ram <= memory, "e820 RAM 0x%x for a 0x%x machine" % (ram, memory))

    def inside(addr, size, wanted):
        return any(e["type"] == wanted and e["addr"] <= addr and addr + size <= e["addr"] + e["size"] for e in e820)

    check(inside(efi["memmap"], efi["memmap_size"], E820_ACPI), "the final memory map is not in ACPI memory")
    tables = {t["guid"]: t["addr"] for t in indexed(report, "efi.table")}
    check(tables.get(GUID_MEMMAP) == efi["memmap"] - MEMMAP_RECORD_HEADER,
          "the memory-map configuration table does not name the map in efi_info")
    # The stub publishes the RAM disks it loads itself; a loader's own stays
    # in boot_params only.
    published = bool(blob) and sc["road"] != "handover"
    check((GUID_INITRD in tables) == published, "initrd table present=%s, expected %s" % (GUID_INITRD in tables,
                                                                                        published))
    if blob:
        check(inside(rd["addr"], rd["size"], E820_RAM), "the RAM disk is not in RAM")

    entry = report.get("entry", {})
    out = entry.get("output", 0)
    check(out >= KERNEL_MIN and out % KERNEL_ALIGN == 0, "kernel area 0x%x" % out)
    check(inside(out, 1, E820_RAM), "the kernel proper is not in RAM")
    if "la57" in sc:
        check(report.get("paging", {}).get("la57") == sc["la57"], "paging depth %r" % report.get("paging"))
    if sc.get("firmware") == "ia32":
        # 32-bit firmware reaches only the first 4 GiB, and so does the
        # image's own identity map on that road.
        for what, addr, size in (("kernel area", out, 1), ("RAM disk", rd.get("addr", 0), rd.get("size", 0)),
                                 ("boot_params", entry.get("rsi", 0), 4096),
                                 ("memory map", efi["memmap"], efi["memmap_size"])):
            check(addr + size <= 4 * GIB, "the %s at 0x%x lies above 4 GiB" % (what, addr))
    check_screen(sc, report.get("screen", {}))
    check_roms(sc, report)
    if "bus_master" in sc:
        bridges = indexed(report, "bridge")
        check(bridges, "no PCI-to-PCI bridge on the root bus")
        check(all(bool(b["command"] & PCI_COMMAND_MASTER) == sc["bus_master"] for b in bridges),
              "bridge bus mastering %r, wanted %s" % (bridges, sc["bus_master"]))
    # The test keys' firmware enforces Secure Boot; the plain one's store is empty.
    enforced = sc.get("secure") == "signed"
    check(report.get("secure_boot", {}).get("value") == (3 if enforced else 2),
          "secure_boot %r with Secure Boot %s" % (report.get("secure_boot"), "enforced" if enforced else "off"))
    check(("UEFI Secure Boot is enabled." in text) == enforced, "the Secure Boot message does not match the state")
    kind = sc.get("kind")
    if kind == "seed":
        check(GUID_RANDOM_SEED in tables, "no random-seed table")
    if kind == "mode_list":
        check("Available graphics modes are 0-" in text and "Press any key to continue (or wait 10 seconds)" in text,
              "no mode list on the console")
        check("Unable to read key" not in text, "the key wait failed")
    if kind == "measured":
        check("Measured initrd data into PCR 9" in text, "no measurement message")
        check_tpm_log(report, text, initrd_files, expected_cmdline)
    if kind == "above_4g":
        check(any(e["type"] == E820_RAM and e["addr"] >= 4 * GIB for e in e820), "no RAM above 4 GiB in e820")
    if sc["road"] == "compat":
        loader = parse_report(text.replace("LD ", "KP ld."))
        check("ld.handed" in loader, "the compat loader did not call the entry: %r" % loader.get("ld.error"))
        check("ld.returned" not in loader, "the 32-bit PE entry returned %r" % loader.get("ld.returned"))
        if sc.get("load_low"):
            check(loader["ld.handed"]["base"] < 16 * MIB, "the loader put the image at 0x%x" % loader["ld.handed"]["base"])
    if kind == "handover":
        # The loader's own record reaches the kernel proper, with the RAM
        # disk where the loader put it (the stub loaded none of its own).
        handed = parse_report(text.replace("LD ", "KP ld."))
        check("ld.handed" in handed, "the handover loader reported nothing")
        h = handed["ld.handed"]
        check(entry.get("rsi") == h["bp"], "boot_params at 0x%x, the loader handed 0x%x" % (entry.get("rsi"), h["bp"]))
        check(rd.get("addr") == h["initrd"] and rd.get("size") == h["initrd_size"],
              "RAM disk at 0x%x (0x%x bytes), the loader handed 0x%x (0x%x)" % (rd.get("addr"), rd.get("size"),
                                                                                 h["initrd"], h["initrd_size"]))
        check(h["cmdline_len"] == len(want), "the loader handed %r command-line bytes" % h["cmdline_len"])
    return report


OWN_ROM_SIZE = 0x1000
E1000 = (0x8086, 0x100e)
STD_VGA = (0x1234, 0x1111)


def own_rom():
    """A 4 KiB legacy option ROM image: the 0x55AA header, a PCI data
    structure naming the e1000, and a fixed pattern."""
    rom = bytearray((i * 37 + 11) & 0xff for i in range(OWN_ROM_SIZE))
    rom[0:3] = bytes([0x55, 0xAA, OWN_ROM_SIZE // 512])
    rom[0x18:0x1a] = (0x1c).to_bytes(2, "little")
    pcir = b"PCIR" + E1000[0].to_bytes(2, "little") + E1000[1].to_bytes(2, "little") + b"\0\0" + \
        (0x18).to_bytes(2, "little") + bytes([0, 0, 0, 2]) + (OWN_ROM_SIZE // 512).to_bytes(2, "little") + \
        b"\0\0" + bytes([0, 0x80]) + b"\0\0"
    rom[0x1c:0x1c + len(pcir)] = pcir
    rom[OWN_ROM_SIZE - 1] = (-sum(rom[:OWN_ROM_SIZE - 1])) & 0xff
    return bytes(rom)


def check_roms(sc, report):
    roms = indexed(report, "rom")
    ids = [(r["vendor"], r["device"]) for r in roms]
    if "roms" in sc:
        check(ids == sc["roms"], "option ROMs %r, expected %r" % (ids, sc["roms"]))
        return
    # The standard VGA's own ROM always comes with it, on the root bus.
    check(STD_VGA in ids, "no ROM node for the standard VGA: %r" % roms)
    vga = roms[ids.index(STD_VGA)]
    check(vga["bus"] == 0 and vga["size"] > 0 and "crc32" in vga, "VGA ROM node %r" % vga)
    if sc.get("own_rom"):
        check(E1000 in ids, "no ROM node for the card given its own ROM: %r" % roms)
        own = roms[ids.index(E1000)]
        check(own["bus"] != 0, "the card behind the root port reports bus 0: %r" % own)
        check(own["size"] == OWN_ROM_SIZE and own.get("crc32") == zlib.crc32(own_rom()),
              "own ROM size 0x%x crc %r, handed 0x%x crc 0x%x" % (own["size"], own.get("crc32"), OWN_ROM_SIZE,
                                                                 zlib.crc32(own_rom())))


ALG_SHA256 = 0x0b
EV_NO_ACTION = 3


def parse_agile_log(log):
    """The records of a crypto-agile log as (pcr, type, {alg: digest}, data),
    checking that each lies wholly inside the log."""
    def u32(at):
        check(at + 4 <= len(log), "log record runs past the log at 0x%x" % at)
        return int.from_bytes(log[at:at + 4], "little")
    size = 32 + u32(28)
    check(u32(0) == 0 and u32(4) == EV_NO_ACTION and log[32:48] == b"Spec ID Event03\0",
          "the log does not open with the log's identifier event")
    count = u32(56)
    sizes = {}
    for i in range(count):
        at = 60 + 4 * i
        sizes[int.from_bytes(log[at:at + 2], "little")] = int.from_bytes(log[at + 2:at + 4], "little")
    records = [(0, EV_NO_ACTION, {}, log[32:size])]
    at = size
    while at < len(log):
        pcr, kind, n = u32(at), u32(at + 4), u32(at + 8)
        check(n == count, "record at 0x%x has %d digests, the log names %d algorithms" % (at, n, count))
        p = at + 12
        digests = {}
        for _ in range(n):
            alg = int.from_bytes(log[p:p + 2], "little")
            check(alg in sizes, "record at 0x%x uses an algorithm the log does not name" % at)
            digests[alg] = log[p + 2:p + 2 + sizes[alg]]
            p += 2 + sizes[alg]
        length = u32(p)
        check(p + 4 + length <= len(log), "record at 0x%x runs past the log" % at)
        records.append((pcr, kind, digests, log[p + 4:p + 4 + length]))
        at = p + 4 + length
    return records


def check_tpm_log(report, text, initrd_files, expected_cmdline):
    tpm = report.get("tpm", {})
    check(tpm.get("version") == 2, "TPM log %r" % tpm)
    data = bytes.fromhex("".join(line.split()[2] for line in text.splitlines()
                                 if line.startswith("KP tpm.data ") and len(line.split()) > 2))
    check(len(data) == tpm["size"], "dumped 0x%x bytes of a 0x%x-byte log" % (len(data), tpm["size"]))
    records = parse_agile_log(data)
    pcr9 = [r for r in records if r[0] == 9]
    check(len(records) == tpm["events"] and len(pcr9) == tpm["pcr9"],
          "the kernel proper counts %d events (%d in PCR 9), the log holds %d (%d)" %
          (tpm["events"], tpm["pcr9"], len(records), len(pcr9)))
    digests = [r[2].get(ALG_SHA256) for r in pcr9]
    initrd = hashlib.sha256(b"".join(initrd_files)).digest()
    check(initrd in digests, "no PCR 9 event with the RAM disk's SHA-256")
    options = [hashlib.sha256((expected_cmdline + tail).encode("utf-16-le")).digest() for tail in ("\0", "")]
    check(any(o in digests for o in options), "no PCR 9 event with the load options' SHA-256")


def check_screen(sc, screen):
    want = sc.get("video", (1280, 800))  # the firmware's own mode on the standard VGA
    if want == "none":
        check(screen.get("isvga") == 0 and screen.get("width") == 0, "a screen without a display: %r" % screen)
        return
    check(screen.get("isvga") == VIDEO_TYPE_EFI, "screen type %r" % screen.get("isvga"))
    if want == "auto":
        check(screen["width"] * screen["height"] > 1280 * 800, "auto kept a small mode: %r" % screen)
    else:
        check((screen["width"], screen["height"]) == want, "screen %rx%r, wanted %r" % (screen["width"],
                                                                                      screen["height"], want))
    # 32-bit pixels, blue in the low byte.
    check(screen["depth"] == 32 and screen["blue_pos"] == 0 and screen["red_pos"] == 16 and screen["rsvd_pos"] == 24,
          "pixel layout %r" % screen)
    check(screen["line_length"] >= 4 * screen["width"], "line length %r" % screen)
    check(screen["lfb_size"] == screen["line_length"] * screen["height"], "frame buffer size %r" % screen)
    # QEMU's standard VGA has 16 MiB of video memory at the bar the firmware set.
    check(screen["lfb_base"] != 0 and screen["lfb_size"] <= 16 * MIB, "frame buffer %r" % screen)
    check(screen["capabilities"] & 1, "capabilities %r" % screen)


def memory_bytes(text):
    unit = {"M": MIB, "G": GIB}[text[-1]]
    return int(text[:-1]) * unit


def run(args, name):
    sc = SCENARIOS[name]
    workdir = os.path.join(args.workdir, name)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    rng = random.Random(name)
    initrd_files = [bytes(rng.getrandbits(8) for _ in range(n)) for n in sc.get("initrds", [])]
    reports = []
    for i in range(sc.get("boots", 1)):
        status, text, expected, tools = boot_once(args, sc, workdir, i, initrd_files)
        try:
            reports.append(check_boot(sc, status, text, expected, initrd_files, memory_bytes(sc.get("memory", "1G"))))
            check(KEY_NOT_TAKEN not in tools, KEY_NOT_TAKEN)
        except Failure as f:
            # Without the kernel proper's verdict, the firmware's own words
            # (its console is the serial line too) say how far it came.
            serial = ""
            if "KP end" not in text:
                tail = "\n".join(text.replace("\r", "").splitlines()[-SERIAL_TAIL_LINES:])
                serial = "\n--- the serial log's last lines (firmware and image) ---\n%s" % (tail or "(empty)")
            raise Failure("boot %d: %s (log: %s)%s%s" % (i, f, os.path.join(workdir, "serial%d.log" % i), serial,
                                                         tools))
    kind = sc.get("kind")
    if kind in ("refused", "no_long_mode"):
        return
    placements = [(r["entry"]["output"], r["entry"]["delta"], r["hdr"]["loadflags"]) for r in reports]
    if kind == "nokaslr":
        check(len(set(placements)) == 1, "nokaslr placements differ: %r" % placements)
        check(placements[0][1] == 0 and not placements[0][2] & LOADFLAGS_KASLR,
              "nokaslr moved the kernel proper or claimed randomisation: %r" % (placements[0],))
    elif kind == "kaslr":
        check(all(p[2] & LOADFLAGS_KASLR for p in placements), "randomisation not flagged in loadflags")
        check(len(set(p[0] for p in placements)) > 1 and len(set(p[1] for p in placements)) > 1,
              "placements did not vary over %d boots: %r" % (len(placements), placements))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--qemu")
    ap.add_argument("--image")
    ap.add_argument("--ovmf-code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    ap.add_argument("--ovmf-vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    ap.add_argument("--sb-code", default="/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd")
    ap.add_argument("--sb-vars", default="/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd")
    ap.add_argument("--sb-key", default="/usr/share/ovmf/PkKek-1-snakeoil.key")
    ap.add_argument("--sb-cert", default="/usr/share/ovmf/PkKek-1-snakeoil.pem")
    ap.add_argument("--ia32-code", default="/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd")
    ap.add_argument("--ia32-vars", default="/usr/share/OVMF/OVMF32_VARS_4M.fd")
    ap.add_argument("--compat-loader", help="the test's 32-bit boot manager, a 32-bit EFI application")
    ap.add_argument("--handover-loader", help="the test's boot-protocol loader, an EFI application")
    ap.add_argument("--workdir")
    ap.add_argument("--timeout", type=int, default=90)
    ap.add_argument("name", nargs="?")
    args = ap.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    if args.name not in SCENARIOS:
        print("unknown scenario %r" % args.name, file=sys.stderr)
        return 2
    try:
        run(args, args.name)
    except Failure as f:
        print("FAIL %s: %s" % (args.name, f), file=sys.stderr)
        return 1
    print("PASS %s" % args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
