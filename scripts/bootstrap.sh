#!/usr/bin/env bash
# Installs, when missing, what the build and the tests use, and fetches the
# inflater's and the signature crypto's sources into the build tree. Quiet and idempotent: a second run on a
# ready machine does nothing but a few checks.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

packages=(
  g++ cmake ninja-build make python3 binutils dpkg-dev
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  qemu-system-x86 seabios ovmf ovmf-ia32
  sbsigntool openssl
  libcapstone-dev llvm-14-dev
  swtpm swtpm-tools
  grub-pc-bin grub-common xorriso
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# The inflater's and the crypto's sources come from the archive's source packages.
sources=(zlib:inflate.c bearssl:src/hash/sha2small.c)
need_src=0
for entry in "${sources[@]}"; do
  [ -f "$build/third_party/${entry%%:*}/${entry#*:}" ] || need_src=1
done

have_deb_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}

if [ ${#missing[@]} -gt 0 ] || { [ $need_src -eq 1 ] && ! have_deb_src; }; then
  if [ $need_src -eq 1 ] && ! have_deb_src; then
    as_root tee /etc/apt/sources.list.d/orvex-deb-src.sources >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  fi
  echo "bootstrap: installing ${missing[*]:-source lists}" >&2
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
  if [ ${#missing[@]} -gt 0 ]; then
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

# Unpacks the upstream tarball of a source package into the build tree.
fetch_source() {
  local package=$1 work orig
  echo "bootstrap: fetching the $package source package" >&2
  work=$(mktemp -d)
  (cd "$work" && apt-get source -qq --download-only "$package" >/dev/null 2>&1 || \
     { as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null; apt-get source -qq --download-only "$package" >/dev/null; })
  orig=$(ls "$work"/"${package}"_*.orig.tar.* | head -n 1)
  mkdir -p "$build/third_party/$package.tmp"
  tar -xf "$orig" -C "$build/third_party/$package.tmp" --strip-components=1
  rm -rf "$build/third_party/$package" "$work"
  mv "$build/third_party/$package.tmp" "$build/third_party/$package"
}

for entry in "${sources[@]}"; do
  [ -f "$build/third_party/${entry%%:*}/${entry#*:}" ] || fetch_source "${entry%%:*}"
done
