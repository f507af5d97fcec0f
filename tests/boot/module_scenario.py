#!/usr/bin/env python3
"""Boots the image with modules in its initial RAM disk and checks what the
kernel proper's loader reports for each: the test suite's probe module signed
by the build, and variants of it (unsigned, one byte changed after signing,
an import checksum changed before signing).

    module_scenario.py --road uefi|loader ... NAME

On the "uefi" road OVMF starts the image with the RAM disk behind LoadFile2;
on the "loader" road the test loader (a boot-protocol loader under SeaBIOS)
hands it over in boot_params.
    module_scenario.py --list

The RAM disk is a cpio archive (newc) holding the module files and
modules.list, one module per line with its parameters."""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import uefi_scenario  # noqa: E402
from uefi_scenario import Failure, check  # noqa: E402

UNSIGNED_TAINT = "probe: module verification failed: signature and/or required key missing - tainting kernel"
VERSIONS_NAME_LEN = 56
PERCPU = "probe: this_cpu_off is the GS base, canary set"

# name: command line, modules (file, parameters), the report lines expected
# in order: ("module", status, signed, tainted) for each attempt, ("log", text)
# for each loader or module message.
SCENARIOS = {
    "modules_enforced": dict(
        cmdline="nokaslr module.sig_enforce=1",
        modules=[("unsigned.ko", ""), ("tampered.ko", ""), ("wrong_crc.ko", ""), ("probe.ko", "greet_count=2")],
        expect=[("log", "Loading of unsigned module is rejected"), ("module", "unsigned.ko", -129, 0, 0),
                ("log", "Loading of module with bad signature is rejected"), ("module", "tampered.ko", -129, 0, 0),
                ("log", "probe: disagrees about version of symbol printk"),
                ("log", "probe: Unknown symbol printk (err -22)"), ("module", "probe", -22, 1, 0),
                ("log", "probe: init greet_count=2"), ("log", PERCPU), ("log", "probe: hello 0"),
                ("log", "probe: hello 1"),
                ("module", "probe", 0, 1, 0), ("memory", "probe"), ("log", "probe: exit")]),
    # A randomised placement moves the export table, its per-processor entry
    # and the module area with the kernel proper.
    "modules_kaslr": dict(
        cmdline="module.sig_enforce=1",
        modules=[("probe.ko", "")],
        expect=[("log", "probe: init greet_count=1"), ("log", PERCPU), ("log", "probe: hello 0"),
                ("module", "probe", 0, 1, 0), ("memory", "probe"), ("log", "probe: exit")]),
    "modules_not_enforced": dict(
        cmdline="nokaslr",
        modules=[("unsigned.ko", "greet_cuont=5 greet-count=1")],
        expect=[("log", UNSIGNED_TAINT), ("log", "probe: unknown parameter 'greet_cuont' ignored"),
                ("log", "probe: init greet_count=1"), ("log", PERCPU), ("log", "probe: hello 0"),
                ("module", "probe", 0, 0, 0x2000), ("memory", "probe"), ("log", "probe: exit")]),
}


def cpio_newc(files):
    """files: list of (name, bytes); returns the archive."""
    out = bytearray()

    def pad():
        while len(out) % 4:
            out.append(0)

    for ino, (name, data) in enumerate(files + [("TRAILER!!!", b"")], 1):
        encoded = name.encode() + b"\0"
        fields = [ino if name != "TRAILER!!!" else 0, 0o100644 if data or name != "TRAILER!!!" else 0,
                  0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields)
        out += encoded
        pad()
        out += data
        pad()
    return bytes(out)


def with_import_crc(module, symbol, crc):
    """The module with the __versions record of symbol holding crc."""
    name = symbol.encode()
    record = name + b"\0" * (VERSIONS_NAME_LEN - len(name))
    at = module.find(record)
    check(at >= 8, "no __versions record for %s" % symbol)
    return module[:at - 8] + crc.to_bytes(8, "little") + module[at:]


def sign(args, module, workdir, name):
    plain = os.path.join(workdir, name + ".plain")
    with open(plain, "wb") as f:
        f.write(module)
    sig = plain + ".p7s"
    out = os.path.join(workdir, name)
    subprocess.run(["openssl", "cms", "-sign", "-binary", "-noattr", "-nocerts", "-md", "sha256", "-outform", "DER",
                    "-signer", args.cert, "-inkey", args.key, "-in", plain, "-out", sig], check=True)
    subprocess.run([args.modsign, plain, sig, out], check=True)
    with open(out, "rb") as f:
        return f.read()


