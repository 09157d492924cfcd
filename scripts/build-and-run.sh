#!/usr/bin/env bash
# Builds the tool and the sample-data generator in this checkout and runs the
# tool in the caller's current folder, the folder that holds the user data.
# As root it installs the two Debian packages the build needs; otherwise it
# names the apt-get line to run.
set -euo pipefail
here=$(pwd)
checkout=$(cd "$(dirname "$0")/.." && pwd)

bash "$checkout/scripts/require-packages.sh" cmake g++

cmake -S "$checkout" -B "$checkout/build" >/dev/null
cmake --build "$checkout/build" -j "$(nproc)" --target maldrek-convert maldrek-sample-users >/dev/null
cd "$here"
exec "$checkout/build/maldrek-convert"
