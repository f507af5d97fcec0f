#!/usr/bin/env python3
"""Boots the image under SeaBIOS through QEMU's own -kernel loader, which
enters the real-mode setup at 0x200, one scenario at a time, and checks what
the kernel proper reports (or the setup prints) against what QEMU and the
BIOS were given.

    bios_scenario.py --qemu Q --image I --shim S --workdir DIR NAME
    bios_scenario.py --list

Scenarios with "shim" words start the loader shim instead (tests/setup_shim),
which places the image as a loader of its own would and reports the 32-bit
entry's registers and the setup's stack use ("SH ...")."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from qemu_machine import Failure, SerialAndMonitor, check, num

EXIT_OK = 33
QEMU_LOADER_TYPE = 0xB0
MIB = 1 << 20

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "qemu")


def fixture_e820(name):
    """The e820 table captured once from the machine the fixture names."""
    with open(os.path.join(FIXTURES, name)) as f:
        return [tuple(int(w, 0) for w in l.split()) for l in f if l.strip() and not l.startswith("#")]


# What SeaBIOS reports on QEMU's pc machine with -m 512M.
E820_PC_512M = fixture_e820("e820_pc_seabios.txt")
MBR_SIGNATURE = 0xDEADBEEF
PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n"
ENTRY = "Enter a video mode or \"scan\" to scan for additional modes: "
# A key at the prompt that brings no output this long is sent again, within
# the prompt's own 30-second wait.
PROMPT_RESEND_AFTER = 3.0
PROMPT_RESEND_WINDOW = 24.0
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU.\n"

# Each scenario: machine, memory, CPU, video card, command line, disks and
# what it expects (kind "boot" by default: the kernel proper's full report).
STACK_RESERVE = 0x400
SHIM_LOADER_TYPE = 0xFF
GRUB_LOADER_TYPE = 0x72
# GRUB's linux16 puts the image's path in front of the arguments.
GRUB_CMDLINE_PREFIX = "BOOT_IMAGE=/orvex "

SCENARIOS = {
    "bios_pc_512m": dict(memory="512M", cmdline="earlyprintk=serial nokaslr", e820=E820_PC_512M,
                         memk=(523136, 0xFC00), screen=dict(mode=0xFFFF, cols=80, lines=25, isvga=1)),
    "bios_q35_5g": dict(machine="q35", memory="5G", cmdline="nokaslr quiet",
                        e820_has=[(0x100000000, 0xC0000000, 1), (0x0, 0x9FC00, 1)]),
    "bios_edd_disk": dict(cmdline="earlyprintk=serial nokaslr", disk=True, edd=dict(count=1, mbr=1, device=0x80, sectors=2048),
                          text="Probing EDD (edd=off to disable)... ok\n"),
    "bios_edd_off": dict(cmdline="earlyprintk=serial edd=off nokaslr", disk=True, edd=dict(count=0, mbr=0),
                         absent="Probing EDD"),
    "bios_edd_skipmbr": dict(cmdline="nokaslr edd=skipmbr", disk=True,
                             edd=dict(count=1, mbr=0, device=0x80, sectors=2048)),
    "bios_vga_vesa_std": dict(cmdline="nokaslr vga=0x318",
                              screen=dict(mode=0x318, isvga=0x23, width=1024, height=768, depth=24,
                                          lfb_base=0xFD000000, lfb_size=0x100)),
    "bios_vga_vesa_cirrus": dict(vga="cirrus", cmdline="nokaslr vga=0x311",
                                 screen=dict(mode=0x311, isvga=0x23, width=640, height=480, depth=16,
                                             lfb_base=0xFC000000, lfb_size=0x40)),
    "bios_vga_ext": dict(cmdline="nokaslr vga=ext", screen=dict(mode=0xFFFE, cols=80, lines=50, isvga=1)),
    "bios_vga_menu_position": dict(cmdline="nokaslr vga=3", screen=dict(mode=0x3, cols=80, lines=28)),
    "bios_vga_none": dict(vga="none", cmdline="nokaslr", screen=dict(mode=0xFFFF, isvga=0)),
    "bios_vga_ask": dict(cmdline="earlyprintk=serial nokaslr vga=ask",
                         keys=[(PROMPT, "ret"), (ENTRY, "1"), (ENTRY + "1", "ret")],
                         screen=dict(mode=0x1, cols=80, lines=50), text="0 F00   80x25      VGA   1 F01   80x50      VGA   "),
    "bios_vga_ask_scan": dict(cmdline="earlyprintk=serial nokaslr vga=ask",
                              keys=[(PROMPT, "ret"), (ENTRY, "s"), (ENTRY + "s", "c"), (ENTRY + "sc", "a"),
                                    (ENTRY + "sca", "n"), (ENTRY + "scan", "ret"), (ENTRY + "scan\n", "ret")],
                              screen=dict(mode=0x0F04), listings=2),
    "bios_vga_ask_space": dict(cmdline="earlyprintk=serial nokaslr vga=ask", keys=[(PROMPT, "spc")],
                               screen=dict(mode=0x0F04), quick=True),
    "bios_debug_console": dict(cmdline="earlyprintk=serial,ttyS0,115200 debug nokaslr",
                               text="early console in setup code\n"),
    # Through the loader shim: a stack in another segment ends inside the
    # declared area, so a command line right after it survives.
    "bios_shim_stack_elsewhere": dict(shim="ss=0x7000 sp=0x100 heap=1 heap_end=0x9800 cmdline=at_end",
                                      cmdline="earlyprintk=serial nokaslr", stack_top=0x9A00),
    "bios_shim_old_protocol_no_heap": dict(shim="ss=0x7000 sp=0x100 heap=0 cmdline=old",
                                           cmdline="earlyprintk=serial nokaslr", stack_top=0x6000,
                                           text="WARNING: Ancient bootloader, some functionality may be limited!\n"),
    "bios_shim_a20_closed": dict(shim="ss=same sp=0xfff0 a20=closed", cmdline="nokaslr"),
    "bios_shim_sp_zero": dict(shim="ss=same sp=0", cmdline="nokaslr", stack_top=0xFFFC),
    "bios_shim_stack_menu": dict(shim="ss=same sp=0xfff0 vid_mode=0xfffd", cmdline="earlyprintk=serial nokaslr",
                                 keys=[(PROMPT, "ret"), (ENTRY, "1"), (ENTRY + "1", "ret")],
                                 screen=dict(mode=0x1, lines=50)),
    # GRUB's linux16 and initrd16 from a BIOS-bootable CD.
    "bios_grub_linux16": dict(grub=True, memory="512M", cmdline="earlyprintk=serial nokaslr",
                              memk=(523136, 0xFC00), e820=E820_PC_512M, text="Probing EDD (edd=off to disable)... ok\n"),
    "bios_cpu_32bit": dict(cpu="qemu32", cmdline="earlyprintk=serial", kind="refused",
                           text="This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n" + UNABLE),
    "bios_cpu_no_sse2": dict(cpu="qemu64,sse2=off", cmdline="earlyprintk=serial", kind="refused",
                             text="This kernel requires the following features not present on the CPU:\nsse2 \n"
                                  + UNABLE),
    "bios_cpu_pae_hidden": dict(cpu="qemu64,vendor=GenuineIntel,family=6,model=13,pae=off",
                                cmdline="earlyprintk=serial", kind="refused",
                                text="WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n"
                                     "This kernel requires the following features not present on the CPU:\npae \n"
                                     + UNABLE),
    "bios_cpu_forcepae": dict(cpu="qemu64,vendor=GenuineIntel,family=6,model=13,pae=off",
                              cmdline="earlyprintk=serial forcepae", kind="text",
                              text="WARNING: Forcing PAE in CPU flags\nProbing EDD"),
}


def parse_report(text):
    out = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) < 2 or words[0] != "KP":
            continue
        out[words[1]] = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    return out


class Machine(SerialAndMonitor):
    def __init__(self, args, scenario, name):
        self.dir = os.path.join(args.workdir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.serial = os.path.join(self.dir, "serial.log")
        # Unix socket paths are short: keep the monitor out of the checkout.
        self.sockdir = tempfile.mkdtemp(prefix="orvex-bios-")
        self.monitor_path = os.path.join(self.sockdir, "m.sock")
        self.initrd = os.path.join(self.dir, "initrd.bin")
        self.initrd_data = bytes((i * 7 + 3) & 0xFF for i in range(12345))
        with open(self.initrd, "wb") as f:
            f.write(self.initrd_data)
        if os.path.exists(self.serial):
            os.unlink(self.serial)
        command = [args.qemu, "-accel", "tcg", "-machine", scenario.get("machine", "pc"),
                   "-cpu", scenario.get("cpu", "qemu64"), "-m", scenario.get("memory", "256M"),
                   "-display", "none", "-no-reboot", "-nodefaults", "-vga", scenario.get("vga", "std"),
                   "-serial", "file:" + self.serial, "-monitor", "unix:%s,server,nowait" % self.monitor_path,
                   "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
                   "-kernel", args.image, "-append", scenario["cmdline"], "-initrd", self.initrd]
        if scenario.get("disk"):
            disk = os.path.join(self.dir, "disk.img")
            data = bytearray(MIB)
            data[0x1B8:0x1BC] = struct.pack("<I", MBR_SIGNATURE)
            data[510:512] = b"\x55\xaa"
            with open(disk, "wb") as f:
                f.write(data)
            command += ["-drive", "file=%s,format=raw,if=none,id=d0" % disk, "-device", "ide-hd,drive=d0,bootindex=1"]
        if "shim" in scenario:
            cmdline_file = os.path.join(self.dir, "cmdline.txt")
            with open(cmdline_file, "w") as f:
                f.write(scenario["cmdline"])
            at = command.index("-kernel")
            command[at:at + 6] = ["-kernel", args.shim, "-append", "shim " + scenario["shim"],
                                  "-initrd", ",".join([args.image, cmdline_file, self.initrd])]
            check(args.shim and os.path.isfile(args.shim), "the loader shim is missing: build it first (make)")
        if scenario.get("grub"):
            at = command.index("-kernel")
            command[at:at + 6] = ["-cdrom", self.grub_cd(args, scenario["cmdline"]), "-boot", "d"]
        check(os.path.isfile(args.image), "%s is missing: build it first (make)" % args.image)
        self.command = command
        try:
            self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except FileNotFoundError:
            raise Failure("%s is missing: run make bootstrap" % args.qemu)

    def grub_cd(self, args, cmdline):
        """A CD that GRUB boots, starting the image with linux16 and initrd16."""
        tree = os.path.join(self.dir, "cd")
        os.makedirs(os.path.join(tree, "boot", "grub"), exist_ok=True)
        shutil.copyfile(args.image, os.path.join(tree, "orvex"))
        shutil.copyfile(self.initrd, os.path.join(tree, "initrd.bin"))
        with open(os.path.join(tree, "boot", "grub", "grub.cfg"), "w") as f:
            f.write("set timeout=0\nmenuentry orvex {\n  linux16 /orvex %s\n  initrd16 /initrd.bin\n  boot\n}\n"
                    % cmdline)
        iso = os.path.join(self.dir, "orvex-grub.iso")
        try:
            made = subprocess.run([args.grub_mkrescue, "-o", iso, tree], capture_output=True, text=True)
        except FileNotFoundError:
            raise Failure("%s is missing: run make bootstrap" % args.grub_mkrescue)
        check(made.returncode == 0, "grub-mkrescue failed:\n" + made.stdout + made.stderr)
        return iso

    def resend_until_taken(self, text, key):
        """The prompt empties the keyboard buffer after it is printed, so a
        key sent as soon as the prompt shows can be emptied away; until a key
        is taken the prompt prints nothing, so silence after it means the key
        was lost. Sends it again while the prompt's 30 seconds last."""
        end = time.time() + PROMPT_RESEND_WINDOW
        while time.time() < end:
            shown = self.log()
            if len(shown) > shown.index(text) + len(text) or self.proc.poll() is not None:
                return
            if not self.wait_for_growth(len(shown), PROMPT_RESEND_AFTER):
                self.monitor("sendkey " + key)

    def wait_for_growth(self, length, timeout):
        end = time.time() + timeout
        while time.time() < end:
            if len(self.log()) > length or self.proc.poll() is not None:
                return True
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("QEMU did not finish within %ds" % timeout)

    def tool_output(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stdout.read().decode("latin-1")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.sockdir, ignore_errors=True)


