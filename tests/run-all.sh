#!/usr/bin/env bash
# Builds the tool and runs every test: once as built for operators, once with
# AddressSanitizer and UBSan, once built by clang++; then the portable tests
# for s390x (big-endian), i686 (32-bit) and aarch64, the Windows build under
# wine and the zig builds; then clang-format and clang-tidy. Every build
# treats warnings as errors. As root it installs the Debian packages the tests
# need; otherwise it names the one apt-get line to run and skips what needs
# them. It says a line per step, shows only what fails and why tests were
# skipped, lets every suite run whatever failed before, and ends with one
# line: "N passed, N failed, N skipped". MALDREK_JOBS caps the parallel jobs
# of every build and test run (every CPU by default).
set -euo pipefail
cd "$(dirname "$0")/.."

# A checkout this user may not write (one root made) is tested in a copy of
# its own, as the first command builds elsewhere.
if ! [[ -w . ]] || { [[ -e build ]] && ! [[ -w build ]]; }; then
  copy=$(mktemp -d "${TMPDIR:-/tmp}/maldrek-checkout-XXXXXX")
  trap 'rm -rf "$copy"' EXIT
  echo "== this checkout cannot be written by $(id -un): testing a copy in $copy"
  tar -C . --exclude='./build*' -cf - . | tar -C "$copy" -xf -
  status=0
  bash "$copy/tests/run-all.sh" || status=$?
  exit $status
fi

# What the native suites need, and what the other architectures, Windows and
# the zig builds need besides. As root all of it is installed at once;
# otherwise the one line that installs what is missing is named, and the
# suites that need it are skipped with that reason.
packages=(cmake g++ pkg-config python3 libgtest-dev libgmock-dev libvterm-dev libbenchmark-dev strace util-linux mount
  man-db dpkg-dev file lintian clang clang-tidy clang-format sudo e2fsprogs)
others=(g++-s390x-linux-gnu g++-i686-linux-gnu g++-aarch64-linux-gnu googletest qemu-user g++-mingw-w64-x86-64-posix
  wine wine64)
# npm from Debian only where there is none (one installed with Node.js
# itself is as good, and Debian's would not install beside it), and the
# certificates it checks the registry's with (a minimal system has none).
command -v npm >/dev/null || others+=(npm)
others+=(ca-certificates)
installed() { [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true) == "install ok installed" ]]; }
echo "== Debian packages the tests need"
missing=()
for package in "${packages[@]}" "${others[@]}"; do
  installed "$package" || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -eq 0 ]]; then
    bash scripts/require-packages.sh "${missing[@]}" || echo "some of these could not be installed: ${missing[*]}"
  else
    echo "Needed first: $(command -v sudo >/dev/null && echo sudo) apt-get install -y ${missing[*]}"
  fi
fi
native_missing=
for package in "${packages[@]}"; do
  installed "$package" || native_missing+=" $package"
done

MALDREK_TOTALS=$(mktemp)
export MALDREK_TOTALS
# Every test's temporary files in a folder of this run's own (open as the
# system's temporary folder is, for the tests that run as nobody), looked at
# once the suites are done: what a test leaves there it failed to clean up.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/maldrek-tests-XXXXXX")  # no dot: paths of it appear where only marks may
chmod 1777 "$scratch"
trap 'rm -f "$MALDREK_TOTALS"; rm -rf "$scratch"' EXIT
started=$scratch/started
touch "$started"
export TMPDIR=$scratch
# A home of this run's own for everything it starts (lintian, wine, npm, zig
# and their caches): nothing reaches the user's.
real_home=${HOME:-}
export HOME=$scratch/home
export XDG_CACHE_HOME=$HOME/.cache XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
mkdir -p "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"
source tests/suite.sh
mkdir -p build
# Without the native packages, what needs them says so and counts as skipped.
if [[ -n $native_missing ]]; then
  run_suite() {
    echo "== $1: SKIPPED: its packages are not installed:$native_missing"
    echo "0 0 1" >>"$MALDREK_TOTALS"
  }
fi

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
if [[ -n $native_missing ]]; then
  echo "== clang-format and clang-tidy: SKIPPED: their packages are not installed:$native_missing"
  echo "0 0 1" >>"$MALDREK_TOTALS"
else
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
fi

# Nothing of this run's left behind: no test's folder in its scratch folder
# (its own home aside, which goes with it), and nothing of wine's, npm's,
# zig's or lintian's in the user's real home. Other programs' files in the
# system's temporary folder are theirs, and not looked at.
echo "== nothing left behind"
nothing_left_behind() {
  local found
  found=$(
    find "$scratch" -mindepth 1 -maxdepth 1 ! -name started ! -name home
    if [[ -n $real_home ]]; then
      for place in .wine .cache/zig .cache/wine .npm .lintian .config/menus .local/share/applications \
        .local/share/desktop-directories .local/share/mime; do
        find "$real_home/$place" -maxdepth 0 -newer "$started" 2>/dev/null
      done
    fi
  )
  [[ -z $found ]] && return 0
  sed 's/^/left behind: /' <<<"$found"
  return 1
}
step "nothing left behind" build/left-behind.log nothing_left_behind || true

summarize_totals
