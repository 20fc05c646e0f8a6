#!/usr/bin/env bash
# The README's first command as a new user meets it on a fresh machine:
# scripts/run.sh in a terminal, typed at only once it asks (2 at the menu,
# a key at the end), and it must end with exit code 0 having switched the
# simulated device to the eSIM. It runs before anything else is installed,
# so it uses only what a minimal Debian 12 has: bash, coreutils, grep and
# util-linux's script, which gives run.sh its terminal.
#   tests/demo_in_a_terminal.sh     from the repository's top or anywhere
# Whatever run.sh printed is shown; the last line says how it went.
set -euo pipefail
cd "$(dirname "$0")/.."

# On a fresh machine the menu comes after the demo's packages are installed
# and the program is built: minutes, more on a loaded machine.
to_menu=${VTR_DEMO_TO_MENU_SECONDS:-2400}
step=120

work=$(mktemp -d "${TMPDIR:-/tmp}/vtr-demo-terminal.XXXXXX")
pid=
finish() {
  # A demo that hangs: its terminal goes, which hangs up on it (its trap
  # stops what it started), then no choice.
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  exec 9>&- 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "--- what scripts/run.sh printed:"
  tr -d '\r' <"$work/out"
  echo "demo_in_a_terminal.sh: FAILED: $1"
  exit 1
}

mkfifo "$work/keys"
: >"$work/out"
# Read and write, so that opening it does not wait for the other end, and
# held open to the end, so that script never reads an end of input.
exec 9<>"$work/keys"
# script runs the demo on a terminal of its own: -e gives the demo's exit
# code, -f passes every byte on at once.
TERM=xterm script -qefc "bash scripts/run.sh" /dev/null <"$work/keys" >"$work/out" 2>&1 &
pid=$!

seen() { tr -d '\r' <"$work/out" | grep -qF -- "$1"; }

# waits_for TEXT SECONDS [TEXT-THAT-MEANS-FAILURE...]
waits_for() {
  local wanted=$1 deadline=$((SECONDS + $2)) other
  shift 2
  until seen "$wanted"; do
    for other in "$@"; do
      seen "$other" && fail "\"$other\" came before \"$wanted\""
    done
    kill -0 "$pid" 2>/dev/null || { seen "$wanted" && return 0; fail "the demo ended before \"$wanted\""; }
    [ "$SECONDS" -lt "$deadline" ] || fail "no \"$wanted\" within $(( $2 )) s"
    sleep 1
  done
}

# A failed file check or a device that is not found ends the wait early.
waits_for "请输入选择 (1 或 2 或 3): " "$to_menu" "按任意键退出" "按任意键重新检测"
printf '2\n' >&9
waits_for "切换卡槽至内置eSIM" "$step"
waits_for "按任意键退出" "$step"
printf 'x' >&9

deadline=$((SECONDS + step))
while kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "the demo did not end within $step s of the key"
  sleep 0.5
done
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "scripts/run.sh ended with exit code $status"
seen "--- the program ended with exit code 0 ---" || fail "the program's exit code was not 0"
# The device's state after the switch: the eSIM slot, rebooted once.
after=$(tr -d '\r' <"$work/out" | sed -n '/^--- the device.s state after ---$/,$p')
for line in "active slot: 3" "modem card slot: 3" "reboots: 1" "commands: 9"; do
  grep -qxF "$line" <<<"$after" || fail "the device's state after the switch has no line \"$line\""
done
echo "--- what scripts/run.sh printed:"
tr -d '\r' <"$work/out"
echo "demo_in_a_terminal.sh: the demo reached the menu, switched the device to the eSIM and ended with exit code 0"
