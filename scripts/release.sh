#!/usr/bin/env bash
# Makes the release artefacts of this checkout in FOLDER (build-release),
# each with its SHA-256 checksum beside it (FILE.sha256, for sha256sum -c):
#   maldrek-convert_0.91.0_amd64.deb      the Debian package (scripts/package.sh)
#   maldrek-convert-linux-x86_64-static   one static-pie binary (musl) for any Linux
#   maldrek-convert-macos-x86_64          macOS on Intel
#   maldrek-convert-macos-arm64           macOS on Apple silicon
# The last three are built with the zig tool chain (scripts/fetch-zig.sh).
#   release.sh [FOLDER]
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$checkout/build-release}" && cd "${1:-$checkout/build-release}" && pwd)
# A release is whole or not at all: a step that fails says so, and no
# artefact of this run is left beside the others.
artefacts=(maldrek-convert_0.91.0_amd64.deb maldrek-convert-linux-x86_64-static maldrek-convert-macos-x86_64
  maldrek-convert-macos-arm64)
trap 'status=$?; if ((status != 0)); then
  for a in "${artefacts[@]}"; do rm -f "$out/$a" "$out/$a.sha256"; done
  echo "release.sh: a step failed (above); nothing was released" >&2
fi' EXIT
bash "$checkout/scripts/require-packages.sh" cmake g++ python3 file
zig=$(bash "$checkout/scripts/fetch-zig.sh" "$checkout/build-zig")

bash "$checkout/scripts/package.sh" "$checkout/build-package" >/dev/null
cp "$checkout"/build-package/package/maldrek-convert_*.deb "$out/"

for target in x86_64-linux-musl x86_64-macos aarch64-macos; do
  case $target in
    x86_64-linux-musl) name=maldrek-convert-linux-x86_64-static ;;
    x86_64-macos) name=maldrek-convert-macos-x86_64 ;;
    aarch64-macos) name=maldrek-convert-macos-arm64 ;;
  esac
  build=$checkout/build-release-$target
  cmake -S "$checkout" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$checkout/cmake/toolchains/zig.cmake" \
    -DMALDREK_ZIG="$zig" -DMALDREK_ZIG_TARGET="$target" -DMALDREK_TESTS=OFF -Wno-dev >/dev/null
  cmake --build "$build" -j "${MALDREK_JOBS:-$(nproc)}" --target maldrek-convert >/dev/null
  cp "$build/maldrek-convert" "$out/$name"
  if [[ $target == *-linux-* ]]; then strip --strip-all "$out/$name"; fi
done

cd "$out"
for artefact in "${artefacts[@]}"; do
  sha256sum "$artefact" >"$artefact.sha256"
  echo "$out/$artefact ($(file -b "$artefact" | cut -d, -f1-2))"
done
