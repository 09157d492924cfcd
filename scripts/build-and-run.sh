#!/usr/bin/env bash
# The first command: builds the tool, then rehearses or runs it. See usage.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
Usage: build-and-run.sh [FOLDER]

Builds maldrek-convert from this checkout, then
  build-and-run.sh          rehearses: makes a scratch folder of its own
                            (mktemp -d) with 300 sample records and runs the
                            tool there;
  build-and-run.sh FOLDER   runs the tool in FOLDER, the folder that holds
                            the product's users.dat, after showing what
                            'maldrek-convert --check' says of it.

It builds in $checkout/build, or, where this user may not write
there (a checkout another account made), in
\${XDG_CACHE_HOME:-\$HOME/.cache}/maldrek-convert/build, or, for an account
without a home, in a folder of its own made in \${TMPDIR:-/tmp}; it says
which, and where the built tool is. As root it installs the Debian packages the build needs
(cmake, g++); otherwise it names the apt-get line to run as root.
EOF
}

case ${1-} in
  -h | --help)
    usage
    exit 0
    ;;
  -*)
    usage >&2
    exit 2
    ;;
esac
if (($# > 1)); then
  usage >&2
  exit 2
fi
if (($# == 1)); then
  if ! folder=$(cd "$1" 2>/dev/null && pwd); then
    echo "build-and-run.sh: $1 is no folder this user may enter" >&2
    exit 2
  fi
fi

bash "$checkout/scripts/require-packages.sh" cmake g++

# The checkout's build folder, unless this user may not write it.
build=$checkout/build
if ! { [[ -d $build && -w $build && (! -e $build/CMakeCache.txt || -w $build/CMakeCache.txt) ]] ||
  [[ ! -e $build && -w $checkout ]]; }; then
  build=${XDG_CACHE_HOME:-${HOME:-}/.cache}/maldrek-convert/build
  if ! mkdir -p "$build" 2>/dev/null || [[ ! -w $build ]]; then
    # An account without a home (a service account): a build folder of its
    # own in the temporary folder, made anew.
    if ! build=$(mktemp -d "${TMPDIR:-/tmp}/maldrek-convert-build-XXXXXX" 2>/dev/null); then
      echo "build-and-run.sh: this user may write neither $checkout/build, nor a cache folder, nor" \
        "${TMPDIR:-/tmp}; set XDG_CACHE_HOME to a folder of your own and run it again" >&2
      exit 1
    fi
    echo "No home to build in: building in $build (remove it with: rm -r '$build')."
  fi
fi
tool=$build/maldrek-convert

echo "Building maldrek-convert in $build (the first build takes some seconds) ..."
cmake -S "$checkout" -B "$build" >/dev/null
cmake --build "$build" -j "${MALDREK_JOBS:-$(nproc)}" --target maldrek-convert maldrek-sample-users >/dev/null
echo "The tool is $tool; in the data's folder: '$tool' --check"

if [[ -z ${folder:-} ]]; then
  folder=$(mktemp -d)
  (cd "$folder" && "$build/maldrek-sample-users" 300)
  echo "A rehearsal in the scratch folder $folder (remove it with: rm -r '$folder')."
fi
cd "$folder"
echo
echo "What 'maldrek-convert --check' says of $folder:"
"$tool" --check | sed 's/^/  /' || true
echo
echo "Next the screen clears and the tool asks; answer 1 to convert the data in $folder, or 2 to cancel."
sleep 3
status=0
"$tool" || status=$?
echo "maldrek-convert ran in $folder and ended with status $status."
exit "$status"
