#!/usr/bin/env bash
# Builds and runs every test: the POSIX build (warnings as errors), the same
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the Windows build
# under Wine, then fuzzes the readers of outside input.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh cmake make g++ libgtest-dev googletest libssl-dev curl openssl ca-certificates python3 adb

jobs=$(nproc 2>/dev/null || echo 2)
for variant in build:OFF build-asan:ON; do
  dir=${variant%%:*}
  cmake -S . -B "$dir" -DVTR_WERROR=ON -DVTR_SANITIZE="${variant##*:}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

if [ -x scripts/test_windows.sh ]; then
  scripts/test_windows.sh
fi

# The readers of outside input, fuzzed for a bounded time each.
scripts/fuzz.sh "${VTR_FUZZ_SECONDS:-60}"
