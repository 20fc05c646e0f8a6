#!/bin/sh
# Runs a test program under Wine as cmake/wine-run.sh does, and once more
# when Wine lost its start: wine-run-once-more.sh PREFIX PROGRAM [ARGS...].
# A GoogleTest program writes its first line before anything else, so one
# that failed without a byte on either output never reached its main; Wine 8
# on a busy machine now and then loses a new process so (docs/testing.md).
# Each time is printed with the program, its arguments, exit code and time,
# and noted in wine-lost-starts.log beside the prefix, which
# scripts/test_windows.sh counts. Any other failure, or a second one, stands.
set -u
run=$(dirname "$0")/wine-run.sh
folder=$(dirname "$1")
out=$(mktemp "$folder/wine-run-out.XXXXXX")
err=$(mktemp "$folder/wine-run-err.XXXXXX")
trap 'rm -f "$out" "$err"' EXIT
start=$(date +%s%N)
"$run" "$@" >"$out" 2>"$err"
code=$?
if [ "$code" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  note="$(shift; echo "$*"): ended with exit code $code after $ms ms and no output; Wine lost its start, it runs once more"
  echo "$note" >&2
  echo "$note" >>"$folder/wine-lost-starts.log"
  "$run" "$@" >"$out" 2>"$err"
  code=$?
fi
cat "$out"
cat "$err" >&2
exit "$code"