def parse_shim(text):
    out = {}
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "SH":
            out[words[1]] = dict(w.split("=", 1) for w in words[2:] if "=" in w)
    check("error" not in out, "the shim refused: %s" % out.get("error"))
    return out


def check_shim(scenario, sh, kp):
    """The 32-bit entry's register contract and the setup's stack use."""
    check("entry32" in sh, "the setup never reached its 32-bit entry: %s" % sh)
    e = sh["entry32"]
    check(num(e["eax"]) == num(e["hook"]), "EAX %s is not code32_start %s" % (e["eax"], e["hook"]))
    check(num(e["esi"]) == num(kp["entry"]["rsi"]), "ESI %s, the kernel got %s" % (e["esi"], kp["entry"]["rsi"]))
    for r in ("ebx", "ecx", "edx", "ebp", "edi", "ldtr", "idt_limit"):
        check(num(e[r]) == 0, "%s=%s at the 32-bit entry" % (r, e[r]))
    check(num(e["cs"]) == 0x10 and num(e["tr"]) == 0x20, "CS %s TR %s" % (e["cs"], e["tr"]))
    for r in ("ds", "es", "fs", "gs", "ss"):
        check(num(e[r]) == 0x18, "%s=%s at the 32-bit entry" % (r, e[r]))
    st = sh["stack"]
    seg = num(sh["handed"]["seg"])
    if "stack_top" in scenario:
        check(num(st["top"]) == seg * 16 + scenario["stack_top"], "stack top %s, expected %#x"
              % (st["top"], seg * 16 + scenario["stack_top"]))
    check(num(e["esp"]) <= num(st["top"]) and num(e["esp"]) >= seg * 16, "ESP %s outside the setup's stack" % e["esp"])
    # The paint below the top shows the deepest use, BIOS calls included.
    check(num(st["used"]) <= STACK_RESERVE, "the setup used %s bytes of stack, %#x are reserved"
          % (st["used"], STACK_RESERVE))


