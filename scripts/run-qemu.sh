#!/usr/bin/env bash
# Boots the image under QEMU and shows its serial console.
set -euo pipefail
build=$1
image=$build/orvex
if [ ! -f "$image" ]; then
  echo "run: there is nothing to boot yet ($image is not built)" >&2
  exit 1
fi
exec qemu-system-x86_64 -accel tcg -m 512M -display none -no-reboot \
  -serial stdio -device isa-debug-exit,iobase=0xf4,iosize=4 -kernel "$image"
