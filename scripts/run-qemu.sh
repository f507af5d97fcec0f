#!/usr/bin/env bash
# Boots the image under QEMU and shows its serial console. By default UEFI
# firmware (OVMF, x64) starts the image as a UEFI application; ORVEX_ROAD=loader
# starts it the way a boot-protocol loader does instead: the boot tests' loader
# (a multiboot program QEMU starts directly) places it, builds boot_params and
# enters its 32-bit entry (ORVEX_ENTRY=64 for the 64-bit one); ORVEX_ROAD=bios
# has QEMU's own loader start its real-mode setup under SeaBIOS. ORVEX_CMDLINE
# adds to the kernel command line.
set -euo pipefail
build=$1
image=$build/orvex
road=${ORVEX_ROAD:-uefi}
loader=$build/tests/loader/orvex_test_loader.elf
ovmf_code=${ORVEX_OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
ovmf_vars=${ORVEX_OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
needed=("$image")
[ "$road" = loader ] && needed+=("$loader")
[ "$road" = uefi ] && needed+=("$ovmf_code" "$ovmf_vars")
for f in "${needed[@]}"; do
  if [ ! -f "$f" ]; then
    echo "run: there is nothing to boot yet ($f is not built)" >&2
    exit 1
  fi
done
mkdir -p "$build/run"
set +e
case $road in
  uefi)
    # The firmware keeps its variables in a writable copy of the template.
    cp "$ovmf_vars" "$build/run/ovmf_vars.fd"
    qemu-system-x86_64 -accel tcg -machine q35 -m 512M -display none -no-reboot -nic none \
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4 \
      -drive if=pflash,format=raw,readonly=on,file="$ovmf_code" \
      -drive if=pflash,format=raw,file="$build/run/ovmf_vars.fd" \
      -kernel "$image" -append "console=ttyS0 ${ORVEX_CMDLINE:-}"
    ;;
  loader)
    cmdline=$build/run/cmdline.txt
    printf '%s' "earlyprintk=serial,ttyS0,115200 ${ORVEX_CMDLINE:-}" >"$cmdline"
    qemu-system-x86_64 -accel tcg -m 512M -display none -no-reboot \
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4 \
      -kernel "$loader" -append "loader entry=${ORVEX_ENTRY:-32} cmdline_module=1" \
      -initrd "$image,$cmdline"
    ;;
  bios)
    qemu-system-x86_64 -accel tcg -machine pc -m 512M -display none -no-reboot \
      -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4 \
      -kernel "$image" -append "earlyprintk=serial,ttyS0,115200 ${ORVEX_CMDLINE:-}"
    ;;
  *)
    echo "run: ORVEX_ROAD is uefi, loader or bios, not '$road'" >&2
    exit 2
    ;;
esac
status=$?
set -e
# The kernel proper leaves through isa-debug-exit: 33 is its "ok", 35 "fail".
case $status in
  33) exit 0 ;;
  35) echo "run: the kernel proper reports failure" >&2; exit 1 ;;
  *) exit "$status" ;;
esac
