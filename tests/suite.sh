# The test command's steps, shared by run-all.sh and run-cross.sh: each says
# one line when it starts, shows output only when something fails, and adds
# its counts to $MALDREK_TOTALS for the closing summary.

# A suite that cannot run here says so and why, counts as skipped, and ends
# its script.
#   skip_suite LABEL REASON...
skip_suite() {
  local label=$1
  shift
  echo "== $label: SKIPPED: $*"
  if [[ -n ${MALDREK_TOTALS:-} ]]; then echo "0 0 1" >>"$MALDREK_TOTALS"; fi
  exit 0
}

# The Debian packages a suite needs: installed as root, else its skip with
# the line that installs them.
#   require_suite_packages LABEL PACKAGE...
require_suite_packages() {
  local label=$1 needed
  shift
  needed=$(bash scripts/require-packages.sh "$@" 2>&1) ||
    skip_suite "$label" "its tool chain is not installed: ${needed:-$* cannot be installed}"
}

# A suite run by itself, not by run-all.sh, keeps totals of its own
# (own_totals=1 then; the caller removes the file and sums them up).
use_own_totals_if_alone() {
  if [[ -z ${MALDREK_TOTALS:-} ]]; then
    MALDREK_TOTALS=$(mktemp)
    export MALDREK_TOTALS
    own_totals=1
  fi
}

# A step that is not a test suite (a build, a format check): passes or fails
# as one.
#   step LABEL LOG COMMAND...
step() {
  local label=$1 log=$2
  shift 2
  if "$@" >"$log" 2>&1; then
    echo "0 0 0" >>"$MALDREK_TOTALS"
    return 0
  fi
  echo "FAILED  $label ($log):"
  # The errors themselves where there are any, else how it ended.
  { grep -m 30 -E 'error|Error' "$log" || tail -n 40 "$log"; } | sed 's/^/    /'
  echo "0 1 0" >>"$MALDREK_TOTALS"
  return 1
}

# Configures and builds in DIR, then runs its tests.
#   run_suite LABEL DIR CMAKE_ARGUMENT...
run_suite() {
  local label=$1 dir=$2
  shift 2
  echo "== $label"
  mkdir -p "$dir"
  step "$label: configure" "$dir/configure.log" cmake -S . -B "$dir" "$@" || return 0
  step "$label: build" "$dir/build.log" cmake --build "$dir" -j "${MALDREK_JOBS:-$(nproc)}" || return 0
  ctest --test-dir "$dir" -j "${MALDREK_JOBS:-$(nproc)}" --no-tests=error --timeout 600 --output-junit "$PWD/$dir/results.xml" \
    >"$dir/ctest.log" 2>&1 || true
  python3 tests/summarize_results.py "$label" "$dir/results.xml" "$MALDREK_TOTALS" || true
}

# The closing summary over every suite, as the last line.
summarize_totals() {
  awk '{ p += $1; f += $2; s += $3 } END { printf "%d passed, %d failed, %d skipped\n", p, f, s; exit f > 0 }' \
    "$MALDREK_TOTALS"
}
