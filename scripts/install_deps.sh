#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Runs unattended (no standard input); does nothing when all are present.
# While another program holds apt's lock it waits, saying so, up to
# VTR_APT_LOCK_WAIT seconds (default 300); a failed step is named.
# Two names stand for sets that every script must install the same way:
#   @mingw  the MinGW-w64 C and C++ cross compilers of the posix thread
#           model, which cmake/mingw-w64-x86_64.cmake names. Debian's
#           gcc-mingw-w64-x86-64 would add the win32 model as well and turn
#           the system's default x86_64-w64-mingw32-gcc over to it.
#   @wine   Wine with what it recommends: the set the Windows tests have been
#           seen to pass on.
set -euo pipefail
plain=()
with_recommends=()
for arg in "$@"; do
  case $arg in
    @mingw) plain+=(g++-mingw-w64-x86-64-posix) ;;
    @wine) with_recommends+=(wine wine64) ;;
    @*) echo "install_deps.sh: no package set named $arg" >&2; exit 2 ;;
    *) plain+=("$arg") ;;
  esac
done

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}
missing_plain=()
missing_recommends=()
for pkg in "${plain[@]}"; do installed "$pkg" || missing_plain+=("$pkg"); done
for pkg in "${with_recommends[@]}"; do installed "$pkg" || missing_recommends+=("$pkg"); done
missing=("${missing_plain[@]}" "${missing_recommends[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
SUDO=
[ "$(id -u)" -ne 0 ] && SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
# How long to wait for another program (an unattended upgrade, a package
# manager window, another script of ours) that holds apt's or dpkg's lock.
lock_wait=${VTR_APT_LOCK_WAIT:-300}
[[ $lock_wait =~ ^[0-9]{1,5}$ ]] || { echo "install_deps.sh: VTR_APT_LOCK_WAIT must be a number of seconds" >&2; exit 2; }

# apt_step WHAT COMMAND...: runs one apt-get step. While apt says that
# another program holds its lock (nothing was done then), it waits, saying
# so, and tries again, up to lock_wait seconds in all; any other failure,
# or the lock still held then, ends the script naming the step.
apt_step() {
  local what=$1 out status waited=0 said=0
  shift
  out=$(mktemp)
  while :; do
    status=0
    $SUDO "$@" </dev/null >/dev/null 2>"$out" || status=$?
    [ "$status" -eq 0 ] && break
    if [ "$waited" -lt "$lock_wait" ] &&
       grep -Eq '^E: (Could not get lock|Unable to lock directory|Unable to acquire the dpkg frontend lock)' "$out"; then
      if [ "$said" -eq 0 ]; then
        echo "install_deps.sh: $what waits for another program that holds apt's lock (up to $lock_wait s):" >&2
        grep -m 1 '^E: Could not get lock' "$out" | sed 's/^E: /  /' >&2 || true
        said=1
      fi
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    cat "$out" >&2
    rm -f "$out"
    if [ "$said" -eq 1 ] && [ "$waited" -ge "$lock_wait" ]; then
      echo "install_deps.sh: $what failed: another program still held apt's lock after $lock_wait s (VTR_APT_LOCK_WAIT)" >&2
    else
      echo "install_deps.sh: $what failed (status $status): $*" >&2
    fi
    exit 1
  done
  [ "$said" -eq 0 ] || echo "install_deps.sh: $what: the lock is free, going on" >&2
  cat "$out" >&2
  rm -f "$out"
}
apt_step "updating the package lists" apt-get update -qq
if [ ${#missing_plain[@]} -gt 0 ]; then
  apt_step "installing ${missing_plain[*]}" apt-get install -y -qq --no-install-recommends "${missing_plain[@]}"
fi
if [ ${#missing_recommends[@]} -gt 0 ]; then
  apt_step "installing ${missing_recommends[*]}" apt-get install -y -qq "${missing_recommends[@]}"
fi
