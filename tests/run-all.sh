#!/usr/bin/env bash
# Builds the tool and runs every test: once as built for operators, once with
# AddressSanitizer and UBSan, once built by clang++; then the portable tests
# for s390x (big-endian), i686 (32-bit) and aarch64, and the Windows build
# under wine; then clang-format and clang-tidy. Every build treats warnings as errors. As root it installs the
# Debian packages the tests need; otherwise it names the one apt-get line to
# run. It says a line per step, shows only what fails and why tests were
# skipped, lets every suite run whatever failed before, and ends with one
# line: "N passed, N failed, N skipped".
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ pkg-config python3 libgtest-dev libgmock-dev libvterm-dev libbenchmark-dev strace util-linux mount
  man-db dpkg-dev file lintian clang clang-tidy clang-format sudo e2fsprogs)
echo "== Debian packages the tests need"
bash scripts/require-packages.sh "${packages[@]}"

MALDREK_TOTALS=$(mktemp)
export MALDREK_TOTALS
# Every test's temporary files in a folder of this run's own (open as the
# system's temporary folder is, for the tests that run as nobody), looked at
# once the suites are done: what a test leaves there it failed to clean up.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/maldrek-tests-XXXXXX")  # no dot: paths of it appear where only marks may
chmod 1777 "$scratch"
trap 'rm -f "$MALDREK_TOTALS"; rm -rf "$scratch"' EXIT
system_tmp=$(dirname "$scratch")
started=$scratch/started
touch "$started"
export TMPDIR=$scratch
source tests/suite.sh

run_suite "release build" build -DMALDREK_BENCHMARKS=ON -DMALDREK_WERROR=ON
run_suite "AddressSanitizer and UBSan" build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMALDREK_SANITIZE=ON \
  -DMALDREK_WERROR=ON
# And with the key waits that macOS needs (select()), so that the whole suite
# runs them too.
run_suite "built by clang++" build-clang -DCMAKE_CXX_COMPILER=clang++ -DMALDREK_BENCHMARKS=ON -DMALDREK_WERROR=ON \
  -DMALDREK_WAIT_WITH_SELECT=ON

for target in s390x i686 aarch64; do
  bash tests/run-cross.sh "$target" || echo "0 1 0" >>"$MALDREK_TOTALS"
done
bash tests/run-windows.sh || echo "0 1 0" >>"$MALDREK_TOTALS"
bash tests/run-zig.sh || echo "0 1 0" >>"$MALDREK_TOTALS"

echo "== clang-format and clang-tidy"
step clang-format build/clang-format.log sh -c "git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror" || true
mapfile -t linux_sources < <(git ls-files '*.cpp' ':!:runtime/windows/*' ':!:tests/windows/*')
step clang-tidy build/clang-tidy.log bash scripts/tidy.sh build "${linux_sources[@]}" || true
# The Windows sources with the mingw-w64 build's compile commands, where
# tests/run-windows.sh made that build.
if [[ -f build-windows/compile_commands.json ]]; then
  mapfile -t windows_sources < <(git ls-files 'runtime/windows/*.cpp' 'tests/windows/*.cpp')
  step "clang-tidy, Windows sources" build/clang-tidy-windows.log \
    bash scripts/tidy.sh build-windows --windows "${windows_sources[@]}" || true
else
  echo "== clang-tidy, Windows sources: SKIPPED: no mingw-w64 build (see the windows suite above)"
  echo "0 0 1" >>"$MALDREK_TOTALS"
fi
step "clang-tidy fails on a planted finding" build/clang-tidy-gate.log bash tests/tidy_gate_test.sh build || true

# Nothing written outside the clone and the run's scratch folder: no test's
# folder left in it, none of what lintian and wine leave in the system's
# temporary folder, no menus or desktop files of wine's in $HOME.
echo "== nothing left behind"
nothing_left_behind() {
  local found
  found=$(
    find "$scratch" -mindepth 1 -maxdepth 1 ! -name started
    find "$system_tmp" -maxdepth 1 -user "$(id -u)" -newer "$started" \( -name 'mldbm-*' -o -name 'wine-*' \) 2>/dev/null
    for place in .config/menus .local/share/applications .local/share/desktop-directories .local/share/mime .wine; do
      find "$HOME/$place" -maxdepth 0 -newer "$started" 2>/dev/null
    done
  )
  [[ -z $found ]] && return 0
  sed 's/^/left behind: /' <<<"$found"
  return 1
}
step "nothing left behind" build/left-behind.log nothing_left_behind || true

summarize_totals
