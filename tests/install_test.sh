#!/usr/bin/env bash
# Installs into a scratch prefix, renders the manual, builds the Debian
# package and makes sample data: what an operator or a packager does.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
test -x "$scratch/prefix/bin/maldrek-convert"
manual="$scratch/prefix/share/man/man1/maldrek-convert.1.gz"
test -f "$manual"
test -f "$scratch/prefix/share/doc/maldrek-convert/copyright"
test -f "$scratch/prefix/share/doc/maldrek-convert/changelog.gz"
test -f "$scratch/prefix/share/doc/maldrek-convert/README.md.gz"
# The installed guide speaks of the installed tool only: nothing of the
# checkout's scripts, builds or sample generator.
guide=$(zcat "$scratch/prefix/share/doc/maldrek-convert/README.md.gz")
if grep -nE 'scripts/|build/|bench/|tests/|docs/|packaging/|sample-users|/path/to|<!--' <<<"$guide"; then
  echo "the installed guide speaks of the checkout (above)"; exit 1
fi
grep -q "maldrek-convert --check" <<<"$guide" || { echo "the installed guide lacks the check"; exit 1; }
warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
  echo "the manual renders with warnings:"; echo "$warnings"; exit 1
fi
# Rendered once and then searched: with pipefail, a grep -q that stops at
# its first match can fail the man it leaves writing.
rendered=$(MANWIDTH=80 man -l "$manual" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "BREAK KEY" KEYS SIGNALS "EXIT STATUS" DIAGNOSTICS CAVEATS \
  "SEE ALSO" EXAMPLE; do
  grep -q "^$section" <<<"$rendered" || { echo "manual lacks $section"; exit 1; }
done

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/maldrek-convert_0.91.0_*.deb)
# Reproducible: made again from the same commit, the same bytes.
(cd "$build" && cpack -G DEB -B "$scratch/again" >/dev/null)
cmp "$deb" "$scratch"/again/maldrek-convert_0.91.0_*.deb || { echo "two packages of one commit differ"; exit 1; }
# And from another checkout of it, in another folder, built the same way
# (as packages are built: not with the sanitizers, whose instrumentation
# records where each object was built).
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [[ $(cached MALDREK_SANITIZE) != ON ]]; then
  mkdir -p "$scratch/elsewhere/checkout"
  # The tree as it stands, without what git ignores (its builds).
  (cd "$source" && git ls-files -co --exclude-standard -z | tar --null --ignore-failed-read -cf - -T - 2>/dev/null) |
    tar -C "$scratch/elsewhere/checkout" -xf -
  # Made there by the packaging command, dated at the same commit (the copy
  # is no git checkout to take it from).
  epoch=$(sed -n 's/.*set(ENV{SOURCE_DATE_EPOCH} "\([0-9]*\)").*/\1/p' "$build/cpack_project_config.cmake")
  SOURCE_DATE_EPOCH=$epoch TMPDIR=$scratch bash "$scratch/elsewhere/checkout/scripts/package.sh" "$scratch/elsewhere/build" \
    -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" -DCMAKE_CXX_COMPILER="$(cached CMAKE_CXX_COMPILER)" \
    -DMALDREK_WAIT_WITH_SELECT="$(cached MALDREK_WAIT_WITH_SELECT)" >/dev/null
  (cd "$scratch/elsewhere/build/package" && sha256sum -c --quiet maldrek-convert_0.91.0_*.deb.sha256)
  cmp "$deb" "$scratch"/elsewhere/build/package/maldrek-convert_0.91.0_*.deb ||
    { echo "two packages of one commit built in two folders differ"; exit 1; }
fi
fields=$(dpkg-deb -f "$deb")
for field in "Package: maldrek-convert" "Version: 0.91.0" "Maintainer: " "Description: " "Depends: .*libc6"; do
  grep -q "^$field" <<<"$fields" || { echo "package lacks '$field'"; echo "$fields"; exit 1; }
done
contents=$(dpkg-deb -c "$deb")
grep -q "./usr/bin/maldrek-convert$" <<<"$contents"
grep -q "./usr/share/man/man1/maldrek-convert.1.gz$" <<<"$contents"
grep -q "./usr/share/doc/maldrek-convert/README.md.gz$" <<<"$contents"
if grep -q "sample" <<<"$contents"; then echo "the sample generator must not be packaged"; exit 1; fi
if command -v lintian >/dev/null; then
  # Its findings on standard output count; on standard error, as root, it
  # also warns about running as root. Status 2 means it could not check.
  status=0
  findings=$(TMPDIR=$scratch lintian --pedantic "$deb" 2>"$scratch/lintian.err") || status=$?
  findings=$(grep -v '^N:' <<<"$findings" || true)
  if ((status >= 2)); then echo "lintian could not run:"; cat "$scratch/lintian.err"; exit 1; fi
  if [[ -n $findings ]]; then echo "lintian:"; echo "$findings"; exit 1; fi
else
  echo "lintian is not installed: the package was not checked by it"
fi

mkdir "$scratch/data"
(cd "$scratch/data" && "$build/maldrek-sample-users" 7 >/dev/null)
test "$(stat -c %s "$scratch/data/users.dat")" -eq $((7 * 440))
before=$(sha256sum "$scratch/data/users.dat")
if (cd "$scratch/data" && "$build/maldrek-sample-users" 3 2>/dev/null); then
  echo "the sample generator overwrote users.dat"; exit 1
fi
test "$(sha256sum "$scratch/data/users.dat")" = "$before"

# Counts that are no positive number up to 10,000,000 are refused, with
# nothing written; and a count gives the same bytes whichever compiler built
# the generator (these are g++'s and clang++'s, and every target's).
mkdir "$scratch/refused"
for count in -5 0 99999999999 10000001 12x " 3" ""; do
  if (cd "$scratch/refused" && "$build/maldrek-sample-users" "$count" 2>/dev/null); then
    echo "the sample generator took the count '$count'"; exit 1
  fi
  test "$(cd "$scratch/refused" && "$build/maldrek-sample-users" "$count" 2>&1 >/dev/null | wc -l)" -eq 1
  test ! -e "$scratch/refused/users.dat"
done
(cd "$scratch/refused" && "$build/maldrek-sample-users" 3 >/dev/null)
test "$(sha256sum <"$scratch/refused/users.dat" | cut -d' ' -f1)" = 0cfacb75fb4fd973618777c2b4feebad18634f6df5d8cd5fad1e57cf468da913
echo "install, manual, package and sample data: ok"
