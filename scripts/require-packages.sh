#!/usr/bin/env bash
# Makes sure the named Debian packages are installed: as root it installs the
# missing ones, otherwise it names the one apt-get line to run (with sudo
# where there is one, else as root) and fails.
#   require-packages.sh PACKAGE...
set -euo pipefail
missing=()
for package in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0
if [[ $(id -u) -eq 0 ]]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
else
  if command -v sudo >/dev/null; then
    echo "Needed first: sudo apt-get install -y ${missing[*]}" >&2
  else
    echo "Needed first, as root: apt-get install -y ${missing[*]}" >&2
  fi
  exit 1
fi
