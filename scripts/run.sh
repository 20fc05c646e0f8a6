#!/usr/bin/env bash
# Builds the program and runs it, interactively, against a simulated device
# and a local distribution server, both on loopback. The program starts in an
# empty scratch folder, fetches its tools (the device tool is this machine's
# real adb), waits for the device, and switches the slot you choose. Then the
# device's state is printed and everything started here is stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install_deps.sh cmake make g++ libgtest-dev googletest curl openssl ca-certificates python3 adb

cmake -S . -B build -DVTR_WERROR=ON >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target 03_zide30vera_sw_loopback adb_sim >/dev/null
program=$root/build/tests/03_zide30vera_sw_loopback
host=$(sed -n 's/^TEST_DIST_HOST:STRING=//p' build/CMakeCache.txt)
dist_port=${host##*:}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vtr-run.XXXXXX")
adb_port=$(( 20000 + RANDOM % 20000 ))
export HOME=$scratch/home ANDROID_ADB_SERVER_PORT=$adb_port
mkdir -p "$HOME" "$scratch/work" "$scratch/srv/vtr/fw/bin"
pids=()
cleanup() {
  adb -P "$adb_port" kill-server >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The server's files: the real device tool, stand-ins for what is only
# provisioned, and no newer build (the version check answers 404).
cp "$(readlink -f "$(command -v adb)")" "$scratch/srv/vtr/fw/bin/adb.exe"
for f in AdbWinApi.dll AdbWinUsbApi.dll 7z.exe; do echo "stand-in for $f" > "$scratch/srv/vtr/fw/bin/$f"; done
python3 tests/support/dist_server.py --root "$scratch/srv" --port "$dist_port" \
  --cert-dir "$scratch/cert" --ready-file "$scratch/server.ready" >"$scratch/server.out" 2>&1 &
pids+=($!)

build/tools/adb_sim/adb_sim --port 0 --port-file "$scratch/device.port" --state device \
  --log "$scratch/device.log" --state-file "$scratch/device.state" >"$scratch/device.out" 2>&1 &
pids+=($!)

for _ in $(seq 100); do
  [ -s "$scratch/server.ready" ] && [ -s "$scratch/device.port" ] && break
  sleep 0.1
done
[ -s "$scratch/server.ready" ] && [ -s "$scratch/device.port" ] || { echo "the simulators did not start" >&2; exit 1; }
timeout 20 adb connect "127.0.0.1:$(cat "$scratch/device.port")" >/dev/null 2>&1 || true

echo "--- 03_zide30vera_sw (working folder: a new empty folder) ---"
status=0
cp "$program" "$scratch/work/03_zide30vera_sw"
(cd "$scratch/work" && CURL_CA_BUNDLE=$scratch/cert/cert.pem ./03_zide30vera_sw) || status=$?
echo
echo "--- the program ended with exit code $status ---"
echo "--- commands the device received ---"
cat "$scratch/device.log" 2>/dev/null || true
echo "--- the device's state ---"
cat "$scratch/device.state" 2>/dev/null || true
