#!/usr/bin/env bash
# Builds the tool in this checkout and runs it in the caller's current folder,
# the folder that holds the user data.
set -euo pipefail
here=$(pwd)
checkout=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$checkout" -B "$checkout/build" >/dev/null
cmake --build "$checkout/build" -j "$(nproc)" --target maldrek-convert >/dev/null
cd "$here"
exec "$checkout/build/maldrek-convert"
