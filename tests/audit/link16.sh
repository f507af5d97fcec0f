#!/bin/sh
# Links 16-bit objects or archives (every member) at offset 0, as the real-mode
# setup is linked, and fails on any undefined symbol, weak ones included.
#   link16.sh LD NM OUTPUT INPUT...
set -eu
ld=$1 nm=$2 out=$3
shift 3
inputs=$(printf '%s\n' "$@" | tr ';' '\n')
# shellcheck disable=SC2086
"$ld" -m elf_i386 -nostdlib -static -e 0 -Ttext=0 -z noexecstack --no-warn-rwx-segments \
  -o "$out" --whole-archive $inputs --no-whole-archive
undefined=$("$nm" -u "$out")
if [ -n "$undefined" ]; then
  echo "link16: undefined symbols in $out:" >&2
  echo "$undefined" >&2
  exit 1
fi
echo "link16: $out links at offset 0 with no undefined symbols"
