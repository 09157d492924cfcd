#!/usr/bin/env bash
# Builds the tool and runs every test: once as built for operators, once with
# AddressSanitizer and UBSan, once built by clang++; then the portable tests
# for s390x (big-endian), i686 (32-bit) and aarch64. Every build treats
# warnings as errors. As root it installs the Debian packages the tests need;
# otherwise it names the one apt-get line to run.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config libgtest-dev libgmock-dev libvterm-dev libbenchmark-dev strace util-linux mount man-db dpkg-dev lintian clang clang-tidy clang-format)
bash scripts/require-packages.sh "${packages[@]}"

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error --timeout 600
}

echo "== tests, release build"
run_suite build -DMALDREK_BENCHMARKS=ON -DMALDREK_WERROR=ON
echo "== tests, AddressSanitizer and UBSan"
run_suite build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMALDREK_SANITIZE=ON -DMALDREK_WERROR=ON
echo "== tests, built by clang++"
run_suite build-clang -DCMAKE_CXX_COMPILER=clang++ -DMALDREK_BENCHMARKS=ON -DMALDREK_WERROR=ON

for target in s390x i686 aarch64; do
  echo "== tests, $target"
  bash tests/run-cross.sh "$target"
done

echo "== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "== clang-tidy"
git ls-files '*.cpp' | xargs -P "$jobs" -n 1 clang-tidy -p build --quiet --extra-arg=-Wno-unknown-warning-option 2> >(grep -v 'warnings\? generated' >&2)
echo "clang-format and clang-tidy: clean"