def check_report(scenario, m, log, code):
    kp = parse_report(log)
    check("end" in kp, "the kernel proper never finished its report (QEMU status %s) %s" % (code, m.tool_output()))
    check(kp["end"].get("status") == "ok", "the kernel proper reports failure: %s" % kp["end"])
    check(code == EXIT_OK, "QEMU exit status %s, expected %d" % (code, EXIT_OK))
    check(kp["hdr"]["magic"] == "HdrS", "header magic %s" % kp["hdr"]["magic"])
    loader_type = SHIM_LOADER_TYPE if "shim" in scenario else GRUB_LOADER_TYPE if scenario.get("grub") \
        else QEMU_LOADER_TYPE
    check(num(kp["loader"]["type"]) == loader_type, "type_of_loader %s" % kp["loader"]["type"])
    if "shim" in scenario:
        check_shim(scenario, parse_shim(log), kp)
    cmdline = ((GRUB_CMDLINE_PREFIX if scenario.get("grub") else "") + scenario["cmdline"]).encode()
    c = kp["cmdline"]
    check(int(c["len"]) == len(cmdline) and num(c["crc32"]) == zlib.crc32(cmdline),
          "command line %s, handed %d bytes with CRC %#x" % (c, len(cmdline), zlib.crc32(cmdline)))
    r = kp["initrd"]
    check(num(r["size"]) == len(m.initrd_data) and num(r["crc32"]) == zlib.crc32(m.initrd_data),
          "RAM disk %s, handed %d bytes with CRC %#x" % (r, len(m.initrd_data), zlib.crc32(m.initrd_data)))
    check(num(kp["entry"]["output"]) == 16 * MIB, "output %s with nokaslr" % kp["entry"]["output"])
    entries = [(num(kp["e820.%d" % i]["addr"]), num(kp["e820.%d" % i]["size"]), int(kp["e820.%d" % i]["type"]))
               for i in range(int(kp["e820"]["count"]))]
    if "e820" in scenario:
        check(entries == scenario["e820"], "e820 %s, the BIOS gives %s" % (entries, scenario["e820"]))
    for e in scenario.get("e820_has", []):
        check(e in entries, "e820 lacks %s: %s" % (e, entries))
    if "memk" in scenario:
        alt, ext = scenario["memk"]
        check(int(kp["memk"]["alt"]) == alt and int(kp["memk"]["ext"]) == ext, "memk %s" % kp["memk"])
    check(num(kp["ist"]["signature"]) != 0, "no IST answer stored: %s" % kp["ist"])
    if "edd" in scenario:
        want = scenario["edd"]
        check(int(kp["edd"]["count"]) == want["count"] and int(kp["edd"]["mbr"]) == want["mbr"], "edd %s" % kp["edd"])
        if want["count"]:
            e = kp["edd.0"]
            check(num(e["device"]) == want["device"] and int(e["sectors"]) == want["sectors"], "edd.0 %s" % e)
        if want["mbr"]:
            check(num(kp["mbr.0"]["sig"]) == MBR_SIGNATURE, "mbr.0 %s" % kp["mbr.0"])
    for key, value in scenario.get("screen", {}).items():
        got = num(kp["screen"][key])
        check(got == value, "screen %s=%#x, expected %#x (%s)" % (key, got, value, kp["screen"]))


