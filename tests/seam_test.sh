#!/usr/bin/env bash
# The seam between the tool and the operating system, as the compiler sees
# it: no source of tool/ includes, even through another header, anything of
# runtime/posix/ or runtime/windows/ or the runtime's own inner headers (what
# each system gives the console and the record files, its error table); and
# inside the runtime no header or source includes one above it.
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
# Inside the runtime, every portable header and source includes only what
# lies below it, layer by layer: the codes, then what each system gives,
# then the console's and the record files' rules, then checked operations.
declare -A layer=(
  [failure_codes]=0
  [transfer]=1 [os_error]=1 [file_stamp]=1 [failure_report]=1 [key_decoder]=1 [file_facts]=1
  [pending_code]=2 [console_device]=2 [file_system]=2
  [console]=3 [record_file]=3
  [checked]=4
)
for file in "$root"/runtime/*.h "$root"/runtime/*.cpp; do
  name=$(basename "$file")
  name=${name%.*}
  own=${layer[$name]:-}
  if [[ -z $own ]]; then
    echo "runtime/$(basename "$file") has no layer in the seam test"
    status=1
    continue
  fi
  while read -r included; do
    [[ $included == "$name" ]] && continue
    below=${layer[$included]:-}
    if [[ -z $below || $below -ge $own ]]; then
      echo "runtime/$(basename "$file") (layer $own) includes runtime/$included.h (layer ${below:-none}), which is not below it"
      status=1
    fi
  done < <(sed -nE 's|^#include "runtime/([a-z_]+)\.h"|\1|p' "$file")
done
exit $status
