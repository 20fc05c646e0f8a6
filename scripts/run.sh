#!/usr/bin/env bash
# Builds the program and runs it, interactively, against a simulated device
# and a local distribution server, both on loopback: the server is the one a
# maker deploys (server/, through Debian's nginx and PHP-FPM, started
# unprivileged from the scratch folder, TLS from a throwaway CA), serving the
# tree that scripts/publish.sh makes for this version, put in place by
# scripts/upload.sh. The program starts in an
# empty scratch folder, fetches its tools (the device tool is this machine's
# real adb), waits for the device, and switches the slot you choose. The
# device's state is printed before and after, with the commands it received;
# then everything started here is stopped. VTR_RUN_BUILD (default build-run)
# names the build folder; a second demo started meanwhile waits (and says
# so) while the first builds, and runs its own copies of what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program's name, from the one file the build reads too.
program=$(head -n 1 cmake/program_name.txt)
# What the demo itself needs, and nothing that only the tests use: the build
# below configures no test.
scripts/install_deps.sh cmake make g++ libssl-dev curl openssl ca-certificates \
  python3 adb nginx-light php-fpm rsync

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vtr-run.XXXXXX")
export HOME=$scratch/home
# The adb server writes its log (adb.UID.log) into TMPDIR.
export TMPDIR=$scratch/tmp
mkdir -p "$HOME" "$TMPDIR" "$scratch/work" "$scratch/runtime" "$scratch/release" "$scratch/site" \
  "$scratch/www"
# nginx's workers and PHP run as nobody when the demo runs as root.
chmod 755 "$scratch"
pids=()
adb_port=
interrupted=0
cleanup() {
  [ -n "$adb_port" ] && adb -P "$adb_port" kill-server >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
  if [ "$interrupted" -eq 1 ]; then
    # Whatever was being printed when Ctrl+C came ends here.
    echo
    echo "run.sh: the demo stopped (Ctrl+C); everything it started has ended"
  fi
}
trap cleanup EXIT
trap 'interrupted=1; exit 130' INT TERM

# Says what did not start and shows its own words, before the scratch folder
# (and with it the log) goes.
give_up() {
  echo "run.sh: $1" >&2
  if [ -s "$2" ]; then
    echo "--- what it said:" >&2
    cat "$2" >&2
  fi
  exit 1
}

# Waits (bounded) for FILE to have content while process PID lives.
wait_for_file() {
  for _ in $(seq 100); do
    [ -s "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$1" ]
}

# The runtime files to publish: the real device tool, and stand-ins for what
# is only provisioned.
mapfile -t runtime_names <cmake/runtime_file_names.txt
cp "$(readlink -f "$(command -v adb)")" "$scratch/runtime/${runtime_names[0]}"
for f in "${runtime_names[@]:1}"; do echo "stand-in for $f" > "$scratch/runtime/$f"; done

# The server takes whatever ports are free and says which; the program's
# server host is fixed when it is built, so it is built for that port, in a
# build folder of its own that leaves the tests' build as it is. What it
# serves is published below, once the program is built.
python3 tests/support/web_stack.py --root "$scratch/www" --prefix "$scratch/stack" \
  --ready-file "$scratch/server.ready" >"$scratch/server.out" 2>&1 &
pids+=($!)
wait_for_file "$scratch/server.ready" "$!" ||
  give_up "the distribution server (nginx with PHP-FPM) did not start" "$scratch/server.out"
read -r dist_port _ ca_bundle < "$scratch/server.ready"

dir=${VTR_RUN_BUILD:-build-run}
mkdir -p "$dir"
# One demo at a time configures and builds here; each takes its own copies of
# the two programs, so a later demo's build (for another port) leaves an
# earlier one's run alone.
exec 8>"$dir/run.lock"
if ! flock -n 8; then
  echo "run.sh: another demo is building in $dir; waiting for it"
  flock -w 300 8 || give_up "the other demo still holds $dir/run.lock" /dev/null
fi
# Pinned to the runtime files the server serves, as a release is: a file the
# server sends that differs is refused.
(cd "$scratch/runtime" && sha256sum "${runtime_names[@]}") \
  >"$scratch/release/runtime-files.sha256"
