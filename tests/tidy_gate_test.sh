#!/usr/bin/env bash
# The clang-tidy step can fail: a source with a planted finding fails it,
# and the same source without the finding passes, so that the failure is the
# finding's and not a broken set-up's.
#   tidy_gate_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
# Inside the checkout, so that its .clang-tidy applies.
plant=$(mktemp -d "$PWD/build-tidy-gate.XXXXXX")
trap 'rm -rf "$plant"' EXIT
cat >"$plant/clean.cpp" <<'CPP'
#include <cstddef>
std::size_t area(std::size_t width, std::size_t height) { return width * height; }
CPP
# An int product widened to size_t: bugprone-implicit-widening-of-multiplication-result.
cat >"$plant/planted.cpp" <<'CPP'
#include <cstddef>
std::size_t area(int width, int height) { return width * height; }
CPP
if ! bash scripts/tidy.sh "$build" "$plant/clean.cpp"; then
  echo "the clean source fails the step: the set-up is broken"
  exit 1
fi
if bash scripts/tidy.sh "$build" "$plant/planted.cpp" >/dev/null; then
  echo "a planted finding passes the step"
  exit 1
fi
echo "a planted finding fails the step"
