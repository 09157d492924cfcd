#!/usr/bin/env bash
# The seam between the tool and the operating system, as the compiler sees
# it: no source of tool/ includes, even through another header, anything of
# runtime/posix/ or runtime/windows/ or the runtime's own inner headers (what
# each system gives the console and the record files, its error table).
#   seam_test.sh SOURCE_ROOT COMPILER
set -euo pipefail
root=$1
compiler=$2
inner='runtime/(posix|windows)/|runtime/(console_device|file_system|os_error)\.h'
status=0
for source in "$root"/tool/*.cpp; do
  headers=$("$compiler" -std=c++20 -MM -I "$root" "$source")
  if crossing=$(grep -oE "[^ ]*($inner)[^ ]*" <<<"$headers"); then
    echo "${source#"$root"/} reaches the system's side of the seam: $crossing"
    status=1
  fi
done
exit $status
