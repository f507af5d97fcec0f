#!/usr/bin/env python3
"""Boots the kernel proper under QEMU from a host-placed image and compares its
COM1 report with the expected one, line for line, and its exit verdict."""
import os
import subprocess
import sys
import tempfile

VERDICT_OK = 0x10


def main():
    prepare, stub, payload, output, delta, la57 = sys.argv[1:7]
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([prepare, payload, d, output, delta, la57], check=True)
        log = os.path.join(d, "com1.log")
        loads = [("placed.bin", output), ("handoff.bin", "0x280000"), ("boot_params.bin", "0x90000"),
                 ("cmdline.bin", "0x91000"), ("setup_data.bin", "0x92000"), ("rsdp.bin", "0x94000"),
                 ("initrd.bin", "0x2000000")]
        cmd = ["qemu-system-x86_64", "-accel", "tcg", "-machine", "pc", "-m", "512",
               "-cpu", "qemu64,+la57" if la57 == "1" else "qemu64",
               "-display", "none", "-no-reboot", "-serial", f"file:{log}",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=4", "-kernel", stub]
        for name, addr in loads:
            cmd += ["-device", f"loader,file={os.path.join(d, name)},addr={addr},force-raw=on"]
        try:
            status = subprocess.run(cmd, timeout=120).returncode
        except subprocess.TimeoutExpired:
            print("kernel_boot: QEMU timed out")
            return 1
        got = open(log).read().splitlines() if os.path.exists(log) else []
        want = open(os.path.join(d, "expected_report.txt")).read().splitlines()
        ok = True
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else "(missing)"
            w = want[i] if i < len(want) else "(none expected)"
            if g != w:
                print(f"kernel_boot: line {i + 1}: got      {g!r}\n             expected {w!r}")
                ok = False
        if status != 2 * VERDICT_OK + 1:
            print(f"kernel_boot: QEMU exit status {status}, expected {2 * VERDICT_OK + 1}")
            ok = False
        print("kernel_boot: report as expected" if ok else "kernel_boot: FAIL")
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
