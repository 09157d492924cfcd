#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the given sources with a build's compile
# commands; fails on any finding. With --windows the build is a mingw-w64
# one: clang is told the target, and given the cross compiler's C++ and
# system headers (not its own compiler headers, which are gcc's).
#   tidy.sh BUILD_DIR [--windows] FILE...
set -euo pipefail
build=$1
shift
args=(--quiet --extra-arg=-Wno-unknown-warning-option)
if [[ ${1:-} == --windows ]]; then
  shift
  compiler=$(grep -o '"command": "[^ "]*' "$build/compile_commands.json" | head -n 1 | sed 's/"command": "//')
  args+=(--extra-arg=--target=x86_64-w64-mingw32)
  while read -r dir; do
    case $dir in
      *x86_64-w64-mingw32/include | */include/c++*) args+=("--extra-arg=-isystem$dir") ;;
    esac
  done < <(echo | "$compiler" -E -x c++ - -v 2>&1 | sed -n '/#include <...> search starts here:/,/End of search list./p' |
    sed '1d;$d;s/^ *//')
fi
printf '%s\n' "$@" | xargs -P "${MALDREK_JOBS:-$(nproc)}" -n 1 clang-tidy -p "$build" "${args[@]}" 2>&1 |
  { grep -v 'warnings\? generated' || true; }
# xargs' own status: 123 when any clang-tidy found something or failed.
exit "${PIPESTATUS[1]}"
