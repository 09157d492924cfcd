#!/usr/bin/env bash
# Builds maldrek-convert.exe with mingw-w64 and tests it under wine: the
# portable unit tests and the record files through ctest, then the tool on a
# real console (wine in a tmux pane, read with capture-pane, typed with
# send-keys): the warning screen, ignored keys, the four outcomes, a
# conversion compared byte for byte with the Linux build's, a failure report,
# no console, and the break at the question and during a run (delivered as
# a console delivers it, by tests/windows/break_launcher.cpp). As root it
# installs what it needs; where it cannot run it says SKIPPED and why.
set -euo pipefail
cd "$(dirname "$0")/.."
source tests/suite.sh
skip() { skip_suite windows "$@"; }
require_suite_packages windows g++-mingw-w64-x86-64-posix wine wine64 tmux googletest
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
sock="maldrek-windows-$$"
# tmux's sockets in a folder of this run's own, apart from any other run's
# and from whatever else uses the shared one.
export TMUX_TMPDIR=$scratch/tmux
mkdir -m 0700 "$TMUX_TMPDIR"
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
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
# wine's own services start here, with nothing of ctest's or a pane's
# output open: a service holding a pipe open would keep its reader waiting.
if ! wineboot -i </dev/null >"$scratch/wineboot.log" 2>&1; then
  skip "wine cannot make a prefix here: $(WINEDEBUG= wineboot -i </dev/null 2>&1 | tail -n 1)"
fi

run_suite windows "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/mingw-w64.cmake" -DMALDREK_WERROR=ON
tool=$PWD/$build/maldrek-convert.exe
launcher=$PWD/$build/tests/break_launcher.exe
probe=$PWD/$build/tests/file_probe.exe
[[ -x $tool && -f $launcher ]] || skip "the Windows build did not produce the tool"

# The Linux build gives the sample data and the expected conversions.
linux=$PWD/build
if [[ ! -x $linux/maldrek-convert || ! -x $linux/maldrek-sample-users ]]; then
  cmake -S . -B "$linux" >/dev/null && cmake --build "$linux" -j "$(nproc)" --target maldrek-convert maldrek-sample-users >/dev/null
fi

passed=0
failed=0
check() {  # check WHAT CONDITION...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED  windows: $what"
    echo "    screen:"
    tmux -L "$sock" capture-pane -t t -p 2>/dev/null | sed 's/^/    |/'
  fi
}

