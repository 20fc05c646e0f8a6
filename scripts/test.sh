#!/usr/bin/env bash
# Builds and runs the tests, in phases, each under its own heading and timed:
#   scripts/test.sh [PHASE...]      default: all of them, in this order
#   scripts/test.sh --clean-root [PHASE...]
#               the same in a minimal Debian 12 root made for the run, on a
#               clean clone of the commit (scripts/clean_root.sh; needs root)
#   posix       the POSIX build (warnings as errors): unit and end-to-end tests
#   sanitizers  the same with AddressSanitizer and UndefinedBehaviorSanitizer
#   windows     the Windows build under Wine
#   release     the release exe (builds the Windows test folder if missing)
#   fuzzing     the readers of outside input, VTR_FUZZ_SECONDS per target
#               (default 60)
# A failed phase does not stop the later ones; the last line sums up. The
# Debian packages the phases use are installed first, in one go.
#
# Every phase runs with a temporary folder of this run's own as TMPDIR; what
# is left in it at the end fails the run and is named. So do the things that
# this project's tools are known to put into /tmp whatever TMPDIR says, when
# this run made them: the server folder of a Wine prefix in this tree, and an
# adb server log that names this run's folders. Whatever else appears in /tmp
# meanwhile belongs to other programs and is no concern of this run.
set -euo pipefail
cd "$(dirname "$0")/.."

all_phases=(posix sanitizers windows release fuzzing)
usage() {
  echo "usage: scripts/test.sh [--clean-root] [PHASE...]   PHASE: ${all_phases[*]} (default: all)" >&2
  exit 2
}
clean_root=0
if [ "${1:-}" = --clean-root ]; then
  clean_root=1
  shift
fi
phases=("$@")
[ ${#phases[@]} -eq 0 ] && phases=("${all_phases[@]}")
for name in "${phases[@]}"; do
  case " ${all_phases[*]} " in
    *" $name "*) ;;
    *) echo "test.sh: no phase named \"$name\"" >&2; usage ;;
  esac
done
[ "$clean_root" -eq 1 ] && exec scripts/clean_root.sh "${phases[@]}"
wants() { case " ${phases[*]} " in *" $1 "*) return 0 ;; esac; return 1; }
started=$SECONDS

# What the named phases need; scripts/test_windows.sh and scripts/fuzz.sh
# then find it all present.
packages=()
if wants posix || wants sanitizers; then
  packages+=(cmake make g++ libgtest-dev googletest libssl-dev curl openssl ca-certificates
             python3 adb nginx-light php-fpm rsync iproute2 chromium fonts-wqy-microhei
             python3-pefile osslsigncode)
  # The server's tests: an ACME issue and renewal on a stock host (and the
  # units of its certificate check, read by systemd-analyze), and a change
  # of key with release builds of a copy of the tree.
  packages+=(pebble certbot systemd git @mingw)
fi
if wants windows || wants release; then
  # g++: the Windows tests' checks of a mistyped pin configure the tree for
  # this machine; with libssl-dev it builds the maker's build check.
  packages+=(cmake make g++ libssl-dev python3 googletest @mingw @wine openssl osslsigncode python3-pefile
             librsvg2-bin icoutils)
fi
if wants release; then
  # The release tests build from the tree as git hands it over, sign with
  # a key in a SoftHSM2 token (pkcs11-tool is opensc's).
  packages+=(git softhsm2 libengine-pkcs11-openssl opensc)
fi
if wants fuzzing; then
  packages+=(cmake make clang libclang-rt-14-dev libssl-dev)
fi
scripts/install_deps.sh "${packages[@]}"

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/vtr-test.XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
# The server tests' nginx workers and PHP run as nobody when this runs as
# root: they must reach the tests' folders through this one, as through /tmp.
chmod 755 "$run_tmp"
export TMPDIR=$run_tmp
# The names below are looked for where the tools put them when they ignore
# TMPDIR or are given an environment without it.
system_tmp=/tmp
uid=$(id -u)
run_marker=$run_tmp/.started
touch "$run_marker"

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

# The configure, build and test presets of CMakePresets.json.
preset_tests() {
  cmake --preset "$1" >/dev/null &&
    cmake --build --preset "$1" -j "$jobs" &&
    ctest --preset "$1" -j "$jobs"
}

for name in "${all_phases[@]}"; do
  wants "$name" || continue
  case $name in
    posix) phase "POSIX" preset_tests posix ;;
    sanitizers) phase "sanitizers" preset_tests sanitizers ;;
    windows) phase "Windows under Wine" scripts/test_windows.sh wine ;;
    release) phase "release" scripts/test_windows.sh release ;;
    fuzzing) phase "fuzzing" scripts/fuzz.sh "${VTR_FUZZ_SECONDS:-60}" ;;
  esac
done

echo
left=$(find "$run_tmp" -mindepth 1 -maxdepth 1 ! -path "$run_marker" -printf '  %f\n' | LC_ALL=C sort)
# Wine names a prefix's server folder server-DEVICE-INODE after the prefix.
ours=()
for dir in "$system_tmp/.wine-$uid" "$system_tmp"/wine-*; do
  for server in "$dir"/server-*; do
    [ -d "$server" ] && [ "$server" -nt "$run_marker" ] || continue
    for prefix in build*/wineprefix; do
      [ -d "$prefix" ] || continue
      id=$(stat -c '%d %i' "$prefix")
      if [ "${server##*/}" = "$(printf 'server-%x-%x' $id)" ]; then
        ours+=("$server")
      fi
    done
  done
done
log=$system_tmp/adb.$uid.log
if [ -f "$log" ] && [ "$log" -nt "$run_marker" ] && grep -qF "$run_tmp" "$log"; then
  ours+=("$log")
fi
if [ -n "$left" ] || [ ${#ours[@]} -gt 0 ]; then
  echo "=== left by this run:"
  [ -z "$left" ] || printf 'in its TMPDIR:\n%s\n' "$left"
  [ ${#ours[@]} -eq 0 ] || printf '  %s\n' "${ours[@]}"
  failed+=("temporary files")
fi

echo "=== phase times"
printf '%s\n' "${summary[@]}"
# The tests of this run's Windows phase that ran once more, Wine having lost
# a process start (cmake/wine-run-once-more.py keeps the log); none, no line.
lost=build-windows-tests/wine-lost-starts.log
if [ "$lost" -nt "$run_marker" ]; then
  cmake/wine-run-once-more.py build-windows-tests/wineprefix --report
fi
total=$(minutes $((SECONDS - started)))
if [ ${#failed[@]} -eq 0 ]; then
  echo "test.sh: all tests passed in $total"
else
  failed_list=$(printf '%s, ' "${failed[@]}")
  echo "test.sh: FAILED (${failed_list%, }) after $total"
  exit 1
fi
