#!/usr/bin/env bash
# Builds the tool in this checkout and runs it in the caller's current folder,
# the folder that holds the user data. As root it installs the two Debian
# packages the build needs; otherwise it names the apt-get line to run.
set -euo pipefail
here=$(pwd)
checkout=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for package in cmake g++; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -eq 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Building the tool needs: sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

cmake -S "$checkout" -B "$checkout/build" >/dev/null
cmake --build "$checkout/build" -j "$(nproc)" --target maldrek-convert >/dev/null
cd "$here"
exec "$checkout/build/maldrek-convert"
