#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing.
# Runs unattended (no standard input); does nothing when all are present.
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
$SUDO apt-get update -qq </dev/null
if [ ${#missing_plain[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing_plain[@]}" </dev/null >/dev/null
fi
if [ ${#missing_recommends[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq "${missing_recommends[@]}" </dev/null >/dev/null
fi
