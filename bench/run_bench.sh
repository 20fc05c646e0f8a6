#!/usr/bin/env bash
# Times a whole run of the POSIX build against a shell script that runs the
# same child commands, and reports the program's peak resident memory; with
# the Windows build present, also its size and its time under Wine.
#   bench/run_bench.sh [--runs N] [--warmup N] [--wine-runs N]
# BENCH_PORT (default 47451) is the loopback port of the stand-in server;
# the build is made for it, so it must differ from the tests' port when both
# run at once. BENCH_WINDOWS=0 leaves the Windows build out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh cmake make gcc g++ curl openssl python3

port=${BENCH_PORT:-47451}
dir=build-bench
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVTR_TESTS=OFF -DVTR_WERROR=ON \
  -DDIST_HOST="127.0.0.1:$port" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target 03_zide30vera_sw >/dev/null
gcc -O2 -Wall -Wextra -Werror -o "$dir/fake_adb" bench/fake_adb.c

windows=()
if [ "${BENCH_WINDOWS:-1}" != 0 ]; then
  if [ -x scripts/build_windows.sh ]; then
    scripts/install_deps.sh @mingw @wine
    scripts/build_windows.sh >/dev/null
    # By its own name: the unsuffixed one is whichever the system's default is.
    x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror -static -o "$dir/fake_adb.exe" bench/fake_adb.c
    windows=(--windows-program build-windows/03_zide30vera_sw.exe --windows-fake-tool "$dir/fake_adb.exe")
  else
    echo "No Windows figures: scripts/build_windows.sh is not in this tree."
  fi
fi

# Bounded as a whole too: a wedged child must not hold the machine.
timeout -k 10 1800 python3 bench/bench.py "$dir/03_zide30vera_sw" "$port" "$dir/fake_adb" \
  "${windows[@]}" "$@"
