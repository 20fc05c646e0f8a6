#!/usr/bin/env bash
# Builds the program's own check of a signed build (tools/build_check: the
# same code with which a build that pins a key judges an offered build) for
# this machine, into FOLDER, and prints the tool's path. The maker's scripts
# judge every signed build with it, so that none goes out that the program
# would refuse. Needs g++ and libssl-dev.
#   scripts/build_check.sh FOLDER
set -euo pipefail
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: scripts/build_check.sh FOLDER" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
tool=$1/vtr_build_check
if [ ! -x "$tool" ]; then
  mapfile -t sources <"$root/tools/build_check/sources.txt"
  sources=("${sources[@]/#/$root/}")
  g++ -std=c++17 -O1 -Wall -Wextra -Werror -I"$root/src" -o "$tool" "${sources[@]}" -lcrypto >&2
fi
echo "$tool"
