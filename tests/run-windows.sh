#!/usr/bin/env bash
# Builds maldrek-convert.exe with mingw-w64 and tests it under wine: the
# portable unit tests and the record files through ctest, then the tool on a
# console of its own (tests/windows_console_test.cpp, built natively, through
# tests/windows/console_driver.exe, which reads the console's cells and
# writes its input): the warning screen, ignored keys, a paste, the four
# outcomes, conversions compared record by record, a failure report, no
# console, the access list, --check and the run in each folder state, the
# break and a kill. As root it installs what it needs; where it cannot run
# it says SKIPPED and why.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/suite.sh
skip() { skip_suite windows "$@"; }
# The console tests are built natively, with the native suites' packages.
require_suite_packages windows g++-mingw-w64-x86-64-posix wine wine64 googletest libgtest-dev libgmock-dev \
  libvterm-dev pkg-config
use_own_totals_if_alone
start=$SECONDS
build=build-windows
mkdir -p "$build"
# Everything wine writes stays in this run's scratch folder or the build
# folder: its temporary files, and no menus or desktop files in $HOME
# (winemenubuilder off). The cleanup is set before wine starts, so that every
# way out ends wine's processes.
scratch=$(mktemp -d)
export TMPDIR=$scratch/tmp
mkdir "$TMPDIR"
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
  [[ -n ${own_totals:-} ]] && rm -f "$MALDREK_TOTALS"
  return 0
}
trap cleanup EXIT
# A prefix of its own in the build folder, headless, its server kept up
# between the runs so that each starts fast.
export WINEPREFIX=$PWD/$build/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -p 2>/dev/null || true
# wine's own services start here, with nothing of ctest's output open: a
# service holding a pipe open would keep its reader waiting.
if ! wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1; then
  skip "wine cannot make a prefix here: $(WINEDEBUG= wineboot -i </dev/null 2>&1 | tail -n 1)"
fi

run_suite windows "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64.cmake" -DMALDREK_WERROR=ON
[[ -x $build/maldrek-convert.exe && -f $build/tests/console_driver.exe ]] ||
  skip "the Windows build did not produce the tool"

# The console tests are a native program of the Linux build's, run with
# the Windows build's path and wine's prefix.
linux=$PWD/build
echo "== windows: on a console under wine"
step "windows: build the console tests" "$build/console-build.log" \
  bash -c "cmake -S . -B '$linux' && cmake --build '$linux' -j '${MALDREK_JOBS:-$(nproc)}' --target windows_console_test" || exit 0
MALDREK_WINDOWS_BUILD=$PWD/$build "$linux/tests/windows_console_test" --gtest_output="xml:$scratch/console.xml" \
  >"$build/console.log" 2>&1 || true
python3 tests/summarize_results.py "windows console" "$scratch/console.xml" "$MALDREK_TOTALS" || true
echo "== windows: done in $((SECONDS - start)) s"
if [[ -n ${own_totals:-} ]]; then summarize_totals; fi