echo "--- the program is pinned to the runtime files the local server serves ---"
cat "$scratch/release/runtime-files.sha256"
# Real adb reaches the simulated device over loopback, as a network device,
# which the program never switches; the demo's build takes this one serial
# for its USB device (no Windows build accepts the setting).
device_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
echo -n "run.sh: building the program for the server at 127.0.0.1:$dist_port in $dir ... "
built=$SECONDS
# Each command redirected on its own: a trap that runs during one of them
# (Ctrl+C) then still writes to the terminal.
if ! cmake --preset demo -B "$dir" -DDIST_HOST="127.0.0.1:$dist_port" \
       -DVTR_LOOPBACK_DEVICE="127.0.0.1:$device_port" \
       >"$scratch/build.out" 2>&1 </dev/null ||
   ! cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "$program" adb_sim \
       >>"$scratch/build.out" 2>&1 </dev/null; then
  echo "failed"
  give_up "the build failed" "$scratch/build.out"
fi
echo "done ($((SECONDS - built)) s)"
cp "$dir/$program" "$scratch/work/$program"
cp "$dir/tools/adb_sim/adb_sim" "$scratch/adb_sim"
exec 8>&-

# This version as the published release, so that the version check finds
# no newer one (it answers 404), and the runtime files beside it. The server
# publishes Windows programs only: the release's build is a stand-in that
# states this version.
head -n 1 VERSION >"$scratch/release/VERSION"
python3 tests/support/tiny_pe.py "$(cat "$scratch/release/VERSION")" >"$scratch/release/$program.exe"
package=$(python3 scripts/package.py "$scratch/release" "$scratch/runtime")
# The settings the demo's build has, as a release states them for the page.
{ echo "version $(cat "$scratch/release/VERSION")"; cat "$dir/effective-settings.txt"; } \
  >"$scratch/release/build-settings.txt"
(cd "$scratch/release" && sha256sum "$program.exe" runtime-files.sha256 "$package" build-settings.txt >SHA256SUMS)
{ scripts/publish.sh "$scratch/release" "$scratch/runtime" "$scratch/site" &&
  scripts/upload.sh "$scratch/site" "$scratch/www"; } >"$scratch/publish.out" 2>&1 ||
  give_up "publish.sh or upload.sh refused the demo's release" "$scratch/publish.out"
echo "run.sh: the server publishes this version; its information page is the banner's http://127.0.0.1:$dist_port/vtr/"

"$scratch/adb_sim" --port "$device_port" --port-file "$scratch/device.port" --state device \
  --log "$scratch/device.log" --state-file "$scratch/device.state" >"$scratch/device.out" 2>&1 &
pids+=($!)
wait_for_file "$scratch/device.port" "$!" ||
  give_up "the simulated device did not start" "$scratch/device.out"

# A private adb server on a free port, so that the machine's own adb server
# and its devices stay out of it.
adb_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ANDROID_ADB_SERVER_PORT=$adb_port
adb start-server >"$scratch/adb.out" 2>&1 || give_up "the adb server did not start on port $adb_port" "$scratch/adb.out"
serial=127.0.0.1:$(tr -d '\n' < "$scratch/device.port")
timeout 20 adb connect "$serial" >"$scratch/adb.out" 2>&1 || true
adb devices 2>/dev/null | grep -q "^$serial"$'\t'"device\$" ||
  give_up "adb does not list the simulated device $serial as ready" "$scratch/adb.out"

echo "--- the device's state before the switch ---"
cat "$scratch/device.state"
echo "--- $program (working folder: a new empty folder) ---"
status=0
(cd "$scratch/work" && CURL_CA_BUNDLE=$ca_bundle "./$program") || status=$?
echo
echo "--- the program ended with exit code $status ---"
echo "--- commands the device received ---"
cat "$scratch/device.log" 2>/dev/null || true
echo "--- the device's state after ---"
cat "$scratch/device.state" 2>/dev/null || true
# The demo fails as the program did, so that a caller (CI) sees it.
exit "$status"
