#!/usr/bin/env bash
# Times a whole run of the POSIX build against a shell script that runs the
# same child commands, and against the same build pinned to its runtime files
# (VTR_RUNTIME_FILES), and reports the program's peak resident memory; with
# the Windows build present, also its size and its time under Wine.
#   bench/run_bench.sh [--runs N] [--warmup N] [--wine-runs N]
# BENCH_PORT (default 47451) is the loopback port of the stand-in server;
# the build is made for it, so it must differ from the tests' port when both
# run at once. BENCH_WINDOWS=0 leaves the Windows build out.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh cmake make gcc g++ libssl-dev curl openssl python3

port=${BENCH_PORT:-47451}
program=$(head -n 1 cmake/program_name.txt)
dir=build-bench
cmake --preset bench -B "$dir" -DDIST_HOST="127.0.0.1:$port" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "$program" >/dev/null
gcc -O2 -Wall -Wextra -Werror -o "$dir/fake_adb" bench/fake_adb.c

# The runtime files at about the sizes of the real ones (adb.exe 5.9 MB, its
# libraries 108 and 73 KB, 7z.exe 545 KB), so that the pinned build hashes
# as much as on a user's PC; the device tool still answers at once.
runtime=$dir/runtime
rm -rf "$runtime"
mkdir -p "$runtime"
pad() { head -c "$2" /dev/zero >>"$1"; }
cp "$dir/fake_adb" "$runtime/adb.exe"
pad "$runtime/adb.exe" $((5900 * 1024 - $(stat -c %s "$dir/fake_adb")))
for f in AdbWinApi.dll:108 AdbWinUsbApi.dll:73 7z.exe:545; do
  echo "stand-in for ${f%%:*}" >"$runtime/${f%%:*}"
  pad "$runtime/${f%%:*}" $((${f##*:} * 1024))
done
(cd "$runtime" && sha256sum adb.exe AdbWinApi.dll AdbWinUsbApi.dll 7z.exe) >"$dir/runtime-files.sha256"
pinned=$dir-pinned
cmake --preset bench -B "$pinned" -DDIST_HOST="127.0.0.1:$port" -DVTR_RUNTIME_FILES="$(cd "$dir" && pwd)/runtime-files.sha256" >/dev/null
cmake --build "$pinned" -j "$(nproc 2>/dev/null || echo 2)" --target "$program" >/dev/null

windows=()
if [ "${BENCH_WINDOWS:-1}" != 0 ]; then
  if [ -x scripts/build_windows.sh ]; then
    scripts/install_deps.sh @mingw @wine
    scripts/build_windows.sh >/dev/null
    # By its own name: the unsuffixed one is whichever the system's default is.
    x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror -static -o "$dir/fake_adb.exe" bench/fake_adb.c
    # The libraries must be whole DLLs; nothing loads them here.
    x86_64-w64-mingw32-gcc-posix -O2 -Wall -Wextra -Werror -shared -o "$dir/fake_adb.dll" bench/fake_adb.c
    windows=(--windows-program "build-windows/$program.exe" --windows-fake-tool "$dir/fake_adb.exe"
             --windows-fake-library "$dir/fake_adb.dll")
  else
    echo "No Windows figures: scripts/build_windows.sh is not in this tree."
  fi
fi

# Bounded as a whole too: a wedged child must not hold the machine.
# The tests' shared texts, which the benchmark checks its runs by, name the
# server the build was made for.
export VTR_TEST_DIST_HOST=127.0.0.1:$port
timeout -k 10 1800 python3 bench/bench.py "$dir/$program" "$port" "$runtime" \
  --pinned-program "$pinned/$program" "${windows[@]}" "$@"