def module_files(args, workdir):
    with open(args.module, "rb") as f:
        plain = f.read()
    with open(args.signed_module, "rb") as f:
        signed = f.read()
    tampered = bytearray(signed)
    tampered[len(plain) // 2] ^= 0x01  # inside the signed part
    return {"probe.ko": signed, "unsigned.ko": plain, "tampered.ko": bytes(tampered),
            "wrong_crc.ko": sign(args, with_import_crc(plain, "printk", 0xdeadbeef), workdir, "wrong_crc.ko")}


def report_lines(text):
    """The module run's lines of the report: what the loader logged and reported."""
    lines = []
    for line in text.replace("\r", "").splitlines():
        if line.startswith("KP log "):
            lines.append(("log", line[len("KP log "):]))
        elif line.startswith("KP module ") or line.startswith("KP module_memory "):
            fields = dict(f.split("=", 1) for f in line.split()[2:])
            if line.startswith("KP module "):
                lines.append(("module", fields["name"], int(fields["status"]), int(fields["signed"]),
                              int(fields["tainted"], 16)))
            else:
                check(fields == {"name": fields["name"], "text": "r-x", "rodata": "r--", "data": "rw-"},
                      "module memory permissions: %s" % line)
                lines.append(("memory", fields["name"]))
    return lines


def boot(args, sc, workdir, archive):
    if args.road == "uefi":
        boot_args = argparse.Namespace(qemu=args.qemu, image=args.image, ovmf_code=args.ovmf_code,
                                       ovmf_vars=args.ovmf_vars, timeout=args.timeout)
        result = uefi_scenario.boot_once(boot_args, dict(road="kernel", cmdline=sc["cmdline"]), workdir, 0,
                                         [archive])
        # (status, serial text, command line, what QEMU itself said)
        return result[0], result[1], result[3] if len(result) > 3 else ""
    if args.road == "loader":
        # The test loader under SeaBIOS, entering the 64-bit entry with the
        # command line and the RAM disk as its second and third modules.
        cmdline = os.path.join(workdir, "cmdline.txt")
        with open(cmdline, "w") as f:
            f.write(sc["cmdline"])
        initrd = os.path.join(workdir, "initrd.img")
        with open(initrd, "wb") as f:
            f.write(archive)
        log = os.path.join(workdir, "serial.log")
        cmd = [args.qemu, "-accel", "tcg", "-machine", "pc", "-cpu", "qemu64", "-m", "1G", "-display", "none",
               "-no-reboot", "-nodefaults", "-serial", "file:" + log,
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-kernel", args.loader,
               "-append", "loader entry=64 cmdline_module=1 initrd_module=2",
               "-initrd", ",".join([args.image, cmdline, initrd])]
        tools = ""
        try:
            proc = subprocess.run(cmd, timeout=args.timeout, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            status = proc.returncode
            if status != uefi_scenario.EXIT_OK and proc.stdout:
                tools = "\nQEMU (status %r) said:\n%s" % (status, proc.stdout.decode("latin-1"))
        except subprocess.TimeoutExpired:
            status = None
        with open(log, "rb") as f:
            return status, f.read().decode("latin-1"), tools
    raise Failure("unknown road %s" % args.road)


def run(args, name):
    sc = SCENARIOS[name]
    workdir = os.path.join(args.workdir, args.road + "_" + name)
    os.makedirs(workdir, exist_ok=True)
    files = module_files(args, workdir)
    listing = "".join("%s %s\n" % (f, p) for f, p in sc["modules"]).encode()
    archive = cpio_newc([("modules.list", listing)] + [(f, files[f]) for f, _ in sc["modules"]])
    status, text, tools = boot(args, sc, workdir, archive)
    got = report_lines(text)
    check(status == uefi_scenario.EXIT_OK and "KP end status=ok" in text,
          "the kernel proper did not end its report with ok (QEMU status %r)%s" % (status, tools))
    check("KP modules enforce=%d" % (1 if "module.sig_enforce=1" in sc["cmdline"] else 0) in text,
          "the enforcement the kernel proper took differs")
    check(got == sc["expect"], "module report:\n  got      %r\n  expected %r" % (got, sc["expect"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--road", default="uefi")
    ap.add_argument("--qemu")
    ap.add_argument("--loader")
    ap.add_argument("--image")
    ap.add_argument("--ovmf-code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    ap.add_argument("--ovmf-vars", default="/usr/share/OVMF/OVMF_VARS_4M.fd")
    ap.add_argument("--module")
    ap.add_argument("--signed-module")
    ap.add_argument("--key")
    ap.add_argument("--cert")
    ap.add_argument("--modsign")
    ap.add_argument("--workdir")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("name", nargs="?")
    args = ap.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    try:
        run(args, args.name)
    except Failure as e:
        print("module scenario %s (%s): %s" % (args.name, args.road, e))
        return 1
    print("module scenario %s (%s): ok" % (args.name, args.road))
    return 0


if __name__ == "__main__":
    sys.exit(main())
