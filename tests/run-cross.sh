#!/usr/bin/env bash
# Builds the tool and its portable tests for another architecture with
# Debian's cross compiler and runs them (under qemu-user where the target
# cannot run here natively). As root it installs what the target needs; a
# target whose tool chain cannot be had is reported as skipped, never passed.
#   run-cross.sh TARGET      (s390x, i686 or aarch64)
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
case $target in
  s390x) triplet=s390x-linux-gnu arch=s390x emulator=qemu-user ;;
  i686) triplet=i686-linux-gnu arch=i386 emulator= ;;
  aarch64) triplet=aarch64-linux-gnu arch=arm64 emulator=qemu-user ;;
  *) echo "run-cross.sh: no target '$target'" >&2; exit 2 ;;
esac
source tests/suite.sh
skip() { skip_suite "$target" "$@"; }
require_suite_packages "$target" "g++-$triplet" googletest $emulator

# The target's libvterm, unpacked from Debian's package for that
# architecture: only its static library and headers are used, so none of the
# target's other packages need to be installed.
build=build-cross-$target
root=$PWD/$build/target-root
if [[ ! -f $root/usr/include/vterm.h ]]; then
  # Read whole before it is searched: with pipefail, a grep -q that stops at
  # the first match can fail the pipe it leaves unread.
  foreign=$(dpkg --print-foreign-architectures)
  if ! grep -qx "$arch" <<<"$foreign"; then
    [[ $(id -u) -eq 0 ]] || skip "Debian architecture $arch is not enabled; as root: dpkg --add-architecture $arch && apt-get update"
    dpkg --add-architecture "$arch"
    apt-get update -qq || true
  fi
  mkdir -p "$build/debs" "$root"
  (cd "$build/debs" && apt-get download -qq "libvterm-dev:$arch" 2>/dev/null) ||
    skip "libvterm-dev:$arch cannot be downloaded"
  dpkg-deb -x "$build"/debs/libvterm-dev_*.deb "$root"
  rm -f "$root/usr/lib/$triplet/libvterm.so" "$root"/usr/lib/*/libvterm.so  # static only
fi

export MALDREK_TARGET_ROOT=$root
use_own_totals_if_alone
if [[ -n ${own_totals:-} ]]; then trap 'rm -f "$MALDREK_TOTALS"' EXIT; fi
start=$SECONDS
run_suite "$target" "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$target.cmake" -DMALDREK_WERROR=ON
echo "== $target: done in $((SECONDS - start)) s"
if [[ -n ${own_totals:-} ]]; then summarize_totals; fi
