#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each for a bounded time.
#   scripts/fuzz.sh [SECONDS]       default 60 per target
# Exits non-zero when a target crashes, hangs or fails its checks; the input
# that did it is left in build-fuzz/artifacts/ and belongs, once the fault is
# fixed, in fuzz/corpus/<target>/ as a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_deps.sh cmake make clang libclang-rt-14-dev libssl-dev

seconds=${1:-60}
dir=build-fuzz
cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target fuzz_device_listing fuzz_menu fuzz_image_check fuzz_build_signature fuzz_build_version

mkdir -p "$dir/artifacts"
status=0
for target in fuzz_device_listing fuzz_menu fuzz_image_check fuzz_build_signature fuzz_build_version; do
  # New inputs go to a scratch folder, so the kept corpus changes only by hand.
  work="$dir/corpus/$target"
  rm -rf "$work"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  # The hard bound catches a fuzzer that stops answering; libFuzzer's own
  # -timeout catches one input that hangs.
  if ! timeout -k 10 $((seconds + 60)) "$dir/fuzz/$target" \
      -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" \
      "$work" "fuzz/corpus/$target" >"$dir/$target.log" 2>&1; then
    status=1
    echo "$target FAILED; last lines of $dir/$target.log:"
    tail -n 40 "$dir/$target.log"
  else
    grep -E '^stat::number_of_executed_units|^Done' "$dir/$target.log" || true
  fi
done
exit $status
