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
manual="$scratch/prefix/share/man/man1/maldrek-convert.1"
test -f "$manual"
warnings=$(MANWIDTH=80 man --warnings -l "$manual" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
  echo "the manual renders with warnings:"; echo "$warnings"; exit 1
fi
for section in NAME SYNOPSIS DESCRIPTION FILES "EXIT STATUS" "BREAK KEY" EXAMPLE; do
  MANWIDTH=80 man -l "$manual" 2>/dev/null | grep -q "^$section" || { echo "manual lacks $section"; exit 1; }
done

(cd "$build" && cpack -G DEB -B "$scratch/package" >/dev/null)
deb=$(ls "$scratch"/package/maldrek-convert_0.91.0_*.deb)
fields=$(dpkg-deb -f "$deb")
for field in "Package: maldrek-convert" "Version: 0.91.0" "Maintainer: " "Description: " "Depends: .*libc6"; do
  grep -q "^$field" <<<"$fields" || { echo "package lacks '$field'"; echo "$fields"; exit 1; }
done
contents=$(dpkg-deb -c "$deb")
grep -q "./usr/bin/maldrek-convert$" <<<"$contents"
grep -q "./usr/share/man/man1/maldrek-convert.1" <<<"$contents"
if grep -q "sample" <<<"$contents"; then echo "the sample generator must not be packaged"; exit 1; fi

mkdir "$scratch/data"
(cd "$scratch/data" && "$build/maldrek-sample-users" 7 >/dev/null)
test "$(stat -c %s "$scratch/data/users.dat")" -eq $((7 * 440))
before=$(sha256sum "$scratch/data/users.dat")
if (cd "$scratch/data" && "$build/maldrek-sample-users" 3 2>/dev/null); then
  echo "the sample generator overwrote users.dat"; exit 1
fi
test "$(sha256sum "$scratch/data/users.dat")" = "$before"
echo "install, manual, package and sample data: ok"
