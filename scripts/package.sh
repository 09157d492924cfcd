#!/usr/bin/env bash
# Makes the Debian package from this checkout: builds what it packs (the
# tool, its manual and the guide), packs it, has lintian check it, and writes
# its SHA-256 checksum beside it.
#   package.sh [BUILD_DIR [CMAKE_ARGUMENT...]]   (BUILD_DIR: build-package)
# As root it installs the Debian packages this needs; otherwise it names the
# apt-get line to run as root.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$checkout/build-package}
shift $(($# > 0 ? 1 : 0))
# dpkg-dev and file give the package its Depends (dpkg-shlibdeps).
bash "$checkout/scripts/require-packages.sh" cmake g++ dpkg-dev file lintian

cmake -S "$checkout" -B "$build" -DMALDREK_TESTS=OFF "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" --target maldrek-convert maldrek-documents >/dev/null
rm -rf "$build/package"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
deb=$(ls "$build"/package/maldrek-convert_*.deb)

# Its findings on standard output count; on standard error, as root, it also
# warns about running as root. Its scratch files stay in the build folder.
mkdir -p "$build/lintian-tmp"
status=0
findings=$(TMPDIR=$build/lintian-tmp lintian --pedantic "$deb" 2>"$build/lintian.err") || status=$?
findings=$(grep -v '^N:' <<<"$findings" || true)
rm -rf "$build/lintian-tmp"
if ((status >= 2)); then
  echo "package.sh: lintian could not check $deb:" >&2
  cat "$build/lintian.err" >&2
  exit 1
fi
if [[ -n $findings ]]; then
  echo "package.sh: lintian found in $deb:" >&2
  echo "$findings" >&2
  exit 1
fi
(cd "$(dirname "$deb")" && sha256sum "$(basename "$deb")" >"$(basename "$deb").sha256")
echo "The package: $deb (lintian finds nothing); its checksum: $deb.sha256"
echo "Install it with: apt install '$deb'"
