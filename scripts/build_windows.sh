#!/usr/bin/env bash
# Cross-builds the Windows program with MinGW-w64: one statically linked
# exe that needs no DLL beyond those of Windows itself, at
#   build-windows/PROGRAM.exe (PROGRAM: cmake/program_name.txt)
# Arguments go to CMake's configure step, e.g. -DDIST_HOST=dist.example.com;
# each run configures afresh from them.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)
scripts/install_deps.sh cmake make @mingw

dir=build-windows
# --fresh: the exe is built from the options given now; a host given to an
# earlier run would otherwise stay in the cache.
cmake --fresh --preset windows -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "$program"
echo "$dir/$program.exe"
