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
src=$(cd "$(dirname "$0")/.." && pwd)/src
tool=$1/vtr_build_check
if [ ! -x "$tool" ]; then
  g++ -std=c++17 -O1 -I"$src" -o "$tool" "$src/../tools/build_check/build_check_main.cpp" \
    "$src/provisioning/authenticode.cpp" "$src/provisioning/image_check.cpp" "$src/provisioning/pe_image.cpp" \
    "$src/provisioning/sha256.cpp" \
    "$src/platform/build_signature_posix.cpp" "$src/platform/files_posix.cpp" -lcrypto >&2
fi
echo "$tool"