def run(args, name):
    scenario = SCENARIOS[name]
    kind = scenario.get("kind", "boot")
    m = Machine(args, scenario, name)
    try:
        started = time.time()
        # Each key goes once the text before it is on the console.
        for text, key in scenario.get("keys", []):
            check(m.wait_for(text, args.timeout), "no %r on the console: %r" % (text, m.log()))
            m.monitor("sendkey " + key)
            if text == PROMPT:
                m.resend_until_taken(PROMPT, key)
        if kind == "boot":
            code = m.wait_exit(args.timeout)
            log = m.log()
            check_report(scenario, m, log, code)
            # A key, not the 30-second time-out, ended the prompt.
            if scenario.get("quick"):
                check(time.time() - started < 20, "the prompt waited for its time-out")
            if "text" in scenario:
                check(scenario["text"] in log, "no %r in the output" % scenario["text"])
            if "listings" in scenario:
                check(log.count(ENTRY) == scenario["listings"], "%d menus shown" % log.count(ENTRY))
            if "absent" in scenario:
                check(scenario["absent"] not in log, "%r in the output" % scenario["absent"])
        else:
            check(m.wait_for(scenario["text"], args.timeout), "no %r in the output" % scenario["text"])
            if kind == "refused":
                time.sleep(args.settle)
                log = m.log()
                check(log.endswith(scenario["text"]), "output after the refusal: %r" % log)
                check(m.proc.poll() is None, "QEMU stopped instead of halting: %s" % m.tool_output())
    except Failure as f:
        raise Failure("%s\n--- serial log ---\n%s" % (f, m.log()))
    finally:
        m.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--list", action="store_true")
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--image")
    p.add_argument("--shim", help="the loader shim (tests/setup_shim)")
    p.add_argument("--grub-mkrescue", default="grub-mkrescue")
    p.add_argument("--workdir")
    p.add_argument("--timeout", type=int, default=90)
    p.add_argument("--settle", type=float, default=1.0)
    p.add_argument("name", nargs="?")
    args = p.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    try:
        run(args, args.name)
    except Failure as f:
        print("FAIL %s: %s" % (args.name, f))
        return 1
    print("PASS %s" % args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
