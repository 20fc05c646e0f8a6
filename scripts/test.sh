#!/usr/bin/env bash
# Builds and runs every test, in five phases, each under its own heading and
# timed: the POSIX build (warnings as errors), the same with AddressSanitizer
# and UndefinedBehaviorSanitizer, the Windows build under Wine, the release
# exe, and fuzzing of the readers of outside input (VTR_FUZZ_SECONDS per
# target, default 60). A failed phase does not stop the later ones; the last
# line sums up. Every Debian package the phases use is installed first, in
# one go. The tests keep their scratch files in their build folders or
# remove them: the temporary folder (TMPDIR, else /tmp) holds the same
# entries afterwards, or the run fails and names what was left.
set -euo pipefail
cd "$(dirname "$0")/.."

tmp=${TMPDIR:-/tmp}
tmp_entries() { find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | LC_ALL=C sort; }
tmp_before=$(tmp_entries)
started=$SECONDS

# The union of what scripts/test_windows.sh and scripts/fuzz.sh ask for; they
# find it all present.
scripts/install_deps.sh cmake make g++ libgtest-dev googletest libssl-dev curl openssl ca-certificates \
  python3 adb @mingw @wine osslsigncode python3-pefile librsvg2-bin icoutils \
  clang libclang-rt-14-dev nginx-light php-fpm chromium fonts-wqy-microhei

jobs=$(nproc 2>/dev/null || echo 2)
summary=()
failed=()

minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# phase NAME COMMAND...: runs the command under a heading; records its time.
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  echo
  echo "=== $name"
  "$@" || status=$?
  local took
  took=$(minutes $((SECONDS - start)))
  if [ "$status" -eq 0 ]; then
    echo "=== $name: passed in $took"
    summary+=("$(printf '%-22s %6s  passed' "$name" "$took")")
  else
    echo "=== $name: FAILED (exit code $status) after $took"
    summary+=("$(printf '%-22s %6s  FAILED' "$name" "$took")")
    failed+=("$name")
  fi
}

posix_tests() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -DVTR_WERROR=ON -DVTR_SANITIZE="$sanitize" >/dev/null &&
    cmake --build "$dir" -j "$jobs" &&
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

phase "POSIX" posix_tests build OFF
phase "sanitizers" posix_tests build-asan ON
phase "Windows under Wine" scripts/test_windows.sh wine
phase "release" scripts/test_windows.sh release
phase "fuzzing" scripts/fuzz.sh "${VTR_FUZZ_SECONDS:-60}"

echo
left=$(LC_ALL=C comm -13 <(printf '%s\n' "$tmp_before") <(tmp_entries))
if [ -n "$left" ]; then
  echo "=== left in $tmp by this run (or by another program meanwhile):"
  printf '%s\n' "$left" | sed 's/^/  /'
  failed+=("$tmp")
fi

echo "=== phase times"
printf '%s\n' "${summary[@]}"
total=$(minutes $((SECONDS - started)))
if [ ${#failed[@]} -eq 0 ]; then
  echo "test.sh: all tests passed in $total"
else
  failed_list=$(printf '%s, ' "${failed[@]}")
  echo "test.sh: FAILED (${failed_list%, }) after $total"
  exit 1
fi