# The tool (or COMMAND) in FOLDER on an 80 x 25 console; its exit status
# goes to FOLDER/status, its standard output to FOLDER/stdout.
start() {  # start FOLDER [COMMAND...]
  local folder=$1
  shift
  local command=("$@")
  ((${#command[@]})) || command=(wine "$tool")
  rm -f "$folder/status"
  tmux -L "$sock" kill-session -t t 2>/dev/null || true
  local pane="cd '$folder' && ${command[*]} >stdout; echo \$? >status; sleep 600"
  # A tmux server that goes away while it starts (seen once, under load) is
  # started again.
  tmux -L "$sock" new-session -d -s t -x 80 -y 25 "$pane" 2>/dev/null ||
    { sleep 1; tmux -L "$sock" new-session -d -s t -x 80 -y 25 "$pane"; }
}
# The tool's own process: the pane's session holds only what the pane
# started (wine's start.exe, the console host, the tool).
tool_pid() {
  local sid
  sid=$(tmux -L "$sock" display -p -t t '#{pane_pid}')
  ps -o pid=,args= -s "$sid" | awk '/maldrek-convert\.exe$/ { print $1 }'
}
row() { tmux -L "$sock" capture-pane -t t -p | sed -n "${1}p" | sed 's/ *$//'; }
cursor() { tmux -L "$sock" display -p -t t '#{cursor_x},#{cursor_y}'; }
keys() { tmux -L "$sock" send-keys -t t "$@"; }
wait_for() {  # wait_for ROW TEXT: up to 30 s
  for _ in $(seq 300); do
    [[ $(row "$1") == "$2" ]] && return 0
    sleep 0.1
  done
  return 1
}
status_of() {  # the exit status, once there (up to 60 s)
  for _ in $(seq 600); do
    [[ -s $1/status ]] && { cat "$1/status"; return; }
    sleep 0.1
  done
  echo none
}
question="Would you like to run the conversion utility?"
fresh() { local d; d=$(mktemp -d "$scratch/run-XXXXXX"); echo "$d"; }
samples() { (cd "$1" && "$linux/maldrek-sample-users" "$2" >/dev/null); }
expected() {  # the Linux build's conversion of FOLDER/users.dat into FILE
  local d
  d=$(fresh)
  cp "$1/users.dat" "$d/"
  local pane="cd '$d' && '$linux/maldrek-convert'; sleep 600"
  tmux -L "$sock" new-session -d -s linux -x 80 -y 25 "$pane" 2>/dev/null ||
    { sleep 1; tmux -L "$sock" new-session -d -s linux -x 80 -y 25 "$pane"; }
  sleep 0.3
  tmux -L "$sock" send-keys -t linux 1
  for _ in $(seq 300); do [[ ! -e $d/users.dat ]] && break; sleep 0.1; done
  tmux -L "$sock" kill-session -t linux
  cp "$d/users091.dat" "$2"
}

echo "== windows: on a console under wine"
# The warning screen, the cursor behind the question, and keys that are no
# answer: function and cursor keys, Alt+1, Escape.
d=$(fresh)
samples "$d" 3
start "$d"
check "the warning screen" wait_for 8 "1. Yes    2. No"
check "the title" test "$(row 1)" = "Maldrek User Data Conversion - Converting to Version 0.91 Format"
check "the question" test "$(row 7)" = "$question"
check "the cursor behind the question" test "$(cursor)" = "46,6"
for key in F1 Up M-1 M-2 Escape Home; do
  keys "$key"
  sleep 0.3
done
# A function key's sequence split by a slow link: Escape, then its
# characters as keys of their own; alone, well after the keys above.
sleep 1.5
keys Escape
sleep 0.1
keys -l '[1~'
sleep 0.3
sleep 3  # well past the wait after an Escape, in which keys are part of a sequence
check "ignored keys change nothing" test "$(row 8)" = "1. Yes    2. No"
keys 2
check "2 cancels" wait_for 8 "Conversion cancelled"
check "status 0 after cancelling" test "$(status_of "$d")" = 0
check "users.dat untouched" test -f "$d/users.dat" -a ! -e "$d/users091.dat"

# A tool that reads late (a loaded machine, a stalled process) finds the
# keys above and the answer waiting together: each sequence still ends where
# its own bytes end, and the '2' behind them answers.
d=$(fresh)
samples "$d" 3
start "$d"
wait_for 8 "1. Yes    2. No" || true
pid=$(tool_pid)
check "the tool's own process found" test -n "$pid"
kill -STOP "$pid" 2>/dev/null || true
for key in F1 M-1 Escape Home Escape; do keys "$key"; done
sleep 0.2
keys -l '[1~'
sleep 0.2
keys 2
sleep 1.5  # longer than the wait for the rest of a sequence
kill -CONT "$pid" 2>/dev/null || true
check "2 read late behind ignored keys cancels" wait_for 8 "Conversion cancelled"

# The other outcomes.
d=$(fresh)
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
check "no data" wait_for 8 "No user data exists to be converted"
check "status 0 with no data" test "$(status_of "$d")" = 0
check "no file made" test -z "$(ls "$d" | grep -v -e status -e stdout)"
d=$(fresh)
printf 'converted' >"$d/users091.dat"
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
check "already converted" wait_for 8 "User data has already been converted"
check "status 0 when converted" test "$(status_of "$d")" = 0

# A conversion whose marks wrap, compared with the Linux build's.
d=$(fresh)
samples "$d" 70
expected "$d" "$scratch/expected-70"
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
check "the progress line wraps" wait_for 9 "......Done"
check "the progress row" test "$(row 8)" = "Converting users$(printf '%064d' 0 | tr 0 .)"
check "status 0 after the conversion" test "$(status_of "$d")" = 0
check "users091.dat as the Linux build writes it" cmp -s "$d/users091.dat" "$scratch/expected-70"
check "users.dat deleted" test ! -e "$d/users.dat"

# A run past the last row: the console scrolls, so that the title leaves the
# window, every row above holds 80 marks and the last mark and "Done" stand
# at the bottom (16 + 2000 + 4 characters from row 8: 26 rows, the last one
# 20 characters long), the conversion the Linux build's.
d=$(fresh)
samples "$d" 2000
expected "$d" "$scratch/expected-2000"
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
done_row() { tmux -L "$sock" capture-pane -t t -p | grep -n "Done$" | cut -d: -f1 | head -n 1; }
for _ in $(seq 600); do [[ -n $(done_row) ]] && break; sleep 0.1; done
marks_row=$(printf '%080d' 0 | tr 0 .)
last=$(done_row || true)
check "a long run scrolls: Done on row ${last:-none}" test -n "$last" -a "$(row "${last:-1}")" = "$(printf '%016d' 0 | tr 0 .)Done"
check "a long run scrolls: the title gone, marks on row 1" test "$(row 1)" = "$marks_row"
check "a long run scrolls: marks on the row above Done" test "$(row $((${last:-2} - 1)))" = "$marks_row"
check "status 0 after the long run" test "$(status_of "$d")" = 0
check "the long run's users091.dat as the Linux build writes it" cmp -s "$d/users091.dat" "$scratch/expected-2000"

# A failure report: a folder under the new file's name, which is no file to
# convert into: the same code as on Linux.
d=$(fresh)
samples "$d" 3
cp "$d/users.dat" "$scratch/before"
mkdir "$d/users091.dat"
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
status=$(status_of "$d")
check "the failure's code as the status ($status)" test "$status" = 21
check "the report on standard output, CR LF once" grep -qaxE $'Runtime error 021 at [0-9A-F]{4}:[0-9A-F]{4}\\.\r' "$d/stdout"
check "the screen keeps the question, the report went to standard output" test "$(row 8)" = "1. Yes    2. No"
check "users.dat untouched by a failure" cmp -s "$d/users.dat" "$scratch/before"

# No console at all: a clear error, status 1, nothing touched.
d=$(fresh)
samples "$d" 3
(cd "$d" && setsid wine "$tool" </dev/null >stdout 2>stderr; echo $? >status) || true
check "no console: status 1" test "$(cat "$d/status")" = 1
check "no console: one line on standard error" grep -q "^maldrek-convert: no console" "$d/stderr"
check "no console: nothing made" test ! -e "$d/users091.dat"

# What a Windows operator reads: the break key is Ctrl-Break, and a sharing
# violation or a denied access says what to do on Windows.
answer() { (cd "$scratch" && setsid wine "$tool" "$@" </dev/null 2>/dev/null | tr -d '\r'); }
check "--help names Ctrl-Break" grep -q "The break key is Ctrl-Break" <<<"$(answer --help)"
check "--explain 026 speaks of another program having the file open" grep -q "sharing violation" <<<"$(answer --explain 26)"
check "--explain 013 speaks of the file's Security tab" grep -q "Security tab" <<<"$(answer --explain 13)"

# users091.dat gets exactly users.dat's access list (here one that lets
# everyone read it, which its folder would not give it).
d=$(fresh)
samples "$d" 3
acl='D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;WD)'
(cd "$d" && wine "$probe" set-acl users.dat "$acl" </dev/null >/dev/null 2>&1) || true
before=$(cd "$d" && wine "$probe" acl users.dat </dev/null 2>/dev/null | tr -d '\r')
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
check "a conversion with an access list set: status 0" test "$(status_of "$d")" = 0
after=$(cd "$d" && wine "$probe" acl users091.dat </dev/null 2>/dev/null | tr -d '\r')
check "users091.dat has users.dat's access list (${before:-none})" test -n "$before" -a "$after" = "$before"

# Another program that has users.dat open (FILE is held by the probe until
# FILE.release appears): the product writing it, or an indexer reading it
# with the file shared for deletion, which would leave a delete pending.
hold() {  # hold FOLDER MODE [FILE]
  local file=${3:-users.dat}
  (cd "$1" && exec setsid wine "$probe" hold "$file" "$2" release </dev/null >/dev/null 2>&1) &
  for _ in $(seq 300); do [[ -e $1/$file.held ]] && return 0; sleep 0.1; done
  return 1
}
release() { touch "$1/release"; wait; rm -f "$1/release" "$1"/*.held; }
for mode in writer indexer; do
  d=$(fresh)
  samples "$d" 3
  cp "$d/users.dat" "$scratch/before"
  code=$([[ $mode == writer ]] && echo 16 || echo 26)
  check "the $mode holds users.dat" hold "$d" "$mode"
  (cd "$d" && setsid wine "$tool" --check </dev/null >check 2>&1; echo $? >check-status) || true
  check "with the $mode, --check's status is $code ($(cat "$d/check-status"))" test "$(cat "$d/check-status")" = "$code"
  start "$d"
  wait_for 8 "1. Yes    2. No" || true
  keys 1
  check "with the $mode, the run's status is $code too" test "$(status_of "$d")" = "$code"
  check "with the $mode, the report names $code" grep -qa "Runtime error 0$code at" "$d/stdout"
  check "with the $mode, users.dat stays" cmp -s "$d/users.dat" "$scratch/before"
  check "with the $mode, no Done" test -z "$(tmux -L "$sock" capture-pane -t t -p | grep Done)"
  release "$d"
done

# A paste is no answer: the console turns it into key events that come
# together, and a '1' among them is text. A '2' typed alone then answers.
d=$(fresh)
samples "$d" 3
start "$d"
wait_for 8 "1. Yes    2. No" || true
tmux -L "$sock" set-buffer -b paste "ls -l users091.dat"$'\r'
tmux -L "$sock" paste-buffer -b paste -t t
sleep 1.5
check "a pasted line with a 1 in it is no answer" test "$(row 8)" = "1. Yes    2. No"
# A loaded wine may hand the paste over late, with a '2' typed meanwhile in
# the same run of keys (no answer either): a '2' alone, typed again, answers.
cancel_alone() {
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    keys 2
    for _ in $(seq 20); do
      [[ $(row 8) == "Conversion cancelled" ]] && return 0
      sleep 0.1
    done
  done
  return 1
}
check "2 typed after the paste cancels" cancel_alone
check "nothing converted after the paste" test ! -e "$d/users091.dat"

# An earlier start of the conversion that another program has open: the run
# could not remove it, and --check says so first (026 from both).
d=$(fresh)
samples "$d" 3
expected "$d" "$scratch/expected-3"
head -c 842 "$scratch/expected-3" >"$d/users091.dat"
cp "$d/users.dat" "$scratch/before"
check "the writer holds users091.dat" hold "$d" writer users091.dat
(cd "$d" && setsid wine "$tool" --check </dev/null >check 2>&1; echo $? >check-status) || true
check "with users091.dat held, --check's status is 26 ($(cat "$d/check-status"))" test "$(cat "$d/check-status")" = 26
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
check "with users091.dat held, the run's status is 26 too" test "$(status_of "$d")" = 26
check "with users091.dat held, users.dat stays" cmp -s "$d/users.dat" "$scratch/before"
release "$d"

# The break at the question: ^C behind it, status 255, nothing touched.
d=$(fresh)
samples "$d" 3
cp "$d/users.dat" "$scratch/before"
start "$d" wine "$launcher" trigger "$tool"
wait_for 8 "1. Yes    2. No" || true
touch "$d/trigger"
check "the break shows ^C behind the question" wait_for 7 "$question ^C"
check "status 255 after the break" test "$(status_of "$d")" = 255
check "after the break the cursor stands at the start of the next row ($(cursor))" test "$(cursor)" = "0,7"
check "the break touches no file" cmp -s "$d/users.dat" "$scratch/before"

# The break during a run: users.dat as it was, users091.dat whole records
# of the conversion, one fewer than the marks.
d=$(fresh)
samples "$d" 20000
cp "$d/users.dat" "$scratch/before"
expected "$d" "$scratch/expected-run"
start "$d" wine "$launcher" trigger "$tool"
wait_for 8 "1. Yes    2. No" || true
keys 1
for _ in $(seq 300); do [[ -s $d/users091.dat ]] && break; sleep 0.05; done
touch "$d/trigger"
status=$(status_of "$d")
check "status 255 after a break in the run ($status)" test "$status" = 255
check "users.dat as it was after the break" cmp -s "$d/users.dat" "$scratch/before"
size=$(stat -c %s "$d/users091.dat")
check "users091.dat whole records only ($size bytes)" test $((size % 842)) -eq 0
check "users091.dat the start of the conversion" cmp -s "$d/users091.dat" <(head -c "$size" "$scratch/expected-run")
# The screen after it: "^C" right behind the last mark (or wrapped with it),
# the cursor at the start of the next row.
caret=$(tmux -L "$sock" capture-pane -t t -p | grep -n '\^C$' | tail -n 1 | cut -d: -f1)
check "the break in the run shows ^C behind the marks (row ${caret:-none})" test -n "$caret"
check "after the break in the run the cursor starts the next row ($(cursor))" test "$(cursor)" = "0,${caret:-0}"
# A rerun over what the break left converts the whole file anew.
start "$d"
wait_for 8 "1. Yes    2. No" || true
keys 1
check "a rerun after the break: status 0" test "$(status_of "$d")" = 0
check "a rerun after the break: users091.dat as the Linux build writes it" cmp -s "$d/users091.dat" "$scratch/expected-run"

echo "windows: $passed passed, $failed failed, 0 skipped"
echo "$passed $failed 0" >>"$MALDREK_TOTALS"
echo "== windows: done in $((SECONDS - start)) s"
if [[ -n ${own_totals:-} ]]; then summarize_totals; fi
