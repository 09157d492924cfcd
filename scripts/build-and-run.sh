#!/usr/bin/env bash
# The first command: builds the tool and the sample-data generator in this
# checkout, then
#   build-and-run.sh          rehearses: a fresh scratch folder of its own
#                             (mktemp -d) with a few hundred sample records,
#                             and the tool run there; nothing is created
#                             where you stand or in the checkout
#   build-and-run.sh FOLDER   runs the tool in FOLDER, the folder that holds
#                             the product's users.dat
# As root it installs the two Debian packages the build needs; otherwise it
# names the apt-get line to run.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
if (($# > 1)); then
  echo "usage: build-and-run.sh [FOLDER]" >&2
  exit 2
fi
if (($# == 1)); then
  folder=$(cd "$1" && pwd)
fi

bash "$checkout/scripts/require-packages.sh" cmake g++

echo "Building maldrek-convert in $checkout/build (the first build takes about half a minute) ..."
cmake -S "$checkout" -B "$checkout/build" >/dev/null
cmake --build "$checkout/build" -j "$(nproc)" --target maldrek-convert maldrek-sample-users >/dev/null

if [[ -z ${folder:-} ]]; then
  folder=$(mktemp -d)
  (cd "$folder" && "$checkout/build/maldrek-sample-users" 300)
  echo "A rehearsal in the scratch folder $folder (remove it with: rm -r '$folder')."
  echo "Answer 1 to convert the sample data there, or 2 to cancel."
  sleep 2
fi
cd "$folder"
exec "$checkout/build/maldrek-convert"
