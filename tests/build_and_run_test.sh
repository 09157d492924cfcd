#!/usr/bin/env bash
# The first command as an operator meets it: --help; a checkout this user may
# not write (one root made) builds in the user's own cache instead, or, for
# an account without a home, in a folder of its own; a folder
# given is named, with what --check says of it, before the tool starts, and
# again after it ends.
#   build_and_run_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 755 "$work"
fail() { echo "build-and-run.sh: $*"; exit 1; }

help=$(bash "$source_dir/scripts/build-and-run.sh" --help) || fail "--help ended with $?"
grep -q "^Usage: build-and-run.sh \[FOLDER\]" <<<"$help" || fail "--help printed: $help"
status=0
bash "$source_dir/scripts/build-and-run.sh" --bogus 2>/dev/null || status=$?
((status == 2)) || fail "an unknown option ended with $status, not 2"

# A copy of the tree (without its builds) that the user running it may not
# write: as root, run as nobody; otherwise the copy made read-only.
mkdir "$work/checkout" "$work/home" "$work/data"
(cd "$source_dir" && git ls-files -co --exclude-standard -z | tar --null --ignore-failed-read -cf - -T - 2>/dev/null) |
  tar -C "$work/checkout" -xf -
run_as=()
if (($(id -u) == 0)); then
  chown -R 65534:65534 "$work/home" "$work/data"
  run_as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  chmod -R a-w "$work/checkout"
fi
# No terminal (a new session, no standard input): the tool ends with status 1.
status=0
out=$(cd "$work/data" && HOME=$work/home XDG_CACHE_HOME= setsid "${run_as[@]}" \
  bash "$work/checkout/scripts/build-and-run.sh" "$work/data" </dev/null 2>&1) || status=$?
cache=$work/home/.cache/maldrek-convert/build
for line in "Building maldrek-convert in $cache " "The tool is $cache/maldrek-convert; " \
  "What 'maldrek-convert --check' says of $work/data:" "  In $work/data:" \
  "  outcome: No user data exists to be converted" "maldrek-convert ran in $work/data and ended with status 1."; do
  grep -qF -- "$line" <<<"$out" || fail "no line '$line' in:"$'\n'"$out"
done
((status == 1)) || fail "ended with $status, not the tool's 1:"$'\n'"$out"
[[ -x $cache/maldrek-convert && ! -e $work/checkout/build ]] || fail "not built in $cache alone"
# An account without a home (a service account): a build folder made anew
# in the temporary folder.
mkdir "$work/tmp"
(($(id -u) == 0)) && chown 65534:65534 "$work/tmp"
status=0
out=$(cd "$work/data" && HOME=/nonexistent XDG_CACHE_HOME= TMPDIR=$work/tmp setsid "${run_as[@]}" \
  bash "$work/checkout/scripts/build-and-run.sh" "$work/data" </dev/null 2>&1) || status=$?
grep -qF "No home to build in: building in $work/tmp/maldrek-convert-build-" <<<"$out" ||
  fail "no build folder of its own without a home:"$'\n'"$out"
((status == 1)) || fail "without a home, ended with $status, not the tool's 1:"$'\n'"$out"
echo "build-and-run.sh: help, a build folder of the user's own (or of its own without a home), and the folder named" \
  "before and after: as expected"
